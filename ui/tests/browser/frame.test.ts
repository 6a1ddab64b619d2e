import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  appInfo,
  Bridge,
  checkA11y,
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

interface Open {
  search?: string;
  /** Installs the page clock at this time before the page loads. */
  clock?: number;
}

async function open(bridge: Bridge, { search = "", clock }: Open = {}): Promise<AppPage> {
  const page = await openPage(browser, bridge);
  pages.push(page);
  if (clock !== undefined) await page.clock.install({ time: clock });
  await page.goto(`${server.origin}/${search}`);
  return page;
}

/** A signed-in frame, shown once the balance is in. */
async function openFrame(replies: Record<string, Reply>, options: Open = {}) {
  const bridge = new Bridge({ replies });
  const page = await open(bridge, options);
  await page.getByText("186.300đ").first().waitFor();
  return { page, bridge };
}

// Home asks for the provinces of a connected key: without them the screenshots show an error toast.
const connected = (keyType = "VIP", over: Record<string, unknown> = {}) => ({
  ...signedIn(
    [keyView(1, { keyType, connected: true, port: 21001 }), keyView(2)],
    [keyStatus(1, { keyType, connected: true, port: 21001, ...over })],
  ),
  get_provinces: [],
});

const title = (page: AppPage) => page.locator("header h1").textContent();
const toasts = (page: AppPage) => page.locator("[data-sonner-toast]");
const banner = (page: AppPage) => page.locator('[role="status"][data-phase]');
const machineSwitch = (page: AppPage) => page.getByRole("switch", { name: "Proxy toàn máy" });
const rotateSwitch = (page: AppPage) => page.getByRole("switch", { name: "Tự đổi IP" });

describe("starting", () => {
  it("shows only the pulsing logo until app_info answers, whatever the screen parameter says", async () => {
    const bridge = new Bridge({ replies: signedIn(), hold: ["app_info"] });
    const page = await open(bridge, { search: "?screen=settings" });
    const call = await bridge.next("app_info");
    await page.waitForSelector('[data-view="loading"] img');
    expect(await page.locator("nav, header, main, [data-screen-placeholder]").count()).toBe(0);
    await screenshots(page, "frame", "starting");

    call.resolve(appInfo());
    await page.waitForSelector('[data-view="signed-in"]');
    expect(await title(page)).toBe("Cài đặt");
    const current = page.locator('nav [aria-current="page"]');
    await expect.poll(() => current.textContent()).toBe("Cài đặt");
    expect(page.errors).toEqual([]);
  });

  it("navigates by the sidebar, the balance card and the account menu, marking the current page", async () => {
    const { page } = await openFrame(signedIn());
    expect(await title(page)).toBe("Trang chủ");
    for (const [item, header] of [
      ["Key", "Key của tôi"],
      ["Mua key", "Mua key"],
      ["Cài đặt", "Cài đặt"],
      ["Trang chủ", "Trang chủ"],
    ]) {
      await page.getByRole("navigation", { name: "Điều hướng" }).getByRole("button", { name: item, exact: true }).click();
      expect(await title(page)).toBe(header);
      expect(await page.locator('nav [aria-current="page"]').textContent()).toBe(item);
      expect(await page.locator("[aria-current]").count()).toBe(1);
    }

    const topUp = page.getByRole("button", { name: "Nạp tiền" });
    expect(await topUp.getAttribute("class")).toContain("bg-primary");
    await topUp.click();
    expect(await title(page)).toBe("Nạp tiền");
    expect(await page.locator("nav [aria-current]").count()).toBe(0);
    expect(await topUp.getAttribute("class")).toContain("bg-accent");

    await page.getByRole("button", { name: "Tài khoản" }).click();
    await page.getByRole("menuitem", { name: /Cài đặt/ }).click();
    expect(await title(page)).toBe("Cài đặt");
    await page.getByRole("button", { name: "Tài khoản" }).click();
    await page.getByRole("menuitem", { name: /Số dư/ }).click();
    expect(await title(page)).toBe("Nạp tiền");
    expect(page.errors).toEqual([]);
  });

  it("marks the Key item while a key expires soon, recounted on the 30 s tick", async () => {
    const start = Date.parse("2026-12-14T10:00:00Z");
    // 5 min 10 s left: not yet soon for a one-hour key; 30 s later it is.
    const expiring = keyView(3, { keyType: "VIP_1H", expiredAt: new Date(start + 310_000).toISOString() });
    const expired = keyView(4, { keyType: "VIP_1H", isActive: false, expiredAt: new Date(start + 60_000).toISOString() });
    const { page } = await openFrame(signedIn([keyView(1), expiring, expired]), { clock: start });
    const dot = page.getByRole("img", { name: /key sắp hết hạn/ });
    expect(await dot.count()).toBe(0);

    await page.clock.fastForward(30_000);
    await dot.waitFor();
    expect(await dot.getAttribute("aria-label")).toBe("1 key sắp hết hạn");
    expect(await dot.getAttribute("title")).toBe("1 key sắp hết hạn");
    await page.getByRole("button", { name: "Key 1 key sắp hết hạn" }).waitFor();
  });

  it("shows the balance as stale, refreshes it, and shows a dash without a user", async () => {
    const bridge = new Bridge({ replies: { ...signedIn(), get_user: "offline" } });
    bridge.fail("get_user", { kind: "network", message: "Không có kết nối mạng" });
    const page = await open(bridge);
    await page.waitForSelector('[data-view="signed-in"]');
    await page.getByText("—").first().waitFor();

    bridge.reply("get_user", { id: 7, balance: 186300 });
    await page.getByRole("button", { name: "Cập nhật số dư" }).click();
    await page.getByText("186.300đ").waitFor();
    expect(await bridge.called("get_user", 2)).toHaveLength(2);

    bridge.fail("get_user", { kind: "network", message: "Không có kết nối mạng" });
    await page.getByRole("button", { name: "Cập nhật số dư" }).click();
    await page.locator("[data-stale]").waitFor();
    expect(await page.locator("[data-stale]").textContent()).toBe("186.300đ");
    await page.mouse.move(600, 400);
    await page.getByRole("button", { name: "Cập nhật số dư" }).hover();
    await page.getByRole("tooltip", { name: "Chưa cập nhật" }).waitFor();
  });
});

