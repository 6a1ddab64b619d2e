import { CircleCheck } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "@/components/ui/dialog";
import { useBurstOutsidePress } from "@/components/ui/pressBurst";
import { showError } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";
import { keyTypeLabel } from "@/lib/keyTypes";
import type { KeyStatus } from "@/lib/types";
import type { BuyResult } from "@/store/purchases";
import { useStore } from "@/store/store";

export interface BuyResultDialogProps {
  /** The new key is selected once the result's key-list refresh is in. */
  result: BuyResult | null;
  onClose: () => void;
}

export function BuyResultDialog({ result, onClose }: BuyResultDialogProps) {
  const { navigate, selectKey, settings, setStatus } = useStore();
  // The last result stays on screen while the dialog closes.
  const [shown, setShown] = useState<BuyResult | null>(result);
  // "waiting" for the key list can still be called off; once "sending", connect_key is on its way.
  const [connecting, setConnecting] = useState<"waiting" | "sending" | null>(null);
  // Each press of "Kết nối" takes a number; closing the dialog, or leaving the screen, moves it on.
  const attempt = useRef(0);
  // The rest of a burst of clicks on "Thanh toán" lands on the backdrop of the result.
  const outsidePress = useBurstOutsidePress(result !== null);
  useEffect(() => {
    if (result) setShown(result);
  }, [result]);
  useEffect(
    () => () => {
      attempt.current += 1;
    },
    [],
  );

  const dismiss = () => {
    // A port that is being opened cannot be called back: the dialog waits for it.
    if (connecting === "sending") return;
    attempt.current += 1;
    setConnecting(null);
    onClose();
  };

  const later = () => {
    onClose();
    navigate("keys");
  };

  const connect = async () => {
    const keyId = shown?.keyIds[0];
    if (keyId === undefined) {
      onClose();
      navigate("keys");
      return;
    }
    const mine = ++attempt.current;
    setConnecting("waiting");
    // A new id that is not in the store yet would make the store pick another key for home.
    await shown?.keysRefreshed.catch(() => undefined);
    if (attempt.current !== mine) return;
    setConnecting("sending");
    selectKey(keyId);
    try {
      const status = await callCommand<KeyStatus>("connect_key", {
        keyId,
        provinceId: null,
        systemProxy: settings?.systemProxyOnConnect === true,
      });
      setStatus(status);
    } catch (error) {
      showError(error);
    }
    // The screen was left meanwhile: the user is not pulled back to home.
    if (attempt.current !== mine) return;
    setConnecting(null);
    onClose();
    navigate("home");
  };

  return (
    <Dialog open={result !== null} onOpenChange={(open) => !open && dismiss()}>
      <DialogContent showClose={false} className="max-w-[400px] text-center" onPointerDownOutside={outsidePress}>
        <div className="mx-auto mb-4 flex size-12 items-center justify-center rounded-full bg-accent text-accent-foreground">
          <CircleCheck className="size-6" aria-hidden="true" />
        </div>
        <DialogTitle>
          Đã mua {shown?.count ?? 0} {shown ? keyTypeLabel[shown.keyType] : ""}
        </DialogTitle>
        <DialogDescription className="mt-1">Kết nối ngay để nhận IP dân cư Việt Nam?</DialogDescription>
        <div className="mt-6 grid grid-cols-2 gap-2">
          <Button variant="outline" size="lg" onClick={later} disabled={connecting !== null}>
            Để sau
          </Button>
          <Button size="lg" loading={connecting !== null} onClick={() => void connect()}>
            Kết nối
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
