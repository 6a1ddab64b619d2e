import type { KeyView } from "./types";

// Pure formatters. Times arrive as RFC 3339 texts and are shown in local time.

type Time = string | null | undefined;

function parseTime(time: Time): number | null {
  if (!time) return null;
  const ms = Date.parse(time);
  return Number.isNaN(ms) ? null : ms;
}

const moneyFormat = new Intl.NumberFormat("vi-VN", { maximumFractionDigits: 0 });

export function formatMoney(amount: number | null | undefined): string {
  const value = Math.round(amount ?? 0);
  // Never "-0đ" for a tiny negative amount.
  return `${moneyFormat.format(value === 0 ? 0 : value)}đ`;
}

export function formatDuration(keyType: string, count: number): string {
  if (keyType === "VIP_1H") return `${count} giờ`;
  switch (count) {
    case 7:
      return "1 tuần";
    case 30:
      return "1 tháng";
    case 90:
      return "3 tháng";
    case 365:
      return "1 năm";
    default:
      return `${count} ngày`;
  }
}

export function formatTimeLeft(expiry: Time, now: number = Date.now()): string {
  const at = parseTime(expiry);
  if (at === null) return "—";
  const left = at - now;
  if (left <= 0) return "Đã hết hạn";
  const minutes = Math.floor(left / 60000);
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  const mins = minutes % 60;
  if (days > 0) return hours > 0 ? `${days} ngày ${hours} giờ` : `${days} ngày`;
  if (hours > 0) return mins > 0 ? `${hours} giờ ${mins} phút` : `${hours} giờ`;
  if (minutes > 0) return `${minutes} phút`;
  return `${Math.ceil(left / 1000)} giây`;
}

export function formatTimeLeftShort(expiry: Time, now: number = Date.now()): string {
  const at = parseTime(expiry);
  if (at === null) return "—";
  const left = at - now;
  if (left <= 0) return "Hết hạn";
  const minutes = Math.floor(left / 60000);
  if (minutes >= 1440) return `${Math.floor(minutes / 1440)} ngày`;
  if (minutes >= 60) return `${Math.floor(minutes / 60)} giờ`;
  if (minutes > 0) return `${minutes} phút`;
  return `${Math.ceil(left / 1000)} giây`;
}

const dateTimeFormat = new Intl.DateTimeFormat("vi-VN", {
  hour: "2-digit",
  minute: "2-digit",
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
});

export function formatDateTime(time: Time): string {
  const at = parseTime(time);
  return at === null ? "—" : dateTimeFormat.format(at);
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatShortDateTime(time: Time, now: number = Date.now()): string {
  const at = parseTime(time);
  if (at === null) return "—";
  const d = new Date(at);
  const text = `${two(d.getHours())}:${two(d.getMinutes())} ${two(d.getDate())}/${two(d.getMonth() + 1)}`;
  return d.getFullYear() === new Date(now).getFullYear() ? text : `${text}/${d.getFullYear()}`;
}

export function secondsUntil(time: Time, now: number = Date.now()): number {
  const at = parseTime(time);
  if (at === null) return 0;
  return Math.max(0, Math.ceil((at - now) / 1000));
}

export function formatCountdown(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  if (total >= 3600) return `${Math.floor(total / 3600)}:${two(Math.floor((total % 3600) / 60))}h`;
  if (total >= 60) return `${Math.floor(total / 60)}:${two(total % 60)}`;
  return `${total}s`;
}

export function foldSearch(text: string): string {
  return text
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(/[đĐ]/g, "d")
    .toLowerCase();
}

export function isKeyExpired(key: Pick<KeyView, "isActive" | "expiredAt">, now: number = Date.now()): boolean {
  if (!key.isActive) return true;
  const at = parseTime(key.expiredAt);
  return at !== null && at <= now;
}

/** How long before its expiry a key of this type counts as expiring soon. */
export function expiringSoonWindowMs(keyType: string): number {
  return (keyType === "VIP_1H" ? 5 : 60) * 60000;
}

export function isExpiringSoon(keyType: string, expiry: Time, now: number = Date.now()): boolean {
  const at = parseTime(expiry);
  if (at === null) return false;
  const left = at - now;
  return left > 0 && left <= expiringSoonWindowMs(keyType);
}

export function normalizePhone(text: string): string {
  const bare = text.replace(/[\s.\-()]/g, "");
  if (bare.startsWith("+84")) return `0${bare.slice(3)}`;
  if (bare.startsWith("84") && bare.length >= 11) return `0${bare.slice(2)}`;
  return bare;
}

export function isValidPhone(text: string): boolean {
  return /^0\d{9}$/.test(normalizePhone(text));
}

export function stripPort(address: string | null | undefined): string | undefined {
  if (!address) return undefined;
  const colon = address.lastIndexOf(":");
  return colon > 0 ? address.slice(0, colon) : address;
}
