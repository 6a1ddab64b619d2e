import { isExpiringSoon, isKeyExpired } from "@/lib/format";
import { keyDisplayName } from "@/lib/keys";
import type { KeyStatus, KeyView } from "@/lib/types";

// What the key table shows, as plain functions of the store's keys and statuses.

export type KeysTab = "all" | "active" | "connected" | "soon" | "expired" | "favorite";

export const keysTabs: readonly { value: KeysTab; label: string }[] = [
  { value: "all", label: "Tất cả" },
  { value: "active", label: "Còn hạn" },
  { value: "connected", label: "Đang chạy" },
  { value: "soon", label: "Sắp hết hạn" },
  { value: "expired", label: "Hết hạn" },
  { value: "favorite", label: "Yêu thích" },
];

export function isKeysTab(value: unknown): value is KeysTab {
  return keysTabs.some((tab) => tab.value === value);
}

export type SortColumn = "name" | "province" | "left" | "port" | "status";
export interface Sort {
  column: SortColumn;
  direction: 1 | -1;
}

export interface Filters {
  tab: KeysTab;
  type: string;
  province: string;
  search: string;
}

export const noFilters: Omit<Filters, "tab"> = { type: "all", province: "all", search: "" };

type Statuses = Record<number, KeyStatus | undefined>;

/** None while a lost change of IP leaves the key's address unknown: the remembered one may be gone. */
export function keyProvince(key: KeyView, status: KeyStatus | undefined): string | null {
  if (status?.upstreamUnknown) return null;
  return status?.province || key.currentProvince || null;
}

/**
 * The upstream a key uses: the running one, else (while the key lasts) the one the service
 * remembers; none while a lost change of IP leaves it unknown.
 */
export function keyUpstream(key: KeyView, status: KeyStatus | undefined, expired: boolean): string | null {
  if (status?.upstreamUnknown) return null;
  return status?.upstream || (expired ? null : key.currentIp || null);
}

export function keyPort(key: KeyView, status: KeyStatus | undefined): number | null {
  return status?.port ?? key.port ?? null;
}

function inTab(tab: KeysTab, key: KeyView, status: KeyStatus | undefined, favorites: Set<number>, now: number) {
  switch (tab) {
    case "all":
      return true;
    case "active":
      return !isKeyExpired(key, now);
    case "connected":
      return status?.connected === true;
    case "soon":
      return isExpiringSoon(key.keyType, key.expiredAt, now);
    case "expired":
      return isKeyExpired(key, now);
    case "favorite":
      return favorites.has(key.id);
  }
}

/** The text a search runs over; not folded, so diacritics must match. */
function searchText(key: KeyView, status: KeyStatus | undefined): string {
  const port = keyPort(key, status);
  return [
    key.note ?? "",
    `#${key.id}`,
    key.maskedKey,
    port === null ? "" : String(port),
    keyProvince(key, status) ?? "",
    keyUpstream(key, status, false) ?? "",
  ]
    .join(" ")
    .toLowerCase();
}

export function isVisible(
  key: KeyView,
  status: KeyStatus | undefined,
  filters: Filters,
  favorites: Set<number>,
  now: number,
): boolean {
  if (!inTab(filters.tab, key, status, favorites, now)) return false;
  if (filters.type !== "all" && key.keyType !== filters.type) return false;
  if (filters.province !== "all" && keyProvince(key, status) !== filters.province) return false;
  const wanted = filters.search.trim().toLowerCase();
  return wanted === "" || searchText(key, status).includes(wanted);
}

export function hasNarrowingFilter(filters: Filters): boolean {
  return filters.type !== "all" || filters.province !== "all" || filters.search.trim() !== "";
}

const collator = new Intl.Collator("vi", { numeric: true });

function statusRank(key: KeyView, status: KeyStatus | undefined, now: number): number {
  if (isKeyExpired(key, now)) return 3;
  if (status?.systemProxy) return 0;
  return status?.connected ? 1 : 2;
}

/** Orders two values where a missing one goes after every present one (ascending). */
function missingLast<T>(a: T | null, b: T | null, compare: (a: T, b: T) => number): number {
  if (a === null || b === null) return a === null ? (b === null ? 0 : 1) : -1;
  return compare(a, b);
}

function expiryKey(key: KeyView, now: number): number | null {
  if (isKeyExpired(key, now)) return -1;
  const at = key.expiredAt ? Date.parse(key.expiredAt) : NaN;
  return Number.isNaN(at) ? null : at;
}

/** The ascending order of one column; the descending direction reverses it whole. */
export function compareKeys(
  column: SortColumn,
  a: KeyView,
  b: KeyView,
  statuses: Statuses,
  now: number,
): number {
  const sa = statuses[a.id];
  const sb = statuses[b.id];
  switch (column) {
    case "name":
      return collator.compare(keyDisplayName(a), keyDisplayName(b));
    case "province":
      return missingLast(keyProvince(a, sa), keyProvince(b, sb), collator.compare);
    case "left":
      return missingLast(expiryKey(a, now), expiryKey(b, now), (x, y) => x - y);
    case "port":
      return missingLast(keyPort(a, sa), keyPort(b, sb), (x, y) => x - y);
    case "status":
      return statusRank(a, sa, now) - statusRank(b, sb, now);
  }
}

/** The visible rows in display order: the sort, then unexpired before expired, then the store's order. */
export function visibleKeys(
  keys: readonly KeyView[],
  statuses: Statuses,
  filters: Filters,
  sort: Sort | null,
  favorites: Set<number>,
  now: number,
): KeyView[] {
  const rows = keys
    .map((key, index) => ({ key, index, expired: isKeyExpired(key, now) }))
    .filter(({ key }) => isVisible(key, statuses[key.id], filters, favorites, now));
  rows.sort((a, b) => {
    const bySort = sort ? compareKeys(sort.column, a.key, b.key, statuses, now) * sort.direction : 0;
    if (bySort !== 0) return bySort;
    if (a.expired !== b.expired) return a.expired ? 1 : -1;
    return a.index - b.index;
  });
  return rows.map((row) => row.key);
}

export function tabCounts(
  keys: readonly KeyView[],
  statuses: Statuses,
  favorites: Set<number>,
  now: number,
): Record<KeysTab, number> {
  const counts: Record<KeysTab, number> = { all: 0, active: 0, connected: 0, soon: 0, expired: 0, favorite: 0 };
  for (const key of keys) {
    for (const tab of keysTabs) {
      if (inTab(tab.value, key, statuses[key.id], favorites, now)) counts[tab.value] += 1;
    }
  }
  return counts;
}

export function provinceChoices(keys: readonly KeyView[], statuses: Statuses): string[] {
  const all = new Set<string>();
  for (const key of keys) {
    const province = keyProvince(key, statuses[key.id]);
    if (province) all.add(province);
  }
  return [...all].sort(collator.compare);
}

/** The visible rows that are selected, in display order; hidden selected ids wait outside. */
export function effectiveSelection(visible: readonly KeyView[], selected: ReadonlySet<number>): KeyView[] {
  return visible.filter((key) => selected.has(key.id));
}

/** Cycles a header: another column starts ascending, ascending turns descending, descending clears. */
export function nextSort(current: Sort | null, column: SortColumn): Sort | null {
  if (!current || current.column !== column) return { column, direction: 1 };
  return current.direction === 1 ? { column, direction: -1 } : null;
}
