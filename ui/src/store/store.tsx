import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { toast } from "sonner";
import { callCommand, normalizeError, subscribe, type UiError } from "@/lib/bridge";
import { keyTypeOf } from "@/lib/keyTypes";
import { applyTheme, readTheme } from "@/lib/theme";
import {
  SCREENS,
  type AppInfo,
  type KeyStatus,
  type KeyView,
  type KeyViewReply,
  type Screen,
  type SettingsPatch,
  type SettingsView,
  type UserInfo,
} from "@/lib/types";
import { usePurchases, type Purchases } from "./purchases";

export type ScreenParams = Record<string, unknown>;

export interface HelperRequest {
  retry: () => void;
}

export interface Store extends Purchases {
  info: AppInfo | null;
  loggedIn: boolean;
  setLoggedIn: (value: boolean) => void;
  user: UserInfo | null;
  userStale: boolean;
  refreshUser: () => Promise<void>;
  keys: KeyView[];
  keysLoaded: boolean;
  keysError: UiError | null;
  /** The list as stored, or null when it did not load (or came for an ended session). */
  refreshKeys: (refresh?: boolean) => Promise<KeyView[] | null>;
  statuses: Record<number, KeyStatus>;
  setStatus: (status: KeyStatus) => void;
  settings: SettingsView | null;
  saveSettings: (patch: SettingsPatch) => Promise<SettingsView>;
  /** Puts the built-in bypass list back natively and keeps the reply. */
  resetBypass: () => Promise<SettingsView>;
  selectedKeyId: number | null;
  selectKey: (keyId: number) => void;
  screen: Screen;
  params: ScreenParams;
  navigate: (screen: Screen, params?: ScreenParams) => void;
  helperRequest: HelperRequest | null;
  askHelper: (retry: () => void) => void;
  closeHelper: () => void;
}

const StoreContext = createContext<Store | null>(null);

function initialScreen(): Screen {
  try {
    const asked = new URLSearchParams(window.location.search).get("screen");
    return SCREENS.find((s) => s === asked) ?? "home";
  } catch {
    return "home";
  }
}

function mergeStatus(statuses: Record<number, KeyStatus>, status: KeyStatus): Record<number, KeyStatus> {
  const next: Record<number, KeyStatus> = { ...statuses, [status.keyId]: status };
  if (status.systemProxy) {
    // The whole-machine proxy points at one key at most.
    for (const other of Object.values(next)) {
      if (other.keyId !== status.keyId && other.systemProxy) next[other.keyId] = { ...other, systemProxy: false };
    }
  }
  return next;
}

function mergeKeys(keys: KeyView[], status: KeyStatus): KeyView[] {
  let changed = false;
  const next = keys.map((key) => {
    if (key.id === status.keyId) {
      changed = true;
      return {
        ...key,
        connected: status.connected,
        systemProxy: status.systemProxy,
        // A stopped key keeps showing its remembered port.
        port: status.port ?? key.port,
        // An address a lost change of IP left unknown is not the one remembered before.
        currentIp: status.upstreamUnknown ? null : (status.upstream ?? key.currentIp),
        currentProvince: status.upstreamUnknown ? null : (status.province ?? key.currentProvince),
      };
    }
    if (status.systemProxy && key.systemProxy) {
      changed = true;
      return { ...key, systemProxy: false };
    }
    return key;
  });
  return changed ? next : keys;
}

interface Session {
  loggedIn: boolean;
  generation: number;
}

/** Whether a reply to an account call made now may still be kept when it arrives. */
function replyGuard(session: { readonly current: Session }): () => boolean {
  const { loggedIn, generation } = session.current;
  return () => loggedIn && session.current.generation === generation;
}

