import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  appInfo,
  Bridge,
  checkA11y,
  focusWithin,
  launchBrowser,
  openPage,
  screenshots,
  servePage,
  settingsView,
  signedIn,
  tabOrder,
  type AppPage,
  type PageServer,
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

const TOKEN = "qml_9fJx2LmQpR7sT1vW3yZ5aB8cD0eF2gH4iJ6kL8mN0pQ";

function localApi(over: Record<string, unknown> = {}) {
  return {
    enabled: false,
    running: false,
    port: 40000,
    defaultPort: 40000,
    baseUrl: "http://127.0.0.1:40000",
    maskedToken: "qml_…0pQ",
    allowPurchase: false,
    error: null,
    suggestedPort: null,
    docsUrl: "http://127.0.0.1:40000/docs",
    ...over,
  };
}

function settingsBridge(replies: Record<string, unknown> = {}): Bridge {
  return new Bridge({
    replies: {
      ...signedIn(),
      local_api_info: localApi({ port: 40000 }),
      local_api_reveal_token: TOKEN,
      local_api_copy_token: null,
      local_api_open_docs: null,
      reset_bypass: settingsView({ bypass: ["localhost", "127.0.0.1", "*.local"] }),
      fix_internet: null,
      export_logs: "/home/minh/Downloads/quillmark-logs-20261214-203000.txt",
      ...replies,
    },
  });
}

async function open(bridge: Bridge, tab?: string): Promise<AppPage> {
  const page = await openPage(browser, bridge);
  pages.push(page);
  await page.goto(`${server.origin}/?screen=settings`);
  await page.getByRole("tab", { name: "Chung" }).waitFor();
  if (tab) await page.getByRole("tab", { name: tab, exact: true }).click();
  return page;
}

const sw = (page: Page, name: string) => page.getByRole("switch", { name, exact: true });
const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });
const patches = (bridge: Bridge) => bridge.callsOf("save_settings").map((args) => args.patch);

describe("switches and theme", () => {
  const rows = [
    ["Chung", "Khởi động cùng máy", "autostart"],
    ["Chung", "Mở thu nhỏ", "startMinimized"],
    ["Chung", "Đóng vẫn chạy dưới khay", "closeToTray"],
    ["Chung", "Báo key sắp hết hạn", "notifyExpiry"],
    ["Kết nối", "Proxy toàn máy khi kết nối", "systemProxyOnConnect"],
    ["Kết nối", "Đổi IP khi IP lỗi", "autoChangeOnDead"],
    ["Kết nối", "Tắt toàn máy khi IP lỗi", "disableProxyOnError"],
    ["Kết nối", "Kết nối lại khi mở app", "reconnectOnStart"],
  ] as const;

  it.each(rows)("%s › %s saves only %s and follows the reply", async (tab, label, member) => {
    const bridge = settingsBridge();
    const page = await open(bridge, tab);
    const control = sw(page, label);
    const before = (await control.getAttribute("aria-checked")) === "true";
    await control.click();
    await expect.poll(() => control.getAttribute("aria-checked")).toBe(String(!before));
    expect(patches(bridge)).toEqual([{ [member]: !before }]);

    bridge.fail("save_settings", { kind: "autostart", message: "Không đổi được khởi động cùng máy: lỗi" });
    await control.click();
    await page.getByText("Không đổi được khởi động cùng máy: lỗi").waitFor();
    expect(await control.getAttribute("aria-checked")).toBe(String(!before));
  });

  it("a theme card flips the page and the stored choice; arrows move through the cards", async () => {
    const bridge = settingsBridge();
    const page = await open(bridge);
    const dark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
    expect(await dark()).toBe(true);
    await page.getByRole("radio", { name: "Sáng" }).click();
    await expect.poll(dark).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem("qm-theme"))).toBe("light");
    expect(await page.getByRole("radio", { name: "Sáng" }).getAttribute("aria-checked")).toBe("true");
    await page.keyboard.press("ArrowLeft");
    await expect.poll(dark).toBe(true);
    expect(await page.getByRole("radio", { name: "Tối" }).evaluate((el) => el === document.activeElement)).toBe(true);
    expect(patches(bridge)).toEqual([{ theme: "light" }, { theme: "dark" }]);
    await checkA11y(page, "general tab");
    await screenshots(page, "settings", "general");
  });
});

