import { useCallback, useLayoutEffect, useRef } from "react";

/**
 * Presses each within this long of the one before, and about where it was, make one burst: a
 * double or triple click, or a person clicking again because the first click seemed slow, about a
 * second apart or less. Someone who sees what a press did and then acts on it presses something
 * else, or later; a press wrongly taken as part of a burst costs one more click.
 */
export const BURST_GAP_MS = 1500;
/** How far from the press before one may land and still go on its burst: a hand's drift. */
const BURST_REACH_PX = 32;
/** Nobody sees a dialog and decides to dismiss it faster than this, wherever they press. */
export const OPENING_GRACE_MS = 700;

interface Press {
  burst: number;
  /** It goes on the burst of the press before it. */
  continues: boolean;
  /** When the page took it in, on the page's own clock. */
  reached: number;
}

let burst = 0;
let lastStamp = Number.NEGATIVE_INFINITY;
let lastSpot = { x: Number.NaN, y: Number.NaN };
let lastPress: Press | null = null;
const presses = new WeakMap<Event, Press>();

function recordPress(event: PointerEvent) {
  // Presses are timed by the stamp the window gives them, when the button went down: a page busy
  // opening a dialog takes them in late and bunched, and its own clock would pull a burst apart.
  const near = Math.hypot(event.clientX - lastSpot.x, event.clientY - lastSpot.y) <= BURST_REACH_PX;
  const continues = near && event.timeStamp - lastStamp < BURST_GAP_MS;
  if (!continues) burst += 1;
  lastStamp = event.timeStamp;
  lastSpot = { x: event.clientX, y: event.clientY };
  lastPress = { burst, continues, reached: performance.now() };
  presses.set(event, lastPress);
}

// Before anything else hears the press, and for the whole page: a burst can start on a button
// and go on over the dialog it opened.
if (typeof window !== "undefined") window.addEventListener("pointerdown", recordPress, { capture: true });

const actedIn = new Map<string, number>();

/**
 * Whether a click may start `action` (a purchase, a renewal of one key, ...): the clicks of one
 * burst start it once. A click without a press (a key, or the page's own) always may.
 */
export function firstOfBurst(action: string, click: { detail: number }): boolean {
  if (click.detail === 0 || lastPress === null) return true;
  if (actedIn.get(action) === lastPress.burst) return false;
  actedIn.set(action, lastPress.burst);
  return true;
}

/**
 * For `onPointerDownOutside` of a dialog that can open under the person's pointer: a press outside
 * closes it only when it neither goes on a burst (the rest of the clicks that opened it) nor comes
 * right after its opening (a click already on its way). Escape and its own controls work at once.
 */
export function useBurstOutsidePress(open: boolean): (event: CustomEvent<{ originalEvent: PointerEvent }>) => void {
  const openedAt = useRef(Number.NEGATIVE_INFINITY);
  useLayoutEffect(() => {
    if (open) openedAt.current = performance.now();
  }, [open]);
  return useCallback((event) => {
    // Judged by the press, not by the click that the dialog waits for: a busy page can take the
    // release in long after the press.
    const press = presses.get(event.detail.originalEvent) ?? lastPress;
    if (press && (press.continues || press.reached - openedAt.current < OPENING_GRACE_MS)) event.preventDefault();
  }, []);
}

/** Forgets every press, as a page just opened: for tests that share one page. */
export function forgetPresses(): void {
  burst = 0;
  lastStamp = Number.NEGATIVE_INFINITY;
  lastSpot = { x: Number.NaN, y: Number.NaN };
  lastPress = null;
  actedIn.clear();
}
