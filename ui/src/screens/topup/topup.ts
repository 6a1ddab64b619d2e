import { QR_IMAGE_HOST } from "@/lib/qrImage";
import type { BankInfo } from "@/lib/types";

export const topUpPresets = [5000, 50000, 200000, 500000, 1000000, 2000000, 5000000] as const;

export const MIN_TOPUP = 5000;

/** The custom amount keeps at most this many digits: no exponent notation, no unsafe integers. */
export const MAX_AMOUNT_DIGITS = 10;

export function transferContent(paymentCode: string): string {
  return `Mua Goi DV QUILLMARK ${paymentCode}`;
}

/**
 * The QR image of a transfer. The bank and account are path segments and encoded as
 * such, so that a "/" or "?" in them cannot change the address; the query is form-encoded.
 */
export function qrImageUrl(bank: Pick<BankInfo, "bankShortName" | "accountNumber" | "accountHolder">, amount: number, content: string): string {
  const name = `${encodeURIComponent(bank.bankShortName.toLowerCase())}-${encodeURIComponent(bank.accountNumber)}-compact2.png`;
  const query = new URLSearchParams({ amount: String(amount), addInfo: content, accountName: bank.accountHolder });
  return `${QR_IMAGE_HOST}/image/${name}?${query.toString()}`;
}

export type StatusTone = "success" | "warning" | "danger" | "plain";

const statusLabels: Record<string, { label: string; tone: StatusTone }> = {
  SUCCESS: { label: "Thành công", tone: "success" },
  COMPLETED: { label: "Thành công", tone: "success" },
  PENDING: { label: "Đang xử lý", tone: "warning" },
  FAILED: { label: "Thất bại", tone: "danger" },
};

/** The label and tone of a deposit's status; an unknown status shows as received. */
export function depositStatusLabels(status: string | null | undefined): { label: string; tone: StatusTone } {
  if (!status) return { label: "—", tone: "plain" };
  return statusLabels[status.toUpperCase()] ?? { label: status, tone: "plain" };
}

/** The digits of a typed amount, at most `MAX_AMOUNT_DIGITS`, without leading zeros. */
export function amountDigits(text: string): string {
  return text.replace(/\D/g, "").replace(/^0+(?=\d)/, "").slice(0, MAX_AMOUNT_DIGITS);
}

/** The chosen amount of a custom text: its number when at least the minimum, else none. */
export function customAmount(text: string): number | null {
  const digits = amountDigits(text);
  if (digits === "") return null;
  const value = Number(digits);
  return value >= MIN_TOPUP ? value : null;
}

const grouping = new Intl.NumberFormat("vi-VN", { maximumFractionDigits: 0 });

/** Digits grouped the Vietnamese way: "50000" → "50.000". */
export function groupDigits(digits: string): string {
  return digits === "" ? "" : grouping.format(Number(digits));
}

/**
 * Where the caret goes after re-grouping: behind the same number of digits as before.
 * `digitsBefore` counts the digits left of the caret in the text as typed.
 */
export function caretAfterGrouping(grouped: string, digitsBefore: number): number {
  if (digitsBefore <= 0) return 0;
  let seen = 0;
  for (let i = 0; i < grouped.length; i += 1) {
    if (/\d/.test(grouped[i])) seen += 1;
    if (seen === digitsBefore) return i + 1;
  }
  return grouped.length;
}