describe("advanced", () => {
  it("port digits only, Lưu while changed, three entries saved and Lưu off again, Mặc định", async () => {
    const bridge = settingsBridge();
    const page = await open(bridge, "Nâng cao");
    const port = page.getByLabel("Cổng bắt đầu");
    const list = page.getByLabel("Danh sách không đi qua proxy");
    const save = button(page, "Lưu");
    expect(await port.inputValue()).toBe("21001");
    expect(await list.inputValue()).toBe("localhost\n127.0.0.1");
    expect(await save.isDisabled()).toBe(true);
    await port.fill("");
    await port.pressSequentially("2a1b0c0d0e9");
    expect(await port.inputValue()).toBe("21000");
    await port.fill("21001");
    expect(await save.isDisabled()).toBe(true);

    await list.fill("a.com, b.com; c.com");
    expect(await save.isEnabled()).toBe(true);
    await save.click();
    await page.getByText("Cổng mới dùng cho lần kết nối sau.").waitFor();
    expect(patches(bridge)).toEqual([{ portStart: 21001, bypass: ["a.com", "b.com", "c.com"] }]);
    expect(await list.inputValue()).toBe("a.com\nb.com\nc.com");
    expect(await save.isDisabled()).toBe(true);
    await checkA11y(page, "advanced tab");
    await screenshots(page, "settings", "advanced");

    await button(page, "Mặc định").click();
    await toastShown(page, "Đã khôi phục mặc định");
    expect(await list.inputValue()).toBe("localhost\n127.0.0.1\n*.local");
    expect(await save.isDisabled()).toBe(true);
  });

  it("a refused start port shows the native message and keeps the fields", async () => {
    const bridge = settingsBridge().fail("save_settings", {
      kind: "validation",
      message: "Cổng bắt đầu phải trong khoảng 1024–64000.",
    });
    const page = await open(bridge, "Nâng cao");
    await page.getByLabel("Cổng bắt đầu").fill("80");
    await button(page, "Lưu").click();
    await page.getByText("Cổng bắt đầu phải trong khoảng 1024–64000.").waitFor();
    expect(await page.getByLabel("Cổng bắt đầu").inputValue()).toBe("80");
    expect(await button(page, "Lưu").isEnabled()).toBe(true);
  });
});

