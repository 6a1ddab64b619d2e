import { useEffect, useRef, useState } from "react";
import { callCommand } from "@/lib/bridge";
import type { UserInfo } from "@/lib/types";

export const POLL_MS = 5000;
export const WATCH_MS = 15 * 60 * 1000;

/**
 * Watches the balance for a transfer while `active`: `get_user` every 5 s for at most
 * 15 minutes. The base is the balance of a fresh `get_user` when the wait starts, not the
 * store's, which may be older than money that already arrived. Polls never overlap (the
 * next one is armed after the reply) and a stopped wait ignores its late reply, so one
 * credit is reported once. Any change of `restartKey` starts a new wait.
 */
export function useBalanceWatch(active: boolean, restartKey: string, onCredit: (difference: number) => void): boolean {
  const [waiting, setWaiting] = useState(false);
  const credit = useRef(onCredit);
  credit.current = onCredit;

  useEffect(() => {
    if (!active) {
      setWaiting(false);
      return;
    }
    let stopped = false;
    let timer: number | undefined;
    let base: number | null = null;
    const startedAt = Date.now();
    const stop = () => {
      stopped = true;
      window.clearTimeout(timer);
      setWaiting(false);
    };
    const balance = async (): Promise<number | null> => {
      try {
        const user = await callCommand<UserInfo>("get_user");
        return typeof user?.balance === "number" ? user.balance : null;
      } catch {
        // A failed poll is ignored; the next tick tries again.
        return null;
      }
    };
    const tick = async () => {
      if (stopped) return;
      if (Date.now() - startedAt > WATCH_MS) {
        stop();
        return;
      }
      const now = await balance();
      if (stopped) return;
      if (now !== null) {
        if (base === null) {
          base = now;
        } else if (now > base) {
          stop();
          credit.current(now - base);
          return;
        }
      }
      timer = window.setTimeout(() => void tick(), POLL_MS);
    };
    setWaiting(true);
    void (async () => {
      base = await balance();
      if (!stopped) timer = window.setTimeout(() => void tick(), POLL_MS);
    })();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [active, restartKey]);

  return waiting;
}
