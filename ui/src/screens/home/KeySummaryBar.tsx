import { memo } from "react";
import { PulseDot } from "@/components/PulseDot";
import { Button } from "@/components/ui/button";
import { isExpiringSoon, isKeyExpired } from "@/lib/format";
import type { KeyStatus, KeyView } from "@/lib/types";
import { useStore } from "@/store/store";

export interface KeySummaryBarProps {
  keys: readonly KeyView[];
  statuses: Readonly<Record<number, KeyStatus>>;
  now: number;
}

/** The footer's counts of the account's keys, with ways into the key table. */
export function KeySummaryBar({ keys, statuses, now }: KeySummaryBarProps) {
  const valid = keys.filter((key) => !isKeyExpired(key, now)).length;
  const running = Object.values(statuses).filter((status) => status.connected).length;
  const soon = keys.filter((key) => key.isActive && isExpiringSoon(key.keyType, key.expiredAt, now)).length;
  return <SummaryLine valid={valid} running={running} soon={soon} />;
}

// Renders only when a count changes, not with every tick of the clock.
const SummaryLine = memo(function SummaryLine({ valid, running, soon }: { valid: number; running: number; soon: number }) {
  const { navigate } = useStore();
  return (
    <div className="flex items-center gap-3 text-small whitespace-nowrap text-muted-foreground">
      <span className="tabular">{valid} còn hạn</span>
      <span aria-hidden="true" className="h-3 w-px bg-border-strong" />
      {running > 1 ? (
        <Button
          variant="link"
          className="gap-1.5 text-small"
          onClick={() => navigate("keys", { keysFilter: "connected" })}
        >
          <PulseDot on />
          <span className="tabular">{running} đang chạy</span>
        </Button>
      ) : (
        <span className="tabular">{running} đang chạy</span>
      )}
      {soon > 0 && (
        <>
          <span aria-hidden="true" className="h-3 w-px bg-border-strong" />
          <Button
            variant="link"
            className="tabular text-small text-warning"
            onClick={() => navigate("keys", { keysFilter: "soon" })}
          >
            {soon} sắp hết hạn
          </Button>
        </>
      )}
      <Button variant="outline" size="sm" className="ml-1 h-7 text-small" onClick={() => navigate("keys")}>
        Quản lý key
      </Button>
    </div>
  );
});