describe("quick switches", () => {
  it("'Proxy toàn máy' with no key connected only saves the choice, without a toast", async () => {
    // The home screen behind asks for the provinces of its picker.
    const { page, bridge } = await openFrame({ ...signedIn(), get_provinces: [] });
    await machineSwitch(page).click();
    await expect.poll(() => machineSwitch(page).getAttribute("aria-checked")).toBe("true");
    expect(bridge.callsOf("save_settings")).toContainEqual({ patch: { systemProxyOnConnect: true } });
    expect(bridge.callsOf("set_system_proxy")).toEqual([]);
    await page.waitForTimeout(300);
    expect(await toasts(page).count()).toBe(0);
  });

  it("'Proxy toàn máy' on and off while connected points the system proxy at the key and back", async () => {
    const { page, bridge } = await openFrame(connected());
    bridge.reply("set_system_proxy", (args: { keyId: number | null }) =>
      args.keyId === null ? null : keyStatus(1, { connected: true, port: 21001, systemProxy: true }),
    );
    await machineSwitch(page).click();
    await toastShown(page, "Đã bật proxy toàn máy");
    await expect.poll(() => machineSwitch(page).getAttribute("aria-checked")).toBe("true");

    await machineSwitch(page).click();
    await toastShown(page, "Đã tắt proxy toàn máy");
    await page.getByText("Cổng local vẫn mở.").waitFor();
    // The null reply leaves the key running without the whole-machine proxy.
    await expect.poll(() => machineSwitch(page).getAttribute("aria-checked")).toBe("false");
    expect(bridge.callsOf("set_system_proxy")).toEqual([{ keyId: 1 }, { keyId: null }]);
    expect(bridge.callsOf("save_settings").filter((a) => "systemProxyOnConnect" in (a.patch as object))).toEqual([
      { patch: { systemProxyOnConnect: true } },
      { patch: { systemProxyOnConnect: false } },
    ]);
  });

  it("'Proxy toàn máy' is off with a hint where the machine cannot do it", async () => {
    const { page } = await openFrame({ ...signedIn(), app_info: appInfo({ systemProxySupported: false }) });
    expect(await machineSwitch(page).isDisabled()).toBe(true);
    await page.getByText("Proxy toàn máy").hover();
    await page.getByRole("tooltip", { name: "Chưa hỗ trợ trên máy này" }).waitFor();
  });

  it("'Tự đổi IP' waits for a connection, then asks 300 s for a one-hour key", async () => {
    const idle = await openFrame(signedIn([keyView(1, { keyType: "VIP_1H" })]));
    expect(await rotateSwitch(idle.page).isDisabled()).toBe(true);
    await idle.page.getByText("Tự đổi IP").hover();
    await idle.page.getByRole("tooltip", { name: "Kết nối để bật" }).waitFor();

    const { page, bridge } = await openFrame(connected("VIP_1H"));
    bridge.reply("set_auto_rotate", (args: { seconds: number | null }) =>
      keyStatus(1, { keyType: "VIP_1H", connected: true, port: 21001, autoRotateSecs: args.seconds }),
    );
    await rotateSwitch(page).click();
    await toastShown(page, "Tự đổi IP mỗi 5 phút");
    await expect.poll(() => rotateSwitch(page).getAttribute("aria-checked")).toBe("true");
    await rotateSwitch(page).click();
    await toastShown(page, "Đã tắt tự đổi IP");
    await expect.poll(() => rotateSwitch(page).getAttribute("aria-checked")).toBe("false");
    expect(bridge.callsOf("set_auto_rotate")).toEqual([
      { keyId: 1, seconds: 300 },
      { keyId: 1, seconds: null },
    ]);
  });

  it("a switch that needs the helper asks for it, installs it and runs again; a failed install keeps the dialog", async () => {
    const { page, bridge } = await openFrame(connected());
    bridge.fail("set_system_proxy", { kind: "needsHelper", message: "Cần cấp quyền" });
    bridge.fail("install_helper", { kind: "helper", message: "Không cài được trình trợ giúp" });
    await machineSwitch(page).click();
    const dialog = page.getByRole("dialog", { name: "Cấp quyền đặt proxy hệ thống" });
    await dialog.waitFor();
    expect(await dialog.locator("strong").textContent()).toBe("một lần");
    // The app behind the dialog is blurred by a filter of its own, which WebKit draws without a GPU.
    // Its transition is run to the end first: a loaded machine can hold it at its start for seconds.
    const appFilter = () =>
      page.evaluate(() => {
        const app = document.querySelector("#root > [data-view]")!;
        for (const running of app.getAnimations()) running.finish();
        return getComputedStyle(app).filter;
      });
    await expect.poll(appFilter).toBe("blur(3px)");
    await screenshots(page, "frame", "helper-dialog");
    await checkA11y(page, "helper dialog");

    await dialog.getByRole("button", { name: "Tiếp tục" }).click();
    await page.getByText("Không cài được trình trợ giúp").waitFor();
    expect(await dialog.isVisible()).toBe(true);
    expect(bridge.callsOf("set_system_proxy")).toHaveLength(1);

    bridge.reply("install_helper", null);
    bridge.reply("set_system_proxy", keyStatus(1, { connected: true, port: 21001, systemProxy: true }));
    await dialog.getByRole("button", { name: "Tiếp tục" }).click();
    await toastShown(page, "Đã cấp quyền");
    await toastShown(page, "Đã bật proxy toàn máy");
    expect(await dialog.count()).toBe(0);
    await expect.poll(appFilter).toBe("none");
    expect(bridge.callsOf("install_helper")).toHaveLength(2);
    expect(bridge.callsOf("set_system_proxy")).toEqual([{ keyId: 1 }, { keyId: 1 }]);
  });
});

