import type { KeyStatus, KeyView } from "@/lib/types";
import { useStore } from "@/store/store";

export interface SelectedKey {
  key: KeyView | null;
  status: KeyStatus | null;
  connected: boolean;
}

/** The key the home screen and the sidebar switches act on, with its runtime status. */
export function useSelectedKey(): SelectedKey {
  const { keys, statuses, selectedKeyId } = useStore();
  const key = keys.find((entry) => entry.id === selectedKeyId) ?? null;
  const status = key ? (statuses[key.id] ?? null) : null;
  return { key, status, connected: status?.connected === true };
}
