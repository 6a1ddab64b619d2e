import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  appInfo,
  Bridge,
  checkA11y,
  focusedName,
  launchBrowser,
  openPage,
  resendCountdownFrom,
  screenshots,
  servePage,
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

/** A signed-out start; once a sign-in succeeds the account loads as usual. */
function signedOut(replies: Record<string, unknown> = {}): Bridge {
  return new Bridge({
    replies: { ...signedIn(), app_info: appInfo({ loggedIn: false, loginKind: null }), auth_cancel_google: null, ...replies },
  });
}

async function open(bridge: Bridge, setup?: (page: AppPage) => Promise<void>): Promise<AppPage> {
  const page = await openPage(browser, bridge);
  pages.push(page);
  await setup?.(page);
  await page.goto(server.origin);
  await page.getByRole("heading", { name: "Đăng nhập" }).waitFor();
  return page;
}

const step = (page: AppPage) => page.locator("[data-step]").getAttribute("data-step");
const alert = (page: AppPage) => page.getByRole("alert");
const button = (page: AppPage, name: string) => page.getByRole("button", { name, exact: true });
const heading = (page: AppPage, name: string) => page.getByRole("heading", { name });
const signedInFrame = (page: AppPage) => page.locator('[data-view="signed-in"]').waitFor();
/** The Tab order from the top of the sign-in column: a click on the brand panel sets the starting point. */
async function stepTabOrder(page: AppPage): Promise<string[]> {
  await page.locator('[data-slot="brand-panel"]').click({ position: { x: 8, y: 8 } });
  return tabOrder(page);
}

const focused = (page: AppPage) =>
  page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.id ?? null);

async function toPhoneCode(page: AppPage, phone = "0912345678") {
  await page.getByLabel("Số điện thoại").fill(phone);
  await page.keyboard.press("Enter");
  await heading(page, "Nhập mã xác thực").waitFor();
}

async function toEmailTab(page: AppPage, email = "minh.anh@example.com", password = "mat-khau-1") {
  await page.getByRole("tab", { name: "Email" }).click();
  await page.getByLabel("Email", { exact: true }).fill(email);
  await page.getByLabel("Mật khẩu", { exact: true }).fill(password);
}

