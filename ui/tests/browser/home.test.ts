import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { accountKeys, accountStatuses, NOW } from "./fixtures-keys";
import {
  Bridge,
  checkA11y,
  endlessAnimations,
  focusedName,
  focusWithin,
  settingsView,
  tabOrder,
  keyStatus,
  keyView,
  launchBrowser,
  openPage,
  resendCountdownFrom,
  screenshots,
  servePage,
  signedIn,
  userInfo,
  type AppPage,
  type PageServer,
  type Reply,
  toastShown,
} from "./support";

let browser: Browser;
let server: PageServer;
const pages: AppPage[] = [];

beforeAll(async () => {
  [browser, server] = await Promise.all([launchBrowser(), servePage()]);
});

afterEach(async () => {
  for (const page of pages) expect(page.errors).toEqual([]);
  await Promise.all(pages.splice(0).map((page) => page.context().close()));
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.close()]);
});

const PROVINCES = [
  { id: 1, name: "Hà Nội" },
  { id: 79, name: "Hồ Chí Minh" },
  { id: 48, name: "Đà Nẵng" },
];

const PRICING = [
  { id: 1, keyType: "NORMAL", duration: 1, price: 5300 },
  { id: 2, keyType: "VIP", duration: 1, price: 14000 },
  { id: 3, keyType: "VIP_1H", duration: 1, price: 1900 },
];

function replies(
  keys: ReturnType<typeof keyView>[] = accountKeys(),
  statuses: ReturnType<typeof keyStatus>[] = accountStatuses(),
  over: Record<string, Reply> = {},
): Record<string, Reply> {
  return {
    ...signedIn(keys, statuses),
    home_key_id: keys[0]?.id ?? null,
    get_provinces: PROVINCES,
    get_pricing: PRICING,
    copy_text: null,
    ...over,
  };
}

interface OpenOptions {
  keys?: ReturnType<typeof keyView>[];
  statuses?: ReturnType<typeof keyStatus>[];
  over?: Record<string, Reply>;
  hold?: string[];
  /** Values put into local storage before the page starts. */
  storage?: Record<string, string>;
  wait?: boolean;
}

async function openHome({ keys, statuses, over, hold, storage, wait = true }: OpenOptions = {}) {
  const bridge = new Bridge({ replies: replies(keys, statuses, over), hold });
  const setup = storage
    ? {
        script: (text: string) => {
          for (const [name, value] of Object.entries(JSON.parse(text) as Record<string, string>)) {
            localStorage.setItem(name, value);
          }
        },
        arg: JSON.stringify(storage),
      }
    : undefined;
  const page = await openPage(browser, bridge, {}, setup);
  pages.push(page);
  await page.clock.install({ time: NOW });
  await page.goto(server.origin);
  if (wait) await page.getByTestId("panel-headline").waitFor();
  return { page, bridge };
}

const headline = (page: AppPage) => page.getByTestId("panel-headline");
/** The panel's three lines as written (the status line is upper-cased by its style only). */
const lines = (page: AppPage) =>
  Promise.all(["panel-status", "panel-headline", "panel-hint"].map((id) => page.getByTestId(id).textContent()));
const chooser = (page: AppPage) => page.getByRole("combobox", { name: "Chọn key" });
const quickRows = (page: AppPage) =>
  page.getByRole("list", { name: "Key nhanh" }).locator("li").evaluateAll((rows) => rows.map((row) => Number(row.getAttribute("data-key-id"))));

const toastOf = (page: AppPage, text: string) => page.locator("[data-sonner-toast]", { hasText: text });
const button = (page: AppPage, name: string) => page.getByRole("button", { name, exact: true });
const at = (ms: number) => new Date(NOW + ms).toISOString();

const ONE_KEY = [keyView(3, { keyType: "VIP", note: "Shop chính", expiredAt: at(20 * 86_400_000) })];
const connectedStatus = (over: Record<string, unknown> = {}) =>
  keyStatus(3, { connected: true, port: 21001, upstream: "113.160.4.21:8080", province: "Hà Nội", ...over });

