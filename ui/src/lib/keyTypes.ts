import type { KeyType } from "./types";

/** The type a service text names; an absent or unknown one is NORMAL, as the native side reads it. */
export function keyTypeOf(text: unknown): KeyType {
  return text === "VIP" || text === "VIP_1H" ? text : "NORMAL";
}

export const keyTypeLabel: Record<KeyType, string> = {
  NORMAL: "Key Thường",
  VIP: "Key VIP",
  VIP_1H: "Key VIP 1 Giờ",
};

export const keyTypeShortLabel: Record<KeyType, string> = {
  NORMAL: "Thường",
  VIP: "VIP",
  VIP_1H: "VIP 1 Giờ",
};

export const keyTypeSharing: Record<KeyType, string> = {
  NORMAL: "Chung tối đa 5 khách",
  VIP: "IP riêng",
  VIP_1H: "Chung tối đa 5 khách",
};

export const durationUnit: Record<KeyType, string> = {
  NORMAL: "ngày",
  VIP: "ngày",
  VIP_1H: "giờ",
};

export const supportLinks = {
  telegram: "https://t.me/quillmark_support",
  zalo: "https://zalo.me/quillmark",
  guide: "https://quillmark.vn/huong-dan",
} as const;

/** How the support rows name the support chats. */
export const supportContacts = {
  zaloPhone: "0901 234 567",
  telegramHandle: "@quillmark_support",
} as const;