describe("phone sign-in", () => {
  it("normalises the number, verifies a pasted code once and welcomes the bonus", async () => {
    const bridge = signedOut({ auth_login_phone: { loggedIn: false } }).hold("auth_verify_otp");
    const page = await open(bridge);
    const submit = button(page, "Nhận mã OTP");
    await page.getByLabel("Số điện thoại").fill("+84 912-345");
    expect(await submit.isDisabled()).toBe(true);
    await page.getByLabel("Số điện thoại").fill("+84 912-345-678");
    await submit.click();
    await heading(page, "Nhập mã xác thực").waitFor();
    expect(bridge.callsOf("auth_login_phone")).toEqual([{ phone: "0912345678", forceResend: false }]);
    await page.getByText("Mã gồm 6 số đã được gửi qua Zalo tới 0912345678.").waitFor();
    // Without a cooldown from the service the resend waits 30 s.
    await resendCountdownFrom(page, 30);

    // The code field has the focus; a paste arrives as one insertion.
    await page.keyboard.insertText("123 456");
    await page.keyboard.press("Enter");
    const held = await bridge.next("auth_verify_otp");
    expect(held.args).toEqual({ identifier: "0912345678", code: "123456", refCode: null });
    held.resolve({ loggedIn: true, bonusGranted: 22500 });
    await toastShown(page, "Chào mừng! Bạn được tặng 22.500đ");
    await signedInFrame(page);
    expect(bridge.callsOf("auth_verify_otp")).toHaveLength(1);
    expect(page.errors).toEqual([]);
  });

  it("the reply's identifier and cooldown lead the code step; the referral code is sent trimmed", async () => {
    const bridge = signedOut({
      auth_login_phone: { loggedIn: false, identifier: "0987654321", otpCooldownSeconds: 90 },
      auth_verify_otp: { loggedIn: false },
    });
    const page = await open(bridge);
    await toPhoneCode(page, "0987 654 321");
    await resendCountdownFrom(page, 90);
    await page.getByLabel("Mã giới thiệu (nếu có)").fill("  QM42 ");
    await page.getByLabel("Mã OTP").fill("654321");
    await bridge.called("auth_verify_otp");
    // A reply without a session keeps the user on the code step without a message.
    await expect.poll(() => button(page, "Xác nhận").isEnabled()).toBe(true);
    expect(bridge.callsOf("auth_verify_otp")).toEqual([{ identifier: "0987654321", code: "654321", refCode: "QM42" }]);
    expect(await step(page)).toBe("otp");
    expect(await alert(page).count()).toBe(0);
  });

  it("resends over Zalo; a failed resend shows its message and leaves the countdown alone", async () => {
    const bridge = signedOut({ auth_login_phone: { loggedIn: false, otpCooldownSeconds: 0 } });
    const page = await open(bridge);
    await toPhoneCode(page);
    await page.getByLabel("Mã OTP").fill("12");
    await button(page, "Gửi lại mã").click();
    await toastShown(page, "Đã gửi lại mã qua Zalo");
    expect(bridge.callsOf("auth_login_phone")[1]).toEqual({ phone: "0912345678", forceResend: true });
    // A resend keeps what was typed.
    expect(await page.getByLabel("Mã OTP").inputValue()).toBe("12");

    bridge.fail("auth_login_phone", { kind: "rateLimited", message: "Vui lòng đợi 30 giây nữa." });
    await button(page, "Gửi lại mã").click();
    await alert(page).getByText("Vui lòng đợi 30 giây nữa.").waitFor();
    expect(await button(page, "Gửi lại mã").isVisible()).toBe(true);
    expect(await page.getByText(/Gửi lại mã sau/).count()).toBe(0);
    await screenshots(page, "signin", "otp-error");
  });

  it("back from the code step and return: an empty code and no error", async () => {
    const bridge = signedOut({ auth_login_phone: { loggedIn: false } });
    bridge.fail("auth_verify_otp", { kind: "validation", message: "Mã OTP không đúng." });
    const page = await open(bridge);
    await toPhoneCode(page);
    await page.keyboard.insertText("111111");
    await alert(page).getByText("Mã OTP không đúng.").waitFor();
    await button(page, "Quay lại").click();
    expect(await page.getByLabel("Số điện thoại").inputValue()).toBe("0912345678");
    await button(page, "Nhận mã OTP").click();
    await heading(page, "Nhập mã xác thực").waitFor();
    expect(await page.getByLabel("Mã OTP").inputValue()).toBe("");
    expect(await alert(page).count()).toBe(0);
  });

  it("a failure on the start step shows the service's words", async () => {
    const bridge = signedOut().fail("auth_login_phone", { kind: "network", message: "Không kết nối được máy chủ." });
    const page = await open(bridge);
    await page.getByLabel("Số điện thoại").fill("0912345678");
    await page.keyboard.press("Enter");
    await alert(page).getByText("Không kết nối được máy chủ.").waitFor();
    expect(await page.getByLabel("Số điện thoại").inputValue()).toBe("0912345678");
    await checkA11y(page, "start with an error");
    await screenshots(page, "signin", "phone-error");
  });
});

describe("error line", () => {
  it.each([
    ["phone", "Nhận mã OTP"],
    ["email", "Đăng nhập"],
  ] as const)("appearing on the %s tab moves nothing", async (tab, submit) => {
    const bridge = signedOut()
      .fail("auth_login_phone", { kind: "network", message: "Không kết nối được máy chủ." })
      .fail("auth_login_password", { kind: "network", message: "Không kết nối được máy chủ." });
    const page = await open(bridge);
    if (tab === "email") await toEmailTab(page);
    else await page.getByLabel("Số điện thoại").fill("0912345678");
    // Measured once the step has come into place.
    await page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((animation) => animation.effect?.getTiming().iterations !== Infinity)
          .map((animation) => animation.finished),
      ),
    );
    const before = await button(page, submit).boundingBox();
    await button(page, submit).click();
    await alert(page).getByText("Không kết nối được máy chủ.").waitFor();
    expect(await button(page, submit).boundingBox()).toEqual(before);
  });
});

