import { CalendarPlus, Copy, Gauge, KeyRound, Link, MoreHorizontal, Server } from "lucide-react";
import type { Ref } from "react";
import { Button } from "@/components/ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuGroup,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { Tooltip } from "@/components/ui/tooltip";
import { useCopyText } from "@/lib/actions";
import type { CopyKind } from "@/lib/types";

export interface KeyMoreMenuProps {
  keyId: number | null;
  connected: boolean;
  port: number | null | undefined;
  onTest: () => void;
  onRenew: () => void;
  /** The trigger, for focus to return to from a dialog the menu opened. */
  ref?: Ref<HTMLButtonElement>;
}

/** The selected key's other actions and its addresses to copy. */
export function KeyMoreMenu({ keyId, connected, port, onTest, onRenew, ref }: KeyMoreMenuProps) {
  const { run } = useCopyText();
  const shown = port === null || port === undefined ? "…" : String(port);
  const copy = (kind: CopyKind) => {
    if (keyId !== null) void run(kind, keyId, "Đã copy");
  };
  const hasKey = keyId !== null;
  return (
    <DropdownMenu>
      <Tooltip content="Thêm">
        <DropdownMenuTrigger asChild>
          <Button ref={ref} variant="outline" size="icon" aria-label="Thêm tùy chọn" className="size-10">
            <MoreHorizontal aria-hidden="true" />
          </Button>
        </DropdownMenuTrigger>
      </Tooltip>
      <DropdownMenuContent align="end" className="w-64">
        <DropdownMenuGroup>
          <DropdownMenuLabel>Kết nối</DropdownMenuLabel>
          <DropdownMenuItem disabled={!connected} onSelect={onTest}>
            <Gauge aria-hidden="true" />
            Kiểm tra
          </DropdownMenuItem>
          <DropdownMenuItem disabled={!hasKey} onSelect={onRenew}>
            <CalendarPlus aria-hidden="true" />
            Gia hạn
          </DropdownMenuItem>
        </DropdownMenuGroup>
        <DropdownMenuSeparator />
        <DropdownMenuGroup>
          <DropdownMenuLabel>Copy</DropdownMenuLabel>
          <DropdownMenuItem disabled={!connected} onSelect={() => copy("localHttp")}>
            <Link aria-hidden="true" />
            <span className="tabular truncate">http://127.0.0.1:{shown}</span>
          </DropdownMenuItem>
          <DropdownMenuItem disabled={!connected} onSelect={() => copy("localSocks")}>
            <Copy aria-hidden="true" />
            <span className="tabular truncate">socks5://127.0.0.1:{shown}</span>
          </DropdownMenuItem>
          <DropdownMenuItem disabled={!connected} onSelect={() => copy("upstream")}>
            <Server aria-hidden="true" />
            IP:Port gốc
          </DropdownMenuItem>
          <DropdownMenuItem disabled={!hasKey} onSelect={() => copy("key")}>
            <KeyRound aria-hidden="true" />
            Proxy key
          </DropdownMenuItem>
        </DropdownMenuGroup>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
