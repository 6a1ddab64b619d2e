import { useCallback, useLayoutEffect, useRef } from "react";

/**
 * How long after a dialog opens a press outside it is taken as meant for what was there before:
 * the second click of a double-click on the button that opened it (600 ms apart counts too), or
 * a click that was already on its way when the dialog appeared. Nobody sees a dialog and decides
 * to dismiss it that fast; a press that is ignored wrongly costs one more click.
 */
export const OUTSIDE_PRESS_GRACE_MS = 700;

/**
 * For `onPointerDownOutside` of a dialog that can open under the person's pointer: presses
 * outside it close it only once it has been open for a moment. Escape and the dialog's own
 * controls work at once.
 */
export function useOutsidePressGrace(open: boolean): (event: Event) => void {
  const openedAt = useRef(Number.NEGATIVE_INFINITY);
  useLayoutEffect(() => {
    if (open) openedAt.current = performance.now();
  }, [open]);
  return useCallback((event: Event) => {
    if (performance.now() - openedAt.current < OUTSIDE_PRESS_GRACE_MS) event.preventDefault();
  }, []);
}
