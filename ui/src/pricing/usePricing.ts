import { useCallback, useEffect, useState } from "react";
import { callCommand, normalizeError, type UiError } from "@/lib/bridge";
import type { PricingItem } from "@/lib/types";
import { fallbackPricing, toPricingItem } from "./pricing";

// The last list loaded in this run: every user shows it at once and refreshes it.
let cached: PricingItem[] | null = null;

/** Forgets the cached list (tests). */
export function resetPricingCache(): void {
  cached = null;
}

export interface Pricing {
  pricing: PricingItem[] | null;
  error: UiError | null;
  reload: () => Promise<void>;
  /** The loaded list, else the built-in prices, so a price always shows. */
  display: readonly PricingItem[];
}

export function usePricing(): Pricing {
  const [pricing, setPricing] = useState<PricingItem[] | null>(cached);
  const [error, setError] = useState<UiError | null>(null);

  const reload = useCallback(async () => {
    setError(null);
    try {
      const list = (await callCommand<PricingItem[]>("get_pricing")).map(toPricingItem);
      cached = list;
      setPricing(list);
    } catch (failure) {
      // A failed load keeps whatever was shown before.
      setError(normalizeError(failure));
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  return { pricing, error, reload, display: pricing ?? fallbackPricing };
}
