// Preferences kept in the webview's local storage. Storage may be missing or throw
// (private profiles, quota): reads then give the default and writes are skipped.

export const THEME_KEY = "qm-theme";
export const FAVORITES_KEY = "qm-favorite-keys";
export const IP_PROVINCE_KEY = "qm-ip-province";
export const KEYS_VIEW_KEY = "qm-keys-view";

export const FAVORITES_EVENT = "qm-favorites";
export const IP_PROVINCE_EVENT = "qm-ip-province";

export type KeysView = "all" | "active";

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Returns whether the value was stored. */
export function writeStored(key: string, value: string): boolean {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

function parseJson(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isId(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

export function readFavoriteKeys(): number[] {
  const value = parseJson(readStored(FAVORITES_KEY));
  return Array.isArray(value) ? value.filter(isId) : [];
}

export function writeFavoriteKeys(ids: readonly number[]): void {
  writeStored(FAVORITES_KEY, JSON.stringify(ids));
  window.dispatchEvent(new Event(FAVORITES_EVENT));
}

export function readIpProvinces(): Record<number, number> {
  const value = parseJson(readStored(IP_PROVINCE_KEY));
  const result: Record<number, number> = {};
  if (typeof value !== "object" || value === null || Array.isArray(value)) return result;
  for (const [key, province] of Object.entries(value)) {
    const id = Number(key);
    if (key.trim() !== "" && Number.isFinite(id) && isId(province)) result[id] = province;
  }
  return result;
}

/** Remembers (or with null forgets) the province a key's new IPs are asked in. */
export function writeIpProvince(keyId: number, provinceId: number | null): void {
  const all = readIpProvinces();
  if (provinceId === null) delete all[keyId];
  else all[keyId] = provinceId;
  writeStored(IP_PROVINCE_KEY, JSON.stringify(all));
  window.dispatchEvent(new Event(IP_PROVINCE_EVENT));
}

export function readKeysView(): KeysView {
  return readStored(KEYS_VIEW_KEY) === "all" ? "all" : "active";
}

export function writeKeysView(view: KeysView): void {
  writeStored(KEYS_VIEW_KEY, view);
}
