import type { AppInfo, UserInfo } from "@/lib/types";

/** The key port range: a start port and the 999 after it. */
export const KEY_RANGE_SIZE = 1000;

export const DEFAULT_PORT_START = 21001;

/** Keeps the digits of a typed port, at most five of them. */
export function portDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, 5);
}

/**
 * Why a typed local API port cannot be used, or null. The current port is never
 * questioned: it is what runs.
 */
export function validateApiPort(text: string, portStart: number, currentPort?: number | null): string | null {
  if (currentPort != null && text === String(currentPort)) return null;
  const port = /^\d+$/.test(text) ? Number(text) : NaN;
  if (!(port >= 1024 && port <= 65535)) return "Cổng API phải trong khoảng 1024–65535.";
  const end = portStart + KEY_RANGE_SIZE - 1;
  if (port >= portStart && port <= end) return `Cổng ${port} nằm trong dải cổng của key (${portStart}–${end}).`;
  return null;
}

/** The bypass text as saved: split at line breaks, commas and semicolons, trimmed, no empties. */
export function splitBypass(text: string): string[] {
  return text
    .split(/[\n\r,;]+/)
    .map((entry) => entry.trim())
    .filter((entry) => entry !== "");
}

export function bypassText(list: readonly string[] | null | undefined): string {
  return (list ?? []).join("\n");
}

/** Whether the advanced fields differ from what is stored. */
export function isAdvancedDirty(
  portText: string,
  listText: string,
  stored: { portStart?: number | null; bypass?: readonly string[] | null },
): boolean {
  return portText !== String(stored.portStart ?? DEFAULT_PORT_START) || listText !== bypassText(stored.bypass);
}

/** The account row: the user's name and the ways the account is reached. */
export function accountRow(
  user: Pick<UserInfo, "showName" | "userName" | "email" | "phoneNumber"> | null,
  loginKind: AppInfo["loginKind"] | undefined,
): { label: string; description: string } {
  const label = user?.showName || user?.userName || user?.email || user?.phoneNumber || "Tài khoản";
  const parts = [user?.phoneNumber, user?.email, loginKind === "apiKey" ? "User API key" : null];
  return { label, description: parts.filter((part): part is string => !!part).join(" · ") };
}
