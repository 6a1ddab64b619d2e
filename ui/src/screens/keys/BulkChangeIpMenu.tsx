import { RefreshCw } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { Popover, PopoverContent, PopoverTrigger } from "@/components/ui/popover";
import { ProvincePicker } from "@/keyActions/ProvincePicker";
import { provinceName, useProvinces } from "@/keyActions/useProvinces";
import { useNow } from "@/lib/actions";
import { callCommand, normalizeError } from "@/lib/bridge";
import { formatCountdown, secondsUntil } from "@/lib/format";
import type { KeyStatus, KeyView } from "@/lib/types";
import { mergeClasses } from "@/lib/utils";
import { useStore } from "@/store/store";

export interface BulkPlan {
  running: number[];
  ready: number[];
  waiting: number;
  /** The shortest wait among running keys, in seconds (0 when none waits). */
  shortestWait: number;
}

export function bulkPlan(selected: readonly KeyView[], statuses: Record<number, KeyStatus | undefined>, now: number): BulkPlan {
  const running = selected.filter((key) => statuses[key.id]?.connected).map((key) => key.id);
  const waits = running.map((id) => secondsUntil(statuses[id]?.canChangeAt, now));
  const ready = running.filter((id, i) => !statuses[id]?.changing && waits[i] === 0);
  const pending = waits.filter((wait) => wait > 0);
  return {
    running,
    ready,
    waiting: running.length - ready.length,
    shortestWait: pending.length > 0 ? Math.min(...pending) : 0,
  };
}

export interface BulkOutcome {
  ok: number;
  waiting: number;
  errors: number;
  lastError: string | null;
}

/** The toast's description: waits and errors joined by " · ". */
export function bulkSummary(outcome: BulkOutcome): string {
  const parts: string[] = [];
  if (outcome.waiting > 0) parts.push(`${outcome.waiting} đang chờ`);
  if (outcome.errors > 0) parts.push(`${outcome.errors} lỗi${outcome.lastError ? `: ${outcome.lastError}` : ""}`);
  return parts.join(" · ");
}

export function BulkChangeIpMenu({ selected }: { selected: readonly KeyView[] }) {
  const { statuses, setStatus } = useStore();
  const provinces = useProvinces();
  const now = useNow(1000);
  const [open, setOpen] = useState(false);
  const [province, setProvince] = useState<number | null>(null);
  const [running, setRunning] = useState(false);
  const plan = bulkPlan(selected, statuses, now);

  const run = async () => {
    const outcome: BulkOutcome = { ok: 0, waiting: plan.waiting, errors: 0, lastError: null };
    setRunning(true);
    // One after another: the service rations IP changes per account.
    for (const keyId of plan.ready) {
      try {
        setStatus(await callCommand<KeyStatus>("change_ip", { keyId, provinceId: province }));
        outcome.ok += 1;
      } catch (error) {
        const failure = normalizeError(error);
        if (failure.kind === "rateLimited") outcome.waiting += 1;
        else {
          outcome.errors += 1;
          outcome.lastError = failure.message;
        }
      }
    }
    setRunning(false);
    setOpen(false);
    const summary = bulkSummary(outcome);
    if (outcome.ok > 0) {
      const where = province === null ? "" : ` · ${provinceName(provinces, province)}`;
      toast.success(`Đã đổi IP ${outcome.ok} key${where}`, { description: summary || "Cổng giữ nguyên." });
    } else {
      toast.error("Chưa đổi được IP", { description: summary || undefined });
    }
  };

  const label =
    plan.ready.length > 0
      ? `Đổi IP ${plan.ready.length} key`
      : plan.shortestWait > 0
        ? `Đợi ${formatCountdown(plan.shortestWait)}`
        : "Đang đổi…";

  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button variant="ghost" size="sm" disabled={plan.running.length === 0}>
          <RefreshCw aria-hidden="true" className={mergeClasses(running && "animate-spin")} />
          Đổi IP
        </Button>
      </PopoverTrigger>
      <PopoverContent side="top" align="end" className="w-64 p-3">
        <div className="mb-2 text-body font-semibold">Đổi IP {plan.running.length} key đang chạy</div>
        <ProvincePicker value={province} onChange={setProvince} />
        {plan.waiting > 0 && (
          <p className="mt-2 text-small text-warning">{plan.waiting} key chưa hết thời gian chờ, sẽ bỏ qua.</p>
        )}
        <Button
          className="tabular mt-2 w-full"
          disabled={plan.ready.length === 0 || running}
          loading={running}
          onClick={() => void run()}
        >
          {running ? "Đang đổi…" : label}
        </Button>
      </PopoverContent>
    </Popover>
  );
}
