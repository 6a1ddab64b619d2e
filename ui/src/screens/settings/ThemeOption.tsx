import { Check } from "lucide-react";
import type { KeyboardEvent, ReactNode, Ref } from "react";
import type { ThemeChoice } from "@/lib/types";
import { mergeClasses } from "@/lib/utils";

const palettes = {
  dark: { canvas: "#0d0e11", panel: "#15161a", card: "#202127", line: "#2a2b33", text: "#3a3b45" },
  light: { canvas: "#eef0f4", panel: "#ffffff", card: "#f4f6f9", line: "#e2e5eb", text: "#cfd4dc" },
} as const;

function Miniature({ palette }: { palette: (typeof palettes)[keyof typeof palettes] }) {
  return (
    <div className="flex h-full gap-1 p-1.5" style={{ background: palette.canvas }}>
      <div className="flex w-3 flex-col items-center gap-1">
        <span className="size-2 rounded-[3px] bg-[#1f5fea]" />
        <span className="h-1 w-2 rounded-full" style={{ background: palette.text }} />
        <span className="h-1 w-2 rounded-full" style={{ background: palette.text }} />
      </div>
      <div
        className="flex flex-1 flex-col gap-1 rounded-[5px] border p-1.5"
        style={{ background: palette.panel, borderColor: palette.line }}
      >
        <span className="h-1.5 w-10 rounded-full" style={{ background: palette.text }} />
        <div
          className="flex flex-1 items-center gap-1.5 rounded-[4px] border px-1.5"
          style={{ background: palette.card, borderColor: palette.line }}
        >
          <span className="size-4 shrink-0 rounded-full border-2 border-[#1f5fea]" />
          <span className="h-1.5 flex-1 rounded-full" style={{ background: palette.text }} />
        </div>
      </div>
    </div>
  );
}

export function ThemePreview({ value }: { value: ThemeChoice }) {
  return (
    <div className="relative h-[72px] overflow-hidden rounded-sm" aria-hidden="true">
      <Miniature palette={value === "light" ? palettes.light : palettes.dark} />
      {value === "system" && (
        <div className="absolute inset-0" style={{ clipPath: "inset(0 0 0 50%)" }}>
          <Miniature palette={palettes.light} />
        </div>
      )}
    </div>
  );
}

export interface ThemeOptionProps {
  value: ThemeChoice;
  label: string;
  icon: ReactNode;
  selected: boolean;
  onSelect: () => void;
  onKeyDown?: (event: KeyboardEvent<HTMLButtonElement>) => void;
  ref?: Ref<HTMLButtonElement>;
}

export function ThemeOption({ value, label, icon, selected, onSelect, onKeyDown, ref }: ThemeOptionProps) {
  return (
    <button
      ref={ref}
      type="button"
      role="radio"
      aria-checked={selected}
      tabIndex={selected ? 0 : -1}
      onClick={onSelect}
      onKeyDown={onKeyDown}
      data-theme-option={value}
      className={mergeClasses(
        "flex flex-col gap-2 rounded-md border p-2 text-left transition-[border-color,box-shadow] duration-150",
        selected ? "border-primary shadow-[0_0_0_1px_var(--primary)]" : "border-border hover:border-border-strong",
      )}
    >
      <ThemePreview value={value} />
      <span className="flex items-center gap-2 px-0.5">
        <span className={mergeClasses("[&_svg]:size-3.5", selected ? "text-accent-foreground" : "text-muted-foreground")}>
          {icon}
        </span>
        <span className="flex-1 text-body font-medium">{label}</span>
        {selected && <Check className="size-3.5 text-accent-foreground" aria-hidden="true" />}
      </span>
    </button>
  );
}
