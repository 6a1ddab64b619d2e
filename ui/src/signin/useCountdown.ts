import { useCallback, useEffect, useState } from "react";

const TICK_MS = 250;

/** Whole seconds from `now` to `target`, rounded up, never below 0. */
export function secondsLeft(target: number, now: number): number {
  return Math.max(0, Math.ceil((target - now) / 1000));
}

/** A resend countdown: `start(seconds)` aims at now plus the seconds; `left` follows it. */
export function useCountdown(): { left: number; start: (seconds: number) => void } {
  const [target, setTarget] = useState(0);
  const [left, setLeft] = useState(0);

  useEffect(() => {
    const update = () => setLeft(secondsLeft(target, Date.now()));
    update();
    if (target <= Date.now()) return;
    const timer = window.setInterval(() => {
      update();
      if (target <= Date.now()) window.clearInterval(timer);
    }, TICK_MS);
    return () => window.clearInterval(timer);
  }, [target]);

  const start = useCallback((seconds: number) => {
    setTarget(Date.now() + Math.max(0, seconds) * 1000);
  }, []);

  return { left, start };
}
