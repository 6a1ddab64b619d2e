import { RefreshCw, Wallet } from "lucide-react";
import { useState } from "react";
import { Button } from "@/components/ui/button";
import { Tooltip } from "@/components/ui/tooltip";
import { formatMoney } from "@/lib/format";
import { mergeClasses } from "@/lib/utils";
import { useStore } from "@/store/store";

export function BalanceCard() {
  const { user, userStale, refreshUser, screen, navigate } = useStore();
  const [refreshing, setRefreshing] = useState(false);

  const refresh = async () => {
    setRefreshing(true);
    try {
      await refreshUser();
    } finally {
      setRefreshing(false);
    }
  };

  return (
    <div className="rounded-lg border border-border bg-card p-3 shadow-card">
      <div className="flex items-center gap-2.5">
        <div className="flex size-8 shrink-0 items-center justify-center rounded-md bg-primary text-primary-foreground">
          <Wallet className="size-4" aria-hidden="true" />
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-1">
            <span className="text-small text-muted-foreground">Số dư</span>
            <Tooltip content={userStale ? "Chưa cập nhật" : "Cập nhật"}>
              <button
                type="button"
                aria-label="Cập nhật số dư"
                onClick={() => void refresh()}
                className={mergeClasses(
                  "inline-flex size-6 items-center justify-center rounded-sm transition-colors hover:bg-hover",
                  userStale ? "text-warning" : "text-subtle hover:text-foreground",
                )}
              >
                <RefreshCw className={mergeClasses("size-3.5", refreshing && "animate-spin")} aria-hidden="true" />
              </button>
            </Tooltip>
          </div>
          <div
            className={mergeClasses("tabular truncate text-heading font-semibold", userStale && "text-warning")}
            data-stale={userStale || undefined}
          >
            {user ? formatMoney(user.balance) : "—"}
          </div>
        </div>
      </div>
      <Button
        size="sm"
        variant={screen === "topup" ? "subtle" : "default"}
        className="mt-3 w-full text-small"
        onClick={() => navigate("topup")}
      >
        Nạp tiền
      </Button>
    </div>
  );
}
