import { Globe, House, KeyRound, Settings, ShoppingBag, Timer, type LucideIcon } from "lucide-react";
import { Logo } from "@/components/Logo";
import { useNow } from "@/lib/actions";
import { isExpiringSoon } from "@/lib/format";
import type { Screen } from "@/lib/types";
import { useStore } from "@/store/store";
import { AccountMenu } from "./AccountMenu";
import { BalanceCard } from "./BalanceCard";
import { NavItem } from "./NavItem";
import { SidebarToggle } from "./SidebarToggle";
import { useAutoRotate } from "./useAutoRotate";
import { useSystemProxyToggle } from "./useSystemProxyToggle";

const EXPIRY_RECOUNT_MS = 30000;

interface NavEntry {
  screen: Screen;
  label: string;
  icon: LucideIcon;
}

const HOME: NavEntry = { screen: "home", label: "Trang chủ", icon: House };
const KEYS: NavEntry = { screen: "keys", label: "Key", icon: KeyRound };
const BUY: NavEntry = { screen: "buy", label: "Mua key", icon: ShoppingBag };
const SETTINGS: NavEntry = { screen: "settings", label: "Cài đặt", icon: Settings };

export function Sidebar() {
  const { screen, navigate, keys } = useStore();
  const now = useNow(EXPIRY_RECOUNT_MS);
  const expiring = keys.filter((key) => key.isActive && isExpiringSoon(key.keyType, key.expiredAt, now)).length;
  const systemProxy = useSystemProxyToggle();
  const autoRotate = useAutoRotate();

  const item = (entry: NavEntry, dot?: string | null) => (
    <NavItem
      icon={entry.icon}
      label={entry.label}
      active={screen === entry.screen}
      onClick={() => navigate(entry.screen)}
      dot={dot}
    />
  );

  return (
    <aside className="flex w-[190px] shrink-0 flex-col bg-canvas px-2 pb-2">
      <div className="flex h-12 shrink-0 items-center gap-2 px-1">
        <Logo size={26} />
        <span className="min-w-0 flex-1 truncate text-heading font-semibold tracking-[-0.01em]">Quillmark</span>
        <AccountMenu />
      </div>
      <nav aria-label="Điều hướng" className="mt-2 flex flex-col gap-0.5">
        {item(HOME)}
        {item(KEYS, expiring > 0 ? `${expiring} key sắp hết hạn` : null)}
        {item(BUY)}
        <SidebarToggle
          icon={Globe}
          label="Proxy toàn máy"
          checked={systemProxy.checked}
          disabled={!systemProxy.supported}
          hint={systemProxy.supported ? undefined : "Chưa hỗ trợ trên máy này"}
          onChange={(on) => void systemProxy.set(on)}
        />
        <SidebarToggle
          icon={Timer}
          label="Tự đổi IP"
          checked={autoRotate.current !== null}
          disabled={!autoRotate.enabled}
          hint={autoRotate.enabled ? undefined : "Kết nối để bật"}
          onChange={(on) => void autoRotate.set(on ? Math.max(300, autoRotate.min) : null)}
        />
        {item(SETTINGS)}
      </nav>
      <div className="mt-auto pt-3">
        <BalanceCard />
      </div>
    </aside>
  );
}
