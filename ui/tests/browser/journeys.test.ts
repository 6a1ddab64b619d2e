// Journeys a user takes across screens, over a native side that keeps its state between
// commands: what one screen changes, the next one shows.
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { NativeDouble } from "./nativeDouble";
import {
  focusedName,
  keyStatus,
  keyView,
  launchBrowser,
  openPage,
  screenshots,
  servePage,
  userInfo,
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

const NOW = Date.now();
const inDays = (d: number) => new Date(NOW + d * 86_400_000).toISOString();

async function open(double: NativeDouble, screen: string, clock = false): Promise<AppPage> {
  const page = await openPage(browser, double.bridge);
  pages.push(page);
  // The QR service is outside; a refusal shows the page's fallback.
  await page.route("https://img.vietqr.io/**", (route) => route.fulfill({ status: 404, body: "" }));
  if (clock) await page.clock.install({ time: NOW });
  await page.goto(`${server.origin}/?screen=${screen}`);
  return page;
}

const button = (page: Page, name: string | RegExp) =>
  page.getByRole("button", typeof name === "string" ? { name, exact: true } : { name });
const title = (page: Page, text: string) => page.locator("header h1", { hasText: text }).waitFor();
const navTo = (page: Page, name: string) =>
  page.getByRole("navigation", { name: "Điều hướng" }).getByRole("button", { name, exact: true }).click();
const row = (page: Page, id: number) => page.locator(`[role="row"][data-key-id="${id}"]`);
const keysTab = (page: Page, name: string) => page.getByRole("tab", { name: new RegExp(`^${name}`) });

describe("journeys", () => {
  it("1: an expired key on home, renew short, top up the missing amount, renew again", async () => {
    const double = new NativeDouble({
      account: {
        user: userInfo({ balance: 2000 }),
        keys: [keyView(5, { keyType: "VIP", note: "Shop cũ", expiredAt: inDays(-2) })],
      },
      now: NOW,
    });
    const page = await open(double, "home", true);
    await title(page, "Trang chủ");
    const main = page.locator("main");
    await main.getByRole("button", { name: "Gia hạn", exact: true }).first().click();
    const renew = page.getByRole("dialog", { name: "Gia hạn Key VIP" });
    await renew.getByText("-13.000đ").waitFor();
    await screenshots(page, "journey-1", "1-renew-short");

    await renew.getByRole("button", { name: "Nạp thêm 13.000đ" }).click();
    await page.getByRole("tab", { name: "Chuyển khoản" }).waitFor();
    await page.getByText("Đang chờ").waitFor();
    await page.getByText("Không tải được QR. Chuyển khoản theo thông tin bên dưới.").waitFor();
    await screenshots(page, "journey-1", "2-topup-waiting");

    double.credit(13000);
    await page.clock.runFor(5000);
    await toastShown(page, "Đã cộng 13.000đ vào số dư");
    await page.getByText("15.000đ").first().waitFor();
    await screenshots(page, "journey-1", "3-paid");

    await navTo(page, "Trang chủ");
    await main.getByRole("button", { name: "Gia hạn", exact: true }).first().click();
    await renew.getByRole("button", { name: "Gia hạn · 15.000đ" }).click();
    await toastShown(page, "Gia hạn thành công 1 ngày");
    expect(double.user?.balance).toBe(0);
    // The renewed key can be connected again.
    await main.getByRole("button", { name: "Kết nối", exact: true }).first().waitFor();
    await screenshots(page, "journey-1", "4-renewed");
    expect(page.errors).toEqual([]);
  });

  it("2: buy two VIP keys, connect the first from the result, both in the table", async () => {
    const double = new NativeDouble({
      account: { user: userInfo({ balance: 100000 }), keys: [keyView(1, { expiredAt: inDays(30) })] },
      now: NOW,
    });
    const page = await open(double, "buy");
    await page.getByRole("radiogroup", { name: "Loại key" }).waitFor();
    await page.locator('[data-key-type="VIP"]').click();
    await button(page, "Tăng").click();
    await page.locator("div.border-t").last().getByText("30.000đ").waitFor();
    await screenshots(page, "journey-2", "1-chosen");
    await button(page, "Thanh toán").click();
    const result = page.getByRole("dialog", { name: "Đã mua 2 Key VIP" });
    await result.waitFor();
    await screenshots(page, "journey-2", "2-result");
    expect(double.purchases).toEqual([{ keyType: "VIP", quantity: 2, duration: 1 }]);
    const [first, second] = double.keys.slice(-2).map((k) => k.id);

    await result.getByRole("button", { name: "Kết nối" }).click();
    await title(page, "Trang chủ");
    const port = double.status(first).port;
    expect(double.status(first).connected).toBe(true);
    await button(page, `Copy 127.0.0.1:${port}`).last().waitFor();
    await page.locator("main").getByRole("button", { name: "Ngắt", exact: true }).first().waitFor();
    await page.getByText("70.000đ").first().waitFor();
    await screenshots(page, "journey-2", "3-home-connected");

    await navTo(page, "Key");
    await keysTab(page, "Tất cả").click();
    await row(page, first).waitFor();
    await row(page, second).waitFor();
    await row(page, first).getByText("Đang chạy").waitFor();
    expect(await row(page, second).getByText("Đang chạy").count()).toBe(0);
    await screenshots(page, "journey-2", "4-keys");
    expect(page.errors).toEqual([]);
  });

  it("3: from the home summary to the running keys, bulk change IP with one waiting, open ports from an edited start", async () => {
    const keys = [12, 9, 10, 31].map((id) => keyView(id, { expiredAt: inDays(20) }));
    const double = new NativeDouble({
      account: {
        user: userInfo(),
        keys: keys.map((k, i) => (i < 3 ? { ...k, connected: true, port: 21001 + i } : k)),
        statuses: [12, 9, 10].map((id, i) =>
          keyStatus(id, { connected: true, port: 21001 + i, upstream: `1.1.1.${i}:80`, province: "Hà Nội" }),
        ),
      },
      now: NOW,
    });
    // Key 9 changed its IP a moment ago and still waits, from now rather than from the file's
    // start, so that earlier tests on a busy machine do not use its wait up.
    const waitsUntil = new Date(Date.now() + 10 * 60_000).toISOString();
    double.statuses.set(9, { ...double.status(9), canChangeAt: waitsUntil });
    const page = await open(double, "home");
    await title(page, "Trang chủ");
    await screenshots(page, "journey-3", "0-home");
    await page.locator("main").getByRole("button", { name: "3 đang chạy" }).click();
    await page.getByRole("table", { name: "Danh sách key" }).waitFor();
    expect(await keysTab(page, "Đang chạy").getAttribute("aria-selected")).toBe("true");
    await expect.poll(() => page.locator('[role="row"][data-key-id]').count()).toBe(3);
    for (const id of [12, 9, 10]) await row(page, id).getByRole("checkbox").click();
    const toolbar = page.getByRole("toolbar", { name: "Thao tác với key đã chọn" });
    await toolbar.getByRole("button", { name: "Đổi IP" }).click();
    const popover = page.getByRole("dialog");
    await popover.getByText("1 key chưa hết thời gian chờ, sẽ bỏ qua.").waitFor();
    await screenshots(page, "journey-3", "1-bulk-change-ip");
    await popover.getByRole("button", { name: "Đổi IP 2 key" }).click();
    await toastShown(page, /^Đã đổi IP 2 key/);

    await toolbar.getByRole("button", { name: "Bật cổng" }).click();
    const plan = page.getByRole("dialog");
    const start = plan.getByRole("spinbutton").or(plan.getByRole("textbox")).first();
    await expect.poll(() => start.inputValue()).toBe("21001");
    await start.fill("22001");
    await plan.getByText("đến 22003").waitFor();
    await screenshots(page, "journey-3", "2-port-plan");
    await plan.getByRole("button", { name: /^Đổi 3 cổng$/ }).click();
    await plan.waitFor({ state: "detached" });
    await page.getByText(/127\.0\.0\.1:22001–22003/).first().waitFor();
    expect([12, 9, 10].map((id) => double.status(id).port)).toEqual([22001, 22002, 22003]);
    await screenshots(page, "journey-3", "3-ports");
    expect(page.errors).toEqual([]);
  });

  it("4: an expired session on settings, a user API key, then log out leaves nothing behind", async () => {
    const double = new NativeDouble({
      account: { user: userInfo(), keys: [keyView(1, { expiredAt: inDays(10) })] },
      now: NOW,
    });
    const page = await open(double, "settings");
    await page.getByText("0912345678 · minh.anh@example.com").waitFor();
    await double.expireSession();
    await toastShown(page, "Phiên đăng nhập đã hết hạn, vui lòng đăng nhập lại.");
    await page.getByRole("heading", { name: "Đăng nhập" }).waitFor();
    await screenshots(page, "journey-4", "1-expired");

    await button(page, "Đăng nhập bằng User API key").click();
    await page.getByLabel("User API key").fill("uak_0123456789abcdef");
    await page.keyboard.press("Enter");
    await title(page, "Cài đặt");
    await page.getByText("0912345678 · minh.anh@example.com · User API key").waitFor();
    await screenshots(page, "journey-4", "2-back-on-settings");

    await button(page, "Đăng xuất").click();
    await page.getByRole("dialog").getByRole("button", { name: "Đăng xuất" }).click();
    await page.locator('[data-view="signed-out"]').waitFor();
    await page.getByRole("heading", { name: "Đăng nhập" }).waitFor();
    expect(double.loggedIn).toBe(false);
    const text = await page.locator("body").innerText();
    for (const trace of ["Minh Anh", "0912345678", "minh.anh@example.com", "186.300đ", "qm_****0001"]) {
      expect(text).not.toContain(trace);
    }
    await screenshots(page, "journey-4", "3-signed-out");
    expect(page.errors).toEqual([]);
  });

  it("5: phone activation from the home banner: bonus, banner gone, balance raised", async () => {
    const double = new NativeDouble({
      account: { user: userInfo({ phoneNumber: null, balance: 100000 }), keys: [keyView(1, { expiredAt: inDays(30) })] },
      now: NOW,
    });
    const page = await open(double, "home");
    const banner = page.getByRole("region", { name: "Kích hoạt SĐT" });
    await banner.waitFor();
    await screenshots(page, "journey-5", "1-banner");
    await banner.getByRole("button", { name: "Kích hoạt" }).click();
    const dialog = page.getByRole("dialog", { name: "Kích hoạt số điện thoại" });
    await dialog.getByLabel("Số điện thoại").fill("0912345678");
    await dialog.getByRole("button", { name: "Nhận mã qua Zalo" }).click();
    await dialog.getByText("0912345678").waitFor();
    await page.keyboard.type("123456");
    const done = page.getByRole("dialog", { name: "Kích hoạt thành công" });
    await done.getByText("Đã cộng 22.500đ vào số dư.").waitFor();
    expect(double.user?.phoneNumber).toBe("0912345678");
    await screenshots(page, "journey-5", "2-bonus");
    await done.getByRole("button", { name: "Xong" }).click();
    await expect.poll(() => banner.count()).toBe(0);
    await page.getByText("122.500đ").first().waitFor();
    await screenshots(page, "journey-5", "3-balance");
    expect(page.errors).toEqual([]);
  });

  it("6: keyboard only: sign in, choose a key, connect it, change its IP, open the account menu", async () => {
    const double = new NativeDouble({
      signedIn: false,
      signInAs: {
        user: userInfo(),
        keys: [keyView(3, { note: "Shop A", expiredAt: inDays(30) }), keyView(4, { note: "Shop B", expiredAt: inDays(30) })],
      },
      now: NOW,
    });
    const page = await open(double, "keys");
    await page.getByRole("heading", { name: "Đăng nhập" }).waitFor();
    /** Presses Tab (Shift+Tab with `back`) until the focus is on `name`; fails after 60 steps. */
    const tabTo = async (name: string, back = false) => {
      for (let step = 0; step < 60; step += 1) {
        if ((await focusedName(page)) === name) return;
        await page.keyboard.press(back ? "Shift+Tab" : "Tab");
      }
      throw new Error(`Tab never reached ${name}; focus is on ${await focusedName(page)}`);
    };

    // The number field has the focus at once; six digits verify.
    await expect.poll(() => focusedName(page)).toBe("Số điện thoại");
    await page.keyboard.type("0912345678");
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Nhập mã xác thực" }).waitFor();
    await page.keyboard.type("123456");
    await page.locator('[data-view="signed-in"]').waitFor();
    await screenshots(page, "journey-6", "1-signed-in");

    await page.getByRole("table", { name: "Danh sách key" }).waitFor();
    await tabTo("Chọn Shop B");
    await page.keyboard.press("Space");
    await expect.poll(() => row(page, 4).getByRole("checkbox").isChecked()).toBe(true);
    await tabTo("Kết nối");
    await page.keyboard.press("Enter");
    await expect.poll(() => double.status(3).connected || double.status(4).connected).toBe(true);
    const connected = double.status(3).connected ? 3 : 4;
    const name = connected === 3 ? "Shop A" : "Shop B";
    await row(page, connected).getByText("Đang chạy").waitFor();
    const before = double.status(connected).upstream;
    await screenshots(page, "journey-6", "2-connected");

    await tabTo(`Đổi IP ${name}`, true);
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").waitFor();
    await tabTo("Đổi IP");
    await page.keyboard.press("Enter");
    await expect.poll(() => double.status(connected).upstream).not.toBe(before);
    await screenshots(page, "journey-6", "3-new-ip");

    await page.keyboard.press("Escape");
    await tabTo("Tài khoản", true);
    await page.keyboard.press("Enter");
    await page.getByRole("menu").waitFor();
    await page.keyboard.press("End");
    await expect.poll(() => focusedName(page)).toBe("Đăng xuất");
    await screenshots(page, "journey-6", "4-account-menu");
    expect(page.errors).toEqual([]);
  });
});
