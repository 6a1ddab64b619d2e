import { useCallback, useEffect, useRef, useState } from "react";
import { failureText } from "./replies";

/**
 * Busy flag and error of one form. One action at a time; once the form is gone (the
 * user went back), a late reply or failure changes nothing of it.
 */
export function useFormAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const run = useCallback(async (action: (current: () => boolean) => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    const current = () => alive.current;
    setBusy(true);
    setError(null);
    try {
      await action(current);
    } catch (failure) {
      if (current()) setError(failureText(failure));
    } finally {
      running.current = false;
      if (current()) setBusy(false);
    }
  }, []);

  return { busy, error, setError, run };
}
