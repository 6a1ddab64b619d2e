import { Check, ChevronUp, Copy } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { PulseDot } from "@/components/PulseDot";
import { Popover, PopoverAnchor, PopoverContent, PopoverTrigger } from "@/components/ui/popover";
import { showError } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";
import { keyDisplayName } from "@/lib/keys";
import type { KeyStatus } from "@/lib/types";
import { mergeClasses } from "@/lib/utils";
import { useStore } from "@/store/store";

export interface OpenPort {
  keyId: number;
  port: number;
  systemProxy: boolean;
}

/** Running keys with a local port, lowest port first. */
export function openPorts(statuses: Record<number, KeyStatus>): OpenPort[] {
  return Object.values(statuses)
    .filter((status) => status.connected && status.port !== null && status.port !== undefined)
    .map((status) => ({ keyId: status.keyId, port: status.port as number, systemProxy: status.systemProxy }))
    .sort((a, b) => a.port - b.port);
}

/** The port the user most likely wants: the whole-machine proxy's, else the selected key's, else the lowest. */
export function featuredPort(ports: OpenPort[], selectedKeyId: number | null): OpenPort | null {
  return (
    ports.find((port) => port.systemProxy) ??
    ports.find((port) => port.keyId === selectedKeyId) ??
    ports[0] ??
    null
  );
}

const COPIED_MS = 1400;

export function OpenPortsPill({ className }: { className?: string }) {
  const { statuses, keys, selectedKeyId } = useStore();
  const ports = openPorts(statuses);
  const featured = featuredPort(ports, selectedKeyId);
  const [copied, setCopied] = useState(false);
  const [listOpen, setListOpen] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  // The trigger goes away with the second port and cannot close the list itself; left open,
  // the list would pop up and take the focus the next time two ports are open.
  const listable = ports.length > 1;
  useEffect(() => {
    if (!listable) setListOpen(false);
  }, [listable]);

  const flagCopied = useCallback(() => {
    setCopied(true);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setCopied(false), COPIED_MS);
  }, []);

  const copyPort = async (port: OpenPort) => {
    try {
      await callCommand("copy_text", { kind: "local", keyId: port.keyId });
      toast.success(`Đã copy 127.0.0.1:${port.port}`);
      flagCopied();
    } catch (error) {
      showError(error);
    }
  };

  const copyAll = async () => {
    try {
      await callCommand("copy_text", { kind: "allPorts", keyId: null });
      toast.success(`Đã copy ${ports.length} cổng`);
      flagCopied();
    } catch (error) {
      showError(error);
    }
  };

  const CopyIcon = copied ? Check : Copy;
  const nameOf = (keyId: number) => keyDisplayName(keys.find((key) => key.id === keyId) ?? { id: keyId });

  return (
    <Popover open={listOpen && listable} onOpenChange={setListOpen}>
      <PopoverAnchor asChild>
        <div
          className={mergeClasses(
            "flex h-8 shrink-0 items-center overflow-hidden rounded-full border border-border bg-raised text-small",
            className,
          )}
        >
          <button
            type="button"
            disabled={!featured}
            aria-label={featured ? `Copy 127.0.0.1:${featured.port}` : "Chưa có cổng nào đang mở"}
            onClick={() => featured && void copyPort(featured)}
            className="flex h-full items-center gap-2 pr-3 pl-3 transition-colors hover:bg-hover disabled:pointer-events-none"
          >
            <PulseDot on={featured !== null} />
            <span className="text-muted-foreground">Proxy:</span>
            {featured ? (
              <>
                <span className="tabular font-medium text-foreground">127.0.0.1:{featured.port}</span>
                <CopyIcon
                  aria-hidden="true"
                  className={mergeClasses("size-3.5", copied ? "text-accent-foreground" : "text-muted-foreground")}
                />
              </>
            ) : (
              <span className="text-subtle">chưa bật</span>
            )}
          </button>
          {listable && (
            <>
              <PopoverTrigger
                aria-label="Các cổng đang mở"
                className="flex h-full items-center gap-1 border-l border-border pr-2.5 pl-2 font-medium text-muted-foreground transition-colors hover:bg-hover hover:text-foreground"
              >
                <span className="tabular">+{ports.length - 1}</span>
                <ChevronUp aria-hidden="true" className="size-3.5" />
              </PopoverTrigger>
              <PopoverContent side="top" align="start" className="w-72 p-0">
                <div className="px-3 pt-3 pb-2 text-small font-semibold">{ports.length} cổng đang mở</div>
                <ul className="max-h-64 overflow-y-auto px-1 pb-1">
                  {ports.map((port) => (
                    <li key={port.keyId}>
                      <button
                        type="button"
                        onClick={() => void copyPort(port)}
                        className="flex h-9 w-full items-center gap-2 rounded-sm px-2 text-left transition-colors hover:bg-hover"
                      >
                        <span className="min-w-0 flex-1 truncate text-body">{nameOf(port.keyId)}</span>
                        <span className="tabular text-small text-muted-foreground">127.0.0.1:{port.port}</span>
                        <Copy aria-hidden="true" className="size-3.5 text-muted-foreground" />
                      </button>
                    </li>
                  ))}
                </ul>
                <div className="border-t border-border p-1">
                  <button
                    type="button"
                    onClick={() => void copyAll()}
                    className="flex h-8 w-full items-center justify-center gap-2 rounded-sm text-body font-medium text-accent-foreground transition-colors hover:bg-hover"
                  >
                    <Copy aria-hidden="true" className="size-4" />
                    Copy tất cả
                  </button>
                </div>
              </PopoverContent>
            </>
          )}
        </div>
      </PopoverAnchor>
    </Popover>
  );
}