describe("e-mail sign-in", () => {
  it("asks for the two-step code and signs in with it", async () => {
    const bridge = signedOut({
      auth_login_password: (args: { totp: string | null }) => (args.totp ? { loggedIn: true } : { loggedIn: false, require2fa: true }),
    });
    const page = await open(bridge);
    await toEmailTab(page, "  minh.anh@example.com ");
    await page.keyboard.press("Enter");
    await heading(page, "Xác thực 2 bước").waitFor();
    await page.getByText("Nhập mã 6 số từ ứng dụng xác thực (Google Authenticator…).").waitFor();
    await page.keyboard.insertText("654321");
    await page.keyboard.press("Enter");
    await signedInFrame(page);
    expect(bridge.callsOf("auth_login_password")).toEqual([
      { identifier: "minh.anh@example.com", password: "mat-khau-1", totp: null },
      { identifier: "minh.anh@example.com", password: "mat-khau-1", totp: "654321" },
    ]);
  });

  it("an e-mail code with its resend; a resend answered with a two-step request moves on", async () => {
    const bridge = signedOut({ auth_login_password: { loggedIn: false, requireOtp: true, otpCooldownSeconds: 0 } });
    const page = await open(bridge);
    await toEmailTab(page);
    await button(page, "Đăng nhập").click();
    await heading(page, "Nhập mã xác thực").waitFor();
    await page.getByText("Mã gồm 6 số đã được gửi tới email minh.anh@example.com.").waitFor();
    expect(await page.getByLabel("Mã giới thiệu (nếu có)").count()).toBe(0);
    await checkA11y(page, "e-mail code step");
    await screenshots(page, "signin", "otp-email");

    bridge.reply("auth_login_password", { loggedIn: false, require2fa: true });
    await button(page, "Gửi lại mã").click();
    await heading(page, "Xác thực 2 bước").waitFor();
    expect(bridge.callsOf("auth_login_password")[1]).toEqual({
      identifier: "minh.anh@example.com",
      password: "mat-khau-1",
      totp: null,
    });
  });

  it("e-mail code default cooldown is 60 s", async () => {
    const bridge = signedOut({ auth_login_password: { loggedIn: false, requireOtp: true } });
    const page = await open(bridge);
    await toEmailTab(page);
    await page.keyboard.press("Enter");
    await resendCountdownFrom(page, 60);
  });

  it("typed with Tab between the fields, Enter signs in; the forgotten-password link comes after the password", async () => {
    const bridge = signedOut({ auth_login_password: { loggedIn: false } });
    const page = await open(bridge);
    await page.getByRole("tab", { name: "Email" }).click();
    const email = page.getByLabel("Email", { exact: true });
    await expect.poll(() => focused(page)).toBe(await email.getAttribute("id"));
    await page.keyboard.type("minh.anh@example.com");
    await page.keyboard.press("Tab");
    await page.keyboard.type("mat-khau-1");
    await page.keyboard.press("Enter");
    expect(await bridge.called("auth_login_password")).toEqual([
      { identifier: "minh.anh@example.com", password: "mat-khau-1", totp: null },
    ]);
    expect(await step(page)).toBe("start");
    expect(await page.getByLabel("Mật khẩu", { exact: true }).inputValue()).toBe("mat-khau-1");

    // From the password: its eye, then the link, which Enter follows.
    await page.getByLabel("Mật khẩu", { exact: true }).focus();
    await page.keyboard.press("Tab");
    expect(await focusedName(page)).toBe("Hiện mật khẩu");
    await page.keyboard.press("Tab");
    expect(await focusedName(page)).toBe("Quên mật khẩu?");
    await page.keyboard.press("Enter");
    await heading(page, "Quên mật khẩu").waitFor();
  });

  it("the password eye and the tabs work by keyboard", async () => {
    const page = await open(signedOut());
    const tabs = page.getByRole("tab", { name: "Số điện thoại" });
    await tabs.focus();
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => page.getByRole("tab", { name: "Email" }).getAttribute("aria-selected")).toBe("true");
    // Arrowing through the tabs leaves the focus in the tab list.
    expect(await focused(page)).not.toBe(await page.getByLabel("Email", { exact: true }).getAttribute("id"));
    await page.getByLabel("Mật khẩu", { exact: true }).fill("bí-mật");
    await button(page, "Hiện mật khẩu").focus();
    await page.keyboard.press("Enter");
    expect(await page.getByLabel("Mật khẩu", { exact: true }).getAttribute("type")).toBe("text");
    await button(page, "Ẩn mật khẩu").waitFor();
    await page.keyboard.press(" ");
    expect(await page.getByLabel("Mật khẩu", { exact: true }).getAttribute("type")).toBe("password");
  });
});

