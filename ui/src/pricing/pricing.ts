import type { KeyType, PricingItem } from "@/lib/types";

// Price arithmetic shared by buying and renewing. The totals are estimates; the service
// charges the real amount.

export const keyTypeOrder: readonly KeyType[] = ["NORMAL", "VIP", "VIP_1H"];

/** Shown while no list has been loaded in this run. */
export const fallbackPricing: readonly PricingItem[] = [
  { keyType: "NORMAL", duration: 1, price: 5300 },
  { keyType: "VIP", duration: 1, price: 14000 },
  { keyType: "VIP_1H", duration: 1, price: 1900 },
];

const fixedDurations: Record<string, readonly number[]> = {
  VIP_1H: [1, 6, 12, 24],
};
const fixedDays = [1, 7, 30];

/** The longest custom duration: 720 hours, or 365 days. */
export function maxDuration(keyType: string): number {
  return keyType === "VIP_1H" ? 720 : 365;
}

export const MIN_TOP_UP = 5000;

/** Price per day (per hour for one-hour keys), from the shortest priced package; null without one. */
export function unitPrice(pricing: readonly PricingItem[], keyType: string): number | null {
  let best: PricingItem | null = null;
  for (const item of pricing) {
    if (item.keyType !== keyType || !(item.duration > 0)) continue;
    if (best === null || item.duration < best.duration) best = item;
  }
  return best === null ? null : best.price / best.duration;
}

export function totalPrice(
  pricing: readonly PricingItem[],
  keyType: string,
  duration: number,
  quantity: number,
): number | null {
  const unit = unitPrice(pricing, keyType);
  if (unit === null || duration < 1 || quantity < 1) return null;
  // A product that is whole up to floating-point error must not round up to the next đồng.
  return Math.ceil(unit * duration - 1e-9) * quantity;
}

export function durationChoices(pricing: readonly PricingItem[], keyType: string): number[] {
  const all = [...(fixedDurations[keyType] ?? fixedDays), ...pricing.filter((i) => i.keyType === keyType).map((i) => i.duration)];
  return [...new Set(all.filter((d) => Number.isInteger(d) && d >= 1))].sort((a, b) => a - b);
}

/** A shortfall rounded up to the next thousand, at least 5000. */
export function topUpAmountFor(amount: number): number {
  return Math.max(MIN_TOP_UP, Math.ceil(amount / 1000) * 1000);
}

/** A price row as the native side sent it, with its figures made numbers. */
export function toPricingItem(raw: PricingItem): PricingItem {
  return { ...raw, duration: Number(raw.duration), price: Number(raw.price) };
}
