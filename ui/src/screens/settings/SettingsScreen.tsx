import { useState } from "react";
import { ScreenFrame } from "@/components/ScreenFrame";
import { TabStrip } from "@/components/TabStrip";
import { LogoutDialog } from "@/frame/LogoutDialog";
import { useStore } from "@/store/store";
import { AdvancedSettings } from "./AdvancedSettings";
import { ConnectionSettings, GeneralSettings } from "./GeneralSettings";
import { LocalApiSettings } from "./LocalApiSettings";
import { SettingsSkeleton } from "./SettingsLayout";
import { DEFAULT_PORT_START } from "./settingsRules";
import { SupportSettings } from "./SupportSettings";
import { UpdateSettings } from "./UpdateSettings";

type Tab = "general" | "connection" | "advanced" | "api" | "support";

const TABS = [
  { value: "general", label: "Chung" },
  { value: "connection", label: "Kết nối" },
  { value: "advanced", label: "Nâng cao" },
  { value: "api", label: "API" },
  { value: "support", label: "Hỗ trợ" },
] as const;

export function SettingsScreen() {
  const { settings, info } = useStore();
  const [tab, setTab] = useState<Tab>("general");
  const [loggingOut, setLoggingOut] = useState(false);

  const footer = info && (
    <span className="tabular text-small text-subtle">
      Quillmark {info.version} · {info.os}
    </span>
  );

  return (
    <ScreenFrame tabs={<TabStrip aria-label="Nhóm cài đặt" value={tab} onChange={setTab} items={TABS} />} footer={footer}>
      <div className="flex max-w-[720px] flex-col gap-6" data-settings-tab={tab}>
        {!settings || !info ? (
          <SettingsSkeleton />
        ) : tab === "general" ? (
          <GeneralSettings update={<UpdateSettings version={info.version} autoCheck={info.updateCheck !== false} />} onLogout={() => setLoggingOut(true)} />
        ) : tab === "connection" ? (
          <ConnectionSettings />
        ) : tab === "advanced" ? (
          <AdvancedSettings settings={settings} />
        ) : tab === "api" ? (
          <LocalApiSettings portStart={settings.portStart ?? DEFAULT_PORT_START} />
        ) : (
          <SupportSettings />
        )}
      </div>
      <LogoutDialog open={loggingOut} onOpenChange={setLoggingOut} />
    </ScreenFrame>
  );
}
