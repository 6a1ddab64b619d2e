import { act, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useNow } from "@/lib/actions";
import { keyDisplayName } from "@/lib/keys";
import { testStatus } from "@/test/signedIn";
import { featuredPort, openPorts } from "./OpenPortsPill";

describe("open ports", () => {
  const statuses = {
    3: testStatus(3, { connected: true, port: 21003 }),
    1: testStatus(1, { connected: true, port: 21001 }),
    2: testStatus(2, { connected: true, port: 21002 }),
    4: testStatus(4, { connected: false, port: 21004 }),
    5: testStatus(5, { connected: true, port: null }),
  };

  it("lists running keys with a port, lowest first", () => {
    expect(openPorts(statuses).map((p) => p.port)).toEqual([21001, 21002, 21003]);
  });

  it.each([
    ["the whole-machine proxy wins", { ...statuses, 2: { ...statuses[2], systemProxy: true } }, 3, 21002],
    ["else the selected key", statuses, 3, 21003],
    ["else the lowest port", statuses, 4, 21001],
    ["nothing open", { 4: statuses[4] }, 4, null],
  ])("%s", (_name, all, selected, port) => {
    expect(featuredPort(openPorts(all), selected)?.port ?? null).toBe(port);
  });

  it.each([
    [{ id: 3, note: "Shop A" }, "Shop A"],
    [{ id: 3, note: "  " }, "Key #3"],
    [{ id: 9 }, "Key #9"],
  ])("display name of %j", (key, name) => {
    expect(keyDisplayName(key)).toBe(name);
  });
});

describe("useNow", () => {
  it("shares one timer among the views that tick at the same pace", () => {
    vi.useFakeTimers();
    try {
      const setInterval = vi.spyOn(window, "setInterval");
      const seen: number[] = [];
      function Clock() {
        seen.push(useNow(500));
        return null;
      }
      const view = render(
        <>
          {Array.from({ length: 50 }, (_, i) => (
            <Clock key={i} />
          ))}
        </>,
      );
      expect(setInterval).toHaveBeenCalledTimes(1);
      seen.length = 0;
      act(() => vi.advanceTimersByTime(500));
      expect(seen).toHaveLength(50);
      expect(new Set(seen).size).toBe(1);
      view.unmount();
      const clearInterval = vi.spyOn(window, "clearInterval");
      render(<Clock />);
      expect(setInterval).toHaveBeenCalledTimes(2);
      expect(clearInterval).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });
});
