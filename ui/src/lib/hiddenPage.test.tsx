import { act, render, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PulseDot } from "@/components/PulseDot";
import { useNow } from "./actions";

// What nobody can see costs nothing: the clocks and the ring pulse stop while the page is hidden
// (the window closed to the tray or minimised) and carry on when it is shown.
let visibility: DocumentVisibilityState = "visible";

function setVisibility(state: DocumentVisibilityState) {
  visibility = state;
  act(() => {
    document.dispatchEvent(new Event("visibilitychange"));
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-12-15T10:00:00.000Z"));
  visibility = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
});

afterEach(() => {
  vi.useRealTimers();
});

function ring(container: HTMLElement): HTMLElement {
  return container.querySelector<HTMLElement>("span > span")!;
}

describe("the shared clock", () => {
  it("ticks while shown, stops while hidden and catches up when shown again", () => {
    const { result } = renderHook(() => useNow(1000));
    const start = result.current;
    act(() => vi.advanceTimersByTime(1000));
    expect(result.current).toBe(start + 1000);

    setVisibility("hidden");
    act(() => vi.advanceTimersByTime(5000));
    expect(result.current).toBe(start + 1000);
    expect(vi.getTimerCount()).toBe(0);

    setVisibility("visible");
    expect(result.current).toBe(start + 6000);
    act(() => vi.advanceTimersByTime(1000));
    expect(result.current).toBe(start + 7000);
  });
});

describe("the ring pulse", () => {
  it.each([
    // [ms into the 2.6 s pulse, scale, opacity]
    [0, "scale(1)", "0.5"],
    [90, "scale(1)", "0.5"],
    [200, "scale(1.056)", "0.4"],
    [500, "scale(1.112)", "0.3"],
    [1400, "scale(1.224)", "0.1"],
    [2500, "scale(1.2716)", "0.015"],
  ])("%i ms into the pulse shows the ring at %s, opacity %s", (into, scale, opacity) => {
    vi.setSystemTime(Math.floor(Date.now() / 2600) * 2600 + 2600);
    const { container } = render(<PulseDot on />);
    act(() => vi.advanceTimersByTime(into));
    expect(ring(container).style.transform).toBe(scale);
    expect(ring(container).style.opacity).toBe(opacity);
  });

  it("keeps every ring on the same beat, one shown later included", () => {
    const first = render(<PulseDot on />);
    act(() => vi.advanceTimersByTime(700));
    const later = render(<PulseDot on tone="danger" />);
    act(() => vi.advanceTimersByTime(300));
    expect(ring(later.container).style.transform).toBe(ring(first.container).style.transform);
    expect(vi.getTimerCount()).toBe(1);
  });

  it("leaves no timer while hidden, or once no ring is lit", () => {
    const { rerender } = render(<PulseDot on />);
    setVisibility("hidden");
    act(() => vi.advanceTimersByTime(3000));
    expect(vi.getTimerCount()).toBe(0);
    setVisibility("visible");
    expect(vi.getTimerCount()).toBe(1);
    rerender(<PulseDot on={false} />);
    act(() => vi.advanceTimersByTime(3000));
    expect(vi.getTimerCount()).toBe(0);
  });

  it("holds the ring faded out when the system asks for reduced motion", () => {
    vi.spyOn(window, "matchMedia").mockImplementation(
      (query: string) => ({ matches: query.includes("reduce"), media: query }) as MediaQueryList,
    );
    const { container } = render(<PulseDot on />);
    act(() => vi.advanceTimersByTime(1000));
    expect(ring(container).style.opacity).toBe("0");
    expect(vi.getTimerCount()).toBe(0);
  });
});
