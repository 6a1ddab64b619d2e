import type { ComponentProps } from "react";
import { mergeClasses } from "@/lib/utils";

export type ProgressBarProps = Omit<ComponentProps<"div">, "role"> & {
  /** 0 to 100; null while the end is unknown, which shows a pulsing third. */
  value: number | null;
};

export function ProgressBar({ value, className, ...props }: ProgressBarProps) {
  const known = value !== null;
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={known ? value : undefined}
      data-indeterminate={known ? undefined : ""}
      className={mergeClasses("h-1.5 overflow-hidden rounded-full bg-muted", className)}
      {...props}
    >
      <div
        className={mergeClasses(
          "h-full rounded-full bg-primary",
          known ? "transition-[width] duration-150" : "w-1/3 animate-pulse",
        )}
        style={known ? { width: `${Math.max(0, Math.min(100, value))}%` } : undefined}
      />
    </div>
  );
}