describe("Google sign-in", () => {
  it("cancelling goes back at once and shows how the wait ended; an older attempt never reports", async () => {
    const bridge = signedOut().hold("auth_google");
    const page = await open(bridge);
    await button(page, "Tiếp tục với Google").click();
    await heading(page, "Tiếp tục trên trình duyệt").waitFor();
    await checkA11y(page, "Google wait");
    await screenshots(page, "signin", "google");
    const first = await bridge.next("auth_google");
    await button(page, "Hủy").click();
    await heading(page, "Đăng nhập").waitFor();
    await bridge.called("auth_cancel_google");
    first.reject({ kind: "http", message: "Đã huỷ đăng nhập Google." });
    await alert(page).getByText("Đã huỷ đăng nhập Google.").waitFor();

    await button(page, "Tiếp tục với Google").click();
    const second = await bridge.next("auth_google");
    await button(page, "Hủy").click();
    await button(page, "Tiếp tục với Google").click();
    const third = await bridge.next("auth_google");
    second.reject({ kind: "http", message: "Đã huỷ đăng nhập Google." });
    await page.waitForTimeout(100);
    expect(await step(page)).toBe("google");
    expect(await alert(page).count()).toBe(0);

    third.resolve({ loggedIn: true });
    await signedInFrame(page);
  });

  it("a reply without a session goes back to the start", async () => {
    const bridge = signedOut({ auth_google: { loggedIn: false } });
    const page = await open(bridge);
    await button(page, "Tiếp tục với Google").click();
    await bridge.called("auth_google");
    await heading(page, "Đăng nhập").waitFor();
    expect(await alert(page).count()).toBe(0);
  });
});

