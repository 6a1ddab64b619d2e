import { useCallback, useState } from "react";
import { toast } from "sonner";
import { showError } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";
import type { KeyStatus, KeyView } from "@/lib/types";
import { useStore } from "@/store/store";

/**
 * A key row's own connect or disconnect. Each row keeps its own busy mark: another row's call
 * neither steals nor clears it.
 */
export function useRowPortToggle() {
  const { setStatus } = useStore();
  const [busy, setBusy] = useState<ReadonlySet<number>>(() => new Set());

  const toggle = useCallback(
    async (key: KeyView, connected: boolean) => {
      setBusy((prev) => new Set(prev).add(key.id));
      try {
        if (connected) {
          await callCommand("disconnect_key", { keyId: key.id });
        } else {
          const status = await callCommand<KeyStatus>("connect_key", {
            keyId: key.id,
            provinceId: null,
            systemProxy: false,
          });
          setStatus(status);
          toast.success(`Đã mở cổng 127.0.0.1:${status.port}`);
        }
      } catch (error) {
        showError(error);
      } finally {
        setBusy((prev) => {
          const next = new Set(prev);
          next.delete(key.id);
          return next;
        });
      }
    },
    [setStatus],
  );

  return { busy, toggle };
}
