import type { ReactNode } from "react";
import { mergeClasses } from "@/lib/utils";

export interface SummaryRowProps {
  label: ReactNode;
  value: ReactNode;
  strong?: boolean;
  danger?: boolean;
  className?: string;
}

export function SummaryRow({ label, value, strong = false, danger = false, className }: SummaryRowProps) {
  return (
    <div className={mergeClasses("flex items-center justify-between gap-4", className)}>
      <span className="text-body text-muted-foreground">{label}</span>
      <span
        className={mergeClasses(
          "tabular text-right text-body font-medium",
          strong && "text-heading font-semibold",
          danger && "text-destructive",
        )}
      >
        {value}
      </span>
    </div>
  );
}
