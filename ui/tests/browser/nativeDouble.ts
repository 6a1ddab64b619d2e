// A stateful stand-in for the native side: one account (user, keys, running statuses,
// settings, balance) that the commands read and change, with the events the native side
// sends when they do. Journeys that cross screens see each other's effects through it.
import {
  appInfo,
  Bridge,
  keyStatus,
  keyView,
  Rejection,
  settingsView,
  userInfo,
} from "./support";

import type { KeyStatus, KeyViewReply, UserInfo } from "@/lib/types";

export type KeyRecord = KeyViewReply;
export type StatusRecord = Omit<KeyStatus, "keyType"> & { keyType: string };
type Json = Record<string, unknown>;

const makeStatus = (keyId: number, over: Json = {}) => keyStatus(keyId, over) as unknown as StatusRecord;
const makeKey = (id: number, over: Json = {}) => keyView(id, over) as KeyRecord;

export interface Account {
  user: UserInfo;
  keys: KeyRecord[];
  statuses?: StatusRecord[];
}

export interface DoubleInit {
  account?: Account;
  /** Signed in at start (the default when an account is given). */
  signedIn?: boolean;
  settings?: Json;
  /** The account a sign-in opens when none is given at start. */
  signInAs?: Account;
  /** The code the phone sign-in accepts. */
  otp?: string;
  /** Today, for expiry: keys whose `expiredAt` is earlier are expired. */
  now?: number;
}

export const PRICES = [
  { id: 1, keyType: "NORMAL", duration: 1, price: 5000 },
  { id: 2, keyType: "VIP", duration: 1, price: 15000 },
  { id: 3, keyType: "VIP", duration: 30, price: 390000 },
  { id: 4, keyType: "VIP_1H", duration: 1, price: 2000 },
];

export const BANK = {
  bankName: "Ngân hàng Quân đội",
  bankShortName: "MB",
  accountNumber: "0123456789",
  accountHolder: "CONG TY QUILLMARK",
  isMaintenance: false,
};

export const PROVINCES = [
  { id: 1, name: "Hà Nội" },
  { id: 79, name: "Hồ Chí Minh" },
  { id: 48, name: "Đà Nẵng" },
];

/** What a first phone activation adds to the balance. */
export const PHONE_BONUS = 22500;

const DAY = 86_400_000;
const HOUR = 3_600_000;
/** How long a key waits between two IP changes. */
const CHANGE_WAIT_MS = 60_000;

function priceOf(keyType: string, duration: number): number {
  const rows = PRICES.filter((p) => p.keyType === keyType).sort((a, b) => b.duration - a.duration);
  const exact = rows.find((p) => p.duration === duration);
  if (exact) return exact.price;
  const daily = rows.find((p) => p.duration === 1);
  return (daily?.price ?? 0) * duration;
}

const failure = (kind: string, message: string) => new Rejection({ kind, message });

export class NativeDouble {
  readonly bridge: Bridge;
  loggedIn: boolean;
  loginKind: string | null;
  user: UserInfo | null;
  keys: KeyRecord[];
  statuses = new Map<number, StatusRecord>();
  settings: Json;
  /** Requests the service saw, in order, for a test to read. */
  readonly purchases: Json[] = [];
  private readonly signInAs: Account;
  private readonly otp: string;
  private readonly now: () => number;
  private nextKeyId = 100;
  private ipSerial = 10;
  private readonly failures = new Map<string, { error: unknown; times: number }>();
  private readonly delays = new Map<string, number>();
  private readonly lastChange = new Map<number, number>();

  constructor(init: DoubleInit = {}) {
    const account = init.account ?? null;
    this.loggedIn = init.signedIn ?? account !== null;
    this.loginKind = this.loggedIn ? "session" : null;
    this.signInAs = init.signInAs ?? account ?? { user: userInfo() as UserInfo, keys: [makeKey(1)] };
    this.user = this.loggedIn ? { ...(account ?? this.signInAs).user } : null;
    this.keys = this.loggedIn ? (account ?? this.signInAs).keys.map((k) => ({ ...k })) : [];
    for (const status of (this.loggedIn ? account?.statuses : undefined) ?? []) this.statuses.set(status.keyId, status);
    this.settings = settingsView(init.settings ?? {});
    this.otp = init.otp ?? "123456";
    this.now = () => init.now ?? Date.now();
    this.bridge = new Bridge();
    for (const [command, handler] of Object.entries(this.handlers())) {
      this.bridge.reply(command, (args: Json) => this.run(command, args, handler));
    }
  }

