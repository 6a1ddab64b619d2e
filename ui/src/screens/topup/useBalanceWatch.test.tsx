import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge, type Deferred } from "@/test/fakeBridge";
import { POLL_MS, useBalanceWatch, WATCH_MS } from "./useBalanceWatch";

// Each get_user is held until the test answers it.
function bridgeWithHeldUsers() {
  const replies: Deferred<unknown>[] = [];
  const bridge = installFakeBridge({
    get_user: () => {
      const reply = deferred();
      replies.push(reply);
      return reply.promise;
    },
  });
  const answer = async (balance: number | Error) => {
    const reply = replies.at(-1)!;
    await act(async () => (balance instanceof Error ? reply.reject(balance) : reply.resolve({ id: 1, balance })));
  };
  const polls = () => bridge.commands().filter((c) => c === "get_user").length;
  return { answer, polls };
}

const tick = () => act(async () => void vi.advanceTimersByTime(POLL_MS));

describe("useBalanceWatch", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("takes a fresh base, reports one rise once, and polls no more", async () => {
    const { answer, polls } = bridgeWithHeldUsers();
    const onCredit = vi.fn();
    const { result } = renderHook(() => useBalanceWatch(true, "a", onCredit));
    expect(result.current).toBe(true);
    await answer(100000); // the base
    await tick();
    await answer(100000);
    await tick();
    await answer(new Error("network")); // ignored
    await tick();
    await answer(150000);
    expect(onCredit.mock.calls).toEqual([[50000]]);
    expect(result.current).toBe(false);
    const after = polls();
    await tick();
    await tick();
    expect(polls()).toBe(after);
  });

  it("never overlaps polls and ignores a reply that arrives after the wait stopped", async () => {
    const { answer, polls } = bridgeWithHeldUsers();
    const onCredit = vi.fn();
    const { rerender } = renderHook(({ key }) => useBalanceWatch(true, key, onCredit), { initialProps: { key: "a" } });
    await answer(0);
    await tick();
    expect(polls()).toBe(2);
    // A slow reply: more ticks pass, no second poll goes out.
    await tick();
    await tick();
    expect(polls()).toBe(2);
    rerender({ key: "b" }); // a new amount: a new wait
    await answer(50000); // the old wait's late reply
    expect(onCredit).not.toHaveBeenCalled();
  });

  it("ends after fifteen minutes without a message", async () => {
    const { answer } = bridgeWithHeldUsers();
    const onCredit = vi.fn();
    const { result } = renderHook(() => useBalanceWatch(true, "a", onCredit));
    await answer(1000);
    for (let elapsed = 0; elapsed <= WATCH_MS; elapsed += POLL_MS) {
      await tick();
      if (result.current) await answer(1000);
    }
    await tick();
    expect(result.current).toBe(false);
    expect(onCredit).not.toHaveBeenCalled();
  });

  it("inactive polls nothing", async () => {
    const { polls } = bridgeWithHeldUsers();
    const { result } = renderHook(() => useBalanceWatch(false, "a", () => {}));
    await tick();
    expect(result.current).toBe(false);
    expect(polls()).toBe(0);
  });
});