describe("home screen: what shows", () => {
  it("shows the running key with the quick list, the chooser and the summary", async () => {
    const { page } = await openHome();
    await headline(page).getByText("113.160.4.21").waitFor();
    expect(await lines(page)).toEqual(["Đã kết nối · Toàn máy", "113.160.4.21", "Cả máy đang dùng IP dân cư Việt Nam này."]);
    expect(await chooser(page).innerText()).toContain("Shop Shopee #1");
    expect(await quickRows(page)).toEqual([12, 9, 10, 7]);
    await page.getByText("5 còn hạn").waitFor();
    await screenshots(page, "home", "on-many");
    await checkA11y(page, "home, on");
  });
});

describe("connect journey", () => {
  it("connects with the whole-machine switch and the stored province, then changes IP, rotates, copies and disconnects", async () => {
    const { page, bridge } = await openHome({
      keys: ONE_KEY,
      statuses: [],
      over: { get_settings: settingsView({ systemProxyOnConnect: true }) },
      hold: ["connect_key", "disconnect_key", "change_ip"],
      storage: { "qm-ip-province": JSON.stringify({ 3: 79 }) },
    });
    expect(await lines(page)).toEqual(["Chưa kết nối", "Sẵn sàng", "Kết nối để bật proxy toàn máy."]);
    await page.getByRole("button", { name: "Tỉnh: Hồ Chí Minh" }).waitFor();
    expect(await page.getByRole("group", { name: "Kết nối theo tỉnh" }).isVisible()).toBe(true);
    await screenshots(page, "home", "off-one");
    await checkA11y(page, "home, off");

    await button(page, "Kết nối").first().click();
    const connect = await bridge.next("connect_key");
    expect(connect.args).toEqual({ keyId: 3, provinceId: 79, systemProxy: true });
    expect(await lines(page)).toEqual(["Đang kết nối", "Đang lấy IP…", "Đang lấy IP dân cư Việt Nam…"]);
    await page.getByRole("button", { name: "Đang kết nối…" }).waitFor();
    expect(await page.getByRole("button", { name: "Kết nối", exact: true }).isDisabled()).toBe(true);
    // The native side reports the open port before the call returns: still connecting.
    await bridge.emit("status-changed", connectedStatus({ systemProxy: true }));
    await page.getByText("127.0.0.1:21001").first().waitFor();
    expect(await lines(page)).toEqual(["Đang kết nối", "Đang lấy IP…", "Đang lấy IP dân cư Việt Nam…"]);
    await screenshots(page, "home", "connecting");
    await checkA11y(page, "home, connecting");

    connect.resolve(connectedStatus({ systemProxy: true }));
    await page.getByText("Đang kiểm tra IP…").waitFor();
    expect(await lines(page)).toEqual(["Đã kết nối · Toàn máy", "Đang kiểm tra IP…", "Cả máy đang dùng IP dân cư Việt Nam này."]);
    await bridge.emit("status-changed", connectedStatus({ systemProxy: true, publicIp: "113.160.4.21" }));
    await headline(page).getByText("113.160.4.21").waitFor();
    await page.getByRole("group", { name: "Đổi IP theo tỉnh" }).waitFor();
    expect(await page.locator("main").innerText()).toContain("Cổng vào 113.160.4.21");
    await screenshots(page, "home", "on-one");
    await checkA11y(page, "home, on");

    // Change the IP in another province; the wait then counts down on the button.
    await page.getByRole("button", { name: "Tỉnh: Hồ Chí Minh" }).click();
    await page.getByRole("textbox", { name: "Tìm tỉnh" }).fill("ha noi");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Tỉnh: Hà Nội" }).waitFor();
    await page.clock.pauseAt(NOW + 60_000);
    await button(page, "Đổi IP").click();
    const change = await bridge.next("change_ip");
    expect(change.args).toEqual({ keyId: 3, provinceId: 1 });
    await bridge.emit("status-changed", connectedStatus({ systemProxy: true, publicIp: "113.160.4.21", changing: true }));
    await headline(page).getByText("Đang đổi IP…").waitFor();
    await screenshots(page, "home", "changing");
    const wait = { canChangeAt: at(60_000 + 60_000), changeWaitSecs: 60 };
    change.resolve(connectedStatus({ systemProxy: true, publicIp: "27.72.9.9", ...wait }));
    await headline(page).getByText("27.72.9.9").waitFor();
    // Toasts mount on a timer of their own.
    await page.clock.runFor(1);
    await toastShown(page, "Đã đổi IP · 27.72.9.9");
    await headline(page).getByText("27.72.9.9").waitFor();
    await button(page, "Đổi IP · 1:00").waitFor();
    await page.clock.runFor(29_999);
    await button(page, "Đổi IP · 30s").waitFor();
    const bar = await page.locator("[data-wait-bar]").evaluate((el) => (el as HTMLElement).style.width);
    expect(parseFloat(bar)).toBeCloseTo(50, 0);
    await page.clock.runFor(30_000);
    await button(page, "Đổi IP").waitFor();
    await page.clock.resume();

    // The service refusing a change for now is news, not an error.
    bridge.fail("change_ip", { kind: "rateLimited", message: "Vui lòng đợi 20 giây rồi đổi IP." });
    await button(page, "Đổi IP").click();
    expect(await toastShown(page, "Vui lòng đợi 20 giây rồi đổi IP.")).not.toBe("error");

    // Automatic changes every five minutes.
    bridge.reply("set_auto_rotate", (args: { seconds: number }) => connectedStatus({ systemProxy: true, publicIp: "27.72.9.9", autoRotateSecs: args.seconds, nextAutoChangeAt: at(360_000) }));
    await page.getByRole("button", { name: "Tự đổi IP" }).click();
    await screenshots(page, "home", "auto-rotate-menu");
    await page.getByRole("button", { name: "5 phút" }).click();
    expect(bridge.callsOf("set_auto_rotate")).toEqual([{ keyId: 3, seconds: 300 }]);
    await toastShown(page, "Tự đổi IP mỗi 5 phút");

    // The menu's copies.
    const copies = [
      ["http://127.0.0.1:21001", "localHttp"],
      ["socks5://127.0.0.1:21001", "localSocks"],
      ["IP:Port gốc", "upstream"],
      ["Proxy key", "key"],
    ];
    for (const [item] of copies) {
      await page.getByRole("button", { name: "Thêm tùy chọn" }).click();
      if (item === copies[0][0]) {
        await screenshots(page, "home", "more-menu");
        await checkA11y(page, "more menu");
      }
      await page.getByRole("menuitem", { name: item }).click();
    }
    await bridge.called("copy_text", 4);
    expect(bridge.callsOf("copy_text")).toEqual(copies.map(([, kind]) => ({ kind, keyId: 3 })));
    await toastShown(page, "Đã copy");

    // Disconnect: "Đang ngắt…" until the call returns, off once the event says so.
    await button(page, "Ngắt").click();
    const disconnect = await bridge.next("disconnect_key");
    expect(disconnect.args).toEqual({ keyId: 3 });
    expect(await lines(page)).toEqual(["Đang ngắt", "Đang ngắt…", "Kết nối để bật proxy toàn máy."]);
    await screenshots(page, "home", "disconnecting");
    await checkA11y(page, "home, disconnecting");
    await bridge.emit("status-changed", keyStatus(3, { connected: false, port: 21001 }));
    disconnect.resolve();
    await headline(page).getByText("Sẵn sàng").waitFor();
    expect(await lines(page)).toEqual(["Chưa kết nối", "Sẵn sàng", "Kết nối để bật proxy toàn máy."]);
  });

  it("asks for the helper and retries the same connect", async () => {
    const { page, bridge } = await openHome({ keys: ONE_KEY, statuses: [], over: { install_helper: null } });
    bridge.fail("connect_key", { kind: "needsHelper", message: "Cần quyền" });
    await button(page, "Kết nối").first().click();
    await page.getByRole("dialog", { name: "Cấp quyền đặt proxy hệ thống" }).waitFor();
    expect(await lines(page)).toEqual(["Chưa kết nối", "Sẵn sàng", "Kết nối để mở cổng local."]);
    bridge.reply("connect_key", connectedStatus({ publicIp: "1.2.3.4" }));
    await button(page, "Tiếp tục").click();
    await headline(page).getByText("1.2.3.4").waitFor();
    expect(bridge.callsOf("connect_key")).toEqual([
      { keyId: 3, provinceId: null, systemProxy: false },
      { keyId: 3, provinceId: null, systemProxy: false },
    ]);
  });

  it("keeps a connect on its own key and renews the key that expired from the toast", async () => {
    const keys = [keyView(3, { note: "Shop chính" }), keyView(4, { note: "Shop phụ", keyType: "NORMAL" })];
    const { page, bridge } = await openHome({ keys, statuses: [], hold: ["connect_key"] });
    await button(page, "Kết nối").first().click();
    const connect = await bridge.next("connect_key");
    expect(await lines(page)).toEqual(["Đang kết nối", "Đang lấy IP…", "Đang lấy IP dân cư Việt Nam…"]);

    // Switching keys meanwhile: the other key is not connecting.
    await button(page, "Xem Shop phụ").click();
    await chooser(page).getByText("Shop phụ").waitFor();
    expect(await lines(page)).toEqual(["Chưa kết nối", "Sẵn sàng", "Kết nối để mở cổng local."]);
    expect(await button(page, "Kết nối").first().isEnabled()).toBe(true);
    expect(await bridge.called("save_settings")).toContainEqual({ patch: { lastKeyId: 4 } });

    connect.reject({ kind: "expired", message: "Key đã hết hạn, hãy gia hạn." });
    expect(await toastShown(page, "Key đã hết hạn, hãy gia hạn.")).toBe("error");
    await toastOf(page, "Key đã hết hạn, hãy gia hạn.").getByRole("button", { name: "Gia hạn" }).click();
    const dialog = page.getByRole("dialog", { name: "Gia hạn Key VIP" });
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain("Shop chính");
  });
});

