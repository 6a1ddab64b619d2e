import { useEffect, useState } from "react";
import { expiringSoonWindowMs } from "@/lib/format";
import type { KeyView } from "@/lib/types";

const LONGEST_TIMER = 2 ** 31 - 1;

/** The next moment at which a key expires or starts expiring soon, after `now`; null when none. */
export function nextBoundary(keys: readonly KeyView[], now: number): number | null {
  let next: number | null = null;
  for (const key of keys) {
    const at = key.expiredAt ? Date.parse(key.expiredAt) : NaN;
    if (Number.isNaN(at)) continue;
    const soon = at - expiringSoonWindowMs(key.keyType);
    for (const moment of [soon, at]) {
      if (moment > now && (next === null || moment < next)) next = moment;
    }
  }
  return next;
}

/**
 * The time for sorting keys into tabs: it moves only when a key crosses into "expiring
 * soon" or "expired", so the table is not rebuilt every second for nothing.
 */
export function useBoundaryNow(keys: readonly KeyView[]): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const current = Date.now();
    // A new list may hold a boundary that already passed since `now`.
    const missed = nextBoundary(keys, now);
    if (missed !== null && missed <= current) {
      setNow(current);
      return;
    }
    const next = nextBoundary(keys, current);
    if (next === null) return;
    const timer = window.setTimeout(() => setNow(Date.now()), Math.min(LONGEST_TIMER, next - current + 1));
    return () => window.clearTimeout(timer);
  }, [keys, now]);
  return now;
}
