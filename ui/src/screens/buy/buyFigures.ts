import { totalPrice, unitPrice } from "@/pricing/pricing";
import { keyTypeOf } from "@/lib/keyTypes";
import type { KeyType, PricingItem } from "@/lib/types";

export interface BuyFigures {
  total: number | null;
  unit: number | null;
  balance: number;
  /** Balance minus total; null while the total is unknown. */
  after: number | null;
  short: boolean;
  shortfall: number;
}

/** What the summary and the footer show for a choice; no user counts as a balance of 0. */
export function buyFigures(
  prices: readonly PricingItem[],
  keyType: KeyType,
  duration: number,
  quantity: number,
  balance: number | null | undefined,
): BuyFigures {
  const total = totalPrice(prices, keyType, duration, quantity);
  const unit = unitPrice(prices, keyType);
  const held = balance ?? 0;
  const after = total === null ? null : held - total;
  const short = after !== null && after < 0;
  return { total, unit, balance: held, after, short, shortfall: short ? -after : 0 };
}

/** The `buyType` parameter when it names a key type, else NORMAL. */
export function initialKeyType(param: unknown): KeyType {
  return keyTypeOf(param);
}
