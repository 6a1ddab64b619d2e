import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { callCommand, GENERIC_ERROR } from "./bridge";
import type { CopyKind } from "./types";

/** Error toast with the failure's own message, or the fallback when it has none. */
export function showError(error: unknown, fallback: string = GENERIC_ERROR): void {
  const message =
    typeof error === "object" && error !== null && "message" in error
      ? (error as { message?: unknown }).message
      : undefined;
  toast.error(typeof message === "string" && message !== "" ? message : fallback);
}

/** Copies a text the page holds through its own clipboard access; true when it worked. */
export async function copyToClipboard(text: string, message = "Đã copy"): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    toast.success(message);
    return true;
  } catch {
    toast.error("Không copy được, hãy thử lại.");
    return false;
  }
}

export async function openExternal(url: string): Promise<void> {
  try {
    await callCommand("open_external", { url });
  } catch (error) {
    showError(error);
  }
}

/** The current time in milliseconds, re-read every `intervalMs` while mounted. */
export function useNow(intervalMs = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), intervalMs);
    return () => window.clearInterval(timer);
  }, [intervalMs]);
  return now;
}

const COPIED_MS = 1400;

/** Copies a text only the native side holds; `copied` stays true briefly after success. */
export function useCopyText(): {
  copied: boolean;
  run: (kind: CopyKind, keyId: number | undefined, message: string) => Promise<void>;
} {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const run = useCallback(async (kind: CopyKind, keyId: number | undefined, message: string) => {
    try {
      await callCommand("copy_text", keyId === undefined ? { kind } : { kind, keyId });
      toast.success(message);
      setCopied(true);
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setCopied(false), COPIED_MS);
    } catch (error) {
      showError(error);
    }
  }, []);
  return { copied, run };
}
