import { CircleCheck, CircleX, Gauge } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { Skeleton } from "@/components/ui/skeleton";
import { callCommand, normalizeError } from "@/lib/bridge";
import type { TestProxyResult } from "@/lib/types";
import { SummaryRow } from "@/pricing/SummaryRow";

export interface TestProxyDialogProps {
  keyId: number;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** Where focus goes back when the dialog was opened from a menu. */
  returnFocusTo?: RefObject<HTMLElement | null>;
}

type Outcome = { result: TestProxyResult } | { failure: string } | null;

export function TestProxyDialog({ keyId, open, onOpenChange, returnFocusTo }: TestProxyDialogProps) {
  const [outcome, setOutcome] = useState<Outcome>(null);
  // Each run is tagged: the answer of an earlier run (closed and reopened, or run again) is dropped.
  const run = useRef(0);

  const test = useCallback(async () => {
    const tag = ++run.current;
    setOutcome(null);
    try {
      const result = await callCommand<TestProxyResult>("test_proxy", { keyId });
      if (run.current === tag) setOutcome({ result });
    } catch (error) {
      if (run.current === tag) setOutcome({ failure: normalizeError(error).message });
    }
  }, [keyId]);

  useEffect(() => {
    if (open) void test();
    else run.current += 1;
  }, [open, test]);

  const result = outcome && "result" in outcome ? outcome.result : null;
  const failure = outcome && "failure" in outcome ? outcome.failure : null;
  const good = result?.ok === true && failure === null;

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent returnFocusTo={returnFocusTo}>
        <DialogHeader>
          <DialogTitle>Kiểm tra proxy</DialogTitle>
          <DialogDescription>Gửi một yêu cầu qua cổng local và so sánh với IP thật của máy.</DialogDescription>
        </DialogHeader>
        <div className="mt-5 rounded-md border border-border bg-raised px-4 py-3" aria-live="polite">
          {outcome === null ? (
            <div className="flex flex-col gap-2.5 py-1" aria-busy="true">
              <Skeleton className="h-4 w-3/5" />
              <Skeleton className="h-4" />
              <Skeleton className="h-4 w-4/5" />
            </div>
          ) : (
            <div className="flex flex-col gap-2">
              <div className="flex items-start gap-2 text-body font-medium" data-verdict={good ? "ok" : "bad"}>
                {good ? (
                  <CircleCheck aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-success" />
                ) : (
                  <CircleX aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-destructive" />
                )}
                <span>{failure ?? result?.message}</span>
              </div>
              {result && (
                <div className="mt-1 flex flex-col gap-1.5 border-t border-border pt-2.5">
                  <SummaryRow label="IP qua proxy" value={<span className="selectable">{result.ip ?? "—"}</span>} />
                  <SummaryRow
                    label="IP thật của máy"
                    value={<span className="selectable">{result.directIp ?? "—"}</span>}
                  />
                  <SummaryRow
                    label="Độ trễ"
                    value={
                      <span className="inline-flex items-center gap-1.5">
                        <Gauge aria-hidden="true" className="size-3.5 text-muted-foreground" />
                        {result.latencyMs === null ? "—" : `${result.latencyMs} ms`}
                      </span>
                    }
                  />
                </div>
              )}
            </div>
          )}
        </div>
        <DialogFooter>
          <Button variant="ghost" onClick={() => onOpenChange(false)}>
            Đóng
          </Button>
          <Button variant="outline" disabled={outcome === null} onClick={() => void test()}>
            Kiểm tra lại
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
