import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { accountKeys, accountStatuses, NOW } from "./fixtures-keys";
import {
  Bridge,
  checkA11y,
  clickBurst,
  endlessAnimations,
  focusedName,
  focusWithin,
  keyStatus,
  keyView,
  launchBrowser,
  openPage,
  screenshots,
  servePage,
  signedIn,
  tabOrder,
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

function replies(over: Record<string, Reply> = {}): Record<string, Reply> {
  return {
    ...signedIn(accountKeys(), accountStatuses()),
    home_key_id: 12,
    get_provinces: PROVINCES,
    get_pricing: [
      { id: 1, keyType: "NORMAL", duration: 1, price: 5300 },
      { id: 2, keyType: "VIP", duration: 1, price: 14000 },
      { id: 3, keyType: "VIP_1H", duration: 1, price: 1900 },
    ],
    copy_text: null,
    ...over,
  };
}

async function openKeys(over: Record<string, Reply> = {}, viewport?: { width: number; height: number }) {
  const bridge = new Bridge({ replies: replies(over) });
  const page = await openPage(browser, bridge, viewport ? { viewport } : {});
  pages.push(page);
  await page.clock.install({ time: NOW });
  await page.goto(`${server.origin}/?screen=keys`);
  await page.getByRole("table", { name: "Danh sách key" }).waitFor();
  await bridge.called("home_key_id");
  return { page, bridge };
}

const rowIds = (page: AppPage) =>
  page.locator('[role="row"][data-key-id]').evaluateAll((rows) => rows.map((row) => Number(row.getAttribute("data-key-id"))));
const row = (page: AppPage, id: number) => page.locator(`[role="row"][data-key-id="${id}"]`);
const tab = (page: AppPage, name: string) => page.getByRole("tab", { name: new RegExp(`^${name}`) });
const selection = (page: AppPage) => page.getByRole("toolbar", { name: "Thao tác với key đã chọn" });
const select = (page: AppPage, name: string) => page.getByRole("checkbox", { name: `Chọn ${name}` }).click();

describe("keys screen: what shows", () => {
  it("shows the table with counts, sorts by port and back, and follows a search", async () => {
    const { page } = await openKeys();
    await page.getByText("Shop Shopee #1").waitFor();
    expect(await tab(page, "Còn hạn").getAttribute("aria-selected")).toBe("true");
    expect(await page.getByRole("tablist", { name: "Lọc key" }).innerText()).toMatch(/Tất cả\s*6.*Còn hạn\s*5.*Đang chạy\s*3.*Sắp hết hạn\s*1.*Hết hạn\s*1.*Yêu thích\s*0/s);
    expect(await rowIds(page)).toEqual([12, 9, 10, 31, 7]);
    await screenshots(page, "keys", "loaded");
    await checkA11y(page, "key table");

    const port = page.getByRole("columnheader", { name: "Cổng" });
    await port.getByRole("button").click();
    expect(await port.getAttribute("aria-sort")).toBe("ascending");
    // Key 7 has no port: last.
    expect(await rowIds(page)).toEqual([12, 9, 10, 31, 7]);
    await port.getByRole("button").click();
    expect(await port.getAttribute("aria-sort")).toBe("descending");
    expect(await rowIds(page)).toEqual([7, 31, 10, 9, 12]);
    await port.getByRole("button").click();
    expect(await port.getAttribute("aria-sort")).toBe("none");
    expect(await rowIds(page)).toEqual([12, 9, 10, 31, 7]);

    await tab(page, "Tất cả").click();
    expect(await rowIds(page)).toEqual([12, 9, 10, 31, 7, 5]);
    await page.getByRole("textbox", { name: "Tìm key" }).fill("#1");
    expect(await rowIds(page)).toEqual([12, 10]);
    await page.getByRole("textbox", { name: "Tìm key" }).fill("nothing here");
    await page.getByText("Không có key khớp bộ lọc.").waitFor();
    await screenshots(page, "keys", "no-match");
    await page.getByRole("button", { name: "Xóa tìm kiếm" }).click();
    expect(await rowIds(page)).toHaveLength(6);
  });

  it("filters by type and province", async () => {
    const { page } = await openKeys();
    await page.getByRole("combobox", { name: "Loại key" }).click();
    await page.getByRole("option", { name: "VIP 1 Giờ" }).click();
    expect(await rowIds(page)).toEqual([10]);
    await page.getByRole("combobox", { name: "Loại key" }).click();
    await page.getByRole("option", { name: "Mọi loại" }).click();
    await page.getByRole("combobox", { name: "Tỉnh" }).click();
    const options = await page.getByRole("option").allTextContents();
    expect(options).toEqual(["Mọi tỉnh", "Cần Thơ", "Đà Nẵng", "Hà Nội", "Hồ Chí Minh"]);
    await page.getByRole("option", { name: "Cần Thơ" }).click();
    expect(await rowIds(page)).toEqual([31]);
  });

  it.each([
    ["empty", { get_keys: [], all_status: [] }, "Chưa có key"],
    ["error", { get_keys: "x" }, "Không có kết nối mạng"],
  ] as const)("the %s state", async (state, over, title) => {
    const bridge = new Bridge({ replies: replies(over as Record<string, Reply>) });
    if (state === "error") bridge.fail("get_keys", { kind: "network", message: "Không kết nối được máy chủ" });
    const page = await openPage(browser, bridge);
    pages.push(page);
    await page.clock.install({ time: NOW });
    await page.goto(`${server.origin}/?screen=keys`);
    await page.getByText(title).waitFor();
    if (state === "error") {
      bridge.reply("get_keys", accountKeys());
      await screenshots(page, "keys", state);
      await page.getByRole("button", { name: "Thử lại" }).click();
      await page.getByText("Shop Shopee #1").waitFor();
      expect((await bridge.called("get_keys", 2)).at(-1)).toEqual({ refresh: true });
    } else {
      await screenshots(page, "keys", state);
      await page.getByRole("main").getByRole("button", { name: "Mua key" }).last().click();
      expect(await page.locator("header h1").textContent()).toBe("Mua key");
    }
  });

  it("reloads from the service with 'Tải lại'", async () => {
    const { page, bridge } = await openKeys();
    bridge.hold("get_keys");
    await page.getByRole("button", { name: "Tải lại" }).click();
    const call = await bridge.next("get_keys");
    expect(call.args).toEqual({ refresh: true });
    expect(await page.getByRole("button", { name: "Tải lại" }).locator(".animate-spin").count()).toBe(1);
    call.resolve(accountKeys());
    await expect.poll(() => page.getByRole("button", { name: "Tải lại" }).locator(".animate-spin").count()).toBe(0);
  });
});

describe("keys screen: selection and bulk actions", () => {
  it("keeps hidden selected rows aside, and a tab change empties the selection", async () => {
    const { page } = await openKeys();
    await select(page, "Shop Shopee #1");
    await select(page, "Key #9");
    await select(page, "Key #10");
    await selection(page).getByText("Đã chọn 3").waitFor();
    expect(await page.getByRole("checkbox", { name: "Chọn tất cả" }).getAttribute("aria-checked")).toBe("mixed");

    await page.getByRole("textbox", { name: "Tìm key" }).fill("shop");
    await selection(page).getByText("Đã chọn 1").waitFor();
    expect(await page.getByRole("checkbox", { name: "Bỏ chọn tất cả" }).getAttribute("aria-checked")).toBe("true");
    await selection(page).getByRole("button", { name: "Copy" }).click();
    await page.getByRole("button", { name: "Xóa tìm kiếm" }).click();
    await selection(page).getByText("Đã chọn 3").waitFor();

    await tab(page, "Tất cả").click();
    expect(await selection(page).count()).toBe(0);
    await page.getByRole("checkbox", { name: "Chọn tất cả" }).click();
    await selection(page).getByText("Đã chọn 6").waitFor();
    await page.getByRole("checkbox", { name: "Bỏ chọn tất cả" }).click();
    expect(await selection(page).count()).toBe(0);
  });

  it("copies and exports the selected ports", async () => {
    const { page, bridge } = await openKeys({
      copy_ports: { count: 2, missing: 1, path: null },
      export_ports: { count: 2, missing: 1, path: "/home/an/Downloads/cong-20261214.txt" },
    });
    await select(page, "Shop Shopee #1");
    await select(page, "Key #9");
    await select(page, "Tài khoản quảng cáo");
    await selection(page).getByRole("button", { name: "Copy" }).click();
    await toastShown(page, "Đã copy 2 cổng");
    await page.getByText("Bỏ qua 1 key chưa bật cổng.").waitFor();
    await selection(page).getByRole("button", { name: "Xuất .txt" }).click();
    await toastShown(page, "Đã lưu 2 cổng");
    await page.getByText("/home/an/Downloads/cong-20261214.txt · bỏ qua 1 key chưa bật cổng").waitFor();
    expect(bridge.callsOf("copy_ports")).toEqual([{ keyIds: [12, 9, 31] }]);
    expect(bridge.callsOf("export_ports")).toEqual([{ keyIds: [12, 9, 31] }]);

    // A cancelled save dialog shows nothing. The earlier toasts go first: they leave on their own
    // time, which a count taken across them would race. They wait while the pointer is on them.
    bridge.reply("export_ports", { count: 2, missing: 1, path: null });
    const toasts = page.locator("[data-sonner-toast]");
    await page.mouse.move(1, 1);
    await expect.poll(() => toasts.count(), { timeout: 30_000 }).toBe(0);
    await selection(page).getByRole("button", { name: "Xuất .txt" }).click();
    await bridge.called("export_ports", 2);
    await page.waitForTimeout(200);
    expect(await toasts.count()).toBe(0);
  });

  it("offers no port action over keys that do not run", async () => {
    const { page } = await openKeys();
    await select(page, "Key #7");
    for (const name of ["Copy", "Xuất .txt", "Tắt cổng"]) {
      expect(await selection(page).getByRole("button", { name }).isDisabled()).toBe(true);
    }
    expect(await selection(page).getByRole("button", { name: "Đổi IP" }).isDisabled()).toBe(true);
    await selection(page).getByRole("button", { name: "Tắt cổng" }).locator("..").hover();
    await page.getByRole("tooltip", { name: "Chưa bật cổng" }).waitFor();
    await checkA11y(page, "selection toolbar");
  });

  it("closes ports one after another and stops at the first failure", async () => {
    const { page, bridge } = await openKeys();
    bridge.hold("disconnect_key");
    await select(page, "Shop Shopee #1");
    await select(page, "Key #9");
    await select(page, "Key #10");
    await selection(page).getByRole("button", { name: "Tắt cổng" }).click();
    const first = await bridge.next("disconnect_key");
    expect(first.args).toEqual({ keyId: 12 });
    await page.waitForTimeout(100);
    expect(bridge.callsOf("disconnect_key")).toHaveLength(1);
    first.resolve(null);
    const second = await bridge.next("disconnect_key");
    expect(second.args).toEqual({ keyId: 9 });
    second.reject({ kind: "port", message: "Không đóng được cổng 21002" });
    await page.getByText("Không đóng được cổng 21002").waitFor();
    await page.waitForTimeout(100);
    expect(bridge.callsOf("disconnect_key")).toHaveLength(2);
    expect(await page.getByText(/Đã tắt/).count()).toBe(0);
  });

  it("changes IPs in turn, skipping keys that still wait, and sums the outcome", async () => {
    const { page, bridge } = await openKeys();
    bridge.hold("change_ip");
    await select(page, "Shop Shopee #1");
    await select(page, "Key #9");
    await select(page, "Key #10");
    await selection(page).getByRole("button", { name: "Đổi IP" }).click();
    const popover = page.getByRole("dialog");
    await popover.getByText("Đổi IP 3 key đang chạy").waitFor();
    await popover.getByText("1 key chưa hết thời gian chờ, sẽ bỏ qua.").waitFor();
    await popover.getByRole("option", { name: "Hồ Chí Minh" }).click();
    await screenshots(page, "keys", "bulk-change-ip");
    await popover.getByRole("button", { name: "Đổi IP 2 key" }).click();

    const first = await bridge.next("change_ip");
    expect(first.args).toEqual({ keyId: 12, provinceId: 79 });
    await page.waitForTimeout(100);
    expect(bridge.callsOf("change_ip")).toHaveLength(1);
    first.resolve(keyStatus(12, { connected: true, port: 21001, upstream: "1.1.1.1:80", systemProxy: true }));
    const second = await bridge.next("change_ip");
    expect(second.args).toEqual({ keyId: 10, provinceId: 79 });
    second.reject({ kind: "rateLimited", message: "Vui lòng đợi 12 giây nữa để đổi IP.", retryAfter: 12 });
    await toastShown(page, "Đã đổi IP 1 key · Hồ Chí Minh");
    await page.getByText("2 đang chờ").waitFor();
    expect(await popover.count()).toBe(0);
  });
});

describe("keys screen: rows", () => {
  it("opens and closes ports, each row keeping its own loading state", async () => {
    const { page, bridge } = await openKeys();
    bridge.hold("connect_key");
    await row(page, 31).getByRole("button", { name: "Kết nối" }).click();
    await row(page, 7).getByRole("button", { name: "Kết nối" }).click();
    const a = await bridge.next("connect_key");
    const b = await bridge.next("connect_key");
    expect(a.args).toEqual({ keyId: 31, provinceId: null, systemProxy: false });
    b.resolve(keyStatus(7, { connected: true, port: 21005 }));
    await toastShown(page, "Đã mở cổng 127.0.0.1:21005");
    // Key 31's call still runs: its button still shows it.
    expect(await row(page, 31).getByRole("button", { name: "Kết nối" }).getAttribute("aria-busy")).toBe("true");
    a.resolve(keyStatus(31, { connected: true, port: 21004 }));
    await toastShown(page, "Đã mở cổng 127.0.0.1:21004");
    await row(page, 31).getByRole("button", { name: "Ngắt" }).waitFor();

    bridge.fail("disconnect_key", { kind: "port", message: "Không đóng được cổng" });
    // The pointer rests on key 7's button, whose tooltip opens over key 31's row when the run is
    // slow; it moves off first, as a user's would.
    await page.mouse.move(0, 0);
    await row(page, 31).getByRole("button", { name: "Ngắt" }).click();
    await page.getByText("Không đóng được cổng").waitFor();
  });

  it("copies from the cells and the 'Thêm' menu", async () => {
    const { page, bridge } = await openKeys();
    await row(page, 12).getByRole("button", { name: "Copy 127.0.0.1:21001" }).click();
    await toastShown(page, "Đã copy 127.0.0.1:21001");
    await row(page, 12).getByRole("button", { name: "Copy 113.160.4.21:8080" }).click();
    await toastShown(page, "Đã copy 113.160.4.21:8080");
    await row(page, 12).getByRole("button", { name: "Thêm" }).click();
    await screenshots(page, "keys", "row-menu");
    await checkA11y(page, "row menu");
    const menu = page.getByRole("menu");
    await menu.getByRole("menuitem", { name: "socks5://127.0.0.1:21001" }).click();
    await row(page, 7).getByRole("button", { name: "Thêm" }).click();
    expect(await menu.getByRole("menuitem", { name: "127.0.0.1:…", exact: true }).getAttribute("aria-disabled")).toBe("true");
    expect(await menu.getByRole("menuitem", { name: "IP:Port" }).getAttribute("aria-disabled")).toBe("true");
    expect(await menu.getByRole("menuitem", { name: "Kiểm tra" }).getAttribute("aria-disabled")).toBe("true");
    await menu.getByRole("menuitem", { name: "Proxy key" }).click();
    expect(bridge.callsOf("copy_text")).toEqual([
      { kind: "local", keyId: 12 },
      { kind: "upstream", keyId: 12 },
      { kind: "localSocks", keyId: 12 },
      { kind: "key", keyId: 7 },
    ]);
  });

  it("changes one key's IP in the province it remembers", async () => {
    const { page, bridge } = await openKeys({
      change_ip: keyStatus(10, {
        keyType: "VIP_1H",
        connected: true,
        port: 21003,
        upstream: "27.72.9.9:8000",
        publicIp: "27.72.9.9",
        province: "Đà Nẵng",
      }),
    });
    await row(page, 10).getByRole("button", { name: "Đổi IP Key #10" }).click();
    const popover = page.getByRole("dialog", { name: undefined }).filter({ hasText: "Đổi IP · Key #10" });
    await popover.getByRole("option", { name: "Đà Nẵng" }).click();
    expect(await page.evaluate(() => localStorage.getItem("qm-ip-province"))).toBe('{"10":48}');
    await screenshots(page, "keys", "row-change-ip");
    await popover.getByRole("button", { name: "Đổi IP", exact: true }).click();
    await toastShown(page, "Đã đổi IP · 27.72.9.9");
    await page.getByText("Đà Nẵng · cổng giữ nguyên.").waitFor();
    expect(bridge.callsOf("change_ip")).toEqual([{ keyId: 10, provinceId: 48 }]);
    await popover.waitFor({ state: "detached" });
    // Key 9 still waits: its tooltip counts down.
    // The pointer crosses the row before it rests on the button, as a person's does.
    await row(page, 9).hover({ position: { x: 5, y: 5 } });
    await row(page, 9).getByRole("button", { name: "Đổi IP Key #9" }).hover();
    await page.getByRole("tooltip", { name: /^Đổi IP · \d+s$/ }).waitFor();
  });

  // The list read beside the status still names the address from before the outage. Nothing may
  // turn for as long as the address is unknown, and once stopped the key shows no address.
  it.each([
    { name: "after a change of IP lost its answer", changing: true, hint: "Chờ địa chỉ…" },
    { name: "after a start that could not read it", changing: false, hint: "Đổi IP" },
  ])("a key whose address is unknown, $name: still, and no old address once stopped", async ({ changing, hint }) => {
    const unknown = keyStatus(12, { connected: true, port: 21001, upstreamUnknown: true, changing });
    const { page, bridge } = await openKeys({ all_status: [unknown, ...accountStatuses().slice(1)] });
    await row(page, 12).getByText("Chưa rõ địa chỉ").waitFor();
    // The pointer crosses the row, which mounts its menus, and rests on the change's button.
    await row(page, 12).hover({ position: { x: 5, y: 5 } });
    await row(page, 12).getByRole("button", { name: "Đổi IP Shop Shopee #1" }).hover();
    await page.getByRole("tooltip", { name: hint, exact: true }).waitFor();
    expect(await endlessAnimations(page, '[role="row"][data-key-id="12"]')).toEqual([]);

    await bridge.emit("status-changed", keyStatus(12, { port: null }));
    await row(page, 12).getByText("Tắt", { exact: true }).waitFor();
    const cells = row(page, 12).getByRole("cell");
    // The address and the province: a dash each, as for a key the service named no address for.
    expect([await cells.nth(3).innerText(), await cells.nth(4).innerText()]).toEqual(["—", "—"]);
  });

  it("marks favourites, opens a key on the home screen, and saves a 100-character note", async () => {
    const { page, bridge } = await openKeys({ update_note: null });
    await row(page, 9).getByRole("button", { name: "Yêu thích" }).click();
    await tab(page, "Yêu thích").click();
    expect(await rowIds(page)).toEqual([9]);
    expect(await page.evaluate(() => localStorage.getItem("qm-favorite-keys"))).toBe("[9]");
    await row(page, 9).getByRole("button", { name: "Bỏ yêu thích" }).click();
    await page.getByText("Bấm ☆ để thêm key yêu thích.").waitFor();
    await tab(page, "Còn hạn").click();

    await row(page, 31).getByRole("button", { name: "Thêm" }).click();
    await page.getByRole("menuitem", { name: "Ghi chú" }).click();
    const dialog = page.getByRole("dialog", { name: "Ghi chú cho key" });
    const field = dialog.getByRole("textbox", { name: "Ghi chú" });
    expect(await field.inputValue()).toBe("Tài khoản quảng cáo");
    await expect.poll(() => focusedName(page)).toBe("Ghi chú");
    await screenshots(page, "keys", "note-dialog");
    await checkA11y(page, "note dialog");
    await field.fill("");
    const long = "x".repeat(99) + "  y";
    await field.pressSequentially(long);
    expect(await field.inputValue()).toBe("x".repeat(99) + " ");
    await page.keyboard.press("Enter");
    await toastShown(page, "Đã lưu ghi chú");
    expect(bridge.callsOf("update_note")).toEqual([{ keyId: 31, note: "x".repeat(99) + " " }]);
    await dialog.waitFor({ state: "detached" });

    await row(page, 9).getByRole("button", { name: "Key #9", exact: true }).click();
    expect(await page.locator("header h1").textContent()).toBe("Trang chủ");
    expect(bridge.callsOf("save_settings")).toContainEqual({ patch: { lastKeyId: 9 } });
  });

  it("reads a key type it does not know, or none, as Thường", async () => {
    const past = "2026-12-01T00:00:00Z";
    const { page } = await openKeys({
      get_keys: [
        keyView(61, { keyType: "vip", note: "Lạ", isActive: false, expiredAt: past }),
        keyView(62, { keyType: null, note: "Trống" }),
        keyView(63, { keyType: "VIP", note: "Riêng" }),
      ],
      all_status: [],
      home_key_id: 62,
    });
    await tab(page, "Tất cả").click();
    for (const id of [61, 62]) expect(await row(page, id).locator('[data-slot="badge"]').first().textContent()).toBe("Thường");
    await page.getByRole("combobox", { name: "Loại key" }).click();
    await page.getByRole("option", { name: "Thường" }).click();
    expect((await rowIds(page)).sort()).toEqual([61, 62]);

    await row(page, 61).getByRole("button", { name: "Gia hạn" }).click();
    const renew = page.getByRole("dialog", { name: "Gia hạn Key Thường" });
    await renew.getByRole("button", { name: "Gia hạn · 5.300đ" }).waitFor();
    await renew.getByText("5.300đ", { exact: true }).waitFor();
  });

  it("renews an expired key and tests a running one", async () => {
    const { page, bridge } = await openKeys({
      test_proxy: { ok: true, ip: "113.160.4.21", directIp: "14.0.0.1", latencyMs: 182, message: "Proxy hoạt động tốt." },
      renew_key: null,
    });
    await tab(page, "Hết hạn").click();
    await row(page, 5).getByRole("button", { name: "Gia hạn" }).click();
    const renew = page.getByRole("dialog", { name: "Gia hạn Key Thường" });
    await renew.getByText("Cũ · thời gian cộng thêm vào hạn hiện tại.").waitFor();
    await renew.getByRole("button", { name: "1 tuần" }).click();
    await renew.getByRole("button", { name: "Gia hạn · 37.100đ" }).waitFor();
    await screenshots(page, "keys", "renew-dialog");
    await checkA11y(page, "renew dialog");
    await renew.getByRole("button", { name: "Gia hạn · 37.100đ" }).click();
    await toastShown(page, "Gia hạn thành công 7 ngày");
    expect(bridge.callsOf("renew_key")).toEqual([{ keyId: 5, duration: 7 }]);

    await tab(page, "Còn hạn").click();
    await row(page, 12).getByRole("button", { name: "Thêm" }).click();
    await page.getByRole("menuitem", { name: "Kiểm tra" }).click();
    const test = page.getByRole("dialog", { name: "Kiểm tra proxy" });
    await test.getByText("Proxy hoạt động tốt.").waitFor();
    await test.getByText("182 ms").waitFor();
    await screenshots(page, "keys", "test-dialog");
    await checkA11y(page, "test dialog");
    await test.getByRole("button", { name: "Kiểm tra lại" }).click();
    await bridge.called("test_proxy", 2);
    expect(bridge.callsOf("test_proxy")).toEqual([{ keyId: 12 }, { keyId: 12 }]);
  });
});

describe("keys screen: dialogs stay with what they were opened for", () => {
  it("a burst of clicks on the renewal's button renews once, though a refusal leaves it ready", async () => {
    const { page, bridge } = await openKeys();
    bridge.fail("renew_key", { kind: "http", status: 400, message: "Thời hạn không hợp lệ.", retryAfter: null, code: "INVALID_DURATION" });
    await tab(page, "Tất cả").click();
    await row(page, 5).getByRole("button", { name: "Gia hạn" }).click();
    const renew = page.getByRole("dialog", { name: "Gia hạn Key Thường" });
    const pay = renew.getByRole("button", { name: "Gia hạn · 5.300đ" });
    await clickBurst(page, pay, 3, 900, async () => {
      await bridge.called("renew_key");
      await expect.poll(() => pay.getAttribute("aria-busy")).toBeNull();
    });
    await page.waitForTimeout(200);
    expect(bridge.callsOf("renew_key")).toEqual([{ keyId: 5, duration: 1 }]);
    expect(await renew.getAttribute("data-state")).toBe("open");
  });

  it("one key's renewal ending leaves another key's renewal dialog open", async () => {
    const { page, bridge } = await openKeys({ renew_key: null });
    bridge.hold("renew_key");
    await tab(page, "Tất cả").click();
    await row(page, 5).getByRole("button", { name: "Gia hạn" }).click();
    const first = page.getByRole("dialog", { name: "Gia hạn Key Thường" });
    await first.getByRole("button", { name: "1 tuần" }).click();
    await first.getByRole("button", { name: "Gia hạn · 37.100đ" }).click();
    const held = await bridge.next("renew_key");
    await page.keyboard.press("Escape");
    await first.waitFor({ state: "detached" });
    // A row away from the hint that focus, handed back by Escape, shows over the first key's row.
    await row(page, 12).getByRole("button", { name: "Thêm" }).click();
    await page.getByRole("menuitem", { name: "Gia hạn" }).click();
    const second = page.getByRole("dialog", { name: "Gia hạn Key VIP" });
    await second.getByText("Shop Shopee #1 · thời gian cộng thêm vào hạn hiện tại.").waitFor();

    held.resolve(null);
    // The first key's toast, with its own term; the second key's dialog stays as it was.
    await toastShown(page, "Gia hạn thành công 7 ngày");
    await page.waitForTimeout(300);
    expect(await second.count()).toBe(1);
    expect(await second.getByRole("button", { name: "1 ngày" }).getAttribute("aria-pressed")).toBe("true");
    await screenshots(page, "keys", "renew-another-key");

    await second.getByRole("button", { name: "Gia hạn · 14.000đ" }).click();
    (await bridge.next("renew_key")).resolve(null);
    await toastShown(page, "Gia hạn thành công 1 ngày");
    await second.waitFor({ state: "detached" });
    expect(bridge.callsOf("renew_key")).toEqual([
      { keyId: 5, duration: 7 },
      { keyId: 12, duration: 1 },
    ]);
  });

  it.each([
    ["the renewal dialog", "Gia hạn Key Thường", (page: AppPage) => row(page, 5).getByRole("button", { name: "Gia hạn" })],
    ["the port plan dialog", "Bật cổng", (page: AppPage) => selection(page).getByRole("button", { name: "Bật cổng" })],
  ] as const)("a burst of clicks on what opens %s leaves it open until a click after them", async (name, title, opener) => {
    const plan = { start: 21005, end: 21005, assignments: [{ keyId: 7, port: 21005, from: null, running: false }], skipped: [] };
    const { page } = await openKeys({ plan_ports: plan });
    await tab(page, "Tất cả").click();
    await select(page, "Key #7");
    const dialog = page.getByRole("dialog", { name: title });
    // The second click lands on the backdrop, which covers the button now.
    const spot = await clickBurst(page, opener(page), 2, 900, () => dialog.waitFor());
    await page.clock.runFor(3_000);
    await page.waitForTimeout(200);
    expect(await dialog.count()).toBe(1);
    expect(await dialog.getAttribute("data-state")).toBe("open");
    await screenshots(page, "keys", `click-burst-${name.replaceAll(" ", "-")}`);

    await page.mouse.click(spot.x, spot.y);
    await expect.poll(() => dialog.count()).toBe(0);
  });
});

describe("keys screen: many keys", () => {
  it("renders only the rows in view and follows the scroll", async () => {
    const many = Array.from({ length: 200 }, (_, i) => keyView(i + 1, { note: `Key số ${i + 1}` }));
    const { page } = await openKeys({ get_keys: many, all_status: [], home_key_id: 1 });
    await row(page, 1).waitFor();
    const table = page.getByRole("table", { name: "Danh sách key" });
    expect(await table.getAttribute("aria-rowcount")).toBe("201");
    const rendered = await page.locator("[role=row][data-key-id]").count();
    expect(rendered).toBeLessThan(30);
    await table.evaluate((el) => el.parentElement!.scrollTo({ top: el.parentElement!.scrollHeight }));
    await row(page, 200).waitFor();
    expect(await row(page, 200).getAttribute("aria-rowindex")).toBe("201");
    expect(await row(page, 1).count()).toBe(0);
    expect(await page.locator("[role=row][data-key-id]").count()).toBeLessThan(30);
  });
});

describe("keys screen: window and keyboard", () => {
  it("hides the pill on a narrow window while keys are selected", async () => {
    const { page } = await openKeys({}, { width: 1000, height: 680 });
    const pill = page.getByRole("button", { name: "Copy 127.0.0.1:21001" }).last();
    expect(await page.getByRole("button", { name: "Các cổng đang mở" }).isVisible()).toBe(true);
    await select(page, "Key #7");
    await selection(page).waitFor();
    expect(await page.getByRole("button", { name: "Các cổng đang mở" }).isVisible()).toBe(false);
    await screenshots(page, "keys", "narrow-selection");
    await page.getByRole("button", { name: "Bỏ chọn" }).click();
    expect(await pill.isVisible()).toBe(true);
  });

  it("tabs through tabs, toolbar, header and rows; works by keyboard", async () => {
    const { page, bridge } = await openKeys({
      get_keys: [keyView(1, { note: "Một" }), keyView(2, { note: "Hai", connected: true, port: 21002 })],
      all_status: [keyStatus(2, { connected: true, port: 21002 })],
      home_key_id: 1,
    });
    await page.getByText("Hai").waitFor();
    const order = await tabOrder(page);
    const start = order.indexOf("Hướng dẫn") + 1;
    expect(order.slice(start)).toEqual([
      "Còn hạn 2",
      "Tải lại",
      "Loại key",
      "Tỉnh",
      "Tìm key",
      "Mua key",
      "Chọn tất cả",
      "Key",
      "Tỉnh",
      "Còn lại",
      "Cổng",
      "Trạng thái",
      "Chọn Một",
      "Yêu thích",
      "Một",
      "Kết nối",
      "Thêm",
      "Chọn Hai",
      "Yêu thích",
      "Hai",
      "Copy 127.0.0.1:21002",
      "Đổi IP Hai",
      "Ngắt",
      "Thêm",
      "Copy 127.0.0.1:21002",
      "Copy tất cả",
    ]);

    // Sort by keyboard, select by keyboard, the menu by keyboard.
    await page.getByRole("columnheader", { name: "Cổng" }).getByRole("button").focus();
    await page.keyboard.press("Enter");
    expect(await page.getByRole("columnheader", { name: "Cổng" }).getAttribute("aria-sort")).toBe("ascending");
    await page.getByRole("checkbox", { name: "Chọn Hai" }).focus();
    await page.keyboard.press("Space");
    await selection(page).getByText("Đã chọn 1").waitFor();
    await row(page, 2).getByRole("button", { name: "Thêm" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => focusedName(page)).toBe("127.0.0.1:21002");
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => focusedName(page)).toBe("socks5://127.0.0.1:21002");
    await page.keyboard.press("Enter");
    await page.getByText("Đã copy").first().waitFor();
    expect(bridge.callsOf("copy_text").at(-1)).toEqual({ kind: "localSocks", keyId: 2 });

    // The note dialog: focus inside, Escape closes and gives focus back.
    await row(page, 2).getByRole("button", { name: "Thêm" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => focusedName(page)).toBe("127.0.0.1:21002");
    await page.keyboard.press("End");
    await expect.poll(() => focusedName(page)).toBe("Gia hạn");
    await page.keyboard.press("ArrowUp");
    await expect.poll(() => focusedName(page)).toBe("Ghi chú");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Ghi chú cho key" }).waitFor();
    await expect.poll(() => focusWithin(page, '[role="dialog"]')).toBe(true);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await expect.poll(() => focusedName(page)).toBe("Thêm");
  });
});
