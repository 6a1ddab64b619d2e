import type { ReactNode } from "react";
import { Card } from "@/components/ui/card";
import { Skeleton } from "@/components/ui/skeleton";
import { mergeClasses } from "@/lib/utils";

export function SettingsSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2" aria-label={title}>
      <h2 className="text-small font-semibold text-muted-foreground">{title}</h2>
      <Card className="divide-y divide-border">{children}</Card>
    </section>
  );
}

export interface SettingsRowProps {
  label: ReactNode;
  description?: ReactNode;
  control?: ReactNode;
  /** The description in the error colour. */
  danger?: boolean;
  id?: string;
}

export function SettingsRow({ label, description, control, danger = false, id }: SettingsRowProps) {
  return (
    <div className="flex min-h-12 items-center gap-8 px-4 py-3">
      <div className="min-w-0 flex-1">
        <div className="text-body font-medium text-foreground" id={id}>
          {label}
        </div>
        {description && (
          <div className={mergeClasses("mt-0.5 text-small", danger ? "text-destructive" : "text-muted-foreground")}>
            {description}
          </div>
        )}
      </div>
      {control && <div className="flex shrink-0 items-center gap-2">{control}</div>}
    </div>
  );
}

function SkeletonGroup({ rows }: { rows: number }) {
  return (
    <div className="flex flex-col gap-2">
      <Skeleton className="h-3 w-24" />
      <Card className="divide-y divide-border">
        {Array.from({ length: rows }, (_, i) => (
          <div key={i} className="flex items-center justify-between px-5 py-4">
            <div className="flex flex-col gap-2">
              <Skeleton className="h-4 w-52" />
              <Skeleton className="h-3 w-72" />
            </div>
            <Skeleton className="h-5 w-9 rounded-full" />
          </div>
        ))}
      </Card>
    </div>
  );
}

export function SettingsSkeleton() {
  return (
    <div className="flex flex-col gap-8" aria-busy="true" data-slot="settings-skeleton">
      <SkeletonGroup rows={3} />
      <SkeletonGroup rows={4} />
    </div>
  );
}