describe("local API", () => {
  it("skeleton until the answer; a start problem with a suggested port", async () => {
    const bridge = settingsBridge().hold("local_api_info");
    const page = await open(bridge, "API");
    await page.locator("[data-slot=settings-skeleton]").waitFor();
    (await bridge.next("local_api_info")).resolve(localApi({ port: 40000 }));
    await sw(page, "Bật API nội bộ").waitFor();
    await page.getByText("Đang tắt.").waitFor();
    expect(await button(page, "Mở tài liệu").isDisabled()).toBe(true);
    await checkA11y(page, "API tab, stopped");
    await screenshots(page, "settings", "api-stopped");

    bridge.reply("local_api_configure", (args: { patch: Record<string, unknown> }) =>
      args.patch.port === 40001
        ? localApi({ enabled: true, running: true, port: 40001, baseUrl: "http://127.0.0.1:40001" })
        : localApi({ enabled: true, port: 40000, error: "Cổng 40000 đang bị chương trình khác dùng.", suggestedPort: 40001 }),
    );
    await sw(page, "Bật API nội bộ").click();
    await page.locator("[data-sonner-toast]", { hasText: "Cổng 40000 đang bị chương trình khác dùng." }).waitFor();
    const red = page.locator(".text-destructive", { hasText: "Cổng 40000 đang bị chương trình khác dùng." });
    await red.waitFor();
    await checkA11y(page, "API tab, failing");
    await screenshots(page, "settings", "api-failing");
    await button(page, "Dùng cổng 40001").click();
    await toastShown(page, "Đã lưu cổng API");
    expect(bridge.callsOf("local_api_configure").map((a) => a.patch)).toEqual([{ enabled: true }, { port: 40001 }]);
    await page.getByText("Đang chạy, chỉ máy này gọi được.").waitFor();
    expect(await button(page, "Mở tài liệu").isEnabled()).toBe(true);
    await button(page, "Mở tài liệu").click();
    await bridge.called("local_api_open_docs");
  });

  it("a switch-on that could not listen stays off; its suggested port switches it on there", async () => {
    const bridge = settingsBridge();
    const page = await open(bridge, "API");
    // As the native side answers: what cannot listen is not kept, so the API stays off until
    // asked to switch on at a port that listens.
    bridge.reply("local_api_configure", (args: { patch: Record<string, unknown> }) =>
      args.patch.enabled === true && args.patch.port === 40001
        ? localApi({ enabled: true, running: true, port: 40001, baseUrl: "http://127.0.0.1:40001" })
        : localApi({ port: 40000, error: "Cổng 40000 đang bị ứng dụng khác dùng. Hãy chọn cổng khác, ví dụ 40001.", suggestedPort: 40001 }),
    );
    await sw(page, "Bật API nội bộ").click();
    await page.locator(".text-destructive", { hasText: "Cổng 40000 đang bị ứng dụng khác dùng." }).waitFor();
    expect(await sw(page, "Bật API nội bộ").getAttribute("aria-checked")).toBe("false");
    await button(page, "Dùng cổng 40001").click();
    await expect.poll(() => bridge.callsOf("local_api_configure").length).toBe(2);
    expect(bridge.callsOf("local_api_configure").map((a) => a.patch)).toEqual([{ enabled: true }, { enabled: true, port: 40001 }]);
    await toastShown(page, "Đã lưu cổng API");
    await expect.poll(() => sw(page, "Bật API nội bộ").getAttribute("aria-checked")).toBe("true");
    await page.getByText("Đang chạy, chỉ máy này gọi được.").waitFor();
  });

  it("the port check disables Lưu for 80 and a port in the key range", async () => {
    const page = await open(settingsBridge(), "API");
    const field = page.getByLabel("Cổng API");
    await field.waitFor();
    expect(await button(page, "Lưu").isDisabled()).toBe(true);
    await field.fill("80");
    await page.getByText("Cổng API phải trong khoảng 1024–65535.").waitFor();
    expect(await field.getAttribute("aria-invalid")).toBe("true");
    expect(await button(page, "Lưu").isDisabled()).toBe(true);
    await field.fill("21500");
    await page.getByText("Cổng 21500 nằm trong dải cổng của key (21001–22000).").waitFor();
    expect(await button(page, "Lưu").isDisabled()).toBe(true);
    await field.fill("4x5y000");
    expect(await field.inputValue()).toBe("45000");
    await page.getByText("Mặc định 40000. Không trùng dải cổng của key.").waitFor();
    expect(await button(page, "Lưu").isEnabled()).toBe(true);
  });

  it("reveals and hides the token, copies it natively, regenerates it", async () => {
    const bridge = settingsBridge({ local_api_info: localApi({ enabled: true, running: true, port: 40000 }) });
    const page = await open(bridge, "API");
    await button(page, "Hiện token").click();
    await page.getByText(TOKEN).waitFor();
    await checkA11y(page, "API tab, token revealed");
    await screenshots(page, "settings", "api-running-token");
    await button(page, "Ẩn token").click();
    await page.getByText("qml_…0pQ").waitFor();
    expect(bridge.callsOf("local_api_reveal_token")).toHaveLength(1);

    await button(page, "Copy token").click();
    await toastShown(page, "Đã copy token");
    expect(bridge.commands()).toContain("local_api_copy_token");

    await button(page, "Hiện token").click();
    await page.getByText(TOKEN).waitFor();
    bridge.fail("local_api_regenerate_token", { kind: "keychain", message: "Không lưu được token: khóa bị từ chối" });
    await button(page, "Tạo mới").click();
    const dialog = page.getByRole("dialog", { name: "Tạo token mới?" });
    await dialog.waitFor();
    expect(await focusWithin(page, "[role=dialog]")).toBe(true);
    await checkA11y(page, "regenerate confirmation");
    await screenshots(page, "settings", "api-regenerate");
    await dialog.getByRole("button", { name: "Tạo token mới" }).click();
    await page.getByText("Không lưu được token: khóa bị từ chối").waitFor();
    expect(await dialog.isVisible()).toBe(true);
    bridge.reply("local_api_regenerate_token", localApi({ enabled: true, running: true, maskedToken: "qml_…NEW" }));
    await dialog.getByRole("button", { name: "Tạo token mới" }).click();
    await page.getByText("Token cũ không dùng được nữa.").waitFor();
    await page.getByText("qml_…NEW").waitFor();
    expect(await page.getByText(TOKEN).count()).toBe(0);
    expect(await dialog.count()).toBe(0);
  });

  it("purchases: Hủy leaves it off, Cho phép configures, turning off applies at once", async () => {
    const bridge = settingsBridge({
      local_api_configure: (args: { patch: { allowPurchase?: boolean } }) =>
        localApi({ port: 40000, allowPurchase: args.patch.allowPurchase === true }),
    });
    const page = await open(bridge, "API");
    const purchase = sw(page, "Cho phép mua và gia hạn key");
    await purchase.click();
    const dialog = page.getByRole("dialog", { name: "Cho phép API mua và gia hạn key?" });
    await dialog.waitFor();
    await checkA11y(page, "purchase confirmation");
    await screenshots(page, "settings", "api-purchase");
    await dialog.getByRole("button", { name: "Hủy" }).click();
    expect(await purchase.getAttribute("aria-checked")).toBe("false");
    expect(bridge.callsOf("local_api_configure")).toEqual([]);

    await purchase.click();
    await page.keyboard.press("Escape");
    expect(await dialog.count()).toBe(0);
    expect(bridge.callsOf("local_api_configure")).toEqual([]);

    await purchase.click();
    await dialog.getByRole("button", { name: "Cho phép" }).click();
    await expect.poll(() => purchase.getAttribute("aria-checked")).toBe("true");
    await purchase.click();
    await expect.poll(() => purchase.getAttribute("aria-checked")).toBe("false");
    expect(bridge.callsOf("local_api_configure").map((a) => a.patch)).toEqual([
      { allowPurchase: true },
      { allowPurchase: false },
    ]);
  });
});

