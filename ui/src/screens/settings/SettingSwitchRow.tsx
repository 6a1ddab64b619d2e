import { useId } from "react";
import { Switch } from "@/components/ui/switch";
import { showError } from "@/lib/actions";
import type { SettingsPatch, SettingsView } from "@/lib/types";
import { useStore } from "@/store/store";
import { SettingsRow } from "./SettingsLayout";

type SwitchMember = {
  [K in keyof SettingsView]: SettingsView[K] extends boolean ? K : never;
}[keyof SettingsView];

export interface SettingSwitchRowProps {
  member: SwitchMember & keyof SettingsPatch;
  label: string;
  description?: string;
}

/** A switch that shows the stored setting and saves only its own member when turned. */
export function SettingSwitchRow({ member, label, description }: SettingSwitchRowProps) {
  const { settings, saveSettings } = useStore();
  const id = useId();
  const checked = settings?.[member] === true;
  return (
    <SettingsRow
      id={id}
      label={label}
      description={description}
      control={
        <Switch
          aria-labelledby={id}
          checked={checked}
          onCheckedChange={(value) => {
            saveSettings({ [member]: value } as SettingsPatch).catch((error) => showError(error));
          }}
        />
      }
    />
  );
}
