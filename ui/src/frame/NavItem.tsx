import type { LucideIcon } from "lucide-react";
import { mergeClasses } from "@/lib/utils";

export interface NavItemProps {
  icon: LucideIcon;
  label: string;
  active: boolean;
  onClick: () => void;
  /** Accessible name and title of the warning dot after the label; no dot when absent. */
  dot?: string | null;
}

export const sidebarRowClasses = "flex h-9 w-full items-center gap-2 rounded-md px-2 text-body font-medium";

export function NavItem({ icon: Icon, label, active, onClick, dot }: NavItemProps) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-current={active ? "page" : undefined}
      className={mergeClasses(
        sidebarRowClasses,
        "text-left transition-colors duration-150",
        active ? "bg-accent-strong text-foreground" : "text-muted-foreground hover:bg-hover hover:text-foreground",
      )}
    >
      <Icon
        aria-hidden="true"
        className={mergeClasses("size-4 shrink-0", active && "text-accent-foreground")}
        strokeWidth={active ? 2.4 : 2}
      />
      <span className="min-w-0 flex-1 truncate">{label}</span>
      {dot && <span role="img" aria-label={dot} title={dot} className="size-1.5 shrink-0 rounded-full bg-warning" />}
    </button>
  );
}
