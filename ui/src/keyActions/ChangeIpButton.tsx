import { RefreshCw } from "lucide-react";
import { memo, useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { showError, useNow } from "@/lib/actions";
import { callCommand, normalizeError } from "@/lib/bridge";
import { formatCountdown, secondsUntil } from "@/lib/format";
import type { KeyStatus } from "@/lib/types";
import { mergeClasses } from "@/lib/utils";
import { useStore } from "@/store/store";

const TICK_MS = 500;

export interface ChangeIpView {
  label: string;
  busy: boolean;
  waiting: boolean;
  /** Held until the key's address is known again. */
  held: boolean;
  disabled: boolean;
  /** Width of the wait bar in percent, while waiting. */
  bar: number;
}

/** What the button shows for a status at a moment; `running` is the button's own call. */
export function changeIpView(status: KeyStatus | null | undefined, now: number, running: boolean): ChangeIpView {
  // A change whose answer was lost waits for the key's address, which can take as long as the
  // service is down: a still button, not one that turns all that time.
  if (status?.changing && status.upstreamUnknown)
    return { label: "Chờ địa chỉ…", busy: false, waiting: false, held: true, disabled: true, bar: 0 };
  const left = secondsUntil(status?.canChangeAt, now);
  const busy = running || status?.changing === true;
  const waiting = left > 0 && !busy;
  const waitLength = status?.keyType === "VIP_1H" ? 20 : 60;
  const bar = Math.min(100, Math.max(0, (1 - left / waitLength) * 100));
  const label = busy ? "Đang đổi…" : left > 0 ? `Đổi IP · ${formatCountdown(left)}` : "Đổi IP";
  return { label, busy, waiting, held: false, disabled: busy || left > 0, bar };
}

export interface ChangeIpButtonProps {
  keyId: number | null | undefined;
  status: KeyStatus | null | undefined;
  size?: "default" | "lg";
  provinceId: number | null;
  className?: string;
  onDone?: () => void;
}

export const ChangeIpButton = memo(function ChangeIpButton({
  keyId,
  status,
  size = "default",
  provinceId,
  className,
  onDone,
}: ChangeIpButtonProps) {
  const { setStatus } = useStore();
  const now = useNow(TICK_MS);
  const [running, setRunning] = useState(false);
  const view = changeIpView(status, now, running);

  const change = async () => {
    if (keyId === null || keyId === undefined) return;
    setRunning(true);
    try {
      const reply = await callCommand<KeyStatus>("change_ip", { keyId, provinceId });
      setStatus(reply);
      toast.success(reply.publicIp ? `Đã đổi IP · ${reply.publicIp}` : "Đã đổi IP", {
        description: reply.province ? `${reply.province} · cổng giữ nguyên.` : "Cổng giữ nguyên.",
      });
      onDone?.();
    } catch (error) {
      const failure = normalizeError(error);
      if (failure.kind === "rateLimited") toast(failure.message);
      else showError(failure);
    } finally {
      setRunning(false);
    }
  };

  return (
    <Button
      size={size}
      variant={view.waiting || view.held ? "outline" : "default"}
      disabled={view.disabled}
      onClick={() => void change()}
      data-waiting={view.waiting || undefined}
      className={mergeClasses(
        "tabular relative overflow-hidden disabled:opacity-100",
        size === "lg" ? "min-w-[124px]" : "min-w-[120px]",
        (view.waiting || view.held) && "text-muted-foreground",
        view.busy && "opacity-80",
        className,
      )}
    >
      <RefreshCw aria-hidden="true" className={mergeClasses(view.busy && "animate-spin")} />
      {view.label}
      {view.waiting && (
        <span
          aria-hidden="true"
          data-wait-bar=""
          className="absolute bottom-0 left-0 h-0.5 bg-primary transition-[width] duration-500 ease-linear"
          style={{ width: `${view.bar}%` }}
        />
      )}
    </Button>
  );
});
