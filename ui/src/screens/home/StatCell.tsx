import type { ReactNode } from "react";
import { mergeClasses } from "@/lib/utils";

export interface StatCellProps {
  icon: ReactNode;
  label: string;
  value: ReactNode;
  sub?: ReactNode;
  valueClassName?: string;
}

/** One figure under the connect panel; an empty sub-line keeps its height. */
export function StatCell({ icon, label, value, sub, valueClassName }: StatCellProps) {
  return (
    <div className="min-w-0 flex-1 px-6 py-4 [@media(max-height:700px)]:py-3">
      <div className="flex items-center gap-1.5 text-micro font-medium tracking-[0.06em] text-muted-foreground uppercase [&_svg]:size-3.5">
        {icon}
        {label}
      </div>
      <div className={mergeClasses("mt-1 truncate text-heading font-semibold", valueClassName)}>{value}</div>
      <div className="h-4 truncate text-small text-muted-foreground">{sub}</div>
    </div>
  );
}
