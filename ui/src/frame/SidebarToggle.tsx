import type { LucideIcon } from "lucide-react";
import { useId } from "react";
import { Switch } from "@/components/ui/switch";
import { Tooltip } from "@/components/ui/tooltip";
import { mergeClasses } from "@/lib/utils";
import { sidebarRowClasses } from "./NavItem";

export interface SidebarToggleProps {
  icon: LucideIcon;
  label: string;
  checked: boolean;
  disabled: boolean;
  hint?: string;
  onChange: (checked: boolean) => void;
}

export function SidebarToggle({ icon: Icon, label, checked, disabled, hint, onChange }: SidebarToggleProps) {
  const id = useId();
  const on = checked && !disabled;
  const row = (
    <div
      data-disabled={disabled || undefined}
      className={mergeClasses(sidebarRowClasses, "text-muted-foreground", disabled && "opacity-60")}
    >
      <Icon aria-hidden="true" className={mergeClasses("size-4 shrink-0", on && "text-accent-foreground")} />
      <label htmlFor={id} className={mergeClasses("min-w-0 flex-1 truncate", !disabled && "cursor-pointer")}>
        {label}
      </label>
      <Switch id={id} size="sm" checked={on} disabled={disabled} onCheckedChange={onChange} />
    </div>
  );
  return hint ? (
    <Tooltip content={hint} side="right">
      {row}
    </Tooltip>
  ) : (
    row
  );
}
