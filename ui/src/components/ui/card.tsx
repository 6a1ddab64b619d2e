import type { ComponentProps, ReactNode } from "react";
import { mergeClasses } from "@/lib/utils";

export function Card({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      data-slot="card"
      className={mergeClasses("rounded-lg border border-border bg-card text-card-foreground shadow-card", className)}
      {...props}
    />
  );
}

export interface CardHeaderProps extends Omit<ComponentProps<"div">, "title"> {
  title: ReactNode;
  icon?: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
}

export function CardHeader({ title, icon, description, actions, className, ...props }: CardHeaderProps) {
  return (
    <div data-slot="card-header" className={mergeClasses("flex items-start gap-3 px-6 pt-5", className)} {...props}>
      <div className="min-w-0 flex-1">
        <h3 className="flex items-center gap-2 text-heading font-semibold [&_svg]:size-4 [&_svg]:text-muted-foreground">
          {icon}
          {title}
        </h3>
        {description && <p className="mt-0.5 text-small text-muted-foreground">{description}</p>}
      </div>
      {actions && <div className="flex shrink-0 items-center gap-2">{actions}</div>}
    </div>
  );
}
