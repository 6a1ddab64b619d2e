import type { ReactNode } from "react";
import { mergeClasses } from "@/lib/utils";

export interface EmptyStateProps {
  icon: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  className?: string;
}

export function EmptyState({ icon, title, description, actions, className }: EmptyStateProps) {
  return (
    <div
      className={mergeClasses("flex animate-fade-in flex-col items-center px-6 py-12 text-center", className)}
    >
      <div className="mb-4 flex size-12 items-center justify-center rounded-lg border border-border bg-raised text-muted-foreground [&_svg]:size-5">
        {icon}
      </div>
      <h3 className="text-heading font-semibold">{title}</h3>
      {description && <p className="mt-1 max-w-md text-body text-muted-foreground">{description}</p>}
      {actions && <div className="mt-6 flex items-center gap-2">{actions}</div>}
    </div>
  );
}