describe("support, update and account", () => {
  it("fixes the Internet, exports logs and opens both chats", async () => {
    const bridge = settingsBridge();
    const page = await open(bridge, "Hỗ trợ");
    await button(page, "Sửa Internet").click();
    await page.getByText("Vẫn lỗi? Thử tắt rồi bật lại Wi\u2011Fi.").waitFor();
    await button(page, "Xuất log").click();
    await page.getByText("/home/minh/Downloads/quillmark-logs-20261214-203000.txt").waitFor();
    await button(page, "Mở Zalo").click();
    await button(page, "Mở Telegram").click();
    await bridge.called("open_external", 2);
    expect(bridge.callsOf("open_external")).toEqual([
      { url: "https://zalo.me/quillmark" },
      { url: "https://t.me/quillmark_support" },
    ]);
    await checkA11y(page, "support tab");
    await screenshots(page, "settings", "support");
  });

  it("the update row follows the update state; a check that finds nothing says so", async () => {
    const bridge = settingsBridge({ update_check: null }).hold("update_install");
    const page = await open(bridge);
    await page.getByText("Tự kiểm tra khi mở app và mỗi 6 giờ.").waitFor();
    await button(page, "Kiểm tra cập nhật").click();
    await page.getByText("Bạn đang dùng bản mới nhất.").waitFor();
    await page.locator("[data-sonner-toast]", { hasText: "Quillmark 0.2.0" }).waitFor();

    const next = { version: "0.3.0", currentVersion: "0.2.0", notes: null, date: null };
    await bridge.emit("update-available", next);
    await page.getByText("Đã có phiên bản mới 0.3.0.").waitFor();
    await button(page, "Cập nhật lên 0.3.0").click();
    await page.getByRole("dialog").getByRole("button", { name: "Cập nhật", exact: true }).click();
    await bridge.next("update_install");
    // The row is read with the dialog closed: a modal dialog hides the page from the accessibility tree.
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    await bridge.emit("update-progress", { downloaded: 10 * 1024 * 1024, total: 40 * 1024 * 1024 });
    await page.getByText("Đang tải bản 0.3.0… 25%").waitFor();
    await bridge.emit("update-progress", { downloaded: 12.3 * 1024 * 1024, total: null });
    await page.getByText("Đang tải bản 0.3.0… 12,3 MB").waitFor();
    expect(await button(page, "Đang tải").isDisabled()).toBe(true);
    await bridge.emit("update-installing", "0.3.0");
    await page.getByText("Đang cài bản 0.3.0. Quillmark sẽ tự mở lại.").waitFor();
    expect(await button(page, "Đang cài").isDisabled()).toBe(true);
  });

  it("the update row says when the update check is off, and a check by hand still runs", async () => {
    const bridge = settingsBridge({ app_info: appInfo({ updateCheck: false }), update_check: null });
    const page = await open(bridge);
    await page.getByText("Tự kiểm tra đang tắt.").waitFor();
    expect(await page.getByText("Tự kiểm tra khi mở app và mỗi 6 giờ.").count()).toBe(0);
    await button(page, "Kiểm tra cập nhật").click();
    await page.getByText("Bạn đang dùng bản mới nhất.").waitFor();
  });

  it("the account row names the user and signs out through the dialog", async () => {
    const bridge = settingsBridge({ logout: null });
    const page = await open(bridge);
    await page.getByText("Minh Anh").first().waitFor();
    await page.getByText("0912345678 · minh.anh@example.com").waitFor();
    await button(page, "Đăng xuất").click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Đăng xuất" }).click();
    await page.locator('[data-view="signed-out"]').waitFor();
    expect(bridge.commands()).toContain("logout");
  });

  it("a user API key sign-in during the run shows 'User API key'", async () => {
    let kind: string | null = null;
    const bridge = settingsBridge({
      app_info: () => appInfo({ loggedIn: kind !== null, loginKind: kind }),
      auth_api_key: () => {
        kind = "apiKey";
        return { loggedIn: true };
      },
    });
    const page = await openPage(browser, bridge);
    pages.push(page);
    await page.goto(`${server.origin}/?screen=settings`);
    await button(page, "Đăng nhập bằng User API key").click();
    await page.getByLabel("User API key").fill("uak_0123456789abcdef");
    await page.keyboard.press("Enter");
    await page.getByText("0912345678 · minh.anh@example.com · User API key").waitFor();
  });
});