  /** The next `times` calls of `command` fail with this `AppError`-like value. */
  fail(command: string, error: unknown, times = 1): this {
    this.failures.set(command, { error, times });
    return this;
  }

  /** Every later call of `command` answers after `ms` milliseconds. */
  delay(command: string, ms: number): this {
    this.delays.set(command, ms);
    return this;
  }

  /** Money that reached the account from outside, as a bank transfer would. */
  credit(amount: number): void {
    if (this.user) this.user = { ...this.user, balance: this.user.balance + amount };
  }

  /** The native side noticing the service refused the session. */
  async expireSession(): Promise<void> {
    this.clearAccount();
    await this.bridge.emit("session-expired", null);
  }

  /** The system keyring's own prompt opening or closing, as the start waits for the person. */
  async keychainPrompt(open: boolean): Promise<void> {
    await this.bridge.emit("keychain-prompt", { open });
  }

  status(keyId: number): StatusRecord {
    return this.statuses.get(keyId) ?? this.stoppedStatus(keyId);
  }

  private async run(command: string, args: Json, handler: (args: Json) => unknown): Promise<unknown> {
    const ms = this.delays.get(command);
    if (ms) await new Promise((resolve) => setTimeout(resolve, ms));
    const planned = this.failures.get(command);
    if (planned && planned.times > 0) {
      planned.times -= 1;
      throw new Rejection(planned.error);
    }
    return handler(args);
  }

  private requireSession(): void {
    if (!this.loggedIn) throw failure("unauthorized", "Bạn chưa đăng nhập.");
  }

  private key(keyId: unknown): KeyRecord {
    const key = this.keys.find((k) => k.id === keyId);
    if (!key) throw failure("notFound", "Không tìm thấy key.");
    return key;
  }

  private expired(key: KeyRecord): boolean {
    return !key.isActive || Date.parse(key.expiredAt ?? "") <= this.now();
  }

  private stoppedStatus(keyId: number): StatusRecord {
    const key = this.keys.find((k) => k.id === keyId);
    return makeStatus(keyId, { keyType: key?.keyType ?? "VIP", expiredAt: key?.expiredAt ?? null, port: null });
  }

  private freePort(): number {
    const used = new Set([...this.keys.map((k) => k.port), ...[...this.statuses.values()].map((s) => s.port)]);
    let port = Number(this.settings.portStart ?? 21001);
    while (used.has(port)) port += 1;
    return port;
  }

  private newIp(): string {
    this.ipSerial += 1;
    return `113.160.4.${this.ipSerial}`;
  }

  private async setStatus(status: StatusRecord): Promise<StatusRecord> {
    if (status.systemProxy) {
      for (const other of this.statuses.values()) {
        if (other.keyId !== status.keyId && other.systemProxy) {
          const released = { ...other, systemProxy: false };
          this.statuses.set(other.keyId, released);
          await this.bridge.emit("status-changed", released);
        }
      }
    }
    this.statuses.set(status.keyId, status);
    this.keys = this.keys.map((k) =>
      k.id === status.keyId
        ? {
            ...k,
            connected: status.connected,
            systemProxy: status.systemProxy,
            port: status.port ?? k.port,
            currentIp: status.upstream ?? k.currentIp,
            currentProvince: status.province ?? k.currentProvince,
          }
        : status.systemProxy
          ? { ...k, systemProxy: false }
          : k,
    );
    await this.bridge.emit("status-changed", status);
    return status;
  }

  private async signIn(kind: string): Promise<Json> {
    this.loggedIn = true;
    this.loginKind = kind;
    this.user = { ...this.signInAs.user };
    this.keys = this.signInAs.keys.map((k) => ({ ...k }));
    await this.bridge.emit("session-changed", true);
    return { loggedIn: true };
  }

