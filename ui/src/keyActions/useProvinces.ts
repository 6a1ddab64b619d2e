import { useEffect, useState } from "react";
import { showError } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";
import type { Province } from "@/lib/types";

// One request per run, shared by every user; emptied after a failure so the next user asks again.
let request: Promise<Province[]> | null = null;
let loaded: Province[] | null = null;

/** Forgets the list and any request (tests). */
export function resetProvinces(): void {
  request = null;
  loaded = null;
}

function loadProvinces(): Promise<Province[]> {
  if (!request) {
    request = callCommand<Province[]>("get_provinces").then(
      (list) => {
        loaded = list;
        return list;
      },
      (error) => {
        request = null;
        showError(error);
        throw error;
      },
    );
  }
  return request;
}

/** The provinces, null until they arrive. */
export function useProvinces(): Province[] | null {
  const [provinces, setProvinces] = useState<Province[] | null>(loaded);
  useEffect(() => {
    if (loaded) return;
    let live = true;
    loadProvinces().then(
      (list) => live && setProvinces(list),
      () => {
        // Reported once by the request; the placeholders stay until a later mount succeeds.
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return provinces;
}

export const RANDOM_PROVINCE = "Ngẫu nhiên";

export function provinceName(provinces: Province[] | null, id: number | null): string {
  if (id === null) return RANDOM_PROVINCE;
  return provinces?.find((province) => province.id === id)?.name ?? "…";
}
