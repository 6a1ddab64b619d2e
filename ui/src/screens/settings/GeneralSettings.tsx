import { LogOut, Monitor, Moon, Sun } from "lucide-react";
import type { ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { showError } from "@/lib/actions";
import type { ThemeChoice } from "@/lib/types";
import { useRadioKeys } from "@/lib/useRadioKeys";
import { useStore } from "@/store/store";
import { SettingSwitchRow } from "./SettingSwitchRow";
import { SettingsRow, SettingsSection } from "./SettingsLayout";
import { accountRow } from "./settingsRules";
import { ThemeOption } from "./ThemeOption";

const THEMES: readonly { value: ThemeChoice; label: string; icon: ReactNode }[] = [
  { value: "dark", label: "Tối", icon: <Moon /> },
  { value: "light", label: "Sáng", icon: <Sun /> },
  { value: "system", label: "Theo hệ thống", icon: <Monitor /> },
];

function ThemeGroup() {
  const { settings, saveSettings } = useStore();
  const current = settings?.theme ?? "dark";
  const choose = (theme: ThemeChoice) => {
    if (theme !== current) saveSettings({ theme }).catch((error) => showError(error));
  };
  const keys = useRadioKeys(
    THEMES.map((t) => t.value),
    current,
    choose,
  );
  return (
    <div role="radiogroup" aria-label="Chủ đề" className="grid grid-cols-3 gap-3 p-4">
      {THEMES.map((theme) => (
        <ThemeOption
          key={theme.value}
          ref={keys.refFor(theme.value)}
          value={theme.value}
          label={theme.label}
          icon={theme.icon}
          selected={current === theme.value}
          onSelect={() => choose(theme.value)}
          onKeyDown={keys.onKeyDown}
        />
      ))}
    </div>
  );
}

export interface GeneralSettingsProps {
  /** The "Cập nhật" section. */
  update: ReactNode;
  onLogout: () => void;
}

export function GeneralSettings({ update, onLogout }: GeneralSettingsProps) {
  const { user, info } = useStore();
  const account = accountRow(user, info?.loginKind);
  return (
    <>
      <SettingsSection title="Giao diện">
        <ThemeGroup />
      </SettingsSection>
      <SettingsSection title="Ứng dụng">
        <SettingSwitchRow member="autostart" label="Khởi động cùng máy" />
        <SettingSwitchRow member="startMinimized" label="Mở thu nhỏ" />
        <SettingSwitchRow member="closeToTray" label="Đóng vẫn chạy dưới khay" description="Thoát hẳn từ biểu tượng ở khay." />
        <SettingSwitchRow member="notifyExpiry" label="Báo key sắp hết hạn" />
      </SettingsSection>
      {update}
      <SettingsSection title="Tài khoản">
        <SettingsRow
          label={account.label}
          description={account.description || undefined}
          control={
            <Button variant="outline" size="sm" onClick={onLogout}>
              <LogOut aria-hidden="true" /> Đăng xuất
            </Button>
          }
        />
      </SettingsSection>
    </>
  );
}

export function ConnectionSettings() {
  return (
    <SettingsSection title="Kết nối">
      <SettingSwitchRow
        member="systemProxyOnConnect"
        label="Proxy toàn máy khi kết nối"
        description="Tắt nếu chỉ dùng cổng local."
      />
      <SettingSwitchRow member="autoChangeOnDead" label="Đổi IP khi IP lỗi" description="Sau 3 lần lỗi liên tiếp." />
      <SettingSwitchRow member="disableProxyOnError" label="Tắt toàn máy khi IP lỗi" description="Giữ Internet không bị mất." />
      <SettingSwitchRow member="reconnectOnStart" label="Kết nối lại khi mở app" />
    </SettingsSection>
  );
}