describe("keyboard", () => {
  it("each tab's Tab order, the tab strip by arrows, and switches by label", async () => {
    const page = await open(settingsBridge());
    const screenOrder = async () => {
      // Start from the header, so that the order runs through the screen from its tab strip.
      await page.locator("header h1").click();
      const order = await tabOrder(page);
      return order.slice(order.indexOf("Hướng dẫn") + 1);
    };
    expect(await screenOrder()).toEqual([
      "Chung",
      "Tối",
      "Khởi động cùng máy",
      "Mở thu nhỏ",
      "Đóng vẫn chạy dưới khay",
      "Báo key sắp hết hạn",
      "Kiểm tra cập nhật",
      "Đăng xuất",
    ]);
    await page.getByRole("tab", { name: "Chung" }).focus();
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => page.getByRole("tab", { name: "Kết nối" }).getAttribute("aria-selected")).toBe("true");
    await checkA11y(page, "connection tab");
    await screenshots(page, "settings", "connection");
    expect(await screenOrder()).toEqual([
      "Kết nối",
      "Proxy toàn máy khi kết nối",
      "Đổi IP khi IP lỗi",
      "Tắt toàn máy khi IP lỗi",
      "Kết nối lại khi mở app",
    ]);
    await sw(page, "Kết nối lại khi mở app").focus();
    await page.keyboard.press(" ");
    await expect.poll(() => sw(page, "Kết nối lại khi mở app").getAttribute("aria-checked")).toBe("true");

    await page.getByRole("tab", { name: "Nâng cao" }).click();
    expect(await screenOrder()).toEqual(["Nâng cao", "Cổng bắt đầu", "Danh sách không đi qua proxy", "Mặc định"]);
    await page.getByRole("tab", { name: "API", exact: true }).click();
    await sw(page, "Bật API nội bộ").waitFor();
    expect(await screenOrder()).toEqual([
      "API",
      "Bật API nội bộ",
      "Copy địa chỉ",
      "Hiện token",
      "Copy token",
      "Tạo mới",
      "Cổng API",
      "Cho phép mua và gia hạn key",
    ]);
    await page.getByRole("tab", { name: "Hỗ trợ" }).click();
    expect(await screenOrder()).toEqual(["Hỗ trợ", "Sửa Internet", "Xuất log", "Mở Zalo", "Mở Telegram"]);
  });
});
