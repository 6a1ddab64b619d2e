import { useCallback, useRef } from "react";
import { toast } from "sonner";
import { showError } from "@/lib/actions";
import { callCommand, normalizeError } from "@/lib/bridge";
import type { KeyStatus } from "@/lib/types";
import { useStore } from "@/store/store";
import { useSelectedKey } from "./useSelectedKey";

export interface SystemProxyToggle {
  checked: boolean;
  supported: boolean;
  set: (on: boolean) => Promise<void>;
}

/** The whole-machine proxy switch: the saved choice, and the selected key's proxy while it runs. */
export function useSystemProxyToggle(): SystemProxyToggle {
  const { info, settings, saveSettings, setStatus, askHelper } = useStore();
  const selected = useSelectedKey();
  // A retry after the helper dialog runs later: it must act on the key selected then.
  const latest = useRef(selected);
  latest.current = selected;

  const set = useCallback(
    async function set(on: boolean): Promise<void> {
      try {
        await saveSettings({ systemProxyOnConnect: on });
        const { key, connected } = latest.current;
        if (!key || !connected) return;
        const reply = await callCommand<KeyStatus | null>("set_system_proxy", { keyId: on ? key.id : null });
        const status = reply ?? latest.current.status;
        if (reply) setStatus(reply);
        else if (status) setStatus({ ...status, systemProxy: false });
        if (on) toast.success("Đã bật proxy toàn máy");
        else toast.success("Đã tắt proxy toàn máy", { description: "Cổng local vẫn mở." });
      } catch (error) {
        if (normalizeError(error).kind === "needsHelper") askHelper(() => void set(on));
        else showError(error);
      }
    },
    [saveSettings, setStatus, askHelper],
  );

  const checked = selected.connected
    ? selected.status?.systemProxy === true
    : settings?.systemProxyOnConnect === true;
  return { checked, supported: info ? info.systemProxySupported !== false : true, set };
}