describe("session", () => {
  it("a failed logout keeps the dialog and the session; a good one signs out", async () => {
    const { page, bridge } = await openFrame(signedIn());
    bridge.fail("logout", { kind: "systemProxy", message: "Không trả lại được cài đặt mạng" });
    await page.getByRole("button", { name: "Tài khoản" }).click();
    await screenshots(page, "frame", "account-menu");
    await checkA11y(page, "account menu");
    await page.getByRole("menuitem", { name: "Đăng xuất" }).click();
    const dialog = page.getByRole("dialog", { name: "Đăng xuất khỏi Quillmark?" });
    await dialog.waitFor();
    await screenshots(page, "frame", "logout-dialog");
    await checkA11y(page, "logout dialog");

    await dialog.getByRole("button", { name: "Đăng xuất" }).click();
    await page.getByText("Không trả lại được cài đặt mạng").waitFor();
    expect(await dialog.isVisible()).toBe(true);
    expect(await page.locator('[data-view="signed-in"]').count()).toBe(1);

    bridge.reply("logout", null);
    await dialog.getByRole("button", { name: "Đăng xuất" }).click();
    await page.waitForSelector('[data-view="signed-out"]');
    expect(await dialog.count()).toBe(0);
    expect(bridge.callsOf("logout")).toHaveLength(2);
    expect(page.errors).toEqual([]);
  });

  it("an expired session swaps to the sign-in layout, and the next sign-in returns to the same screen", async () => {
    const { page, bridge } = await openFrame(signedIn());
    await page.getByRole("button", { name: "Mua key" }).click();
    await bridge.emit("session-expired");
    await page.waitForSelector('[data-view="signed-out"]');
    expect(await page.locator("nav").count()).toBe(0);
    await bridge.emit("session-changed", true);
    await page.waitForSelector('[data-view="signed-in"]');
    expect(await title(page)).toBe("Mua key");
  });

  it("the header buttons open the support chat and the guide", async () => {
    const { page, bridge } = await openFrame(signedIn());
    await page.getByRole("button", { name: "Hỗ trợ Telegram" }).click();
    // The home screen has a guide button of its own; this is the header's.
    const guide = page.locator("header").getByRole("button", { name: "Hướng dẫn" });
    await guide.click();
    const urls = (await bridge.called("open_external", 2)).map((args) => args.url);
    expect(urls[0]).toMatch(/^https:\/\/t\.me\//);
    expect(urls[1]).toMatch(/^https:\/\/[^/]+\/huong-dan$/);

    bridge.fail("open_external", { kind: "validation", message: "Liên kết không được phép." });
    await guide.click();
    await page.getByText("Liên kết không được phép.").waitFor();
  });
});

const A = {
  version: "0.3.0",
  currentVersion: "0.2.0",
  notes: "## Có gì mới\n- Đổi IP nhanh hơn\n- Sửa lỗi proxy toàn máy\n• Giao diện gọn hơn",
  date: "2026-12-01T08:00:00Z",
};
const B = { version: "0.4.0", currentVersion: "0.2.0", notes: null, date: null };
const MB = 1024 * 1024;

describe("update", () => {
  it("installs once however often it is asked, shows the download and restarts", async () => {
    const { page, bridge } = await openFrame({ ...signedIn(), update_pending: A });
    bridge.hold("update_install");
    await banner(page).waitFor();
    expect(await banner(page).getAttribute("data-phase")).toBe("available");
    await page.getByText("Đã có phiên bản mới 0.3.0").waitFor();
    await page.getByText("Có gì mới").waitFor();
    await screenshots(page, "frame", "update-available");

    await page.getByRole("button", { name: "Xem thay đổi" }).click();
    const dialog = page.getByRole("dialog", { name: "Đã có phiên bản mới 0.3.0" });
    await dialog.waitFor();
    await dialog.getByText(/^Bạn đang dùng 0\.2\.0 · phát hành \d{1,2}\/\d{1,2}\/2026$/).waitFor();
    await screenshots(page, "frame", "update-dialog");
    await checkA11y(page, "update dialog");

    // The banner's and the dialog's button, and the banner's twice, in one moment.
    await page.evaluate(() => {
      const buttons = [...document.querySelectorAll("button")].filter((b) => b.textContent === "Cập nhật");
      for (const button of [...buttons, ...buttons]) button.click();
    });
    const install = await bridge.next("update_install");
    await dialog.getByRole("button", { name: "Đang cập nhật" }).waitFor();
    expect(await dialog.getByRole("button", { name: "Để sau" }).count()).toBe(0);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await banner(page).getAttribute("data-phase")).toBe("downloading");

    await bridge.emit("update-progress", { downloaded: 10 * MB, total: 40 * MB });
    await page.getByText("10,0 MB / 40,0 MB").waitFor();
    await banner(page).getByText("25%").waitFor();
    const bar = banner(page).getByRole("progressbar", { name: "Đang tải bản 0.3.0" });
    expect(await bar.getAttribute("aria-valuenow")).toBe("25");
    await screenshots(page, "frame", "update-downloading");

    await bridge.emit("update-progress", { downloaded: 12.3 * MB, total: null });
    await page.getByText("12,3 MB", { exact: true }).waitFor();
    expect(await bar.getAttribute("aria-valuenow")).toBeNull();
    expect(await bar.getAttribute("data-indeterminate")).toBe("");
    expect(await banner(page).getByText("%").count()).toBe(0);

    await bridge.emit("update-available", B);
    await page.waitForTimeout(100);
    await page.getByText("Đang tải bản 0.3.0").waitFor();

    await bridge.emit("update-installing", "0.3.0");
    await page.getByText("Đang cài bản 0.3.0").waitFor();
    await page.getByText("Đã ngắt kết nối và trả lại cài đặt mạng. Quillmark sẽ tự mở lại.").waitFor();
    await screenshots(page, "frame", "update-installing");

    install.resolve(null);
    await expect.poll(() => bridge.restarts).toBe(1);
    expect(bridge.callsOf("update_install")).toHaveLength(1);
    expect(page.errors).toEqual([]);
  });

  it("the dialog follows the install and has no close button while installing", async () => {
    const { page, bridge } = await openFrame({ ...signedIn(), update_pending: A });
    bridge.hold("update_install");
    await page.getByRole("button", { name: "Xem thay đổi" }).click();
    const dialog = page.getByRole("dialog", { name: "Đã có phiên bản mới 0.3.0" });
    await dialog.getByRole("button", { name: "Cập nhật", exact: true }).click();
    await bridge.next("update_install");
    await dialog.getByText("Đang tải…").waitFor();
    await bridge.emit("update-progress", { downloaded: 30 * MB, total: 40 * MB });
    await dialog.getByText("30,0 MB / 40,0 MB").waitFor();
    expect(await dialog.getByRole("progressbar", { name: "Đang tải…" }).getAttribute("aria-valuenow")).toBe("75");
    await screenshots(page, "frame", "update-dialog-downloading");
    expect(await dialog.getByRole("button", { name: "Đóng" }).count()).toBe(1);

    await bridge.emit("update-installing", "0.3.0");
    await dialog.getByText("Đang cài bản mới…").waitFor();
    expect(await dialog.getByRole("button", { name: "Đóng" }).count()).toBe(0);
    expect(await dialog.getByRole("button", { name: "Đang cập nhật" }).isDisabled()).toBe(true);
  });

  it("a failed install shows the message and tries again", async () => {
    const { page, bridge } = await openFrame({ ...signedIn(), update_pending: A });
    bridge.fail("update_install", { kind: "signature", message: "Chữ ký của bản cập nhật không hợp lệ." });
    await page.getByRole("button", { name: "Cập nhật", exact: true }).click();
    await banner(page).getByText("Chưa cập nhật được").waitFor();
    await banner(page).getByText("Chữ ký của bản cập nhật không hợp lệ.").waitFor();
    expect(await banner(page).getAttribute("data-phase")).toBe("failed");
    await screenshots(page, "frame", "update-failed");
    await checkA11y(page, "failed banner");

    bridge.hold("update_install");
    await banner(page).getByRole("button", { name: "Thử lại" }).click();
    await bridge.next("update_install");
    expect(await banner(page).getAttribute("data-phase")).toBe("downloading");
    expect(bridge.callsOf("update_install")).toHaveLength(2);
  });

  it("'Để sau' puts a version off: another version shows, the same one stays hidden", async () => {
    const { page, bridge } = await openFrame({ ...signedIn(), update_pending: A });
    await banner(page).getByRole("button", { name: "Để sau" }).click();
    await banner(page).waitFor({ state: "detached" });
    await bridge.emit("update-available", A);
    await page.waitForTimeout(150);
    expect(await banner(page).count()).toBe(0);

    await bridge.emit("update-available", B);
    await page.getByText("Đã có phiên bản mới 0.4.0").waitFor();
    // Without notes: the running version instead, and nothing to open.
    await page.getByText("Bạn đang dùng 0.2.0.").waitFor();
    expect(await page.getByRole("button", { name: "Xem thay đổi" }).count()).toBe(0);

    await bridge.emit("update-available", A);
    await banner(page).waitFor({ state: "detached" });
  });

  it("shows on the sign-in layout too, floating above the bottom", async () => {
    const bridge = new Bridge({
      replies: { ...signedIn(), app_info: appInfo({ loggedIn: false }), update_pending: A },
    });
    const page = await open(bridge);
    await page.waitForSelector('[data-view="signed-out"]');
    await banner(page).waitFor();
    // Measured once it has risen into place.
    const box = async () => (await banner(page).boundingBox())!;
    await expect.poll(async () => Math.round(720 - ((await box()).y + (await box()).height))).toBe(16);
    expect(Math.round((await box()).width)).toBe(600);
    await screenshots(page, "signin", "update-available");
  });
});

