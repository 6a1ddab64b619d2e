import { describe, expect, it } from "vitest";
import type { KeyStatus, KeyView } from "@/lib/types";
import { testKey, testStatus } from "@/test/signedIn";
import {
  compareKeys,
  effectiveSelection,
  nextSort,
  provinceChoices,
  tabCounts,
  visibleKeys,
  type Filters,
  type Sort,
  type SortColumn,
} from "./keysModel";
import { bulkPlan, bulkSummary } from "./BulkChangeIpMenu";
import { nextBoundary } from "./useBoundaryNow";

const NOW = Date.parse("2026-12-14T10:00:00Z");
const inMinutes = (m: number) => new Date(NOW + m * 60_000).toISOString();

const keys: KeyView[] = [
  testKey(12, { keyType: "VIP", note: "Shop Hà Nội", currentIp: "113.160.4.21:8080", currentProvince: "Hà Nội", port: 21001 }),
  testKey(9, { keyType: "NORMAL", expiredAt: inMinutes(30), currentProvince: "Đà Nẵng" }),
  testKey(10, { keyType: "VIP_1H", expiredAt: inMinutes(4), port: 21003 }),
  testKey(5, { keyType: "NORMAL", isActive: false, currentIp: "1.53.3.3:80", expiredAt: inMinutes(-60) }),
  testKey(120, { keyType: "NORMAL", expiredAt: null, currentProvince: "an giang" }),
];
const statuses: Record<number, KeyStatus> = {
  12: testStatus(12, { connected: true, port: 21001, upstream: "113.160.4.21:8080", province: "Hà Nội", systemProxy: true }),
  10: testStatus(10, { keyType: "VIP_1H", connected: true, port: 21003, upstream: "27.72.100.5:8000" }),
};
const favorites = new Set([9, 5]);
const filters = (over: Partial<Filters> = {}): Filters => ({ tab: "all", type: "all", province: "all", search: "", ...over });
const ids = (list: KeyView[]) => list.map((key) => key.id);

describe("filtering", () => {
  it.each([
    ["all tabs: every key, expired last", filters(), [12, 9, 10, 120, 5]],
    ["active", filters({ tab: "active" }), [12, 9, 10, 120]],
    ["connected", filters({ tab: "connected" }), [12, 10]],
    ["soon: 4 min on a one-hour key, 30 min on a normal one", filters({ tab: "soon" }), [9, 10]],
    ["expired", filters({ tab: "expired" }), [5]],
    ["favorite", filters({ tab: "favorite" }), [9, 5]],
    ["type", filters({ type: "NORMAL" }), [9, 120, 5]],
    ["province from the status or the key", filters({ province: "Hà Nội" }), [12]],
    ["search by id", filters({ search: "#12" }), [12, 120]],
    ["search part of an upstream", filters({ search: "27.72" }), [10]],
    ["search an expired key's remembered IP", filters({ search: "1.53.3" }), [5]],
    ["search by port", filters({ search: " 21003 " }), [10]],
    ["search by note, any case", filters({ search: "shop hà" }), [12]],
    ["diacritics must match", filters({ search: "ha noi" }), []],
    ["tab and type and search together", filters({ tab: "active", type: "NORMAL", search: "#" }), [9, 120]],
  ])("%s", (_name, f, expected) => {
    expect(ids(visibleKeys(keys, statuses, f, null, favorites, NOW))).toEqual(expected);
  });

  it("counts every tab", () => {
    expect(tabCounts(keys, statuses, favorites, NOW)).toEqual({
      all: 5,
      active: 4,
      connected: 2,
      soon: 2,
      expired: 1,
      favorite: 2,
    });
  });

  it("offers each province once, in Vietnamese order", () => {
    expect(provinceChoices(keys, statuses)).toEqual(["an giang", "Đà Nẵng", "Hà Nội"]);
  });
});

