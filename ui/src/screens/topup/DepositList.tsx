import { ArrowRight } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { ErrorState } from "@/components/ErrorState";
import { Button } from "@/components/ui/button";
import { Skeleton } from "@/components/ui/skeleton";
import { callCommand, normalizeError, type UiError } from "@/lib/bridge";
import { formatDateTime, formatMoney } from "@/lib/format";
import type { DepositItem, Page } from "@/lib/types";
import { mergeClasses } from "@/lib/utils";
import { depositStatusLabels, type StatusTone } from "./topup";

export interface DepositListProps {
  /** A change reloads the list. */
  refresh: number;
  limit?: number;
  onMore?: () => void;
}

const toneClasses: Record<StatusTone, string> = {
  success: "text-success",
  warning: "text-warning",
  danger: "text-destructive",
  plain: "text-muted-foreground",
};

export function DepositList({ refresh, limit, onMore }: DepositListProps) {
  const [items, setItems] = useState<DepositItem[] | null>(null);
  const [error, setError] = useState<UiError | null>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let current = true;
    setError(null);
    callCommand<Page<DepositItem>>("get_deposits", { page: 1 }).then(
      (page) => {
        if (current) setItems(Array.isArray(page?.data) ? page.data : []);
      },
      (failure) => {
        if (current) setError(normalizeError(failure));
      },
    );
    return () => {
      current = false;
    };
  }, [refresh, attempt]);

  const retry = useCallback(() => {
    setItems(null);
    setAttempt((n) => n + 1);
  }, []);

  const shown = items && limit !== undefined ? items.slice(0, limit) : items;
  return (
    <div data-slot="deposit-list">
      {onMore && (
        <div className="flex items-center justify-between px-4 pt-3 pb-1">
          <h3 className="text-heading font-semibold">Nạp gần đây</h3>
          <Button variant="ghost" size="sm" onClick={onMore} disabled={!items || items.length === 0}>
            Xem tất cả
            <ArrowRight aria-hidden="true" />
          </Button>
        </div>
      )}
      {error ? (
        <ErrorState message={error.message} offline={error.kind === "network"} onRetry={retry} className="py-8" />
      ) : !shown ? (
        <ul aria-hidden="true" className="px-4 py-1">
          {Array.from({ length: Math.min(3, limit ?? 3) }, (_, i) => (
            <li key={i} className="flex items-center justify-between border-b border-border py-3 last:border-b-0">
              <div className="flex flex-col gap-1.5">
                <Skeleton className="h-4 w-36" />
                <Skeleton className="h-3 w-48" />
              </div>
              <Skeleton className="h-4 w-20" />
            </li>
          ))}
        </ul>
      ) : shown.length === 0 ? (
        <p className={mergeClasses("text-center text-body text-muted-foreground", limit ? "py-6" : "py-16")}>
          Chưa có giao dịch.
        </p>
      ) : (
        <ul className="px-4 py-1">
          {shown.map((item) => {
            const status = depositStatusLabels(item.status);
            return (
              <li key={item.id} className="flex items-center gap-3 border-b border-border py-3 last:border-b-0">
                <div className="min-w-0 flex-1">
                  <div className="truncate text-body font-medium">{item.description || "Nạp tiền"}</div>
                  <div className="mt-0.5 flex items-center gap-1.5 text-small text-muted-foreground">
                    <span className="tabular">{formatDateTime(item.createdAt)}</span>
                    <span aria-hidden="true">·</span>
                    <span className={toneClasses[status.tone]}>{status.label}</span>
                  </div>
                </div>
                <div className="shrink-0 text-right">
                  <div className="tabular text-body font-semibold">+{formatMoney(item.amount)}</div>
                  {!!item.bonusAmount && (
                    <div className="tabular text-small text-accent-foreground">+{formatMoney(item.bonusAmount)} thưởng</div>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
