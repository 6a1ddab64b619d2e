import { CalendarPlus, Plug, PowerOff } from "lucide-react";
import { memo, useCallback, useMemo } from "react";
import { KeyStateBadge } from "@/components/KeyStateBadge";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardHeader } from "@/components/ui/card";
import { Tooltip } from "@/components/ui/tooltip";
import { formatTimeLeftShort, isExpiringSoon, isKeyExpired } from "@/lib/format";
import { keyDisplayName } from "@/lib/keys";
import { keyTypeShortLabel } from "@/lib/keyTypes";
import type { KeyStatus, KeyView } from "@/lib/types";
import { useRowPortToggle } from "@/keyActions/useRowPortToggle";
import { useFavorites } from "@/lib/useFavorites";
import { mergeClasses } from "@/lib/utils";
import { useStore } from "@/store/store";
import { rankQuickKeys } from "./homeModel";

export interface QuickKeyListProps {
  keys: readonly KeyView[];
  selectedId: number | null;
  now: number;
  onSelect: (keyId: number) => void;
  onRenew: (key: KeyView) => void;
}

const COLUMNS = "grid grid-cols-[minmax(0,1fr)_96px_120px_104px_36px] items-center gap-2";

interface RowProps {
  keyView: KeyView;
  status: KeyStatus | undefined;
  now: number;
  /** What the row shows of the time, worked out from `now`. */
  left: string;
  expired: boolean;
  soon: boolean;
  selected: boolean;
  busy: boolean;
  onSelect: (keyId: number) => void;
  onRenew: (key: KeyView) => void;
  onToggle: (key: KeyView, connected: boolean) => void;
}

const QuickKeyRow = memo(
  function QuickKeyRow({ keyView: key, status, now, left, expired, soon, selected, busy, onSelect, onRenew, onToggle }: RowProps) {
    const connected = status?.connected === true;
    const name = keyDisplayName(key);
    const port = status?.port ?? null;
    return (
      <li
        data-key-id={key.id}
        data-selected={selected || undefined}
        className={mergeClasses(
          COLUMNS,
          "relative h-9 rounded-sm px-3 transition-colors hover:bg-hover",
          selected && "bg-accent hover:bg-accent",
        )}
      >
        {selected && <span aria-hidden="true" className="absolute inset-y-1.5 left-0 w-0.5 rounded-full bg-primary" />}
        <button
          type="button"
          aria-label={`Xem ${name}`}
          onClick={() => onSelect(key.id)}
          className={mergeClasses(
            "flex min-w-0 items-center gap-2 rounded-sm text-left text-body font-medium outline-offset-2 hover:text-accent-foreground",
            expired && "text-muted-foreground",
          )}
        >
          <span className="truncate">{name}</span>
          <Badge variant={key.keyType === "VIP" ? "accent" : "default"}>
            {keyTypeShortLabel[key.keyType]}
          </Badge>
        </button>
        <span
          className={mergeClasses(
            "tabular text-small",
            expired ? "text-destructive" : soon ? "text-warning" : "text-muted-foreground",
          )}
        >
          {left}
        </span>
        <span className="tabular truncate text-small text-muted-foreground">
          {connected && port !== null ? `127.0.0.1:${port}` : "—"}
        </span>
        <span>
          <KeyStateBadge keyView={key} status={status} now={now} />
        </span>
        {expired ? (
          <Tooltip content="Gia hạn">
            <Button variant="ghost" size="icon-sm" aria-label="Gia hạn" onClick={() => onRenew(key)}>
              <CalendarPlus />
            </Button>
          </Tooltip>
        ) : (
          <Tooltip content={connected ? "Tắt cổng" : "Mở cổng"}>
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label={connected ? "Tắt cổng" : "Mở cổng"}
              loading={busy}
              disabled={status?.systemProxy === true}
              onClick={() => onToggle(key, connected)}
              className={mergeClasses(!connected && "hover:text-accent-foreground", "[&>svg+svg]:hidden")}
            >
              {connected ? <PowerOff /> : <Plug />}
            </Button>
          </Tooltip>
        )}
      </li>
    );
  },
  // The clock moves every second; a row changes only when what it shows of it does.
  (a, b) =>
    (Object.keys(a) as (keyof RowProps)[]).every((name) => name === "now" || Object.is(a[name], b[name])),
);

// Apart from the rows, so that the clock's tick re-renders the rows only.
const QuickKeyHeader = memo(function QuickKeyHeader({ count, onAll }: { count: number; onAll: (screen: "keys") => void }) {
  return (
    <CardHeader
      className="items-center pt-4"
      title={
        <>
          Key của bạn
          <span className="tabular rounded-sm bg-muted px-1.5 text-small font-medium text-muted-foreground">{count}</span>
        </>
      }
      actions={
        <Button variant="ghost" size="sm" onClick={() => onAll("keys")}>
          Xem tất cả
        </Button>
      }
    />
  );
});

/** Up to four of the account's keys, each with its port and a way to open or close it. */
export function QuickKeyList({ keys, selectedId, now, onSelect, onRenew }: QuickKeyListProps) {
  const { statuses, navigate } = useStore();
  const { favorites } = useFavorites();
  const { busy, toggle } = useRowPortToggle();
  const shown = useMemo(() => rankQuickKeys(keys, statuses, favorites, now), [keys, statuses, favorites, now]);

  const onToggle = useCallback((key: KeyView, connected: boolean) => void toggle(key, connected), [toggle]);

  return (
    <Card>
      <QuickKeyHeader count={keys.length} onAll={navigate} />
      <ul aria-label="Key nhanh" className="px-3 pt-2 pb-3">
        {shown.map((key) => {
          const expired = isKeyExpired(key, now);
          return (
            <QuickKeyRow
              key={key.id}
              keyView={key}
              status={statuses[key.id]}
              now={now}
              left={expired ? "Hết hạn" : `còn ${formatTimeLeftShort(key.expiredAt, now)}`}
              expired={expired}
              soon={!expired && isExpiringSoon(key.keyType, key.expiredAt, now)}
              selected={key.id === selectedId}
              busy={busy.has(key.id)}
              onSelect={onSelect}
              onRenew={onRenew}
              onToggle={onToggle}
            />
          );
        })}
      </ul>
    </Card>
  );
}
