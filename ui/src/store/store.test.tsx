import { act, render, screen, waitFor } from "@testing-library/react";
import { useLayoutEffect } from "react";
import { describe, expect, it, vi } from "vitest";
import { AppToaster } from "@/components/ui/toaster";
import type { AppInfo, KeyStatus, KeyView, SettingsView } from "@/lib/types";
import { deferred, installFakeBridge, type FakeBridge } from "@/test/fakeBridge";
import { AppProvider, useStore, type Store } from "./store";

const info = (over: Partial<AppInfo> = {}): AppInfo => ({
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

const settings = (over: Partial<SettingsView> = {}): SettingsView => ({
  theme: "dark",
  portStart: 20000,
  bypass: [],
  autostart: false,
  startMinimized: false,
  closeToTray: true,
  notifyExpiry: true,
  autoChangeOnDead: false,
  disableProxyOnError: false,
  systemProxyOnConnect: false,
  reconnectOnStart: false,
  apiBase: "https://api.example",
  ...over,
});

const key = (id: number, over: Partial<KeyView> = {}): KeyView => ({
  id,
  keyType: "NORMAL",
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

const status = (keyId: number, over: Partial<KeyStatus> = {}): KeyStatus => ({
  keyId,
  keyType: "NORMAL",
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

const user = { id: 7, balance: 186300, email: "a@example.com" };

/** A signed-in account with two keys; every handler can be replaced per test. */
function account(over: Record<string, (args: Record<string, unknown>) => unknown> = {}): FakeBridge {
  return installFakeBridge({
    app_info: () => info(),
    get_settings: () => settings(),
    get_user: () => user,
    get_keys: () => [key(1), key(2)],
    all_status: () => [],
    home_key_id: () => 2,
    save_settings: (args) => settings(args.patch as Partial<SettingsView>),
    ...over,
  });
}

let store: Store;
function Probe() {
  store = useStore();
  return null;
}

function mount() {
  return render(
    <AppProvider>
      <Probe />
      <AppToaster />
    </AppProvider>,
  );
}

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));

describe("start chain", () => {
  it("loads info, settings, then the account, and asks which key the home screen shows", async () => {
    const fake = account({ get_settings: () => settings({ theme: "light" }) });
    mount();
    await waitFor(() => expect(store.selectedKeyId).toBe(2));
    expect(store.info?.version).toBe("0.2.0");
    expect(store.loggedIn).toBe(true);
    expect(store.user).toEqual(user);
    expect(store.keys.map((k) => k.id)).toEqual([1, 2]);
    expect(store.keysLoaded).toBe(true);
    expect(store.settings?.theme).toBe("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(fake.commands()[0]).toBe("app_info");
    expect(fake.commands()).toContain("get_settings");
    expect(fake.calls.find((c) => c.command === "get_keys")?.args).toEqual({ refresh: true });
    expect(fake.commands().filter((c) => c === "home_key_id")).toHaveLength(1);
    // Picking the home key is not a choice of the user: nothing is saved.
    expect(fake.commands()).not.toContain("save_settings");
  });

  it("shows the update and recovery notices the native side reports", async () => {
    account({ app_info: () => info({ justUpdated: "0.2.1", recoveredOnStart: true }) });
    mount();
    expect(await screen.findByText("Đã cập nhật lên 0.2.1")).toBeInTheDocument();
    expect(screen.getByText("Quillmark đang chạy bản mới.")).toBeInTheDocument();
    expect(screen.getByText("Đã khôi phục cài đặt mạng")).toBeInTheDocument();
    expect(screen.getByText("Quillmark thoát bất thường. Internet đã được trả về như cũ.")).toBeInTheDocument();
  });

  it.each([
    ["app_info fails", { app_info: () => Promise.reject({ kind: "x", message: "x" }) }, false],
    ["get_settings fails", { get_settings: () => Promise.reject("boom") }, true],
  ])("%s: signed out, what was kept stays", async (_name, over, hasInfo) => {
    const fake = account(over);
    mount();
    await settle();
    await settle();
    expect(store.loggedIn).toBe(false);
    expect(store.info !== null).toBe(hasInfo);
    expect(store.user).toBeNull();
    expect(store.keys).toEqual([]);
    if (!hasInfo) expect(fake.commands()).toEqual(["app_info"]);
  });

  it("a signed-out start loads no account", async () => {
    const fake = account({ app_info: () => info({ loggedIn: false }) });
    mount();
    await waitFor(() => expect(store.settings).not.toBeNull());
    await settle();
    expect(fake.commands()).toEqual(["app_info", "get_settings"]);
  });

  it("outside the desktop shell the page stays signed out without info", async () => {
    mount();
    await settle();
    expect(store.info).toBeNull();
    expect(store.loggedIn).toBe(false);
  });

  it("the screen comes from the address, else home", async () => {
    for (const [search, shown] of [
      ["?screen=topup", "topup"],
      ["?screen=nowhere", "home"],
      ["", "home"],
    ]) {
      window.history.replaceState(null, "", `/${search}`);
      const view = mount();
      expect(store.screen).toBe(shown);
      view.unmount();
    }
  });
});

describe("sign-in changes", () => {
  it("sign-out empties the account and keeps settings, selection, screen and keys error", async () => {
    account({ all_status: () => Promise.reject({ kind: "network", message: "Mất mạng" }) });
    mount();
    await waitFor(() => expect(store.selectedKeyId).toBe(2));
    act(() => store.navigate("keys", { keysFilter: "expiring" }));
    act(() => store.setLoggedIn(false));
    expect(store).toMatchObject({
      loggedIn: false,
      user: null,
      keys: [],
      statuses: {},
      keysLoaded: false,
      selectedKeyId: 2,
      screen: "keys",
      params: { keysFilter: "expiring" },
      keysError: { kind: "network", message: "Mất mạng" },
    });
    expect(store.settings).not.toBeNull();
  });

  it("sign-in loads user and keys; repeating the same value does nothing", async () => {
    const fake = account({ app_info: () => info({ loggedIn: false }) });
    mount();
    await waitFor(() => expect(store.settings).not.toBeNull());
    act(() => store.setLoggedIn(true));
    act(() => fake.emit("session-changed", true));
    await waitFor(() => expect(store.keysLoaded).toBe(true));
    expect(fake.commands().filter((c) => c === "get_keys")).toHaveLength(1);
    expect(store.user).toEqual(user);
    act(() => fake.emit("session-changed", false));
    expect(store.loggedIn).toBe(false);
    expect(store.user).toBeNull();
  });

  it("a sign-in during the run reads the login kind again without repeating the start notices", async () => {
    let signedInWith: AppInfo["loginKind"] = null;
    const fake = account({
      app_info: () => ({
        ...info({ loggedIn: signedInWith !== null, loginKind: signedInWith }),
        // The native side reports these once; a page that showed them again would be wrong.
        justUpdated: signedInWith ? "0.2.1" : null,
      }),
    });
    mount();
    await waitFor(() => expect(store.settings).not.toBeNull());
    expect(fake.commands().filter((c) => c === "app_info")).toHaveLength(1);
    signedInWith = "apiKey";
    act(() => fake.emit("session-changed", true));
    await waitFor(() => expect(store.info?.loginKind).toBe("apiKey"));
    expect(store.info?.justUpdated).toBeNull();
    expect(fake.commands().filter((c) => c === "app_info")).toHaveLength(2);
  });

  it("a start signed in reads app_info once", async () => {
    const fake = account();
    mount();
    await waitFor(() => expect(store.keysLoaded).toBe(true));
    await settle();
    expect(fake.commands().filter((c) => c === "app_info")).toHaveLength(1);
  });

  it("resetBypass keeps the native reply as the settings", async () => {
    account({ reset_bypass: () => settings({ bypass: ["localhost", "*.local"] }) });
    mount();
    await waitFor(() => expect(store.settings).not.toBeNull());
    await act(async () => void (await store.resetBypass()));
    expect(store.settings?.bypass).toEqual(["localhost", "*.local"]);
  });

  it("drops account replies started before a sign-out or for an earlier sign-in", async () => {
    const firstUser = deferred<unknown>();
    const firstKeys = deferred<unknown>();
    const replies = [
      { user: firstUser.promise, keys: firstKeys.promise },
      { user: Promise.resolve({ id: 8, balance: 5 }), keys: Promise.resolve([key(9)]) },
    ];
    let round = 0;
    account({
      get_user: () => replies[Math.min(round, 1)].user,
      get_keys: () => replies[Math.min(round++, 1)].keys,
      all_status: () => [status(9, { connected: true, port: 20009 })],
      home_key_id: () => null,
    });
    mount();
    await waitFor(() => expect(round).toBe(1));

    // The first account signs out while its replies are still on their way.
    act(() => store.setLoggedIn(false));
    await act(async () => firstKeys.resolve([key(1), key(2)]));
    await settle();
    expect(store.keys).toEqual([]);
    expect(store.keysLoaded).toBe(false);

    // The next sign-in loads its own account; the first one's late user never shows.
    act(() => store.setLoggedIn(true));
    await waitFor(() => expect(store.keysLoaded).toBe(true));
    await act(async () => firstUser.resolve({ id: 7, balance: 186300 }));
    await settle();
    expect(store.user).toEqual({ id: 8, balance: 5 });
    expect(store.keys.map((k) => k.id)).toEqual([9]);
    expect(store.statuses[9].port).toBe(20009);
    expect(store.selectedKeyId).toBe(9);
  });

  it("keeps a signed-out page empty when account replies come in anyway", async () => {
    // A late keys-changed (or a screen's refresh) after sign-out still gets answers.
    const fake = account({ app_info: () => info({ loggedIn: false }) });
    mount();
    await waitFor(() => expect(store.settings).not.toBeNull());
    act(() => fake.emit("keys-changed"));
    await act(() => Promise.all([store.refreshKeys(), store.refreshUser()]));
    await settle();
    expect(fake.commands()).toContain("get_keys");
    expect(store).toMatchObject({ loggedIn: false, user: null, keys: [], statuses: {}, keysLoaded: false });
    expect(store.keysError).toBeNull();
  });

  it("refreshUser keeps the old user on a network failure and marks it stale", async () => {
    let next: () => unknown = () => user;
    account({ get_user: () => next() });
    mount();
    await waitFor(() => expect(store.user).toEqual(user));
    next = () => Promise.reject({ kind: "network", message: "Mất mạng" });
    await act(() => store.refreshUser());
    expect(store.user).toEqual(user);
    expect(store.userStale).toBe(true);
    next = () => Promise.reject({ kind: "unauthorized", message: "401" });
    await act(() => store.refreshUser());
    expect(store).toMatchObject({ user, userStale: true });
    next = () => ({ ...user, balance: 1 });
    await act(() => store.refreshUser());
    expect(store).toMatchObject({ user: { balance: 1 }, userStale: false });
  });

  it("refreshKeys keeps the list when get_keys fails, and clears the error on success", async () => {
    let fail = false;
    account({ get_keys: () => (fail ? Promise.reject({ kind: "http", message: "500" }) : [key(1), key(2)]) });
    mount();
    await waitFor(() => expect(store.keysLoaded).toBe(true));
    fail = true;
    await act(() => store.refreshKeys());
    expect(store.keys.map((k) => k.id)).toEqual([1, 2]);
    expect(store.keysError).toMatchObject({ kind: "http", message: "500" });
    fail = false;
    await act(() => store.refreshKeys(false));
    expect(store.keysError).toBeNull();
  });
});

describe("key types", () => {
  it("reads a type the UI does not know, or none, as NORMAL where the keys come in", async () => {
    const sent = [
      { ...key(1), keyType: "vip" },
      { ...key(2), keyType: undefined },
      { ...key(3), keyType: null },
      key(4, { keyType: "VIP" }),
      key(5, { keyType: "VIP_1H" }),
      { ...key(6), keyType: "vip_1h" },
    ];
    account({ get_keys: () => sent });
    mount();
    await waitFor(() => expect(store.keysLoaded).toBe(true));
    expect(store.keys.map((k) => k.keyType)).toEqual(["NORMAL", "NORMAL", "NORMAL", "VIP", "VIP_1H", "NORMAL"]);
  });
});

describe("setStatus", () => {
  async function withKeys(keys: KeyView[], statuses: KeyStatus[] = []) {
    const fake = account({ get_keys: () => keys, all_status: () => statuses, home_key_id: () => keys[0]?.id ?? null });
    mount();
    await waitFor(() => expect(store.keysLoaded).toBe(true));
    await settle();
    return fake;
  }

  it("moves the whole-machine proxy to one key in statuses and keys, and selects it", async () => {
    await withKeys(
      [key(1, { systemProxy: true, connected: true, port: 20001 }), key(2), key(3, { systemProxy: true })],
      [status(1, { connected: true, port: 20001, systemProxy: true })],
    );
    expect(store.selectedKeyId).toBe(1);
    act(() => store.setStatus(status(2, { connected: true, port: 20002, upstream: "1.2.3.4:8000", province: "HN", systemProxy: true })));
    expect(Object.values(store.statuses).filter((s) => s.systemProxy).map((s) => s.keyId)).toEqual([2]);
    expect(store.keys.filter((k) => k.systemProxy).map((k) => k.id)).toEqual([2]);
    expect(store.keys[1]).toMatchObject({ connected: true, port: 20002, currentIp: "1.2.3.4:8000", currentProvince: "HN" });
    expect(store.selectedKeyId).toBe(2);
  });

  it("a stopped key keeps its remembered port and last address", async () => {
    await withKeys([key(1, { connected: true, port: 20001, currentIp: "5.6.7.8:1", currentProvince: "HCM" })]);
    act(() => store.setStatus(status(1)));
    expect(store.keys[0]).toMatchObject({ connected: false, port: 20001, currentIp: "5.6.7.8:1", currentProvince: "HCM" });
    expect(store.statuses[1].port).toBeNull();
  });

  it("a status of an unlisted key changes statuses only, and applying it twice changes nothing more", async () => {
    await withKeys([key(1)]);
    const keysBefore = store.keys;
    act(() => store.setStatus(status(42, { connected: true, port: 20042 })));
    expect(store.keys).toBe(keysBefore);
    expect(store.statuses[42].port).toBe(20042);
    const once = { statuses: store.statuses, keys: store.keys };
    act(() => store.setStatus(status(42, { connected: true, port: 20042 })));
    expect(store.statuses).toEqual(once.statuses);
    expect(store.keys).toEqual(once.keys);
  });
});

describe("events", () => {
  it("status-changed, keys-changed, session-expired and ip-unhealthy", async () => {
    const fake = account();
    mount();
    await waitFor(() => expect(store.keysLoaded).toBe(true));

    act(() => fake.emit("status-changed", status(1, { connected: true, port: 20001 })));
    expect(store.keys[0]).toMatchObject({ connected: true, port: 20001 });

    fake.calls.length = 0;
    fake.handlers.get_keys = () => [key(1), key(2), key(3)];
    act(() => fake.emit("keys-changed"));
    await waitFor(() => expect(store.keys).toHaveLength(3));
    // The cached list is reloaded, never a fresh one from the service.
    expect(fake.calls.filter((c) => c.command === "get_keys").map((c) => c.args)).toEqual([{ refresh: false }]);
    expect(fake.commands()).toContain("get_user");

    act(() => fake.emit("ip-unhealthy", 1));
    expect(await screen.findByText("IP hiện tại không phản hồi")).toBeInTheDocument();
    expect(screen.getByText("Hãy bấm Đổi IP để lấy IP mới.")).toBeInTheDocument();
    // A key whose address is unknown is not sent to Đổi IP, which it refuses meanwhile.
    act(() => fake.emit("status-changed", status(2, { connected: true, port: 20002, upstreamUnknown: true })));
    act(() => fake.emit("ip-unhealthy", 2));
    expect(await screen.findByText("Chưa rõ địa chỉ của key")).toBeInTheDocument();

    act(() => fake.emit("session-expired"));
    expect(store.loggedIn).toBe(false);
    expect(store.keys).toEqual([]);
    expect(await screen.findByText("Phiên đăng nhập đã hết hạn, vui lòng đăng nhập lại.")).toBeInTheDocument();
  });

  it("every subscription ends with the store, even one made after it unmounted", async () => {
    const fake = account();
    const gate = deferred<void>();
    fake.listenGate = gate.promise;
    const view = mount();
    await settle();
    view.unmount();
    gate.resolve();
    await settle();
    for (const event of ["status-changed", "keys-changed", "session-changed", "session-expired", "ip-unhealthy"]) {
      expect(fake.listenerCount(event)).toBe(0);
    }
  });

  it("follows the system colour scheme while the stored choice is system", async () => {
    const { setSystemDark } = await import("@/test/media");
    account({ get_settings: () => settings({ theme: "system" }) });
    setSystemDark(false);
    mount();
    await waitFor(() => expect(store.settings).not.toBeNull());
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    act(() => setSystemDark(true));
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });
});

describe("key selection", () => {
  it.each([
    ["the answer", () => 1, 1],
    ["the first key when the answer is none", () => null, 2],
    ["the first key when the call fails", () => Promise.reject({ kind: "x", message: "x" }), 2],
    ["the first key when the answer names no listed key", () => 99, 2],
  ])("home_key_id: %s", async (_name, answer, selected) => {
    account({ get_keys: () => [key(2), key(1)], home_key_id: answer });
    mount();
    await waitFor(() => expect(store.selectedKeyId).toBe(selected));
  });

  it("drops a home key answer that arrives after the selection was made", async () => {
    const answer = deferred<unknown>();
    account({ home_key_id: () => answer.promise });
    mount();
    await waitFor(() => expect(store.keysLoaded).toBe(true));
    act(() => store.selectKey(1));
    await act(async () => answer.resolve(2));
    expect(store.selectedKeyId).toBe(1);
  });

  it("a home key answer that lands between a sign-out and its cleanup is dropped quietly", async () => {
    // Outside act, as in the page: effects of a render run a while after it.
    const answer = deferred<unknown>();
    const fake = account({ home_key_id: () => answer.promise });
    let armed = false;
    function AnswerOnEmptyList() {
      const { keys } = useStore();
      useLayoutEffect(() => {
        if (armed && keys.length === 0) answer.resolve(2);
      });
      return null;
    }
    render(
      <AppProvider>
        <Probe />
        <AnswerOnEmptyList />
      </AppProvider>,
    );
    await waitFor(() => expect(fake.commands()).toContain("home_key_id"));
    const failures: unknown[] = [];
    const onFailure = (reason: unknown) => failures.push(reason);
    process.on("unhandledRejection", onFailure);
    const env = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const actEnvironment = env.IS_REACT_ACT_ENVIRONMENT;
    env.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      armed = true;
      fake.emit("session-changed", false);
      await new Promise((resolve) => setTimeout(resolve, 50));
    } finally {
      env.IS_REACT_ACT_ENVIRONMENT = actEnvironment;
      process.off("unhandledRejection", onFailure);
    }
    expect(failures).toEqual([]);
    expect(store).toMatchObject({ loggedIn: false, keys: [], selectedKeyId: null });
  });

  it("selectKey selects at once and remembers the choice, ignoring a failed save", async () => {
    const fake = account({ save_settings: () => Promise.reject({ kind: "io", message: "disk" }) });
    mount();
    await waitFor(() => expect(store.selectedKeyId).toBe(2));
    const before = store.settings;
    act(() => store.selectKey(1));
    expect(store.selectedKeyId).toBe(1);
    await settle();
    expect(fake.calls.at(-1)).toEqual({ command: "save_settings", args: { patch: { lastKeyId: 1 } } });
    expect(store.settings).toBe(before);
    expect(document.body.textContent).not.toContain("disk");
  });
});

describe("saveSettings, navigation and the helper request", () => {
  it("keeps the reply, applies a saved theme, and lets the caller see failures", async () => {
    const fake = account();
    mount();
    await waitFor(() => expect(store.settings).not.toBeNull());
    await act(() => store.saveSettings({ theme: "light" }));
    expect(store.settings?.theme).toBe("light");
    expect(localStorage.getItem("qm-theme")).toBe("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    fake.handlers.save_settings = () => Promise.reject({ kind: "validation", message: "Cổng không hợp lệ" });
    await expect(store.saveSettings({ portStart: 1 })).rejects.toMatchObject({ kind: "validation" });
    expect(store.settings?.theme).toBe("light");
  });

  it("navigate replaces the parameters as a whole; askHelper holds the retry", async () => {
    account();
    mount();
    act(() => store.navigate("buy", { buyType: "VIP" }));
    act(() => store.navigate("topup", { topupAmount: 50000 }));
    expect(store.screen).toBe("topup");
    expect(store.params).toEqual({ topupAmount: 50000 });
    act(() => store.navigate("home"));
    expect(store.params).toEqual({});
    let retried = 0;
    act(() => store.askHelper(() => retried++));
    store.helperRequest?.retry();
    expect(retried).toBe(1);
    act(() => store.closeHelper());
    expect(store.helperRequest).toBeNull();
  });

  it("a pending helper request ends with the session: the next sign-in does not see it", async () => {
    const fake = account();
    mount();
    await waitFor(() => expect(store.keysLoaded).toBe(true));
    let retried = 0;
    act(() => store.askHelper(() => retried++));
    act(() => fake.emit("session-changed", false));
    expect(store.helperRequest).toBeNull();
    act(() => fake.emit("session-changed", true));
    await waitFor(() => expect(store.keysLoaded).toBe(true));
    expect(store.helperRequest).toBeNull();
    expect(retried).toBe(0);
  });

  it("useStore outside the provider fails", () => {
    expect(() => render(<Probe />)).toThrow("useStore outside AppProvider");
  });
});

describe("purchases and sessions", () => {
  const other = { id: 8, balance: 40000, email: "b@example.com" };
  // Another account signs in meanwhile, with a key of its own of the type that was bought.
  it.each([
    ["a purchase answered", "buy_key", "answered"],
    ["a purchase the native side could not tell", "buy_key", "unsure"],
    ["a renewal answered", "renew_key", "answered"],
    ["a renewal the native side could not tell", "renew_key", "unsure"],
  ] as const)("%s after a sign-out and another account's sign-in tells the new session nothing", async (_name, command, how) => {
    const answer = deferred<unknown>();
    let listed = [key(1), key(2)];
    let signedIn = user;
    const fake = account({ get_user: () => signedIn, get_keys: () => listed, [command]: () => answer.promise });
    mount();
    await waitFor(() => expect(store.user?.id).toBe(7));
    let done: Promise<unknown> = Promise.resolve();
    act(() => {
      done = command === "buy_key" ? store.buyKeys({ keyType: "NORMAL", quantity: 1, duration: 1 }) : store.renewKey(key(1), 1);
    });
    await waitFor(() => expect(fake.commands()).toContain(command));
    act(() => fake.emit("session-changed", false));
    listed = [key(5)];
    signedIn = other;
    act(() => fake.emit("session-changed", true));
    await waitFor(() => expect(store.keys.map((k) => k.id)).toEqual([5]));
    await waitFor(() => expect(store.user?.id).toBe(8));
    await act(async () => {
      if (how === "answered") answer.resolve(command === "buy_key" ? { count: 1, keyIds: [3] } : null);
      else answer.reject({ kind: "unsure", message: "Chưa rõ lượt mua có thành công không." });
      await done;
    });
    await settle();
    expect(store.bought).toBeNull();
    expect(store.buyUnsure).toBe(false);
    expect(screen.queryByText(/Gia hạn thành công|Chưa rõ/)).toBeNull();
  });
});

describe("a purchase and the account it is for", () => {
  const order = { keyType: "NORMAL", quantity: 1, duration: 1 } as const;
  const BUSY = { kind: "busy", message: "Đang có một lượt mua key chờ máy chủ trả lời. Vui lòng đợi lượt đó xong." };

  it("a sign-out lets go of the running purchase: another account buys at once, from its own balance", async () => {
    const theirs = deferred<unknown>();
    let signedIn = user;
    const fake = account({ get_user: () => signedIn, buy_key: () => theirs.promise });
    mount();
    await waitFor(() => expect(store.keysLoaded).toBe(true));
    act(() => void store.buyKeys(order));
    await waitFor(() => expect(fake.commands()).toContain("buy_key"));
    expect(store.buyingFrom).toBe(186300);

    act(() => fake.emit("session-changed", false));
    expect(store.buyingFrom).toBeNull();
    signedIn = { id: 8, balance: 40000, email: "b@example.com" };
    act(() => fake.emit("session-changed", true));
    await waitFor(() => expect(store.user?.balance).toBe(40000));
    expect(store.buyingFrom).toBeNull();

    const mine = deferred<unknown>();
    fake.handlers.buy_key = () => mine.promise;
    act(() => void store.buyKeys(order));
    await waitFor(() => expect(fake.commands().filter((c) => c === "buy_key")).toHaveLength(2));
    expect(store.buyingFrom).toBe(40000);

    // The last account's purchase ends on its own, and neither ends this one's nor shows.
    await act(async () => theirs.resolve({ count: 1, keyIds: [3] }));
    await settle();
    expect(store.buyingFrom).toBe(40000);
    expect(store.bought).toBeNull();
    await act(async () => mine.resolve({ count: 1, keyIds: [4] }));
    await waitFor(() => expect(store.bought?.keyIds).toEqual([4]));
    expect(store.buyingFrom).toBeNull();
  });

  // The native side holds one purchase per account: the same account signed in again is refused
  // a second while the first waits, and is told the first one's outcome when it comes.
  it.each([
    ["bought", { count: 1, keyIds: [3] }],
    ["unsure", { kind: "unsure", message: "Chưa rõ lượt mua có thành công không." }],
  ] as const)("the same account signed in again while its purchase waits is told its outcome: %s", async (how, outcome) => {
    const waiting = deferred<unknown>();
    const fake = account({ buy_key: () => waiting.promise });
    mount();
    await waitFor(() => expect(store.user?.id).toBe(7));
    act(() => void store.buyKeys(order));
    await waitFor(() => expect(fake.commands()).toContain("buy_key"));
    act(() => fake.emit("session-changed", false));
    act(() => fake.emit("session-changed", true));
    await waitFor(() => expect(store.user?.id).toBe(7));

    fake.handlers.buy_key = () => Promise.reject(BUSY);
    await act(() => store.buyKeys(order));
    await waitFor(() => expect(screen.getByText(/Đang có một lượt mua key chờ máy chủ trả lời/)).toBeTruthy());
    expect(store.bought).toBeNull();

    await act(async () => {
      if (how === "bought") waiting.resolve(outcome);
      else waiting.reject(outcome);
    });
    if (how === "bought") await waitFor(() => expect(store.bought?.keyIds).toEqual([3]));
    else await waitFor(() => expect(store.buyUnsure).toBe(true));
  });

  it("an outcome that ends before the same account's user has loaded again is still shown", async () => {
    const waiting = deferred<unknown>();
    const fake = account({ buy_key: () => waiting.promise });
    mount();
    await waitFor(() => expect(store.user?.id).toBe(7));
    act(() => void store.buyKeys(order));
    await waitFor(() => expect(fake.commands()).toContain("buy_key"));
    const userHeld = deferred<unknown>();
    fake.handlers.get_user = () => userHeld.promise;
    act(() => fake.emit("session-changed", false));
    act(() => fake.emit("session-changed", true));
    await waitFor(() => expect(store.loggedIn).toBe(true));
    expect(store.user).toBeNull();
    await act(async () => waiting.resolve({ count: 1, keyIds: [3] }));
    await act(async () => userHeld.resolve(user));
    await waitFor(() => expect(store.bought?.keyIds).toEqual([3]));
  });

  it("a purchase made before the account has loaded is shown to the session it was made in", async () => {
    const fake = account({
      get_user: () => Promise.reject({ kind: "network", message: "Không kết nối được máy chủ." }),
      buy_key: () => ({ count: 1, keyIds: [3] }),
    });
    mount();
    await waitFor(() => expect(store.keysLoaded).toBe(true));
    expect(store.user).toBeNull();
    await act(() => store.buyKeys(order));
    await waitFor(() => expect(store.bought?.keyIds).toEqual([3]));
    expect(fake.commands()).toContain("buy_key");
  });

  // What ended while the account was signed out is kept natively for that account, and told
  // here when it signs in again, or when the native side keeps one later: each as a charge
  // answered now would be.
  it.each([
    ["bought", { charge: "buy", keyType: "VIP", quantity: 1, duration: 30, outcome: "made", count: 1, keyIds: [9], error: null }, "bought"],
    ["unsure", { charge: "buy", keyType: "NORMAL", quantity: 1, duration: 30, outcome: "unsure", count: 0, keyIds: [], error: { kind: "unsure", message: "Chưa rõ lượt mua có thành công không." } }, "unsure"],
    ["refused", { charge: "buy", keyType: "NORMAL", quantity: 1, duration: 30, outcome: "failed", count: 0, keyIds: [], error: { kind: "http", message: "Hệ thống đang bảo trì.", status: 500 } }, "Hệ thống đang bảo trì."],
    ["renewed", { charge: "renew", keyId: 1, keyType: "VIP_1H", duration: 2, outcome: "made", expiredAt: "2100-01-01T00:00:00.000Z", error: null }, "Gia hạn thành công 2 giờ"],
    ["renewal unsure", { charge: "renew", keyId: 1, keyType: "NORMAL", duration: 30, outcome: "unsure", expiredAt: null, error: { kind: "unsure", message: "Chưa rõ lượt gia hạn có thành công không." } }, "Chưa rõ lượt gia hạn"],
  ] as const)("a charge that ended while signed out is told at the sign-in: %s", async (_name, ended, reads) => {
    let untold: unknown[] = [ended];
    const fake = account({
      app_info: () => info({ loggedIn: false }),
      take_charge_outcomes: () => {
        const taken = untold;
        untold = [];
        return taken;
      },
    });
    mount();
    await waitFor(() => expect(store.info).not.toBeNull());
    expect(fake.commands()).not.toContain("take_charge_outcomes");
    act(() => fake.emit("session-changed", true));
    if (reads === "bought") {
      await waitFor(() => expect(store.bought?.keyIds).toEqual([9]));
      expect(store.bought?.keyType).toBe("VIP");
    } else if (reads === "unsure") {
      await waitFor(() => expect(store.buyUnsure).toBe(true));
    } else {
      await waitFor(() => expect(screen.getByText(new RegExp(reads))).toBeTruthy());
    }
    act(() => store.dismissBought());

    // One kept while signed in (its account's answer could not be matched in time) is taken too.
    untold = [{ ...ended, charge: "buy", keyType: "NORMAL", outcome: "made", count: 2, keyIds: [10, 11], error: null }];
    act(() => fake.emit("charges-untold"));
    await waitFor(() => expect(store.bought?.keyIds).toEqual([10, 11]));
    expect(fake.commands().filter((c) => c === "take_charge_outcomes")).toHaveLength(2);
  });

  const keptBuy = { id: 4, charge: "buy", keyType: "VIP", quantity: 2, duration: 30, outcome: "made", count: 2, keyIds: [9, 10], error: null };
  const keptRenewal = { id: 5, charge: "renew", keyId: 1, keyType: "VIP_1H", duration: 2, outcome: "made", expiredAt: "2100-01-01T00:00:00.000Z", error: null };
  const shownSaid = (fake: FakeBridge) => fake.calls.filter((c) => c.command === "charges_shown").flatMap((c) => c.args.ids as number[]);

  // A purchase that ended while signed out is told at the sign-in wherever the window is, as an
  // unknown outcome or a renewal is, and its result waits on Mua key.
  it("a kept purchase is told on the screen the sign-in lands on, and waits on Mua key", async () => {
    let untold: { id: number }[] = [keptBuy];
    const fake = account({
      app_info: () => info({ loggedIn: false }),
      take_charge_outcomes: () => untold,
      charges_shown: (args) => {
        untold = untold.filter((c) => !(args.ids as number[]).includes(c.id));
        return null;
      },
    });
    mount();
    await waitFor(() => expect(store.info).not.toBeNull());
    expect(store.screen).toBe("home");
    act(() => fake.emit("session-changed", true));
    await waitFor(() => expect(screen.getByText("Đã mua 2 Key VIP")).toBeTruthy());
    expect(store.bought?.keyIds).toEqual([9, 10]);
    await waitFor(() => expect(shownSaid(fake)).toEqual([4]));
    act(() => store.navigate("buy"));
    expect(store.bought?.keyIds).toEqual([9, 10]);
  });

  // What the page was handed for a sign-in that ended before it could show it stays kept
  // natively: the page shows it at the next sign-in, once, and says which it showed.
  it("outcomes handed over as the sign-in ends are told at the next sign-in, once", async () => {
    const handed = deferred<unknown>();
    const fake = account({
      app_info: () => info({ loggedIn: false }),
      take_charge_outcomes: () => handed.promise,
      charges_shown: () => null,
    });
    mount();
    await waitFor(() => expect(store.info).not.toBeNull());
    act(() => fake.emit("session-changed", true));
    await waitFor(() => expect(fake.commands()).toContain("take_charge_outcomes"));
    act(() => fake.emit("session-changed", false));
    await act(async () => handed.resolve([keptRenewal]));
    await settle();
    expect(screen.queryByText(/Gia hạn thành công/)).toBeNull();
    expect(shownSaid(fake)).toEqual([]);

    fake.handlers.take_charge_outcomes = () => [keptRenewal];
    act(() => fake.emit("session-changed", true));
    await waitFor(() => expect(screen.getByText(/Gia hạn thành công 2 giờ/)).toBeTruthy());
    await waitFor(() => expect(shownSaid(fake)).toEqual([5]));
    // Handed again by a take that came before the native side heard: not shown again.
    act(() => fake.emit("charges-untold"));
    await waitFor(() => expect(fake.commands().filter((c) => c === "take_charge_outcomes")).toHaveLength(3));
    await settle();
    expect(screen.getAllByText(/Gia hạn thành công 2 giờ/)).toHaveLength(1);
  });

  // A take that failed (the service's user read at the sign-in, say) is tried again by the page
  // while the account stays signed in: no press has to fail as busy to bring it.
  it("a take that failed is tried again on its own while the account is signed in", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let failures = 2;
      const fake = account({
        take_charge_outcomes: () =>
          failures-- > 0 ? Promise.reject({ kind: "network", message: "Không kết nối được máy chủ." }) : [keptBuy],
        charges_shown: () => null,
      });
      mount();
      await waitFor(() => expect(fake.commands()).toContain("take_charge_outcomes"));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(60_000);
      });
      await waitFor(() => expect(store.bought?.keyIds).toEqual([9, 10]));
      expect(fake.commands().filter((c) => c === "take_charge_outcomes")).toHaveLength(3);
      expect(fake.commands()).not.toContain("buy_key");

      // Signed out, nothing is tried for the account any more.
      fake.handlers.take_charge_outcomes = () => Promise.reject({ kind: "network", message: "Không kết nối được máy chủ." });
      act(() => fake.emit("charges-untold"));
      await waitFor(() => expect(fake.commands().filter((c) => c === "take_charge_outcomes")).toHaveLength(4));
      act(() => fake.emit("session-changed", false));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(120_000);
      });
      expect(fake.commands().filter((c) => c === "take_charge_outcomes")).toHaveLength(4);
    } finally {
      vi.useRealTimers();
    }
  });

  // The window's own charge comes back with the id the native side keeps its outcome under until
  // the page says it showed it: shown once, whichever way it reaches the page first.
  it.each([
    ["bought", { count: 1, keyIds: [3], outcomeId: 12 }, "Đã mua 1 Key Thường"],
    ["refused", { kind: "http", message: "Hệ thống đang bảo trì.", status: 500, outcomeId: 12 }, "Hệ thống đang bảo trì."],
  ] as const)("the window's own charge is shown once and said shown: %s", async (how, answer, reads) => {
    const fake = account({
      buy_key: () => (how === "refused" ? Promise.reject(answer) : answer),
      take_charge_outcomes: () => [],
      charges_shown: () => null,
    });
    mount();
    await waitFor(() => expect(store.user?.id).toBe(7));
    await act(() => store.buyKeys(order));
    await waitFor(() => expect(screen.getByText(reads)).toBeTruthy());
    await waitFor(() => expect(shownSaid(fake)).toEqual([12]));
    act(() => store.dismissBought());

    // Handed by a take too, as the native side kept it before it heard the page: not again.
    fake.handlers.take_charge_outcomes = () => [
      how === "refused"
        ? { id: 12, charge: "buy", keyType: "NORMAL", quantity: 1, duration: 1, outcome: "failed", count: 0, keyIds: [], error: answer }
        : { id: 12, charge: "buy", keyType: "NORMAL", quantity: 1, duration: 1, outcome: "made", count: 1, keyIds: [3], error: null },
    ];
    act(() => fake.emit("charges-untold"));
    await waitFor(() => expect(fake.commands().filter((c) => c === "take_charge_outcomes")).toHaveLength(2));
    await settle();
    expect(store.bought).toBeNull();
    expect(screen.getAllByText(reads)).toHaveLength(1);
  });

  // The native side's verdict is shown as it is: a charge it found is bought, one it could not
  // tell is unsure, and the service's refusal reads as the service's own text.
  it.each([
    ["a purchase", "buy_key", { count: 1, keyIds: [3] }, "bought"],
    ["a purchase", "buy_key", { kind: "unsure", message: "Chưa rõ lượt mua có thành công không." }, "unsure"],
    ["a purchase", "buy_key", { kind: "http", message: "Lỗi hệ thống, vui lòng thử lại sau.", status: 500 }, "Lỗi hệ thống"],
    ["a renewal", "renew_key", { expiredAt: "2100-01-01T00:00:00.000Z" }, "Gia hạn thành công"],
    ["a renewal", "renew_key", { kind: "unsure", message: "Chưa rõ lượt gia hạn có thành công không." }, "Chưa rõ lượt gia hạn"],
    ["a renewal", "renew_key", { kind: "http", message: "Lỗi hệ thống, vui lòng thử lại sau.", status: 500 }, "Lỗi hệ thống"],
  ] as const)("%s answered %j reads %s", async (_name, command, answer, reads) => {
    const fails = "kind" in answer;
    const fake = account({ [command]: () => (fails ? Promise.reject(answer) : answer) });
    mount();
    await waitFor(() => expect(store.user?.id).toBe(7));
    const from = fake.calls.length;
    let outcome: unknown;
    await act(async () => {
      if (command === "buy_key") await store.buyKeys(order);
      else outcome = await store.renewKey(key(1), 1);
    });
    if (reads === "bought") expect(store.bought?.keyIds).toEqual([3]);
    else if (reads === "unsure") expect(store.buyUnsure).toBe(true);
    else await waitFor(() => expect(screen.getByText(new RegExp(reads))).toBeTruthy());
    if (command === "renew_key") expect(outcome).toBe(reads.startsWith("Chưa rõ") ? "unsure" : fails ? "failed" : "renewed");
    if (reads !== "bought") expect(store.bought).toBeNull();
    if (reads !== "unsure") expect(store.buyUnsure).toBe(false);
    // The native side takes the key list for its check: the page asks for none before the charge.
    const sent = fake.calls.slice(from).map((c) => c.command);
    expect(sent.slice(0, sent.indexOf(command))).not.toContain("get_keys");
  });
});
