import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { secondsLeft, useCountdown } from "./useCountdown";

describe("secondsLeft", () => {
  it.each([
    [10_000, 0, 10],
    [10_000, 1, 10],
    [10_000, 9_001, 1],
    [10_000, 10_000, 0],
    [10_000, 12_000, 0],
  ])("target %i at %i → %i", (target, now, left) => {
    expect(secondsLeft(target, now)).toBe(left);
  });
});

describe("useCountdown", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("counts down in whole seconds rounded up and stops at 0", () => {
    const { result } = renderHook(() => useCountdown());
    expect(result.current.left).toBe(0);
    act(() => result.current.start(3));
    expect(result.current.left).toBe(3);
    act(() => void vi.advanceTimersByTime(250));
    expect(result.current.left).toBe(3);
    act(() => void vi.advanceTimersByTime(1000));
    expect(result.current.left).toBe(2);
    act(() => void vi.advanceTimersByTime(2000));
    expect(result.current.left).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a new start replaces the running one", () => {
    const { result } = renderHook(() => useCountdown());
    act(() => result.current.start(60));
    act(() => void vi.advanceTimersByTime(30_000));
    expect(result.current.left).toBe(30);
    act(() => result.current.start(60));
    expect(result.current.left).toBe(60);
  });
});
