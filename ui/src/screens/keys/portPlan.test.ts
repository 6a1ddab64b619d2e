import { describe, expect, it } from "vitest";
import type { PortPlan } from "@/lib/types";
import { groupPlan, isBlocked, isStale, planButtonLabel, planSummary, rangeText } from "./portPlan";

const plan = (over: Partial<PortPlan> = {}): PortPlan => ({
  start: 21001,
  end: 21004,
  assignments: [
    { keyId: 1, port: 21001, from: null, running: false },
    { keyId: 2, port: 21002, from: 21050, running: true },
    { keyId: 3, port: 21003, from: null, running: true },
    { keyId: 4, port: 21004, running: true },
  ],
  skipped: [{ keyId: 5, reason: "Key đã hết hạn" }],
  ...over,
});

const only = (...running: [number, number | null | undefined, boolean][]): PortPlan =>
  plan({ assignments: running.map(([keyId, from, run], i) => ({ keyId, port: 21001 + i, from, running: run })), skipped: [] });

describe("port plan", () => {
  it("groups opening, moving, keeping (absent and null from alike) and skipped", () => {
    const groups = groupPlan(plan());
    expect(groups.opening.map((e) => e.keyId)).toEqual([1]);
    expect(groups.moving.map((e) => e.keyId)).toEqual([2]);
    expect(groups.keeping.map((e) => e.keyId)).toEqual([3, 4]);
    expect(groups.skipped).toBe(1);
  });

  it.each([
    ["every group", plan(), 4, "1 cổng mới · đổi 1 cổng · 2 đã bật · 1 bỏ qua", "Bật 1 cổng"],
    ["moving only", only([2, 21050, true]), 1, "đổi 1 cổng", "Đổi 1 cổng"],
    ["all in place", only([3, null, true], [4, undefined, true]), 2, "2 đã bật", "Không có cổng mới"],
    ["nothing", only(), 3, "Không có key nào", "Không có cổng mới"],
    ["no plan yet", null, 3, "3 key đã chọn", "Bật cổng"],
  ] as const)("%s", (_name, p, frozen, summary, label) => {
    expect(planSummary(p, frozen)).toBe(summary);
    expect(planButtonLabel(p)).toBe(label);
  });

  it.each([
    ["a fresh plan", plan(), "21001", null, false, false],
    ["no plan", null, "21001", null, true, true],
    ["another start typed", plan(), "21005", null, true, true],
    ["an empty field", plan(), "", null, true, true],
    ["an error shown", plan(), "21001", "Cổng 21001 đang bị ứng dụng khác dùng.", false, true],
    ["nothing to open or move", only([3, null, true]), "21001", null, false, true],
  ] as const)("%s: stale %s, blocked %s", (_name, p, text, error, stale, blocked) => {
    expect(isStale(p, text)).toBe(stale);
    expect(isBlocked(p, text, error)).toBe(blocked);
  });

  it.each([
    [21001, 21001, "127.0.0.1:21001"],
    [21001, 21004, "127.0.0.1:21001–21004"],
  ])("range %d–%d", (start, end, text) => {
    expect(rangeText(start, end)).toBe(text);
  });
});
