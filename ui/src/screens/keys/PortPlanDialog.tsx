import { Plug, TriangleAlert } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { firstOfBurst, useBurstOutsidePress } from "@/components/ui/pressBurst";
import { Skeleton } from "@/components/ui/skeleton";
import { showError } from "@/lib/actions";
import { callCommand, normalizeError } from "@/lib/bridge";
import { keyDisplayName } from "@/lib/keys";
import type { OpenPortsResult, PortPlan } from "@/lib/types";
import { mergeClasses } from "@/lib/utils";
import { useStore } from "@/store/store";
import {
  groupPlan,
  isBlocked,
  isStale,
  MAX_PORT,
  outOfRange,
  planButtonLabel,
  planSummary,
  rangeText,
} from "./portPlan";

const REPLAN_MS = 300;
const NO_PLAN = "Không lập được dải cổng.";

export interface PortPlanDialogProps {
  keyIds: readonly number[];
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function PortPlanDialog({ keyIds, open, onOpenChange }: PortPlanDialogProps) {
  const { keys } = useStore();
  const [frozen, setFrozen] = useState<number[]>([]);
  const [startText, setStartText] = useState("");
  const [plan, setPlan] = useState<PortPlan | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Every request and every opening takes a new number; only the latest may answer.
  const request = useRef(0);
  const latestIds = useRef(keyIds);
  latestIds.current = keyIds;
  // The rest of a burst of clicks on "Bật cổng" lands on the backdrop.
  const outsidePress = useBurstOutsidePress(open);

  const nameOf = (keyId: number) => keyDisplayName(keys.find((key) => key.id === keyId) ?? { id: keyId });

  const ask = async (ids: number[], startPort: number | null, first: boolean) => {
    const tag = ++request.current;
    try {
      const reply = await callCommand<PortPlan>("plan_ports", { keyIds: ids, startPort });
      if (request.current !== tag) return;
      setPlan(reply);
      setError(null);
      if (first) setStartText(String(reply.start));
    } catch (failure) {
      if (request.current !== tag) return;
      setError(normalizeError(failure).message || NO_PLAN);
    }
  };

  // Opening: freeze the ids, start over, and let the native side choose the start.
  useEffect(() => {
    if (!open) {
      request.current += 1;
      return;
    }
    const ids = [...latestIds.current];
    setFrozen(ids);
    setPlan(null);
    setError(null);
    setStartText("");
    setBusy(false);
    void ask(ids, null, true);
  }, [open]);

  // Re-planning after the user stops typing.
  useEffect(() => {
    if (!open || frozen.length === 0 || startText === "") return;
    if (!isStale(plan, startText)) {
      setError(null);
      return;
    }
    const start = Number(startText);
    if (start > MAX_PORT) {
      // Not sent: the native side takes a 16-bit start and would answer a decoding error.
      request.current += 1;
      setError(outOfRange(plan ? plan.assignments.length : frozen.length));
      return;
    }
    const timer = window.setTimeout(() => void ask(frozen, start, false), REPLAN_MS);
    return () => window.clearTimeout(timer);
  }, [open, frozen, startText, plan]);

  const editStart = (typed: string) => {
    const text = typed.replace(/\D/g, "").slice(0, 5);
    // A request for the text the user left must not answer the new one, even when the new
    // one needs no request at all (the shown plan's own start, or an empty field).
    if (text !== startText) request.current += 1;
    setStartText(text);
  };

  const confirm = async (click: { detail: number }) => {
    if (!plan || busy || !firstOfBurst("open ports", click)) return;
    const { opening, moving } = groupPlan(plan);
    setBusy(true);
    try {
      const result = await callCommand<OpenPortsResult>("open_ports", { keyIds: frozen, startPort: plan.start });
      // The ports did change: the outcome is told even when the dialog was closed meanwhile.
      const openedIds = new Set(result.opened.map((entry) => entry.keyId));
      const opened = opening.filter((entry) => openedIds.has(entry.keyId)).length;
      const moved = moving.filter((entry) => openedIds.has(entry.keyId)).length;
      const range = rangeText(result.start, result.end);
      if (opened > 0 || moved > 0) {
        toast.success(opened > 0 ? `Đã bật ${opened} cổng` : `Đã đổi ${moved} cổng`, {
          description: opened > 0 && moved > 0 ? `${range} · đổi ${moved} cổng` : range,
        });
      }
      if (result.failed.length > 0) {
        toast.error(`${result.failed.length} key chưa bật được cổng`, {
          description: result.failed.map((entry) => `${nameOf(entry.keyId)}: ${entry.message}`).join("\n"),
          classNames: { description: "whitespace-pre-line" },
        });
      }
      onOpenChange(false);
    } catch (failure) {
      showError(failure);
    } finally {
      setBusy(false);
    }
  };

  const groups = plan ? groupPlan(plan) : null;
  const blocked = isBlocked(plan, startText, error);

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-[480px]" onPointerDownOutside={outsidePress}>
        <DialogHeader>
          <DialogTitle>Bật cổng</DialogTitle>
          <DialogDescription>{planSummary(plan, frozen.length)}</DialogDescription>
        </DialogHeader>

        <div className="mt-5">
          <label htmlFor="port-plan-start" className="mb-1.5 block text-small font-medium text-muted-foreground">
            Cổng bắt đầu
          </label>
          <div className="flex items-center gap-3">
            <Input
              id="port-plan-start"
              inputMode="numeric"
              value={startText}
              aria-invalid={error !== null || undefined}
              aria-describedby={error !== null ? "port-plan-error" : undefined}
              onChange={(event) => editStart(event.target.value)}
              className="tabular w-36"
            />
            {plan && error === null && (
              <span className="tabular text-body text-muted-foreground">đến {plan.end}</span>
            )}
          </div>
          {/* Its line is kept while empty, so that the dialog does not jump when an error comes. */}
          <p id="port-plan-error" className="mt-1.5 min-h-4 text-small text-destructive">
            {error}
          </p>
        </div>

        <div
          data-plan-box=""
          // It scrolls: keyboard users reach it too.
          tabIndex={0}
          role="region"
          aria-label={planSummary(plan, frozen.length)}
          className={mergeClasses(
            "mt-4 max-h-60 overflow-y-auto rounded-md border border-border",
            plan && blocked && "opacity-60",
          )}
        >
          {plan && groups ? (
            <>
              <PlanSection title="Bật mới" rows={groups.opening.map((e) => [e.keyId, `127.0.0.1:${e.port}`])} name={nameOf} />
              <PlanSection
                title="Đổi cổng"
                rows={groups.moving.map((e) => [e.keyId, `${e.from} → ${e.port}`])}
                name={nameOf}
                valueClassName="text-warning"
              />
              <PlanSection
                title="Đã bật sẵn"
                rows={groups.keeping.map((e) => [e.keyId, `127.0.0.1:${e.port}`])}
                name={nameOf}
                valueClassName="text-muted-foreground"
              />
              <PlanSection
                title="Bỏ qua"
                rows={plan.skipped.map((e) => [e.keyId, e.reason])}
                name={nameOf}
                valueClassName="text-muted-foreground"
              />
            </>
          ) : (
            <div className="flex flex-col gap-2 p-3" aria-busy="true">
              {frozen.slice(0, 4).map((id) => (
                <Skeleton key={id} className="h-6" />
              ))}
            </div>
          )}
        </div>

        {groups && groups.moving.length > 0 && error === null && (
          <p className="mt-3 flex items-start gap-2 text-small text-warning">
            <TriangleAlert aria-hidden="true" className="mt-px size-4 shrink-0" />
            {groups.moving.length} key đang chạy sẽ đổi cổng. Cập nhật lại ứng dụng đang dùng cổng cũ.
          </p>
        )}

        <DialogFooter>
          <Button variant="ghost" onClick={() => onOpenChange(false)}>
            Hủy
          </Button>
          <Button disabled={blocked} loading={busy} onClick={(event) => void confirm(event)}>
            {!busy && <Plug aria-hidden="true" />}
            {planButtonLabel(plan)}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export interface PlanSectionProps {
  title: string;
  rows: [number, ReactNode][];
  name: (keyId: number) => string;
  valueClassName?: string;
}

export function PlanSection({ title, rows, name, valueClassName }: PlanSectionProps) {
  if (rows.length === 0) return null;
  return (
    <section aria-label={title} className="not-first:border-t not-first:border-border">
      <div className="flex h-8 items-center justify-between bg-table-head px-3 text-small font-medium text-muted-foreground">
        <span>{title}</span>
        <span className="tabular">{rows.length}</span>
      </div>
      <ul>
        {rows.map(([keyId, value]) => (
          <li key={keyId} className="flex h-9 items-center justify-between gap-3 px-3 text-body">
            <span className="min-w-0 truncate">{name(keyId)}</span>
            <span className={mergeClasses("tabular shrink-0", valueClassName)}>{value}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
