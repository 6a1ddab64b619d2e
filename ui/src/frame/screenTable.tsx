import type { ComponentType } from "react";
import type { Screen } from "@/lib/types";
import { PlaceholderScreen } from "./PlaceholderScreen";

export interface ScreenEntry {
  title: string;
  screen: ComponentType;
}

function placeholder(title: string): ComponentType {
  const Screen = () => <PlaceholderScreen title={title} />;
  Screen.displayName = `Placeholder(${title})`;
  return Screen;
}

/** Every screen of the signed-in layout, with the title its header shows. */
export const screenTable: Record<Screen, ScreenEntry> = {
  home: { title: "Trang chủ", screen: placeholder("Trang chủ") },
  keys: { title: "Key của tôi", screen: placeholder("Key của tôi") },
  buy: { title: "Mua key", screen: placeholder("Mua key") },
  topup: { title: "Nạp tiền", screen: placeholder("Nạp tiền") },
  settings: { title: "Cài đặt", screen: placeholder("Cài đặt") },
};
