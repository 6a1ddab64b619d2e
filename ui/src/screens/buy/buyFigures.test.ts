import { describe, expect, it } from "vitest";
import { fallbackPricing } from "@/pricing/pricing";
import type { PricingItem } from "@/lib/types";
import { buyFigures, initialKeyType } from "./buyFigures";

const list: PricingItem[] = [{ keyType: "NORMAL", duration: 1, price: 5000 }];

describe("buyFigures", () => {
  it.each([
    ["fallback, short by 600", fallbackPricing, "NORMAL", 1, 2, 10000, { total: 10600, unit: 5300, balance: 10000, after: -600, short: true, shortfall: 600 }],
    ["fallback VIP, enough", fallbackPricing, "VIP", 7, 1, 200000, { total: 98000, unit: 14000, balance: 200000, after: 102000, short: false, shortfall: 0 }],
    ["exactly the balance", fallbackPricing, "VIP_1H", 6, 1, 11400, { total: 11400, unit: 1900, balance: 11400, after: 0, short: false, shortfall: 0 }],
    ["unknown total", list, "VIP", 1, 1, 50000, { total: null, unit: null, balance: 50000, after: null, short: false, shortfall: 0 }],
    ["no user counts as 0", list, "NORMAL", 30, 1, null, { total: 150000, unit: 5000, balance: 0, after: -150000, short: true, shortfall: 150000 }],
  ] as const)("%s", (_name, prices, type, duration, quantity, balance, figures) => {
    expect(buyFigures(prices, type, duration, quantity, balance)).toEqual(figures);
  });
});

describe("initialKeyType", () => {
  it.each([
    ["VIP", "VIP"],
    ["VIP_1H", "VIP_1H"],
    ["vip", "NORMAL"],
    ["GOLD", "NORMAL"],
    [undefined, "NORMAL"],
    [7, "NORMAL"],
  ])("%j → %s", (param, type) => {
    expect(initialKeyType(param)).toBe(type);
  });
});
