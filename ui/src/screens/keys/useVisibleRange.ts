import { useEffect, useState, type RefObject } from "react";

export interface RowWindow {
  first: number;
  last: number;
}

/** The rows of a fixed height that the scrolling parent shows, with `overscan` more each side. */
export function rowWindow(scrollTop: number, height: number, offset: number, rowHeight: number, count: number, overscan: number): RowWindow {
  const first = Math.max(0, Math.floor((scrollTop - offset) / rowHeight) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + height - offset) / rowHeight) + overscan);
  return { first, last: Math.max(first, last) };
}

/**
 * Follows the scrolling parent of `table` so that only the rows in view are rendered: a
 * key table can hold hundreds of rows, and each is a dozen controls.
 */
export function useVisibleRange(
  table: RefObject<HTMLElement | null>,
  count: number,
  offset: number,
  rowHeight: number,
  overscan = 2,
): RowWindow {
  const [view, setView] = useState(() => ({ top: 0, height: typeof window === "undefined" ? 800 : window.innerHeight }));

  // Read after paint: measuring inside the commit would force a layout of the whole screen.
  useEffect(() => {
    const scroller = table.current?.parentElement;
    if (!scroller) return;
    const read = () => setView({ top: scroller.scrollTop, height: scroller.clientHeight || window.innerHeight });
    read();
    scroller.addEventListener("scroll", read, { passive: true });
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(read);
    resize?.observe(scroller);
    return () => {
      scroller.removeEventListener("scroll", read);
      resize?.disconnect();
    };
  }, [table]);

  return rowWindow(view.top, view.height, offset, rowHeight, count, overscan);
}
