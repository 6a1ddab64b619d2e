import { useCallback, useMemo } from "react";
import { readFavoriteKeys, writeFavoriteKeys } from "./storage";
import { useFavoriteKeys } from "./useStored";

/**
 * The favourite keys and a toggle. The toggle changes no state of its own: every user
 * takes the new set from storage after the window event, so a failed write changes nothing.
 */
export function useFavorites(): { favorites: Set<number>; toggle: (keyId: number) => void } {
  const ids = useFavoriteKeys();
  const favorites = useMemo(() => new Set(ids), [ids]);
  const toggle = useCallback((keyId: number) => {
    const stored = readFavoriteKeys();
    writeFavoriteKeys(stored.includes(keyId) ? stored.filter((id) => id !== keyId) : [...stored, keyId]);
  }, []);
  return { favorites, toggle };
}