describe("keyboard", () => {
  it("tabs through the sidebar, then the header, then the screen", async () => {
    const { page } = await openFrame(connected("VIP"));
    const order = await tabOrder(page, 60);
    expect(order.slice(0, 12)).toEqual([
      "Tài khoản",
      "Trang chủ",
      "Key",
      "Mua key",
      "Proxy toàn máy",
      "Tự đổi IP",
      "Cài đặt",
      "Cập nhật số dư",
      "Nạp tiền",
      "Hỗ trợ Telegram",
      "Hướng dẫn",
      // The screen begins with its toolbar.
      "Chọn key",
    ]);
    // The open-ports pill of the footer closes the round.
    expect(order).toContain("Copy 127.0.0.1:21001");
    await screenshots(page, "frame", "signed-in");
    await checkA11y(page, "frame");
  });

  it("the account menu works by keyboard and the logout dialog keeps and returns focus", async () => {
    const { page } = await openFrame(signedIn());
    const account = page.getByRole("button", { name: "Tài khoản" });
    await account.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menu").waitFor();
    await expect.poll(() => focusedName(page)).toMatch(/^Số dư/);
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => focusedName(page)).toBe("Cài đặt");
    await page.keyboard.press("Enter");
    expect(await title(page)).toBe("Cài đặt");
    await expect.poll(() => focusedName(page)).toBe("Tài khoản");

    await page.keyboard.press("Enter");
    await page.getByRole("menu").waitFor();
    await expect.poll(() => focusedName(page)).toMatch(/^Số dư/);
    await page.keyboard.press("End");
    await expect.poll(() => focusedName(page)).toBe("Đăng xuất");
    await page.keyboard.press("Enter");
    const dialog = '[role="dialog"]';
    await page.waitForSelector(dialog);
    await expect.poll(() => focusWithin(page, dialog)).toBe(true);
    for (let i = 0; i < 5; i += 1) {
      await page.keyboard.press("Tab");
      expect(await focusWithin(page, dialog)).toBe(true);
    }
    await page.keyboard.press("Escape");
    await page.waitForSelector(dialog, { state: "detached" });
    await expect.poll(() => focusedName(page)).toBe("Tài khoản");
  });

  it("the helper dialog takes focus, keeps Tab inside and gives focus back to the switch", async () => {
    const { page, bridge } = await openFrame(connected());
    bridge.fail("set_system_proxy", { kind: "needsHelper", message: "Cần cấp quyền" });
    await machineSwitch(page).focus();
    await page.keyboard.press("Space");
    const dialog = '[role="dialog"]';
    await page.waitForSelector(dialog);
    await expect.poll(() => focusWithin(page, dialog)).toBe(true);
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press("Tab");
      expect(await focusWithin(page, dialog)).toBe(true);
    }
    await page.keyboard.press("Escape");
    await page.waitForSelector(dialog, { state: "detached" });
    await expect.poll(() => focusedName(page)).toBe("Proxy toàn máy");
    expect(bridge.callsOf("install_helper")).toEqual([]);
  });

  it("the update dialog takes focus, keeps Tab inside and gives focus back to its link", async () => {
    const { page } = await openFrame({ ...signedIn(), update_pending: A });
    await page.getByRole("button", { name: "Xem thay đổi" }).focus();
    await page.keyboard.press("Enter");
    const dialog = '[role="dialog"]';
    await page.waitForSelector(dialog);
    await expect.poll(() => focusWithin(page, dialog)).toBe(true);
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press("Tab");
      expect(await focusWithin(page, dialog)).toBe(true);
    }
    await page.keyboard.press("Escape");
    await page.waitForSelector(dialog, { state: "detached" });
    await expect.poll(() => focusedName(page)).toBe("Xem thay đổi");
  });
});