describe("register, reset and user API key", () => {
  it("registration without a session or message shows the default line", async () => {
    const bridge = signedOut({ auth_register: { loggedIn: false } });
    const page = await open(bridge);
    await button(page, "Đăng ký").click();
    await heading(page, "Tạo tài khoản").waitFor();
    const submit = button(page, "Tạo tài khoản");
    await page.getByLabel("Email", { exact: true }).fill(" moi@example.com ");
    await page.getByLabel("Mật khẩu (ít nhất 6 ký tự)").fill("12345");
    expect(await submit.isDisabled()).toBe(true);
    await page.getByLabel("Mật khẩu (ít nhất 6 ký tự)").fill("123456");
    await submit.click();
    await alert(page).getByText("Chưa đăng ký được, vui lòng thử lại.").waitFor();
    expect(bridge.callsOf("auth_register")).toEqual([
      { email: "moi@example.com", password: "123456", showName: null, refCode: null },
    ]);

    bridge.reply("auth_register", { loggedIn: false, message: "Email đã được sử dụng." });
    await page.getByLabel("Họ tên (tùy chọn)").fill(" Minh Anh ");
    await submit.click();
    await alert(page).getByText("Email đã được sử dụng.").waitFor();
    expect(bridge.callsOf("auth_register")[1]).toMatchObject({ showName: "Minh Anh" });
  });

  it("a password reset ends on the e-mail tab with the address filled and no password", async () => {
    const bridge = signedOut({ auth_forgot_password: { ok: true }, auth_reset_password: { ok: true } });
    const page = await open(bridge);
    await toEmailTab(page, "cu@example.com", "sai-mat-khau");
    await button(page, "Quên mật khẩu?").click();
    await heading(page, "Quên mật khẩu").waitFor();
    expect(await page.getByLabel("Email", { exact: true }).inputValue()).toBe("cu@example.com");
    await page.getByLabel("Email", { exact: true }).fill(" moi@example.com ");
    await button(page, "Gửi mã").click();
    await page.getByText("Mã đã được gửi tới moi@example.com.").waitFor();
    expect(bridge.callsOf("auth_forgot_password")).toEqual([{ email: "moi@example.com" }]);
    // Completing the code does not submit.
    await page.keyboard.insertText("123456");
    expect(bridge.callsOf("auth_reset_password")).toHaveLength(0);
    const submit = button(page, "Đổi mật khẩu");
    expect(await submit.isDisabled()).toBe(true);
    await page.getByLabel("Mật khẩu mới (ít nhất 6 ký tự)").fill("moi-123");
    await checkA11y(page, "reset phase");
    await screenshots(page, "signin", "forgot-reset");
    await submit.click();
    await toastShown(page, "Đổi mật khẩu thành công, hãy đăng nhập lại.");
    await heading(page, "Đăng nhập").waitFor();
    expect(bridge.callsOf("auth_reset_password")).toEqual([
      { email: "moi@example.com", otp: "123456", newPassword: "moi-123" },
    ]);
    expect(await page.getByRole("tab", { name: "Email" }).getAttribute("aria-selected")).toBe("true");
    expect(await page.getByLabel("Email", { exact: true }).inputValue()).toBe("moi@example.com");
    expect(await page.getByLabel("Mật khẩu", { exact: true }).inputValue()).toBe("");
  });

  it("the reset's resend restarts its countdown; a failed request shows its message", async () => {
    const bridge = signedOut().fail("auth_forgot_password", { kind: "notFound", message: "Email chưa đăng ký." });
    const page = await open(bridge, (p) => p.clock.install());
    await page.clock.pauseAt(Date.now() + 1000);
    await page.getByRole("tab", { name: "Email" }).click();
    await button(page, "Quên mật khẩu?").click();
    await page.getByLabel("Email", { exact: true }).fill("a@b.vn");
    await page.keyboard.press("Enter");
    await alert(page).getByText("Email chưa đăng ký.").waitFor();
    expect(await heading(page, "Quên mật khẩu").isVisible()).toBe(true);

    bridge.reply("auth_forgot_password", {});
    await page.keyboard.press("Enter");
    await page.getByText("Gửi lại mã sau 60s").waitFor();
    await page.clock.runFor(60_000);
    await button(page, "Gửi lại mã").click();
    await page.getByText("Gửi lại mã sau 60s").waitFor();
    expect(bridge.callsOf("auth_forgot_password")).toHaveLength(3);
  });

  it("a user API key: enabled at 16 trimmed characters, sent as typed, refused in place", async () => {
    const bridge = signedOut().fail("auth_api_key", {
      kind: "unauthorized",
      message: "User API key không đúng hoặc đã bị thu hồi.",
    });
    const page = await open(bridge);
    await button(page, "Đăng nhập bằng User API key").click();
    await heading(page, "Đăng nhập bằng User API key").waitFor();
    await page.getByText("Key được lưu trong kho mật khẩu của hệ điều hành.").waitFor();
    const field = page.getByLabel("User API key");
    const submit = button(page, "Đăng nhập");
    await field.fill("   abcdefghijklmno   ");
    expect(await submit.isDisabled()).toBe(true);
    await field.fill(" abcdefghijklmnop ");
    expect(await submit.isEnabled()).toBe(true);
    await page.keyboard.press("Enter");
    await alert(page).getByText("User API key không đúng hoặc đã bị thu hồi.").waitFor();
    expect(bridge.callsOf("auth_api_key")).toEqual([{ apiKey: " abcdefghijklmnop " }]);

    bridge.reply("auth_api_key", { loggedIn: true });
    await submit.click();
    await signedInFrame(page);
  });
});

