// Records exchanged with the native side, as the commands and events send them.

export type KeyType = "NORMAL" | "VIP" | "VIP_1H";

export type Screen = "home" | "keys" | "buy" | "topup" | "settings";
export const SCREENS: readonly Screen[] = ["home", "keys", "buy", "topup", "settings"];

export type ThemeChoice = "dark" | "light" | "system";

export interface AppInfo {
  version: string;
  os: string;
  apiBase?: string;
  loggedIn: boolean;
  loginKind: "session" | "apiKey" | null;
  needsHelper: boolean;
  recoveredOnStart: boolean;
  systemProxySupported: boolean;
  justUpdated: string | null;
  /** The update check runs by itself (at start and on its timer); off for runs against a fake service. */
  updateCheck?: boolean;
}

export interface UserInfo {
  id: number;
  userName?: string | null;
  email?: string | null;
  showName?: string | null;
  balance: number;
  phoneNumber?: string | null;
  avatar?: string | null;
  paymentCode?: string | null;
  createdAt?: string | null;
}

/** One row of the key list as the store keeps it; `keyType` is read from the service's text by `keyTypeOf`. */
export interface KeyView {
  id: number;
  keyType: KeyType;
  maskedKey: string;
  isActive: boolean;
  expiredAt?: string | null;
  createdAt?: string | null;
  note?: string | null;
  currentIp?: string | null;
  currentProvince?: string | null;
  port?: number | null;
  connected: boolean;
  systemProxy: boolean;
}

/** A row of `get_keys` as sent: the service's own text for the type, possibly one the UI does not know. */
export type KeyViewReply = Omit<KeyView, "keyType"> & { keyType?: string | null };

export interface ForwarderStats {
  activeConnections: number;
  totalConnections: number;
  consecutiveUpstreamFailures: number;
  lastError: string | null;
}

/** Runtime status of one key (`status-changed`, key commands). */
export interface KeyStatus {
  keyId: number;
  keyType: KeyType;
  connected: boolean;
  port: number | null;
  upstream: string | null;
  /**
   * The key's address is not known (a change of IP lost its answer, or a start could not read it)
   * and the app asks the service again: `upstream` is null, not the old one, and so is
   * `nextAutoChangeAt`, as the auto change counts from the moment the address is known.
   */
  upstreamUnknown: boolean;
  publicIp: string | null;
  checkingIp: boolean;
  province: string | null;
  canChangeAt: string | null;
  changeWaitSecs: number;
  changing: boolean;
  autoRotateSecs: number | null;
  nextAutoChangeAt: string | null;
  systemProxy: boolean;
  expiredAt: string | null;
  stats: ForwarderStats | null;
}

export interface SettingsView {
  theme: ThemeChoice;
  portStart: number;
  bypass: string[];
  autostart: boolean;
  startMinimized: boolean;
  closeToTray: boolean;
  notifyExpiry: boolean;
  autoChangeOnDead: boolean;
  disableProxyOnError: boolean;
  systemProxyOnConnect: boolean;
  reconnectOnStart: boolean;
  apiBase: string;
}

export type SettingsPatch = Partial<Omit<SettingsView, "apiBase">> & { lastKeyId?: number };

export type CopyKind = "local" | "localHttp" | "localSocks" | "key" | "upstream" | "allPorts";

/** Where top-ups are transferred (`get_bank_info`). */
export interface BankInfo {
  bankName: string;
  bankShortName: string;
  accountNumber: string;
  accountHolder: string;
  isMaintenance: boolean;
}

/** One deposit of the account's history (`get_deposits`). */
export interface DepositItem {
  id: number;
  amount: number;
  bonusAmount?: number | null;
  depositType?: string | null;
  status?: string | null;
  description?: string | null;
  createdAt?: string | null;
}

/** One page of a paged list; `meta` is the service's paging object as received. */
export interface Page<T> {
  data: T[];
  meta: unknown;
}

/** The local API as the settings screen sees it (`local_api_info`, `local_api_configure`). */
export interface LocalApiInfo {
  enabled: boolean;
  running: boolean;
  port: number;
  defaultPort: number;
  baseUrl: string;
  maskedToken: string;
  allowPurchase: boolean;
  error: string | null;
  suggestedPort: number | null;
  docsUrl?: string;
}

/** The reply of `buy_key`: the new keys, in the service's order. */
export interface BuyKeyResult {
  count: number;
  keyIds: number[];
  /** The id the native side keeps the outcome under until the page says it showed it. */
  outcomeId?: number;
}

/**
 * A purchase or renewal nobody was shown yet, taken by its account's sign-in
 * (`take_charge_outcomes`). `error` is the failure as a failed call gives it; `id` is what the
 * page names in `charges_shown` once it has shown it, until when the native side keeps it.
 */
export type ChargeOutcome = {
  id?: number;
  outcome: "made" | "failed" | "unsure";
  keyType: string;
  duration: number;
  error: unknown;
} & (
  | { charge: "buy"; quantity: number; count: number; keyIds: number[] }
  | { charge: "renew"; keyId: number; expiredAt: unknown }
);

/** A release the update host offers (`update_pending`, `update_check`, `update-available`). */
export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
}

/** Payload of `update-progress`; `total` is null when the server announced no length. */
export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

/** A province new IPs can be asked in (`get_provinces`). */
export interface Province {
  id: number;
  name: string;
}

/** One price row (`get_pricing`): `price` đồng for `duration` days, or hours for `VIP_1H`. */
export interface PricingItem {
  id?: number | null;
  keyType: string;
  duration: number;
  price: number;
}

/** Reply of `test_proxy`. */
export interface TestProxyResult {
  ok: boolean;
  ip: string | null;
  directIp: string | null;
  latencyMs: number | null;
  message: string;
}

/** Reply of `copy_ports` and `export_ports`: lines produced, keys without a port, the file written. */
export interface ExportResult {
  count: number;
  missing: number;
  path: string | null;
}

/** Reply of `plan_ports`: consecutive ports from `start` to `end` for the usable keys. */
export interface PortPlan {
  start: number;
  end: number;
  /** `from` is the running key's current port when it must move; null (or absent) when it stays. */
  assignments: { keyId: number; port: number; from?: number | null; running: boolean }[];
  skipped: { keyId: number; reason: string }[];
}

/** Reply of `open_ports`. */
export interface OpenPortsResult {
  start: number;
  end: number;
  opened: { keyId: number; port: number }[];
  failed: { keyId: number; message: string }[];
  skipped: { keyId: number; reason: string }[];
}
