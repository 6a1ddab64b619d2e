import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { callCommand, normalizeError, relaunchApp, subscribe } from "@/lib/bridge";
import type { UpdateInfo, UpdateProgress } from "@/lib/types";
import { idleUpdate, updateReducer, type UpdateAction, type UpdateState } from "./updateReducer";

export interface Update {
  state: UpdateState;
  dismissed: string | null;
  checking: boolean;
  detailsOpen: boolean;
  setDetailsOpen: (open: boolean) => void;
  install: () => Promise<void>;
  later: () => void;
  check: () => Promise<UpdateInfo | null>;
}

const UpdateContext = createContext<Update | null>(null);

export function UpdateProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<UpdateState>(idleUpdate);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [detailsOpen, setDetailsOpen] = useState(false);

  // The phase as of now, not as of the last render: a second click in the same moment
  // must see the download the first one started, or it would ask the native side for
  // another install and turn a healthy download into a "busy" failure.
  const current = useRef<UpdateState>(idleUpdate);
  const apply = useCallback((action: UpdateAction) => {
    const next = updateReducer(current.current, action);
    if (next === current.current) return;
    current.current = next;
    setState(next);
  }, []);

  useEffect(() => {
    let live = true;
    callCommand<UpdateInfo | null>("update_pending").then(
      (info) => {
        if (live && info) apply({ type: "found", info });
      },
      () => {
        // Nothing pending to show.
      },
    );
    const offs = [
      subscribe<UpdateInfo>("update-available", (info) => apply({ type: "found", info })),
      subscribe<UpdateProgress>("update-progress", (progress) =>
        apply({ type: "progress", downloaded: progress.downloaded, total: progress.total ?? null }),
      ),
      subscribe("update-installing", () => apply({ type: "installing" })),
    ];
    return () => {
      live = false;
      for (const off of offs) off();
    };
  }, [apply]);

  const install = useCallback(async () => {
    const phase = current.current.phase;
    if (phase !== "available" && phase !== "failed") return;
    apply({ type: "start" });
    try {
      await callCommand("update_install");
      await relaunchApp();
    } catch (error) {
      apply({ type: "failed", message: normalizeError(error).message });
    }
  }, [apply]);

  const later = useCallback(() => {
    const shown = current.current;
    if (shown.phase !== "idle") setDismissed(shown.info.version);
    setDetailsOpen(false);
  }, []);

  const check = useCallback(async () => {
    setChecking(true);
    try {
      const info = await callCommand<UpdateInfo | null>("update_check");
      if (info) {
        apply({ type: "found", info });
        setDismissed(null);
      } else {
        apply({ type: "none" });
      }
      return info ?? null;
    } finally {
      setChecking(false);
    }
  }, [apply]);

  const update = useMemo<Update>(
    () => ({ state, dismissed, checking, detailsOpen, setDetailsOpen, install, later, check }),
    [state, dismissed, checking, detailsOpen, install, later, check],
  );
  return <UpdateContext.Provider value={update}>{children}</UpdateContext.Provider>;
}

export function useUpdate(): Update {
  const update = useContext(UpdateContext);
  if (!update) throw new Error("useUpdate outside UpdateProvider");
  return update;
}
