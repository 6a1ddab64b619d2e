import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { PricingItem } from "@/lib/types";
import { deferred, installFakeBridge } from "@/test/fakeBridge";
import { DurationChooser } from "./DurationChooser";
import { durationChoices, fallbackPricing, topUpAmountFor, totalPrice, unitPrice } from "./pricing";
import { resetPricingCache, usePricing } from "./usePricing";

const item = (keyType: string, duration: number, price: number): PricingItem => ({ keyType, duration, price });

describe("price arithmetic", () => {
  it.each([
    ["fallback NORMAL 7 days", fallbackPricing, "NORMAL", 7, 1, 37100],
    ["fallback NORMAL 30 days", fallbackPricing, "NORMAL", 30, 1, 159000],
    ["fallback VIP_1H 6 hours", fallbackPricing, "VIP_1H", 6, 1, 11400],
    ["the shortest package sets the unit", [item("NORMAL", 30, 140000), item("NORMAL", 1, 5000)], "NORMAL", 30, 1, 150000],
    ["a lone 7-day package", [item("VIP", 7, 98000)], "VIP", 2, 3, 84000],
    ["quantity multiplies the rounded unit total", [item("NORMAL", 3, 10000)], "NORMAL", 1, 2, 6668],
    // 0.1 × 3 is 0.30000000000000004 in floating point: still 30, not 31.
    ["floating-point error does not round up", [item("NORMAL", 10, 1)], "NORMAL", 300, 1, 30],
    ["no price for the type", [item("VIP", 1, 1)], "NORMAL", 1, 1, null],
    ["duration below 1", fallbackPricing, "NORMAL", 0, 1, null],
    ["quantity below 1", fallbackPricing, "NORMAL", 1, 0, null],
  ] as const)("%s", (_name, pricing, keyType, duration, quantity, total) => {
    expect(totalPrice(pricing, keyType, duration, quantity)).toBe(total);
  });

  it.each([
    [[item("VIP", 7, 98000)], "VIP", 14000],
    [[item("NORMAL", 0, 5), item("NORMAL", 2, 10000), item("NORMAL", 2, 1)], "NORMAL", 5000],
    [[], "NORMAL", null],
  ] as const)("unit price %#", (pricing, keyType, unit) => {
    expect(unitPrice(pricing, keyType)).toBe(unit);
  });

  it.each([
    [[item("VIP", 7, 98000)], "VIP", [1, 7, 30]],
    [[item("VIP_1H", 3, 5700)], "VIP_1H", [1, 3, 6, 12, 24]],
    [[item("NORMAL", 90, 1), item("NORMAL", 2.5, 1), item("NORMAL", 0, 1), item("VIP", 14, 1)], "NORMAL", [1, 7, 30, 90]],
  ] as const)("duration choices %#", (pricing, keyType, choices) => {
    expect(durationChoices(pricing, keyType)).toEqual(choices);
  });

  it.each([
    [1, 5000],
    [5001, 6000],
    [12340, 13000],
    [1200, 5000],
    [13000, 13000],
  ])("top-up for %d is %d", (amount, topUp) => {
    expect(topUpAmountFor(amount)).toBe(topUp);
  });
});

describe("DurationChooser", () => {
  function Harness({ onChange, outside }: { onChange: (d: number) => void; outside?: number }) {
    const [value, setValue] = useState(1);
    return (
      <>
        <DurationChooser
          keyType="NORMAL"
          pricing={fallbackPricing}
          value={value}
          onChange={(d) => {
            onChange(d);
            setValue(d);
          }}
        />
        <button type="button" onClick={() => setValue(outside ?? 30)}>
          outside
        </button>
      </>
    );
  }

  const field = () => screen.getByRole("textbox", { name: "Số ngày khác (1–365)" });
  const pressed = () =>
    screen
      .getAllByRole("button")
      .filter((b) => b.getAttribute("aria-pressed") === "true")
      .map((b) => b.textContent);

  it("caps the custom field, reports only numbers from 1, and empties below 1 on leaving", () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    expect(pressed()).toEqual(["1 ngày"]);
    fireEvent.change(field(), { target: { value: "999" } });
    expect(field()).toHaveValue("365");
    expect(onChange).toHaveBeenLastCalledWith(365);
    expect(pressed()).toEqual([]);

    onChange.mockClear();
    fireEvent.change(field(), { target: { value: "0" } });
    expect(field()).toHaveValue("0");
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.blur(field());
    expect(field()).toHaveValue("");

    fireEvent.change(field(), { target: { value: "1a2345" } });
    expect(field()).toHaveValue("123");
    expect(onChange).toHaveBeenLastCalledWith(123);
  });

  it("a choice empties the field; a value from outside resets it", () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} outside={45} />);
    fireEvent.change(field(), { target: { value: "12" } });
    fireEvent.click(screen.getByRole("button", { name: "1 tuần" }));
    expect(field()).toHaveValue("");
    expect(onChange).toHaveBeenLastCalledWith(7);
    expect(pressed()).toEqual(["1 tuần"]);

    fireEvent.click(screen.getByRole("button", { name: "outside" }));
    expect(field()).toHaveValue("45");
    expect(pressed()).toEqual([]);
  });

  it("names the hour field of one-hour keys", () => {
    render(<DurationChooser keyType="VIP_1H" pricing={fallbackPricing} value={6} onChange={() => {}} />);
    expect(screen.getByRole("textbox", { name: "Số giờ khác (1–720)" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "6 giờ" })).toHaveAttribute("aria-pressed", "true");
  });
});

describe("usePricing", () => {
  afterEach(() => resetPricingCache());

  it("shows the fallback, loads, then shows the cached list at once to the next user and refreshes it", async () => {
    const fake = installFakeBridge({ get_pricing: () => [{ keyType: "NORMAL", duration: "1", price: "5000" }] });
    const first = renderHook(() => usePricing());
    expect(first.result.current.display).toBe(fallbackPricing);
    await waitFor(() => expect(first.result.current.pricing).toEqual([item("NORMAL", 1, 5000)]));
    first.unmount();

    const next = deferred<unknown>();
    fake.handlers.get_pricing = () => next.promise;
    const second = renderHook(() => usePricing());
    expect(second.result.current.pricing).toEqual([item("NORMAL", 1, 5000)]);
    await act(async () => next.resolve([{ keyType: "NORMAL", duration: 1, price: 6000 }]));
    expect(second.result.current.display).toEqual([item("NORMAL", 1, 6000)]);
  });

  it("a failed load keeps the earlier list and reports the error", async () => {
    const fake = installFakeBridge({ get_pricing: () => [item("VIP", 1, 15000)] });
    const hook = renderHook(() => usePricing());
    await waitFor(() => expect(hook.result.current.pricing).not.toBeNull());
    fake.handlers.get_pricing = () => Promise.reject({ kind: "network", message: "Mất mạng" });
    await act(() => hook.result.current.reload());
    expect(hook.result.current.pricing).toEqual([item("VIP", 1, 15000)]);
    expect(hook.result.current.error?.message).toBe("Mất mạng");
  });
});
