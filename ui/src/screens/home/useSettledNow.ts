import { useRef } from "react";
import { useNowValue } from "@/lib/actions";

/**
 * The clock's time, moving on only when `signature` of it changes: a view that shows days
 * or minutes renders again when its text changes, not with every second that passes.
 */
export function useSettledNow(signature: (now: number) => string, intervalMs = 1000): number {
  const last = useRef<{ signature: string; now: number } | null>(null);
  return useNowValue(intervalMs, (now) => {
    const current = signature(now);
    if (last.current === null || last.current.signature !== current) last.current = { signature: current, now };
    return last.current.now;
  });
}
