import { useCallback, useRef } from "react";
import { toast } from "sonner";
import { showError } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";
import type { KeyStatus } from "@/lib/types";
import { useStore } from "@/store/store";
import { useSelectedKey } from "./useSelectedKey";

export interface AutoRotate {
  current: number | null;
  next: string | null;
  /** On, but waiting for the key's unknown address: the interval counts from the moment it is known. */
  waitsForAddress: boolean;
  min: number;
  enabled: boolean;
  set: (seconds: number | null) => Promise<boolean>;
}

/** "5 phút" from a minute up, "45 giây" below. */
export function rotateInterval(seconds: number): string {
  return seconds >= 60 ? `${Math.round(seconds / 60)} phút` : `${seconds} giây`;
}

/** Automatic IP changes of the selected key. */
export function useAutoRotate(): AutoRotate {
  const { setStatus } = useStore();
  const { key, status, connected } = useSelectedKey();
  const keyId = useRef<number | null>(null);
  keyId.current = key?.id ?? null;

  const set = useCallback(
    async (seconds: number | null) => {
      const id = keyId.current;
      if (id === null) return false;
      try {
        const reply = await callCommand<KeyStatus>("set_auto_rotate", { keyId: id, seconds });
        setStatus(reply);
        // The native side raises a short interval to the key's minimum; name what it kept.
        const kept = reply.autoRotateSecs ?? seconds;
        if (seconds !== null && kept !== null) toast.success(`Tự đổi IP mỗi ${rotateInterval(kept)}`);
        else toast.success("Đã tắt tự đổi IP");
        return true;
      } catch (error) {
        showError(error);
        return false;
      }
    },
    [setStatus],
  );

  const current = status?.autoRotateSecs ?? null;
  return {
    current,
    next: status?.nextAutoChangeAt ?? null,
    waitsForAddress: current !== null && (status?.upstreamUnknown === true || !status?.nextAutoChangeAt),
    min: status?.keyType === "VIP_1H" ? 25 : 65,
    enabled: connected,
    set,
  };
}
