import { formatTimeLeft, formatTimeLeftShort, isExpiringSoon, isKeyExpired } from "@/lib/format";
import type { KeyStatus, KeyView } from "@/lib/types";

export type PanelPhase = "off" | "connecting" | "on" | "disconnecting" | "expired";

/** The call the panel is waiting for, and the key it was made for. */
export interface BusyAction {
  kind: "connect" | "disconnect";
  keyId: number;
}

export interface PanelInput {
  /** The panel's running call, whichever key it was made for. */
  busy: BusyAction | null;
  keyId: number | null;
  connected: boolean;
  expired: boolean;
  /** The whole-machine switch as the sidebar shows it. */
  systemWide: boolean;
  status: Pick<KeyStatus, "systemProxy" | "changing" | "upstreamUnknown" | "publicIp"> | null;
}

export interface PanelView {
  phase: PanelPhase;
  statusLine: string;
  headline: { text: string; spinner: boolean; muted: boolean; ip: boolean };
  hint: string;
}

const offHint = (systemWide: boolean) =>
  systemWide ? "Kết nối để bật proxy toàn máy." : "Kết nối để mở cổng local.";

/** The phase of the connect panel and its three lines. */
export function panelView({ busy, keyId, connected, expired, systemWide, status }: PanelInput): PanelView {
  // A call made for another key (the chooser moved on meanwhile) says nothing about this one.
  const own = busy !== null && keyId !== null && busy.keyId === keyId ? busy.kind : null;
  const phase: PanelPhase =
    own === "connect"
      ? "connecting"
      : own === "disconnect"
        ? "disconnecting"
        : connected
          ? "on"
          : expired
            ? "expired"
            : "off";
  const plain = (text: string, spinner = false, muted = false) => ({ text, spinner, muted, ip: false });
  switch (phase) {
    case "connecting":
      return {
        phase,
        statusLine: "Đang kết nối",
        headline: plain("Đang lấy IP…", true),
        hint: "Đang lấy IP dân cư Việt Nam…",
      };
    case "on": {
      const whole = status?.systemProxy === true;
      // Still: the address can stay unknown for as long as the service is down, and a turning
      // spinner keeps the window redrawing all that time.
      if (status?.upstreamUnknown)
        return {
          phase,
          statusLine: whole ? "Đã kết nối · Toàn máy" : "Đã kết nối · Cổng local",
          headline: plain("Chưa rõ địa chỉ"),
          hint: "Đang hỏi lại máy chủ địa chỉ của key; cổng local tạm ngừng chuyển tiếp.",
        };
      const headline = status?.changing
        ? plain("Đang đổi IP…", true)
        : status?.publicIp
          ? { text: status.publicIp, spinner: false, muted: false, ip: true }
          : plain("Đang kiểm tra IP…", true);
      return {
        phase,
        statusLine: whole ? "Đã kết nối · Toàn máy" : "Đã kết nối · Cổng local",
        headline,
        hint: whole ? "Cả máy đang dùng IP dân cư Việt Nam này." : "Dùng HTTP hoặc SOCKS5 tại cổng local.",
      };
    }
    case "disconnecting":
      return { phase, statusLine: "Đang ngắt", headline: plain("Đang ngắt…", false, true), hint: offHint(systemWide) };
    case "expired":
      return {
        phase,
        statusLine: "Key đã hết hạn",
        headline: plain("Key đã hết hạn"),
        hint: "Gia hạn để dùng tiếp, cổng giữ nguyên.",
      };
    default:
      return { phase, statusLine: "Chưa kết nối", headline: plain("Sẵn sàng"), hint: offHint(systemWide) };
  }
}

export const QUICK_KEYS = 4;

/**
 * The keys of the quick list: running ones first, then favourites, then the others by the
 * latest expiry; expired keys only fill places nothing else takes.
 */
export function rankQuickKeys(
  keys: readonly KeyView[],
  statuses: Readonly<Record<number, KeyStatus>>,
  favorites: ReadonlySet<number>,
  now: number,
): KeyView[] {
  const group = (key: KeyView) =>
    statuses[key.id]?.connected ? 0 : isKeyExpired(key, now) ? 3 : favorites.has(key.id) ? 1 : 2;
  const expiry = (key: KeyView) => {
    const at = key.expiredAt ? Date.parse(key.expiredAt) : Number.NaN;
    return Number.isNaN(at) ? Number.POSITIVE_INFINITY : at;
  };
  return keys
    .map((key) => ({ key, group: group(key), expiry: expiry(key) }))
    .sort((a, b) => a.group - b.group || (b.expiry > a.expiry ? 1 : b.expiry < a.expiry ? -1 : 0) || a.key.id - b.key.id)
    .slice(0, QUICK_KEYS)
    .map((entry) => entry.key);
}

// What a view shows of the time, as one text: the view renders again only when it changes.

export function quickListSignature(
  keys: readonly KeyView[],
  statuses: Readonly<Record<number, KeyStatus>>,
  favorites: ReadonlySet<number>,
  now: number,
): string {
  return rankQuickKeys(keys, statuses, favorites, now)
    .map((key) => {
      const expired = isKeyExpired(key, now);
      const soon = !expired && isExpiringSoon(key.keyType, key.expiredAt, now);
      return `${key.id}:${expired ? "x" : formatTimeLeftShort(key.expiredAt, now)}:${soon ? "s" : ""}`;
    })
    .join("|");
}

export function summarySignature(keys: readonly KeyView[], now: number): string {
  let valid = 0;
  let soon = 0;
  for (const key of keys) {
    if (!isKeyExpired(key, now)) valid += 1;
    if (key.isActive && isExpiringSoon(key.keyType, key.expiredAt, now)) soon += 1;
  }
  return `${valid}|${soon}`;
}

export function timeLeftSignature(key: KeyView, now: number): string {
  const expired = isKeyExpired(key, now);
  return `${formatTimeLeft(key.expiredAt, now)}|${expired}|${!expired && isExpiringSoon(key.keyType, key.expiredAt, now)}`;
}
