import type { KeyType } from "@/lib/types";

export const keyTypeBadgeText: Record<KeyType, { text: string; variant: "accent" | "outline" } | null> = {
  NORMAL: null,
  VIP: { text: "IP riêng", variant: "accent" },
  VIP_1H: { text: "Theo giờ", variant: "outline" },
};

export const keyTypeTagline: Record<KeyType, string> = {
  NORMAL: "Tiết kiệm",
  VIP: "Ổn định nhất",
  VIP_1H: "Trả theo giờ",
};

export const keyTypeFeatures: Record<KeyType, readonly string[]> = {
  NORMAL: ["Chung tối đa 5 khách", "IP sống tối đa 20 phút", "Đổi IP sau 60 giây"],
  VIP: ["IP riêng", "IP không giới hạn thời gian", "Đổi IP sau 60 giây"],
  VIP_1H: ["Chung tối đa 5 khách", "IP sống tối đa 3 phút", "Đổi IP sau 20 giây"],
};
