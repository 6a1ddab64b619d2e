// A signed-in store over the in-process fake bridge, for component tests of screen pieces.
import { render, waitFor, type RenderResult } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppToaster } from "@/components/ui/toaster";
import { TooltipProvider } from "@/components/ui/tooltip";
import type { AppInfo, KeyStatus, KeyView, SettingsView, UserInfo } from "@/lib/types";
import { AppProvider, useStore, type Store } from "@/store/store";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";

type Handler = (args: Record<string, unknown>) => unknown;

export const testInfo = (over: Partial<AppInfo> = {}): AppInfo => ({
  version: "0.2.0",
  os: "Linux",
  loggedIn: true,
  loginKind: "session",
  needsHelper: false,
  recoveredOnStart: false,
  systemProxySupported: true,
  justUpdated: null,
  ...over,
});

export const testSettings = (over: Partial<SettingsView> = {}): SettingsView => ({
  theme: "dark",
  portStart: 21001,
  bypass: [],
  autostart: false,
  startMinimized: false,
  closeToTray: true,
  notifyExpiry: true,
  autoChangeOnDead: false,
  disableProxyOnError: true,
  systemProxyOnConnect: false,
  reconnectOnStart: false,
  apiBase: "https://api.example",
  ...over,
});

export const testKey = (id: number, over: Partial<KeyView> = {}): KeyView => ({
  id,
  keyType: "VIP",
  maskedKey: `qm_****${id}`,
  isActive: true,
  expiredAt: "2099-01-01T00:00:00+00:00",
  createdAt: null,
  note: null,
  currentIp: null,
  currentProvince: null,
  port: null,
  connected: false,
  systemProxy: false,
  ...over,
});

export const testStatus = (keyId: number, over: Partial<KeyStatus> = {}): KeyStatus => ({
  keyId,
  keyType: "VIP",
  connected: false,
  port: null,
  upstream: null,
  upstreamUnknown: false,
  publicIp: null,
  checkingIp: false,
  province: null,
  canChangeAt: null,
  changeWaitSecs: 0,
  changing: false,
  autoRotateSecs: null,
  nextAutoChangeAt: null,
  systemProxy: false,
  expiredAt: null,
  stats: null,
  ...over,
});

export const testUser = (over: Partial<UserInfo> = {}): UserInfo => ({ id: 7, balance: 186300, ...over });

export interface SignedInOptions {
  keys?: KeyView[];
  statuses?: KeyStatus[];
  user?: UserInfo;
  handlers?: Record<string, Handler>;
}

export interface SignedIn extends RenderResult {
  fake: FakeBridge;
  store: () => Store;
}

/** Renders `ui` inside a signed-in store whose key list has loaded and whose first key is selected. */
export async function renderSignedIn(ui: ReactNode, options: SignedInOptions = {}): Promise<SignedIn> {
  const keys = options.keys ?? [testKey(1)];
  const fake = installFakeBridge({
    app_info: () => testInfo(),
    get_settings: () => testSettings(),
    save_settings: (args) => testSettings(args.patch as Partial<SettingsView>),
    get_user: () => options.user ?? testUser(),
    get_keys: () => keys,
    all_status: () => options.statuses ?? [],
    home_key_id: () => keys[0]?.id ?? null,
    update_pending: () => null,
    ...options.handlers,
  });
  let current: Store | null = null;
  function Probe() {
    current = useStore();
    return null;
  }
  const view = render(
    <AppProvider>
      <TooltipProvider>
        <Probe />
        {ui}
        <AppToaster />
      </TooltipProvider>
    </AppProvider>,
  );
  await waitFor(() => {
    if (!current?.keysLoaded || (keys.length > 0 && current.selectedKeyId === null) || !current.user) {
      throw new Error("the store has not loaded yet");
    }
  });
  return { ...view, fake, store: () => current! };
}