describe("sorting", () => {
  const sorted = (column: SortColumn, direction: 1 | -1) =>
    ids(visibleKeys(keys, statuses, filters(), { column, direction }, favorites, NOW));

  it.each([
    ["name", 1, [5, 9, 10, 120, 12]],
    ["name", -1, [12, 120, 10, 9, 5]],
    ["province: none last", 1, [120, 9, 12, 10, 5]],
    ["province: none first", -1, [10, 5, 12, 9, 120]],
    ["left: expired first, no expiry last", 1, [5, 10, 9, 12, 120]],
    ["left, descending", -1, [120, 12, 9, 10, 5]],
    ["port: none last", 1, [12, 10, 9, 120, 5]],
    ["port, descending", -1, [9, 120, 5, 10, 12]],
    ["status: system proxy, connected, off, expired", 1, [12, 10, 9, 120, 5]],
    ["status, descending", -1, [5, 9, 120, 10, 12]],
  ] as const)("%s (%d)", (label, direction, expected) => {
    expect(sorted(label.split(":")[0].split(",")[0] as SortColumn, direction)).toEqual(expected);
  });

  it("puts Key #9 before Key #10 by name", () => {
    expect(compareKeys("name", testKey(9), testKey(10), {}, NOW)).toBeLessThan(0);
  });

  it("cycles a header through ascending, descending and none", () => {
    let sort: Sort | null = null;
    const seen: (Sort | null)[] = [];
    for (const column of ["port", "port", "port", "name"] as const) {
      sort = nextSort(sort, column);
      seen.push(sort);
    }
    expect(seen).toEqual([
      { column: "port", direction: 1 },
      { column: "port", direction: -1 },
      null,
      { column: "name", direction: 1 },
    ]);
  });
});

describe("selection", () => {
  it("acts only on selected rows that are visible, in display order", () => {
    const visible = visibleKeys(keys, statuses, filters({ tab: "active" }), null, favorites, NOW);
    expect(ids(effectiveSelection(visible, new Set([5, 10, 12, 404])))).toEqual([12, 10]);
  });

  it("plans a bulk change: waiting and changing keys are skipped", () => {
    const all = {
      1: testStatus(1, { connected: true }),
      2: testStatus(2, { connected: true, canChangeAt: new Date(NOW + 45_000).toISOString() }),
      3: testStatus(3, { connected: true, changing: true }),
      4: testStatus(4, { connected: false }),
      5: testStatus(5, { connected: true, canChangeAt: new Date(NOW + 20_000).toISOString() }),
    };
    const plan = bulkPlan([1, 2, 3, 4, 5].map((id) => testKey(id)), all, NOW);
    expect(plan).toEqual({ running: [1, 2, 3, 5], ready: [1], waiting: 3, shortestWait: 20 });
  });

  it.each([
    [{ ok: 2, waiting: 0, errors: 0, lastError: null }, ""],
    [{ ok: 0, waiting: 2, errors: 0, lastError: null }, "2 đang chờ"],
    [{ ok: 1, waiting: 1, errors: 2, lastError: "Hết IP" }, "1 đang chờ · 2 lỗi: Hết IP"],
  ])("summary %#", (outcome, text) => {
    expect(bulkSummary(outcome)).toBe(text);
  });
});

describe("nextBoundary", () => {
  it.each([
    ["a normal key: an hour before expiry, then expiry", [testKey(1, { keyType: "NORMAL", expiredAt: inMinutes(90) })], 30],
    ["a one-hour key: five minutes before", [testKey(1, { keyType: "VIP_1H", expiredAt: inMinutes(20) })], 15],
    ["already soon: the expiry itself", [testKey(1, { keyType: "NORMAL", expiredAt: inMinutes(10) })], 10],
    ["the earliest of several", [testKey(1, { expiredAt: inMinutes(500) }), testKey(2, { keyType: "VIP_1H", expiredAt: inMinutes(7) })], 2],
    ["expired or without expiry: none", [testKey(1, { expiredAt: inMinutes(-5) }), testKey(2, { expiredAt: null })], null],
  ])("%s", (_name, list, minutes) => {
    const next = nextBoundary(list, NOW);
    expect(next === null ? null : (next - NOW) / 60_000).toBe(minutes);
  });
});
