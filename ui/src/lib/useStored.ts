import { useMemo, useSyncExternalStore } from "react";
import {
  FAVORITES_EVENT,
  FAVORITES_KEY,
  IP_PROVINCE_EVENT,
  IP_PROVINCE_KEY,
  readFavoriteKeys,
  readIpProvinces,
  readStored,
} from "./storage";

// Follows one stored text and re-reads it on its window event, so every open view of
// the same preference changes together.
function useStoredText(key: string, event: string): string | null {
  return useSyncExternalStore(
    (onChange) => {
      window.addEventListener(event, onChange);
      return () => window.removeEventListener(event, onChange);
    },
    () => readStored(key),
    () => null,
  );
}

export function useFavoriteKeys(): number[] {
  const raw = useStoredText(FAVORITES_KEY, FAVORITES_EVENT);
  return useMemo(() => readFavoriteKeys(), [raw]);
}

export function useIpProvinces(): Record<number, number> {
  const raw = useStoredText(IP_PROVINCE_KEY, IP_PROVINCE_EVENT);
  return useMemo(() => readIpProvinces(), [raw]);
}
