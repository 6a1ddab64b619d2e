import type { ComponentType } from "react";
import type { Screen } from "@/lib/types";
import { BuyScreen } from "@/screens/buy/BuyScreen";
import { HomeScreen } from "@/screens/home/HomeScreen";
import { KeysScreen } from "@/screens/keys/KeysScreen";
import { SettingsScreen } from "@/screens/settings/SettingsScreen";
import { TopUpScreen } from "@/screens/topup/TopUpScreen";

export interface ScreenEntry {
  title: string;
  screen: ComponentType;
}

/** Every screen of the signed-in layout, with the title its header shows. */
export const screenTable: Record<Screen, ScreenEntry> = {
  home: { title: "Trang chủ", screen: HomeScreen },
  keys: { title: "Key của tôi", screen: KeysScreen },
  buy: { title: "Mua key", screen: BuyScreen },
  topup: { title: "Nạp tiền", screen: TopUpScreen },
  settings: { title: "Cài đặt", screen: SettingsScreen },
};
