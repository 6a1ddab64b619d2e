import { Ellipsis, Play, Power, RotateCcw, Star } from "lucide-react";
import { memo, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { toast } from "sonner";
import { KeyStateBadge } from "@/components/KeyStateBadge";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { Tooltip } from "@/components/ui/tooltip";
import { showError, useNowValue } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";
import { formatShortDateTime, formatTimeLeftShort, isExpiringSoon } from "@/lib/format";
import { keyTypeShortLabel } from "@/lib/keyTypes";
import { keyDisplayName } from "@/lib/keys";
import type { CopyKind, KeyStatus, KeyView } from "@/lib/types";
import { mergeClasses } from "@/lib/utils";
import { CopyCell } from "./CopyCell";
import { keyProvince, keyUpstream } from "./keysModel";
import { RowChangeIpMenu, RowChangeIpTrigger, rowChangeTurns } from "./RowChangeIpMenu";

/** One grid for the header and every row. */
export const tableColumns =
  "grid grid-cols-[16px_16px_minmax(0,1.6fr)_200px_minmax(0,0.9fr)_64px_76px_88px_88px] items-center gap-x-3 px-4";

export type RowDialog = "renew" | "note" | "test";
type RowMenu = "ip" | "more";

export interface KeyRowProps {
  keyView: KeyView;
  /** Position among the visible rows, counted from 0 (the header is row 1). */
  index: number;
  status: KeyStatus | undefined;
  expired: boolean;
  selected: boolean;
  favorite: boolean;
  busy: boolean;
  onSelect: (keyId: number, selected: boolean) => void;
  onFavorite: (keyId: number) => void;
  onOpenKey: (keyId: number) => void;
  onToggle: (key: KeyView, connected: boolean) => void;
  /** `from` is where focus goes back when the dialog closes. */
  onDialog: (dialog: RowDialog, key: KeyView, from: HTMLElement | null) => void;
}

const badgeVariant = { VIP: "accent", VIP_1H: "outline", NORMAL: "default" } as const;

const TimeLeft = memo(function TimeLeft({ keyView, expired }: { keyView: KeyView; expired: boolean }) {
  // Read every second, rendered only when the text or its colour changes.
  const shown = useNowValue(1000, (now) => {
    const soon = !expired && isExpiringSoon(keyView.keyType, keyView.expiredAt, now);
    return `${soon ? "1" : "0"}${formatTimeLeftShort(keyView.expiredAt, now)}`;
  });
  const soon = shown.startsWith("1");
  return (
    <Tooltip content={`Đến ${formatShortDateTime(keyView.expiredAt)}`}>
      <span
        className={mergeClasses(
          "tabular truncate",
          expired ? "text-destructive" : soon ? "font-medium text-warning" : "text-muted-foreground",
        )}
      >
        {shown.slice(1)}
      </span>
    </Tooltip>
  );
});

async function copyFromMenu(kind: CopyKind, keyId: number) {
  try {
    await callCommand("copy_text", { kind, keyId });
    toast.success("Đã copy");
  } catch (error) {
    showError(error);
  }
}

const iconButton = "size-7 rounded-sm";

export const KeyRow = memo(function KeyRow({
  keyView: key,
  index,
  status,
  expired,
  selected,
  favorite,
  busy,
  onSelect,
  onFavorite,
  onOpenKey,
  onToggle,
  onDialog,
}: KeyRowProps) {
  const name = keyDisplayName(key);
  const connected = status?.connected === true;
  const port = status?.port ?? key.port ?? null;
  const province = keyProvince(key, status);
  const upstream = keyUpstream(key, status, expired);
  // The row is told whether the key has expired, so it need not re-render every second;
  // a time that gives the badge the same answer stands in for the clock.
  const badgeNow = expired ? Number.POSITIVE_INFINITY : Number.NEGATIVE_INFINITY;
  const type = key.keyType;
  const more = useRef<HTMLButtonElement>(null);
  const rowRef = useRef<HTMLDivElement>(null);

  // The row's menus are mounted once the row is approached (pointer or focus): mounted
  // for every row they would make the table slow to open and to filter. A press that comes
  // before they exist opens the menu once it does; focus moves to the new control.
  const [armed, setArmed] = useState<{ open?: RowMenu; focus?: RowMenu } | null>(null);
  const arm = (open?: RowMenu, focus?: RowMenu) => setArmed((was) => was ?? { open, focus });
  useLayoutEffect(() => {
    if (!armed?.focus) return;
    rowRef.current?.querySelector<HTMLElement>(`[data-row-menu="${armed.focus}"]`)?.focus();
  }, [armed]);
  // These buttons exist only until the row is armed, so a press on one always opens its
  // menu, even when arming by the pointer's arrival is already on its way.
  const early = (menu: RowMenu) => ({
    "data-row-menu": menu,
    onPointerDown: () => setArmed({ open: menu }),
    onKeyDown: (event: KeyboardEvent) => {
      if (event.key === "Enter" || event.key === " " || event.key === "ArrowDown") {
        event.preventDefault();
        setArmed({ open: menu, focus: menu });
      }
    },
  });

  return (
    <div
      ref={rowRef}
      onPointerEnter={() => arm()}
      onFocus={(event) => {
        const menu = (event.target as HTMLElement).dataset.rowMenu as RowMenu | undefined;
        arm(undefined, menu);
      }}
      role="row"
      aria-rowindex={index + 2}
      aria-selected={selected}
      data-key-id={key.id}
      className={mergeClasses(
        tableColumns,
        "h-11 border-b border-border text-body",
        selected ? "bg-accent" : "hover:bg-hover",
      )}
    >
      <div role="cell" className="flex">
        <Checkbox checked={selected} onChange={(on) => onSelect(key.id, on)} aria-label={`Chọn ${name}`} />
      </div>
      <div role="cell" className="flex">
        <button
          type="button"
          aria-pressed={favorite}
          aria-label={favorite ? "Bỏ yêu thích" : "Yêu thích"}
          onClick={() => onFavorite(key.id)}
          className={mergeClasses(
            "inline-flex size-4 items-center justify-center rounded-sm transition-colors",
            favorite ? "text-amber-500" : "text-subtle hover:text-muted-foreground",
          )}
        >
          <Star aria-hidden="true" className="size-3.5" fill={favorite ? "currentColor" : "none"} />
        </button>
      </div>
      <div role="cell" className="flex min-w-0 items-center gap-2">
        <Tooltip content={`${name} · ${key.maskedKey}`}>
          <button
            type="button"
            onClick={() => onOpenKey(key.id)}
            className={mergeClasses(
              "min-w-0 truncate text-left font-medium hover:underline hover:underline-offset-2",
              expired && "text-muted-foreground",
            )}
          >
            {name}
          </button>
        </Tooltip>
        <Badge variant={badgeVariant[type]}>{keyTypeShortLabel[type]}</Badge>
      </div>
      <div role="cell" className="flex min-w-0">
        {status?.upstreamUnknown ? (
          <Tooltip content="Chưa đọc lại được địa chỉ sau lần đổi IP; app đang hỏi lại máy chủ.">
            <span className="truncate text-muted-foreground">Chưa rõ địa chỉ</span>
          </Tooltip>
        ) : status?.changing ? (
          <span className="text-muted-foreground">Đang đổi…</span>
        ) : (
          <CopyCell text={upstream} label="IP:Port" kind="upstream" keyId={key.id} muted={!connected} />
        )}
      </div>
      <div role="cell" className="min-w-0">
        {province ? (
          <Tooltip content={province}>
            <span
              className={mergeClasses(
                "block truncate",
                connected && status?.province ? "text-foreground" : "text-subtle",
              )}
            >
              {province}
            </span>
          </Tooltip>
        ) : (
          <span className="text-subtle">—</span>
        )}
      </div>
      <div role="cell" className="min-w-0">
        <TimeLeft keyView={key} expired={expired} />
      </div>
      <div role="cell" className="min-w-0">
        {connected && port !== null ? (
          <CopyCell
            text={String(port)}
            copied={`127.0.0.1:${port}`}
            label="cổng local"
            kind="local"
            keyId={key.id}
          />
        ) : (
          <span className="tabular text-subtle">{port ?? "—"}</span>
        )}
      </div>
      <div role="cell">
        <KeyStateBadge keyView={key} status={status} now={badgeNow} />
      </div>
      <div role="cell" className="flex items-center justify-end gap-0.5">
        {expired ? (
          <Tooltip content="Gia hạn">
            <Button variant="ghost" size="icon-sm" className={iconButton} aria-label="Gia hạn" onClick={(event) => onDialog("renew", key, event.currentTarget)}>
              <RotateCcw />
            </Button>
          </Tooltip>
        ) : connected ? (
          <>
            {armed ? (
              <RowChangeIpMenu keyId={key.id} name={name} status={status} defaultOpen={armed.open === "ip"} />
            ) : (
              <RowChangeIpTrigger name={name} turning={rowChangeTurns(status)} {...early("ip")} />
            )}
            <Tooltip content="Ngắt">
              <Button
                variant="ghost"
                size="icon-sm"
                className={iconButton}
                aria-label="Ngắt"
                loading={busy}
                onClick={() => onToggle(key, true)}
              >
                {!busy && <Power />}
              </Button>
            </Tooltip>
          </>
        ) : (
          <Tooltip content="Kết nối">
            <Button
              variant="subtle"
              size="icon-sm"
              className={iconButton}
              aria-label="Kết nối"
              loading={busy}
              onClick={() => onToggle(key, false)}
            >
              {!busy && <Play />}
            </Button>
          </Tooltip>
        )}
        {armed ? (
          <DropdownMenu defaultOpen={armed.open === "more"}>
            <Tooltip content="Thêm">
              <DropdownMenuTrigger asChild>
                <Button ref={more} data-row-menu="more" variant="ghost" size="icon-sm" className={iconButton} aria-label="Thêm">
                  <Ellipsis />
                </Button>
              </DropdownMenuTrigger>
            </Tooltip>
            <DropdownMenuContent className="w-56">
              <DropdownMenuLabel>Copy</DropdownMenuLabel>
              <DropdownMenuItem disabled={!connected} onSelect={() => void copyFromMenu("local", key.id)}>
                <span className="tabular">127.0.0.1:{port ?? "…"}</span>
              </DropdownMenuItem>
              <DropdownMenuItem disabled={!connected} onSelect={() => void copyFromMenu("localSocks", key.id)}>
                <span className="tabular">socks5://127.0.0.1:{port ?? "…"}</span>
              </DropdownMenuItem>
              <DropdownMenuItem disabled={!upstream} onSelect={() => void copyFromMenu("upstream", key.id)}>
                <span className="tabular">{upstream ?? "IP:Port"}</span>
              </DropdownMenuItem>
              <DropdownMenuItem onSelect={() => void copyFromMenu("key", key.id)}>Proxy key</DropdownMenuItem>
              <DropdownMenuSeparator />
              <DropdownMenuItem disabled={!connected} onSelect={() => onDialog("test", key, more.current)}>
                Kiểm tra
              </DropdownMenuItem>
              <DropdownMenuItem onSelect={() => onDialog("note", key, more.current)}>Ghi chú</DropdownMenuItem>
              <DropdownMenuItem onSelect={() => onDialog("renew", key, more.current)}>Gia hạn</DropdownMenuItem>
            </DropdownMenuContent>
          </DropdownMenu>
        ) : (
          <Tooltip content="Thêm">
            <Button variant="ghost" size="icon-sm" className={iconButton} aria-label="Thêm" {...early("more")}>
              <Ellipsis />
            </Button>
          </Tooltip>
        )}
      </div>
    </div>
  );
});
