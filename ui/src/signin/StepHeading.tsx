import type { ReactNode } from "react";

/** A step's title and the line under it. */
export function StepHeading({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="flex flex-col gap-1">
      <h1 className="text-title font-semibold text-foreground">{title}</h1>
      {children && <p className="text-body text-muted-foreground">{children}</p>}
    </div>
  );
}
