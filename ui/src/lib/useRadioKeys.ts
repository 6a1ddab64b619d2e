import { useRef, type KeyboardEvent } from "react";

/**
 * Arrow-key movement for a group of radio cards: the arrows choose the next or previous
 * card and move the focus to it, as a native radio group does. Only the chosen card is
 * in the Tab order (the cards set `tabIndex` from their checked state).
 */
export function useRadioKeys<T>(values: readonly T[], current: T, choose: (value: T) => void) {
  const refs = useRef(new Map<T, HTMLButtonElement | null>());
  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    const step =
      event.key === "ArrowRight" || event.key === "ArrowDown" ? 1 : event.key === "ArrowLeft" || event.key === "ArrowUp" ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const at = Math.max(0, values.indexOf(current));
    const next = values[(at + step + values.length) % values.length];
    choose(next);
    refs.current.get(next)?.focus();
  };
  const refFor = (value: T) => (element: HTMLButtonElement | null) => {
    refs.current.set(value, element);
  };
  return { onKeyDown, refFor };
}