describe("home screen: states", () => {
  // Until the list arrives and the key to show is chosen there is no key whose state to show:
  // a panel then would call a lone expired key ready.
  const EXPIRED = [keyView(5, { isActive: false, keyType: "NORMAL", port: 21004, expiredAt: at(-2 * 86_400_000) })];
  it.each([
    { command: "get_keys", keys: undefined, answer: accountKeys(), settled: "113.160.4.21", shot: true },
    { command: "home_key_id", keys: EXPIRED, answer: 5, settled: "Key đã hết hạn", shot: false },
  ])("shows the skeleton until $command answers", async ({ command, keys, answer, settled, shot }) => {
    const { page, bridge } = await openHome({ keys, statuses: keys && [], hold: [command], wait: false });
    const call = await bridge.next(command);
    await page.locator('[aria-busy="true"] [data-slot="skeleton"]').first().waitFor();
    expect(await page.getByTestId("panel-headline").count()).toBe(0);
    if (shot) await screenshots(page, "home", "loading");
    call.resolve(answer);
    await headline(page).getByText(settled).waitFor();
  });

  it("shows the load error and loads again with Thử lại", async () => {
    const { page, bridge } = await openHome({ wait: false });
    // Replaced before the page asks: the first list fails.
    bridge.fail("get_keys", { kind: "network", message: "Không kết nối được máy chủ." });
    await page.getByText("Chưa tải được key").waitFor().catch(async () => {
      // The list may have loaded before the failure was set; reload to see the error.
      await page.reload();
      await page.getByText("Chưa tải được key").waitFor();
    });
    expect(await page.locator("main").innerText()).toContain("Không kết nối được máy chủ.");
    await screenshots(page, "home", "load-error");
    await checkA11y(page, "load error");
    const before = bridge.callsOf("get_keys").length;
    bridge.reply("get_keys", accountKeys());
    await button(page, "Thử lại").click();
    await headline(page).waitFor();
    expect(bridge.callsOf("get_keys").slice(before)).toEqual([{ refresh: true }]);
  });

  it.each([
    { balance: 1900, line: "Số dư 1.900đ đủ để dùng thử." },
    { balance: 1899, line: "Mua key để dùng IP dân cư Việt Nam." },
  ])("with no keys and a balance of $balance: $line", async ({ balance, line }) => {
    const { page } = await openHome({ keys: [], statuses: [], over: { get_user: userInfo({ balance }) }, wait: false });
    await page.getByText("Chưa có key").waitFor();
    await page.getByText(line).waitFor();
    if (balance === 1900) {
      await screenshots(page, "home", "no-keys");
      await checkA11y(page, "no keys");
    }
    await button(page, "Mua key").last().click();
    await page.getByRole("heading", { name: "Mua key" }).first().waitFor();
  });

  // The address stays unknown for as long as the service is down: nothing may turn all that time,
  // and the auto change has no time to count down to until the address is known again.
  it.each([
    { name: "after a change of IP lost its answer", changing: true, changeButton: "Chờ địa chỉ…", shot: true },
    { name: "after a start that could not read it", changing: false, changeButton: "Đổi IP", shot: false },
  ])("an unknown address, $name: still, and the auto change waits for it", async ({ changing, changeButton, shot }) => {
    const unknown = connectedStatus({ upstream: null, province: null, upstreamUnknown: true, changing, autoRotateSecs: 300, nextAutoChangeAt: null });
    const { page, bridge } = await openHome({ keys: ONE_KEY, statuses: [unknown] });
    await headline(page).getByText("Chưa rõ địa chỉ").waitFor();
    expect(await lines(page)).toEqual(["Đã kết nối · Cổng local", "Chưa rõ địa chỉ", "Đang hỏi lại máy chủ địa chỉ của key; cổng local tạm ngừng chuyển tiếp."]);
    const change = page.getByRole("group", { name: "Đổi IP theo tỉnh" }).getByRole("button").last();
    expect(await change.innerText()).toBe(changeButton);
    expect(await change.isDisabled()).toBe(changing);
    expect(await page.getByRole("button", { name: "Tự đổi IP" }).innerText()).toBe("Chờ địa chỉ");
    expect(await endlessAnimations(page)).toEqual([]);
    if (shot) await screenshots(page, "home", "address-unknown");

    // Known again: the address, and the interval counted from now.
    await bridge.emit("status-changed", connectedStatus({ publicIp: "27.72.9.9", upstream: "27.72.9.9:8000", autoRotateSecs: 300, nextAutoChangeAt: at(300_000) }));
    await headline(page).getByText("27.72.9.9").waitFor();
    expect(await page.getByRole("button", { name: "Tự đổi IP" }).innerText()).toMatch(/^[45]:\d\d$/);
    await button(page, "Đổi IP").waitFor();
    expect(await button(page, "Đổi IP").isDisabled()).toBe(false);
  });

  it("shows a lone expired key with the renew button and the how-to card", async () => {
    const { page } = await openHome({ keys: EXPIRED, statuses: [] });
    await headline(page).getByText("Key đã hết hạn").waitFor();
    expect(await lines(page)).toEqual(["Key đã hết hạn", "Key đã hết hạn", "Gia hạn để dùng tiếp, cổng giữ nguyên."]);
    expect(await page.getByRole("group", { name: "Kết nối theo tỉnh" }).count()).toBe(0);
    expect(await page.getByRole("list", { name: "Key nhanh" }).count()).toBe(0);
    await page.getByText("Cách dùng").waitFor();
    await page.getByText("127.0.0.1:21004 vào trình duyệt hoặc app.").waitFor();
    await screenshots(page, "home", "expired");
    await checkA11y(page, "expired");
    await page.getByRole("button", { name: "Gia hạn", exact: true }).first().click();
    await page.getByRole("dialog", { name: "Gia hạn Key Thường" }).waitFor();
  });

  it.each([
    { running: [9], link: false },
    { running: [9, 10], link: true },
  ])("counts $running.length running key(s) in the footer", async ({ running, link }) => {
    const statuses = accountStatuses()
      .filter((status) => running.includes(status.keyId))
      .map((status) => ({ ...status, systemProxy: false }));
    const { page } = await openHome({ statuses });
    const text = `${running.length} đang chạy`;
    await page.getByText(text).waitFor();
    expect(await page.getByRole("button", { name: text }).count()).toBe(link ? 1 : 0);
    if (link) {
      await page.getByRole("button", { name: text }).click();
      await page.getByRole("tab", { name: /^Đang chạy/ }).waitFor();
      expect(await page.getByRole("tab", { name: /^Đang chạy/ }).getAttribute("aria-selected")).toBe("true");
    }
  });

  it("opens and closes ports from the quick list, each row on its own", async () => {
    const { page, bridge } = await openHome({ hold: ["connect_key", "disconnect_key"] });
    // The key that holds the whole-machine proxy is closed from the round button only.
    const row = (id: number) => page.locator(`li[data-key-id="${id}"]`);
    expect(await row(12).getByRole("button", { name: "Tắt cổng" }).isDisabled()).toBe(true);
    await row(7).getByRole("button", { name: "Mở cổng" }).click();
    await row(9).getByRole("button", { name: "Tắt cổng" }).click();
    const open = await bridge.next("connect_key");
    const close = await bridge.next("disconnect_key");
    expect(open.args).toEqual({ keyId: 7, provinceId: null, systemProxy: false });
    expect(close.args).toEqual({ keyId: 9 });
    expect(await row(7).getByRole("button", { name: "Mở cổng" }).getAttribute("aria-busy")).toBe("true");
    expect(await row(9).getByRole("button", { name: "Tắt cổng" }).getAttribute("aria-busy")).toBe("true");
    await screenshots(page, "home", "quick-busy");

    open.resolve(keyStatus(7, { connected: true, port: 21005 }));
    await toastShown(page, "Đã mở cổng 127.0.0.1:21005");
    await row(7).getByText("127.0.0.1:21005").waitFor();
    // The other row is still waiting for its own reply.
    expect(await row(9).getByRole("button", { name: "Tắt cổng" }).getAttribute("aria-busy")).toBe("true");
    await bridge.emit("status-changed", keyStatus(9, { connected: false, port: 21002 }));
    close.resolve();
    // Closed, key 9 gives its place to the unexpired key with the latest expiry.
    await row(9).waitFor({ state: "detached" });
    expect(await quickRows(page)).toEqual([7, 12, 10, 31]);
    expect(await row(7).getByRole("button", { name: "Tắt cổng" }).getAttribute("aria-busy")).toBeNull();
  });

  it("follows the clock: a key that expires turns the panel, the row, the figure and the counts", async () => {
    const keys = [
      keyView(3, { keyType: "VIP_1H", note: "Sắp hết", expiredAt: at(90_000) }),
      keyView(4, { keyType: "NORMAL", expiredAt: at(30 * 86_400_000) }),
    ];
    const { page } = await openHome({ keys, statuses: [] });
    await page.clock.pauseAt(NOW + 10_000);
    const row = page.locator('li[data-key-id="3"]');
    await row.getByText("còn 1 phút").waitFor();
    await page.getByText("1 sắp hết hạn").waitFor();
    await page.getByText("2 còn hạn").waitFor();
    expect(await lines(page)).toEqual(["Chưa kết nối", "Sẵn sàng", "Kết nối để mở cổng local."]);

    await page.clock.runFor(40_000);
    await row.getByText("còn 40 giây").waitFor();
    await page.clock.runFor(45_000);
    await headline(page).getByText("Key đã hết hạn").waitFor();
    await row.getByText("Hết hạn").first().waitFor();
    await row.getByRole("button", { name: "Gia hạn" }).waitFor();
    await page.getByText("Đã hết hạn", { exact: true }).waitFor();
    await page.getByText("1 còn hạn").waitFor();
    expect(await page.getByText("sắp hết hạn").count()).toBe(0);
  });

  it("selects a key from the chooser and remembers it", async () => {
    const { page, bridge } = await openHome();
    await chooser(page).click();
    await screenshots(page, "home", "chooser");
    await checkA11y(page, "chooser", "[role=listbox]");
    const options = page.getByRole("option");
    expect(await options.count()).toBe(6);
    expect(await options.last().innerText()).toContain("Hết hạn");
    await page.getByRole("option", { name: /Key #7/ }).click();
    await chooser(page).getByText("Key #7").waitFor();
    expect(await bridge.called("save_settings")).toContainEqual({ patch: { lastKeyId: 7 } });
    expect(await lines(page)).toEqual(["Chưa kết nối", "Sẵn sàng", "Kết nối để mở cổng local."]);
    expect(await page.locator(`li[data-key-id="7"]`).getAttribute("data-selected")).toBe("true");
  });
});

describe("home screen: dialogs", () => {
  it("renews short of money into the top-up screen with the missing amount", async () => {
    const { page } = await openHome({
      keys: ONE_KEY,
      statuses: [],
      over: { get_user: userInfo({ balance: 9000 }), get_bank_info: { bankName: "MB", bankShortName: "MB", accountNumber: "1", accountHolder: "Q", isMaintenance: false }, get_deposits: { data: [], meta: null } },
    });
    await page.getByRole("button", { name: "Thêm tùy chọn" }).click();
    await page.getByRole("menuitem", { name: "Gia hạn" }).click();
    const dialog = page.getByRole("dialog", { name: "Gia hạn Key VIP" });
    await dialog.getByRole("button", { name: "Nạp thêm 5.000đ" }).waitFor();
    await screenshots(page, "home", "renew-dialog");
    await checkA11y(page, "renew dialog");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await expect.poll(() => focusedName(page)).toBe("Thêm tùy chọn");
    await page.getByRole("button", { name: "Thêm tùy chọn" }).click();
    await page.getByRole("menuitem", { name: "Gia hạn" }).click();
    await dialog.getByRole("button", { name: "Nạp thêm 5.000đ" }).click();
    await page.getByRole("heading", { name: "Nạp tiền" }).first().waitFor();
    expect(await page.getByRole("button", { name: "5.000đ", exact: true }).getAttribute("aria-pressed")).toBe("true");
  });

  it("tests the running key from the menu", async () => {
    const { page, bridge } = await openHome({
      keys: ONE_KEY,
      statuses: [connectedStatus({ publicIp: "113.160.4.21" })],
      over: { test_proxy: { ok: true, ip: "113.160.4.21", directIp: "203.0.113.5", latencyMs: 182, message: "Proxy hoạt động tốt" } },
    });
    await page.getByRole("button", { name: "Thêm tùy chọn" }).click();
    await page.getByRole("menuitem", { name: "Kiểm tra" }).click();
    const dialog = page.getByRole("dialog", { name: "Kiểm tra proxy" });
    await dialog.getByText("182").first().waitFor();
    expect(bridge.callsOf("test_proxy")).toEqual([{ keyId: 3 }]);
    await screenshots(page, "home", "test-dialog");
    await checkA11y(page, "test dialog");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await expect.poll(() => focusedName(page)).toBe("Thêm tùy chọn");
  });

  it.each([
    { bonus: 22500, cooldown: undefined, done: "Đã cộng 22.500đ vào số dư." },
    { bonus: undefined, cooldown: 45, done: "Số điện thoại đã được liên kết với tài khoản." },
  ])("activates a phone number (bonus $bonus)", async ({ bonus, cooldown, done }) => {
    let phone: string | null = null;
    const { page, bridge } = await openHome({
      keys: ONE_KEY,
      statuses: [],
      over: {
        get_user: () => userInfo({ phoneNumber: phone }),
        activate_phone: cooldown === undefined ? {} : { otpCooldownSeconds: cooldown },
        activate_phone_verify: () => {
          phone = "0912345678";
          return bonus === undefined ? {} : { bonusGranted: bonus };
        },
      },
    });
    const banner = page.getByRole("region", { name: "Kích hoạt SĐT" });
    await banner.getByText("Kích hoạt SĐT, nhận 22.500đ").waitFor();
    if (bonus) await screenshots(page, "home", "banner");
    await banner.getByRole("button", { name: "Kích hoạt" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "Kích hoạt số điện thoại" }).waitFor();
    expect(await focusedName(page)).toBe("Số điện thoại");
    expect(await dialog.getByRole("button", { name: "Nhận mã qua Zalo" }).isDisabled()).toBe(true);
    await page.keyboard.type("+84 912 345 678");
    if (bonus) {
      await screenshots(page, "home", "phone-dialog");
      await checkA11y(page, "phone dialog");
    }
    await page.keyboard.press("Enter");
    await dialog.getByText("Nhập mã 6 số đã gửi qua Zalo tới 0912345678.").waitFor();
    expect(bridge.callsOf("activate_phone")).toEqual([{ phone: "0912345678" }]);
    await resendCountdownFrom(dialog, cooldown ?? 30);
    expect(await focusedName(page)).toBe("Mã OTP");
    if (bonus) {
      await screenshots(page, "home", "otp-dialog");
      await checkA11y(page, "otp dialog");
    }
    // The sixth digit verifies at once.
    await page.keyboard.type("123456");
    await dialog.getByText("Kích hoạt thành công").waitFor();
    await dialog.getByText(done).waitFor();
    expect(bridge.callsOf("activate_phone_verify")).toEqual([{ phone: "0912345678", code: "123456" }]);
    if (bonus) {
      await screenshots(page, "home", "phone-done");
      await checkA11y(page, "phone done");
    }
    await dialog.getByRole("button", { name: "Xong" }).click();
    await dialog.waitFor({ state: "hidden" });
    await banner.waitFor({ state: "detached" });
  });

  it("shows the banner only to an e-mail account without a phone, and hides it for the visit", async () => {
    const cases = [
      { user: userInfo({ phoneNumber: null }), shown: true },
      { user: userInfo({ phoneNumber: "0912345678" }), shown: false },
      { user: userInfo({ phoneNumber: null, email: null }), shown: false },
    ];
    for (const { user, shown } of cases) {
      const { page } = await openHome({ keys: ONE_KEY, statuses: [], over: { get_user: user } });
      await page.getByText("5 còn hạn").or(page.getByText("1 còn hạn")).waitFor();
      await page.waitForFunction(() => document.querySelector("aside, nav") !== null);
      await page.getByText("Minh Anh").or(page.getByText("MA")).first().waitFor();
      expect(await page.getByText("Kích hoạt SĐT, nhận 22.500đ").count()).toBe(shown ? 1 : 0);
      if (shown) {
        // The dialog takes the focus and gives it back on Escape.
        await button(page, "Kích hoạt").click();
        await page.getByRole("dialog").waitFor();
        await expect.poll(() => focusedName(page)).toBe("Số điện thoại");
        await page.keyboard.press("Escape");
        await page.getByRole("dialog").waitFor({ state: "hidden" });
        await expect.poll(() => focusedName(page)).toBe("Kích hoạt");
        await button(page, "Để sau").click();
        expect(await page.getByText("Kích hoạt SĐT, nhận 22.500đ").count()).toBe(0);
      }
    }
  });
});

describe("home screen: keyboard", () => {
  it("tabs through toolbar, panel, quick list and footer, and drives the chooser and the menu by keys", async () => {
    const { page, bridge } = await openHome({ statuses: accountStatuses().map((s) => ({ ...s, systemProxy: false })) });
    // Names with a colon come back in the snapshot's quoted form.
    const order = (await tabOrder(page, 60)).map((name) => /^'?[\w-]+ "((?:[^"\\]|\\.)*)"/.exec(name)?.[1] ?? name);
    const want = ["Chọn key", "Ngắt", "Tỉnh: Ngẫu nhiên", "Đổi IP", "Tự đổi IP", "Thêm tùy chọn", "Copy 127.0.0.1:21001", "Xem tất cả", "Xem Shop Shopee #1", "Tắt cổng", "Quản lý key"];
    // Each in turn after the one before (the sidebar comes first and has a switch of the same name).
    let from = 0;
    for (const name of want) {
      const found = order.indexOf(name, from);
      expect(found, `${name} in tab order: ${order.join(" | ")}`).toBeGreaterThanOrEqual(0);
      from = found + 1;
    }

    // The chooser: open with Enter, move down, choose with Enter.
    await chooser(page).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("listbox").waitFor();
    await expect.poll(() => focusedName(page)).toMatch(/Shop Shopee #1/);
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => focusedName(page)).toMatch(/Key #9/);
    await page.keyboard.press("Enter");
    await page.getByRole("listbox").waitFor({ state: "hidden" });
    expect(await bridge.called("save_settings")).toContainEqual({ patch: { lastKeyId: 9 } });
    await expect.poll(() => focusedName(page)).toMatch(/Chọn key/);

    // The more menu: open with Enter, Escape gives focus back.
    await page.getByRole("button", { name: "Thêm tùy chọn" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menu").waitFor();
    expect(await focusWithin(page, "[role=menu]")).toBe(true);
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "hidden" });
    await expect.poll(() => focusedName(page)).toBe("Thêm tùy chọn");

    // The auto-rotate menu: open by keys, Escape closes it.
    await page.getByRole("button", { name: "Tự đổi IP" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "5 phút" }).waitFor();
    await checkA11y(page, "auto-rotate menu");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "5 phút" }).waitFor({ state: "hidden" });
    await expect.poll(() => focusedName(page)).toBe("Tự đổi IP");

    // The province picker: type, Enter picks the first match.
    await page.getByRole("button", { name: "Tỉnh: Ngẫu nhiên" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("textbox", { name: "Tìm tỉnh" }).waitFor();
    await screenshots(page, "home", "province-picker");
    await checkA11y(page, "province picker");
    await page.keyboard.type("da nang");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Tỉnh: Đà Nẵng" }).waitFor();
  });
});
