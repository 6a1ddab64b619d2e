import { useCallback } from "react";
import { writeIpProvince } from "@/lib/storage";
import { useIpProvinces } from "@/lib/useStored";

/** The province a key's new IPs are asked in (null: random), remembered across screens and runs. */
export function useIpProvince(keyId: number | null | undefined): [number | null, (provinceId: number | null) => void] {
  const all = useIpProvinces();
  const value = keyId === null || keyId === undefined ? null : (all[keyId] ?? null);
  const set = useCallback(
    (provinceId: number | null) => {
      if (keyId === null || keyId === undefined) return;
      writeIpProvince(keyId, provinceId);
    },
    [keyId],
  );
  return [value, set];
}