  private clearAccount(): void {
    this.loggedIn = false;
    this.loginKind = null;
    this.user = null;
    this.keys = [];
    this.statuses.clear();
  }

  private charge(amount: number): void {
    if (!this.user || this.user.balance < amount) throw failure("insufficientBalance", "Số dư không đủ.");
    this.user = { ...this.user, balance: this.user.balance - amount };
  }

  private handlers(): Record<string, (args: Json) => unknown> {
    return {
      app_info: () => appInfo({ loggedIn: this.loggedIn, loginKind: this.loginKind }),
      get_settings: () => this.settings,
      save_settings: (args) => {
        const { lastKeyId: _last, ...patch } = (args.patch ?? {}) as Json;
        this.settings = { ...this.settings, ...patch };
        return this.settings;
      },
      update_pending: () => null,
      open_external: () => null,
      copy_text: () => null,
      get_pricing: () => PRICES,
      get_provinces: () => PROVINCES,
      get_bank_info: () => BANK,
      get_deposits: () => ({ data: [], meta: { page: 1, total: 0 } }),

      auth_login_phone: (args) => ({ loggedIn: false, identifier: args.phone, otpCooldownSeconds: 60 }),
      auth_verify_otp: async (args) => {
        if (args.code !== this.otp) throw failure("validation", "Mã OTP không đúng.");
        return this.signIn("session");
      },
      auth_api_key: async (args) => {
        if (String(args.apiKey ?? "").trim().length < 16) {
          throw failure("unauthorized", "User API key không đúng hoặc đã bị thu hồi.");
        }
        return this.signIn("apiKey");
      },
      logout: async () => {
        const running = [...this.statuses.values()].filter((s) => s.connected);
        for (const status of running) {
          await this.bridge.emit("status-changed", { ...status, connected: false, systemProxy: false });
        }
        this.clearAccount();
        await this.bridge.emit("session-changed", false);
        return null;
      },

      activate_phone: () => {
        this.requireSession();
        return { otpCooldownSeconds: 60 };
      },
      activate_phone_verify: async (args) => {
        this.requireSession();
        if (args.code !== this.otp) throw failure("validation", "Mã OTP không đúng.");
        if (this.user) this.user = { ...this.user, phoneNumber: String(args.phone), balance: this.user.balance + PHONE_BONUS };
        return { bonusGranted: PHONE_BONUS };
      },

      get_user: () => {
        this.requireSession();
        return this.user;
      },
      get_keys: () => {
        this.requireSession();
        return this.keys;
      },
      all_status: () => {
        this.requireSession();
        return [...this.statuses.values()];
      },
      home_key_id: () => {
        const running = this.keys.find((k) => k.systemProxy) ?? this.keys.find((k) => k.connected);
        return (running ?? this.keys.find((k) => !this.expired(k)) ?? this.keys[0])?.id ?? null;
      },

      buy_key: async (args) => {
        this.requireSession();
        const keyType = String(args.keyType);
        const quantity = Number(args.quantity);
        const duration = Number(args.duration);
        this.charge(priceOf(keyType, duration) * quantity);
        this.purchases.push({ keyType, quantity, duration });
        const span = (keyType === "VIP_1H" ? HOUR : DAY) * duration;
        const keyIds: number[] = [];
        for (let i = 0; i < quantity; i += 1) {
          const id = this.nextKeyId++;
          keyIds.push(id);
          this.keys.push(makeKey(id, { keyType, expiredAt: new Date(this.now() + span).toISOString() }));
        }
        await this.bridge.emit("keys-changed", null);
        return { count: quantity, keyIds };
      },
      renew_key: async (args) => {
        this.requireSession();
        const key = this.key(args.keyId);
        const duration = Number(args.duration);
        this.charge(priceOf(key.keyType ?? "NORMAL", duration));
        const span = (key.keyType === "VIP_1H" ? HOUR : DAY) * duration;
        const from = Math.max(Date.parse(key.expiredAt ?? "") || 0, this.now());
        this.keys = this.keys.map((k) =>
          k.id === key.id ? { ...k, isActive: true, expiredAt: new Date(from + span).toISOString() } : k,
        );
        await this.bridge.emit("keys-changed", null);
        return null;
      },
      update_note: async (args) => {
        const key = this.key(args.keyId);
        const note = String(args.note ?? "").trim();
        this.keys = this.keys.map((k) => (k.id === key.id ? { ...k, note: note === "" ? null : note } : k));
        await this.bridge.emit("keys-changed", null);
        return null;
      },

      connect_key: async (args) => {
        this.requireSession();
        const key = this.key(args.keyId);
        if (this.expired(key)) throw failure("keyExpired", "Key đã hết hạn. Gia hạn để dùng tiếp.");
        const current = this.statuses.get(key.id);
        if (current?.connected) return current;
        const ip = this.newIp();
        return this.setStatus(
          makeStatus(key.id, {
            keyType: key.keyType,
            connected: true,
            port: key.port ?? this.freePort(),
            upstream: `${ip}:8080`,
            publicIp: ip,
            province: "Hà Nội",
            systemProxy: args.systemProxy === true,
            expiredAt: key.expiredAt,
          }),
        );
      },
      disconnect_key: async (args) => {
        const key = this.key(args.keyId);
        return this.setStatus({ ...this.status(key.id), connected: false, systemProxy: false, publicIp: null });
      },
      set_system_proxy: async (args) => {
        const status = this.status(Number(args.keyId));
        if (!status.connected) throw failure("notConnected", "Key chưa kết nối.");
        return this.setStatus({ ...status, systemProxy: args.enabled === true });
      },
      change_ip: async (args) => {
        const key = this.key(args.keyId);
        const status = this.status(key.id);
        if (!status.connected) throw failure("notConnected", "Key chưa kết nối.");
        const last = this.lastChange.get(key.id) ?? -Infinity;
        const wait = Math.ceil((last + CHANGE_WAIT_MS - this.now()) / 1000);
        if (wait > 0) {
          throw new Rejection({ kind: "rateLimited", message: `Vui lòng đợi ${wait} giây nữa để đổi IP.`, retryAfter: wait });
        }
        this.lastChange.set(key.id, this.now());
        const ip = this.newIp();
        const province = PROVINCES.find((p) => p.id === args.provinceId)?.name ?? status.province;
        return this.setStatus({
          ...status,
          upstream: `${ip}:8080`,
          publicIp: ip,
          province,
          canChangeAt: new Date(this.now() + CHANGE_WAIT_MS).toISOString(),
        });
      },
      plan_ports: (args) => this.plan(args.keyIds as number[], args.startPort as number | null),
      open_ports: async (args) => {
        const plan = this.plan(args.keyIds as number[], args.startPort as number | null);
        const opened: { keyId: number; port: number }[] = [];
        for (const { keyId, port } of plan.assignments) {
          const key = this.key(keyId);
          this.keys = this.keys.map((k) => (k.id === keyId ? { ...k, port } : k));
          const ip = this.newIp();
          await this.setStatus(
            makeStatus(keyId, {
              ...this.status(keyId),
              keyType: key.keyType,
              connected: true,
              port,
              upstream: this.status(keyId).upstream ?? `${ip}:8080`,
              publicIp: this.status(keyId).publicIp ?? ip,
              expiredAt: key.expiredAt,
            }),
          );
          opened.push({ keyId, port });
        }
        return { start: plan.start, end: plan.end, opened, failed: [], skipped: plan.skipped };
      },
    };
  }

  private plan(keyIds: number[], startPort: number | null) {
    const start = startPort ?? Number(this.settings.portStart ?? 21001);
    const usable = keyIds.map((id) => this.key(id)).filter((k) => !this.expired(k));
    const skipped = keyIds
      .map((id) => this.key(id))
      .filter((k) => this.expired(k))
      .map((k) => ({ keyId: k.id, reason: "Key đã hết hạn" }));
    const assignments = usable.map((k, i) => {
      const status = this.status(k.id);
      const port = start + i;
      const running = status.connected;
      return { keyId: k.id, port, from: running && status.port !== port ? status.port : null, running };
    });
    return { start, end: start + Math.max(usable.length - 1, 0), assignments, skipped };
  }
}
