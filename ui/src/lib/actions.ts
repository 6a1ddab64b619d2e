import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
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

// One timer per interval, shared by every view that shows time at that pace: a key table
// can hold hundreds of countdowns, and they should tick together. While the page is hidden (the
// window closed to the tray or minimised) nobody reads the time, so the timers stop, and the
// views catch up the moment the page is shown again.
interface Ticker {
  now: number;
  listeners: Set<() => void>;
  timer?: number;
}

const tickers = new Map<number, Ticker>();

function ticker(intervalMs: number): Ticker {
  let entry = tickers.get(intervalMs);
  if (!entry) {
    entry = { now: Date.now(), listeners: new Set() };
    tickers.set(intervalMs, entry);
  }
  return entry;
}

function tick(entry: Ticker): void {
  entry.now = Date.now();
  for (const listener of [...entry.listeners]) listener();
}

function startTicker(intervalMs: number, entry: Ticker): void {
  if (entry.timer !== undefined || document.visibilityState === "hidden") return;
  entry.timer = window.setInterval(() => tick(entry), intervalMs);
}

function stopTicker(entry: Ticker): void {
  window.clearInterval(entry.timer);
  entry.timer = undefined;
}

let followsVisibility = false;

function followVisibility(): void {
  if (followsVisibility) return;
  followsVisibility = true;
  document.addEventListener("visibilitychange", () => {
    for (const [intervalMs, entry] of tickers) {
      if (document.visibilityState === "hidden") {
        stopTicker(entry);
      } else {
        tick(entry);
        startTicker(intervalMs, entry);
      }
    }
  });
}

function subscribeTicker(intervalMs: number, onTick: () => void): () => void {
  followVisibility();
  const entry = ticker(intervalMs);
  entry.listeners.add(onTick);
  if (entry.timer === undefined) {
    entry.now = Date.now();
    startTicker(intervalMs, entry);
  }
  return () => {
    entry.listeners.delete(onTick);
    if (entry.listeners.size === 0) {
      stopTicker(entry);
      tickers.delete(intervalMs);
    }
  };
}

/** The current time in milliseconds, re-read every `intervalMs` while mounted. */
export function useNow(intervalMs = 1000): number {
  return useSyncExternalStore(
    useCallback((onTick: () => void) => subscribeTicker(intervalMs, onTick), [intervalMs]),
    () => ticker(intervalMs).now,
    () => Date.now(),
  );
}

/**
 * A value computed from the time at a pace, that re-renders its view only when the value
 * changes: a countdown that shows days need not render every second to learn that.
 */
export function useNowValue<T extends string | number | boolean>(intervalMs: number, compute: (now: number) => T): T {
  return useSyncExternalStore(
    useCallback((onTick: () => void) => subscribeTicker(intervalMs, onTick), [intervalMs]),
    () => compute(ticker(intervalMs).now),
    () => compute(Date.now()),
  );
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
