import { useEffect, useRef, useState, type RefObject } from "react";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { firstOfBurst, useBurstOutsidePress } from "@/components/ui/pressBurst";
import { formatMoney } from "@/lib/format";
import { keyTypeLabel } from "@/lib/keyTypes";
import { keyDisplayName } from "@/lib/keys";
import type { KeyView } from "@/lib/types";
import { DurationChooser } from "@/pricing/DurationChooser";
import { topUpAmountFor, totalPrice } from "@/pricing/pricing";
import { SummaryRow } from "@/pricing/SummaryRow";
import { usePricing } from "@/pricing/usePricing";
import { useStore } from "@/store/store";

export interface RenewDialogProps {
  keyView: KeyView | null | undefined;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** Where focus goes back when the dialog was opened from a menu. */
  returnFocusTo?: RefObject<HTMLElement | null>;
}

export function RenewDialog({ keyView, ...props }: RenewDialogProps) {
  if (!keyView) return null;
  // One dialog per key: what a renewal does when it ends reaches only its own key's dialog.
  return <RenewDialogFor key={keyView.id} keyView={keyView} {...props} />;
}

function RenewDialogFor({ keyView, open, onOpenChange, returnFocusTo }: RenewDialogProps & { keyView: KeyView }) {
  const { user, navigate, renewing, renewKey } = useStore();
  const { display } = usePricing();
  const [duration, setDuration] = useState(1);
  // The rest of a burst of clicks on a row's "Gia hạn" lands on the backdrop.
  const outsidePress = useBurstOutsidePress(open);
  // The renewal is the store's: a dialog closed and opened again shows it still running, with the
  // term it pays for.
  const runningFor = renewing.get(keyView.id);
  const running = runningFor !== undefined;
  const openedFor = useRef(runningFor);
  openedFor.current = runningFor;

  useEffect(() => {
    if (open) setDuration(openedFor.current ?? 1);
  }, [open]);

  const type = keyView.keyType;
  const total = totalPrice(display, type, duration, 1);
  const after = user && total !== null ? user.balance - total : null;
  const short = after !== null && after < 0;

  // A dialog closed while its renewal ran is gone by the time the renewal ends, and the place
  // that held it may hold another key's dialog now: the ending renewal leaves that one alone.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const startedHere = useRef(false);
  const renew = async (click: { detail: number }) => {
    // A refusal leaves the button ready under the rest of the burst that asked.
    if (!firstOfBurst(`renew ${keyView.id}`, click)) return;
    startedHere.current = true;
    const outcome = await renewKey(keyView, duration);
    if (!mounted.current) return;
    // A refusal keeps the dialog open; a renewal that may have gone through closes it too.
    if (outcome === "renewed" || outcome === "unsure") onOpenChange(false);
  };

  // Opened again while an earlier opening's renewal waits: it ends with that renewal, rather than
  // offering to pay for the same key again.
  const wasRunning = useRef(running);
  useEffect(() => {
    if (wasRunning.current && !running) {
      if (open && !startedHere.current) onOpenChange(false);
      startedHere.current = false;
    }
    wasRunning.current = running;
  }, [running, open, onOpenChange]);

  const topUp = () => {
    if (after === null) return;
    onOpenChange(false);
    navigate("topup", { topupAmount: topUpAmountFor(-after) });
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-[480px]" returnFocusTo={returnFocusTo} onPointerDownOutside={outsidePress}>
        <DialogHeader>
          <DialogTitle>Gia hạn {keyTypeLabel[type]}</DialogTitle>
          <DialogDescription>{keyDisplayName(keyView)} · thời gian cộng thêm vào hạn hiện tại.</DialogDescription>
        </DialogHeader>
        <div className="mt-5">
          <div className="mb-2 text-small font-medium text-muted-foreground">Thời hạn</div>
          <DurationChooser keyType={type} pricing={display} value={duration} onChange={setDuration} />
        </div>
        <div className="mt-5 flex flex-col gap-2 rounded-md border border-border bg-raised px-4 py-3">
          <SummaryRow label="Tổng thanh toán" value={total === null ? "—" : formatMoney(total)} strong />
          <SummaryRow label="Số dư sau gia hạn" value={after === null ? "—" : formatMoney(after)} danger={short} />
        </div>
        <DialogFooter>
          <Button variant="ghost" onClick={() => onOpenChange(false)}>
            Hủy
          </Button>
          {short && after !== null ? (
            <Button onClick={topUp}>Nạp thêm {formatMoney(topUpAmountFor(-after))}</Button>
          ) : (
            <Button loading={running} onClick={(event) => void renew(event)}>
              {total === null ? "Gia hạn" : `Gia hạn · ${formatMoney(total)}`}
            </Button>
          )}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