describe("session", () => {
  it("session-changed true on the sign-in screen opens the frame", async () => {
    const bridge = signedOut();
    const page = await open(bridge);
    await bridge.emit("session-changed", true);
    await signedInFrame(page);
    expect(bridge.commands()).toContain("get_user");
  });

  it("secrets never reach the page address or the storage", async () => {
    const bridge = signedOut({ auth_login_password: { loggedIn: false } });
    const page = await open(bridge);
    await toEmailTab(page, "a@b.vn", "bi-mat-rieng");
    await page.keyboard.press("Enter");
    await bridge.called("auth_login_password");
    const kept = await page.evaluate(() => location.href + JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    expect(kept).not.toContain("bi-mat-rieng");
  });
});

describe("keyboard and accessibility", () => {
  it("each step's Tab order, focus at once and axe", async () => {
    const bridge = signedOut({
      auth_login_phone: { loggedIn: false, otpCooldownSeconds: 0 },
      auth_login_password: { loggedIn: false, require2fa: true },
      auth_forgot_password: {},
    });
    const page = await open(bridge);
    expect(await focused(page)).toBe(await page.getByLabel("Số điện thoại").getAttribute("id"));
    await checkA11y(page, "start, phone");
    await screenshots(page, "signin", "start-phone");
    expect(await stepTabOrder(page)).toEqual([
      "Số điện thoại",
      "Số điện thoại",
      "Tiếp tục với Google",
      "Đăng ký",
      "Đăng nhập bằng User API key",
    ]);

    await page.getByRole("tab", { name: "Email" }).click();
    expect(await focused(page)).toBe(await page.getByLabel("Email", { exact: true }).getAttribute("id"));
    await checkA11y(page, "start, e-mail");
    await screenshots(page, "signin", "start-email");
    await page.getByLabel("Email", { exact: true }).fill("a@b.vn");
    await page.getByLabel("Mật khẩu", { exact: true }).fill("123456");
    expect(await stepTabOrder(page)).toEqual([
      "Email",
      "Email",
      "Mật khẩu",
      "Hiện mật khẩu",
      "Quên mật khẩu?",
      "Đăng nhập",
      "Tiếp tục với Google",
      "Đăng ký",
      "Đăng nhập bằng User API key",
    ]);

    await page.getByLabel("Mật khẩu", { exact: true }).press("Enter");
    await heading(page, "Xác thực 2 bước").waitFor();
    expect(await focused(page)).toBe("Mã OTP");
    await checkA11y(page, "two-step code");
    await screenshots(page, "signin", "2fa");
    expect(await stepTabOrder(page)).toEqual(["Quay lại", "Mã OTP"]);

    await button(page, "Quay lại").click();
    await page.getByRole("tab", { name: "Số điện thoại" }).click();
    await page.getByLabel("Số điện thoại").fill("0912345678");
    await page.keyboard.press("Enter");
    await heading(page, "Nhập mã xác thực").waitFor();
    expect(await focused(page)).toBe("Mã OTP");
    await checkA11y(page, "phone code");
    await screenshots(page, "signin", "otp-zalo");
    expect(await stepTabOrder(page)).toEqual(["Quay lại", "Mã OTP", "Mã giới thiệu (nếu có)", "Gửi lại mã"]);

    await button(page, "Quay lại").click();
    await button(page, "Đăng ký").click();
    await heading(page, "Tạo tài khoản").waitFor();
    expect(await focused(page)).toBe("Email");
    await checkA11y(page, "register");
    await screenshots(page, "signin", "register");
    expect(await stepTabOrder(page)).toEqual([
      "Quay lại",
      "Họ tên (tùy chọn)",
      "Email",
      "Mật khẩu (ít nhất 6 ký tự)",
      "Mã giới thiệu (nếu có)",
    ]);

    await button(page, "Quay lại").click();
    await page.getByRole("tab", { name: "Email" }).click();
    await button(page, "Quên mật khẩu?").click();
    await heading(page, "Quên mật khẩu").waitFor();
    expect(await focused(page)).toBe("Email");
    await checkA11y(page, "forgot, request");
    await screenshots(page, "signin", "forgot");
    expect(await stepTabOrder(page)).toEqual(["Quay lại", "Email", "Gửi mã"]);

    await button(page, "Quay lại").click();
    await button(page, "Đăng nhập bằng User API key").click();
    await heading(page, "Đăng nhập bằng User API key").waitFor();
    expect(await focused(page)).toBe("User API key");
    await checkA11y(page, "user API key");
    await screenshots(page, "signin", "apikey");
    expect(await stepTabOrder(page)).toEqual(["Quay lại", "User API key"]);
    expect(page.errors).toEqual([]);
  });
});
