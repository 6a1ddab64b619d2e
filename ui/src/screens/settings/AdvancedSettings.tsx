import { useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { Input, Textarea } from "@/components/ui/input";
import { showError } from "@/lib/actions";
import type { SettingsView } from "@/lib/types";
import { useStore } from "@/store/store";
import { SettingsRow, SettingsSection } from "./SettingsLayout";
import { bypassText, DEFAULT_PORT_START, isAdvancedDirty, portDigits, splitBypass } from "./settingsRules";

const portText = (settings: SettingsView) => String(settings.portStart ?? DEFAULT_PORT_START);

export function AdvancedSettings({ settings }: { settings: SettingsView }) {
  const { saveSettings, resetBypass } = useStore();
  const [port, setPort] = useState(() => portText(settings));
  const [list, setList] = useState(() => bypassText(settings.bypass));
  const [saving, setSaving] = useState(false);
  const [resetting, setResetting] = useState(false);
  const dirty = isAdvancedDirty(port, list, settings);

  const save = async () => {
    setSaving(true);
    try {
      const saved = await saveSettings({ portStart: port === "" ? 0 : Number(port), bypass: splitBypass(list) });
      // The fields take what was saved, so that "Lưu" is off again after the split and trim.
      setPort(portText(saved));
      setList(bypassText(saved.bypass));
      toast.success("Đã lưu", { description: "Cổng mới dùng cho lần kết nối sau." });
    } catch (error) {
      showError(error);
    } finally {
      setSaving(false);
    }
  };

  const reset = async () => {
    setResetting(true);
    try {
      const saved = await resetBypass();
      setList(bypassText(saved.bypass));
      toast.success("Đã khôi phục mặc định");
    } catch (error) {
      showError(error);
    } finally {
      setResetting(false);
    }
  };

  return (
    <SettingsSection title="Nâng cao">
      <SettingsRow
        label="Cổng bắt đầu"
        description="Mỗi key giữ một cổng cố định từ đây."
        control={
          <Input
            aria-label="Cổng bắt đầu"
            inputMode="numeric"
            autoComplete="off"
            className="tabular h-8 w-24 text-right"
            value={port}
            onChange={(event) => setPort(portDigits(event.target.value))}
          />
        }
      />
      <div className="px-4 py-3">
        <div className="text-body font-medium">Không qua proxy</div>
        <div className="mt-0.5 text-small text-muted-foreground">
          Mỗi dòng một tên miền hoặc IP, ví dụ <span className="font-mono">*.zalo.me</span>
        </div>
        <Textarea
          aria-label="Danh sách không đi qua proxy"
          spellCheck={false}
          className="selectable mt-2 h-28 min-h-28 font-mono text-small"
          value={list}
          onChange={(event) => setList(event.target.value)}
        />
        <div className="mt-3 flex justify-end gap-2">
          <Button variant="ghost" size="sm" loading={resetting} onClick={() => void reset()}>
            Mặc định
          </Button>
          <Button size="sm" disabled={!dirty} loading={saving} onClick={() => void save()}>
            Lưu
          </Button>
        </div>
      </div>
    </SettingsSection>
  );
}