export function AppProvider({ children }: { children: ReactNode }) {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [loggedIn, setLoggedInState] = useState(false);
  const [user, setUser] = useState<UserInfo | null>(null);
  const [userStale, setUserStale] = useState(false);
  const [keys, setKeys] = useState<KeyView[]>([]);
  const [keysLoaded, setKeysLoaded] = useState(false);
  const [keysError, setKeysError] = useState<UiError | null>(null);
  const [statuses, setStatuses] = useState<Record<number, KeyStatus>>({});
  const statusesNow = useRef(statuses);
  statusesNow.current = statuses;
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const [selectedKeyId, setSelectedKeyId] = useState<number | null>(null);
  const [screen, setScreen] = useState<Screen>(initialScreen);
  const [params, setParams] = useState<ScreenParams>({});
  const [helperRequest, setHelperRequest] = useState<HelperRequest | null>(null);

  // Every sign-in and sign-out starts a new generation; account replies that come back
  // for an older one, or while signed out, are dropped, so a signed-out page never shows
  // an account.
  const session = useRef<Session>({ loggedIn: false, generation: 0 });

  const refreshUser = useCallback(async () => {
    const current = replyGuard(session);
    try {
      const reply = await callCommand<UserInfo>("get_user");
      if (!current()) return;
      setUser(reply);
      setUserStale(false);
    } catch (error) {
      if (!current()) return;
      if (normalizeError(error).kind === "network") setUserStale(true);
    }
  }, []);

  const refreshKeys = useCallback(async (refresh = true): Promise<KeyView[] | null> => {
    const current = replyGuard(session);
    let stored: KeyView[] | null = null;
    try {
      const list = await callCommand<KeyViewReply[]>("get_keys", { refresh });
      if (!current()) return null;
      // Read once here, so that every screen indexes its tables with a type it knows.
      stored = list.map((key) => ({ ...key, keyType: keyTypeOf(key.keyType) }));
      setKeys(stored);
      setKeysError(null);
      const all = await callCommand<KeyStatus[]>("all_status");
      if (!current()) return null;
      setStatuses(Object.fromEntries(all.map((status) => [status.keyId, status])));
      // A change of IP may have lost its answer after the list was read: the list's address for
      // that key is then the one from before, which the key would show again once stopped.
      const unknown = all.filter((status) => status.upstreamUnknown);
      if (unknown.length > 0) setKeys((prev) => unknown.reduce(mergeKeys, prev));
    } catch (error) {
      if (!current()) return null;
      setKeysError(normalizeError(error));
    }
    setKeysLoaded(true);
    return stored;
  }, []);

  // Set once the start chain has read `app_info`; later sign-ins read it again.
  const started = useRef(false);

  /** Keeps `loginKind` current after a sign-in of this run; the start notices are not repeated. */
  const refreshLoginKind = useCallback(async () => {
    const current = replyGuard(session);
    try {
      const reply = await callCommand<AppInfo>("app_info");
      if (!current()) return;
      setInfo((prev) => (prev ? { ...prev, loginKind: reply.loginKind ?? null } : prev));
    } catch {
      // The kind only words the account row; the old one is kept.
    }
  }, []);

  const setLoggedIn = useCallback(
    (value: boolean) => {
      if (session.current.loggedIn === value) return;
      session.current = { loggedIn: value, generation: session.current.generation + 1 };
      setLoggedInState(value);
      if (value) {
        void refreshUser();
        void refreshKeys(true);
        if (started.current) void refreshLoginKind();
      } else {
        setUser(null);
        setUserStale(false);
        setKeys([]);
        setStatuses({});
        setKeysLoaded(false);
        // Its retry would act for the session that just ended.
        setHelperRequest(null);
      }
    },
    [refreshUser, refreshKeys, refreshLoginKind],
  );

  const setStatus = useCallback((status: KeyStatus) => {
    setStatuses((prev) => mergeStatus(prev, status));
    setKeys((prev) => mergeKeys(prev, status));
  }, []);

  const saveSettings = useCallback(async (patch: SettingsPatch) => {
    const reply = await callCommand<SettingsView>("save_settings", { patch });
    setSettings(reply);
    if (patch.theme) applyTheme(patch.theme);
    return reply;
  }, []);

  const resetBypass = useCallback(async () => {
    const reply = await callCommand<SettingsView>("reset_bypass");
    setSettings(reply);
    return reply;
  }, []);

  const selectKey = useCallback((keyId: number) => {
    setSelectedKeyId(keyId);
    callCommand("save_settings", { patch: { lastKeyId: keyId } }).catch(() => {
      // Remembering the choice is a nicety; the selection itself already happened.
    });
  }, []);

  const navigate = useCallback((next: Screen, nextParams: ScreenParams = {}) => {
    setScreen(next);
    setParams(nextParams);
  }, []);

  const sessionGuard = useCallback(() => replyGuard(session), []);
  const purchases = usePurchases({
    loggedIn,
    replyGuard: sessionGuard,
    screen,
    navigate,
    user,
    refreshUser,
    refreshKeys,
  });

  const askHelper = useCallback((retry: () => void) => setHelperRequest({ retry }), []);
  const closeHelper = useCallback(() => setHelperRequest(null), []);

  // Start chain.
  useEffect(() => {
    void (async () => {
      try {
        const appInfo = await callCommand<AppInfo>("app_info");
        setInfo(appInfo);
        setLoggedIn(appInfo.loggedIn === true);
        started.current = true;
        const stored = await callCommand<SettingsView>("get_settings");
        setSettings(stored);
        applyTheme(stored.theme);
        if (typeof appInfo.justUpdated === "string" && appInfo.justUpdated !== "") {
          toast.success(`Đã cập nhật lên ${appInfo.justUpdated}`, {
            description: "Quillmark đang chạy bản mới.",
          });
        }
        if (appInfo.recoveredOnStart) {
          toast("Đã khôi phục cài đặt mạng", {
            description: "Quillmark thoát bất thường. Internet đã được trả về như cũ.",
          });
        }
      } catch {
        setLoggedIn(false);
      }
      started.current = true;
    })();
  }, [setLoggedIn]);

  // Native events and the system colour scheme, for as long as the store lives.
  useEffect(() => {
    const offs = [
      subscribe<KeyStatus>("status-changed", setStatus),
      subscribe("keys-changed", () => {
        void refreshKeys(false);
        void refreshUser();
      }),
      subscribe<boolean>("session-changed", (value) => setLoggedIn(value === true)),
      subscribe("session-expired", () => {
        setLoggedIn(false);
        toast.error("Phiên đăng nhập đã hết hạn, vui lòng đăng nhập lại.");
      }),
      subscribe<number>("ip-unhealthy", (keyId) => {
        // An unknown address is no fault of the IP: a change would not help, the app asks itself.
        if (statusesNow.current[keyId]?.upstreamUnknown) {
          toast.warning("Chưa rõ địa chỉ của key", {
            description: "Mất liên lạc với máy chủ; cổng local tạm ngừng chuyển tiếp, app đang tự hỏi lại địa chỉ.",
          });
          return;
        }
        toast.warning("IP hiện tại không phản hồi", { description: "Hãy bấm Đổi IP để lấy IP mới." });
      }),
    ];
    const scheme = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
    const onScheme = () => applyTheme(readTheme());
    scheme?.addEventListener("change", onScheme);
    return () => {
      for (const off of offs) off();
      scheme?.removeEventListener("change", onScheme);
    };
  }, [setStatus, refreshKeys, refreshUser, setLoggedIn]);

  // A key that newly holds the whole-machine proxy becomes the selected key.
  const systemProxyKeyId = keys.find((key) => key.systemProxy)?.id ?? null;
  const lastSystemProxyKeyId = useRef<number | null>(null);
  useEffect(() => {
    if (systemProxyKeyId !== null && systemProxyKeyId !== lastSystemProxyKeyId.current) {
      setSelectedKeyId(systemProxyKeyId);
    }
    lastSystemProxyKeyId.current = systemProxyKeyId;
  }, [systemProxyKeyId]);

  // Without a usable selection, ask the native side which key the home screen shows.
  const needsHomeKey =
    keysLoaded && keys.length > 0 && (selectedKeyId === null || !keys.some((key) => key.id === selectedKeyId));
  const keysNow = useRef(keys);
  keysNow.current = keys;
  useEffect(() => {
    if (!needsHomeKey) return;
    let wanted = true;
    const choose = (answer: number | null) => {
      const list = keysNow.current;
      // The list can empty (a sign-out) in the moment before this effect is cleaned up.
      if (!wanted || list.length === 0) return;
      // An answer naming a key that is not listed would leave the selection unusable.
      const known = answer !== null && list.some((key) => key.id === answer);
      setSelectedKeyId(known ? answer : list[0].id);
    };
    callCommand<number | null>("home_key_id").then(
      (answer) => choose(typeof answer === "number" ? answer : null),
      () => choose(null),
    );
    return () => {
      wanted = false;
    };
  }, [needsHomeKey]);

  const store = useMemo<Store>(
    () => ({
      ...purchases,
      info,
      loggedIn,
      setLoggedIn,
      user,
      userStale,
      refreshUser,
      keys,
      keysLoaded,
      keysError,
      refreshKeys,
      statuses,
      setStatus,
      settings,
      saveSettings,
      resetBypass,
      selectedKeyId,
      selectKey,
      screen,
      params,
      navigate,
      helperRequest,
      askHelper,
      closeHelper,
    }),
    [
      info,
      loggedIn,
      setLoggedIn,
      user,
      userStale,
      refreshUser,
      keys,
      keysLoaded,
      keysError,
      refreshKeys,
      statuses,
      setStatus,
      settings,
      saveSettings,
      resetBypass,
      selectedKeyId,
      selectKey,
      screen,
      params,
      navigate,
      helperRequest,
      askHelper,
      closeHelper,
      purchases,
    ],
  );

  return <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
}

export function useStore(): Store {
  const store = useContext(StoreContext);
  if (!store) throw new Error("useStore outside AppProvider");
  return store;
}
