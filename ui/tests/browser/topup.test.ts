import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  Bridge,
  checkA11y,
  launchBrowser,
  openPage,
  screenshots,
  servePage,
  signedIn,
  tabOrder,
  userInfo,
  type AppPage,
  type PageServer,
  toastShown,
  toastTexts,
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

const BANK = {
  bankName: "Ngân hàng Quân đội",
  bankShortName: "MB",
  accountNumber: "0123456789",
  accountHolder: "CONG TY QUILLMARK",
  isMaintenance: false,
};

const deposits = {
  data: [
    { id: 3, amount: 200000, bonusAmount: 20000, description: "Nạp qua MB", status: "completed", createdAt: "2026-12-01T09:30:00+07:00" },
    { id: 2, amount: 50000, bonusAmount: 0, description: "", status: "PENDING", createdAt: "2026-11-28T20:05:00+07:00" },
    { id: 1, amount: 10000, bonusAmount: null, description: "Nạp thử", status: "FAILED", createdAt: "2026-11-20T08:00:00+07:00" },
    { id: 0, amount: 5000, description: "Hoàn tiền", status: "REFUNDED", createdAt: "2026-11-01T08:00:00+07:00" },
  ],
  meta: { page: 1, total: 4 },
};

// A 1×1 PNG stands in for the QR service.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=",
  "base64",
);

interface Options {
  replies?: Record<string, unknown>;
  clock?: boolean;
  qr?: "png" | "404";
  permissions?: string[];
}

async function open(bridge: Bridge, options: Options = {}): Promise<AppPage & { qrRequests: string[] }> {
  const page = (await openPage(browser, bridge, options.permissions ? { permissions: options.permissions } : {})) as AppPage & {
    qrRequests: string[];
  };
  pages.push(page);
  page.qrRequests = [];
  await page.route("https://img.vietqr.io/**", (route) => {
    page.qrRequests.push(route.request().url());
    return options.qr === "404"
      ? route.fulfill({ status: 404, body: "" })
      : route.fulfill({ status: 200, contentType: "image/png", body: PNG });
  });
  if (options.clock) await page.clock.install();
  await page.goto(`${server.origin}/?screen=topup`);
  await page.getByRole("tab", { name: "Chuyển khoản" }).waitFor();
  return page;
}

function topUpBridge(replies: Record<string, unknown> = {}): Bridge {
  return new Bridge({
    replies: { ...signedIn(), get_bank_info: BANK, get_deposits: deposits, ...replies },
  });
}

const preset = (page: Page, text: string) => page.getByRole("button", { name: text, exact: true });
const field = (page: Page) => page.getByLabel("Số tiền khác");
const panel = (page: Page) => page.locator("[data-slot=card]").filter({ has: page.getByText("Quét mã") });

describe("amount", () => {
  it("presets, the grouped custom field and the minimum", async () => {
    const page = await open(topUpBridge());
    await page.getByText("Chọn số tiền", { exact: true }).waitFor();
    await page.getByText("Chưa chọn số tiền").waitFor();
    await preset(page, "50.000đ").click();
    expect(await preset(page, "50.000đ").getAttribute("aria-pressed")).toBe("true");
    await field(page).click();
    await page.keyboard.type("13000");
    expect(await field(page).inputValue()).toBe("13.000");
    expect(await preset(page, "50.000đ").getAttribute("aria-pressed")).toBe("false");
    await page.getByText("13.000đ", { exact: true }).waitFor();

    await field(page).fill("");
    await page.keyboard.type("4999");
    expect(await field(page).inputValue()).toBe("4.999");
    await page.locator("p.text-destructive", { hasText: "Tối thiểu 5.000đ." }).waitFor();
    await page.getByText("Chọn số tiền", { exact: true }).waitFor();
    await page.keyboard.type("0");
    expect(await field(page).inputValue()).toBe("49.990");
    await page.getByText("49.990đ", { exact: true }).waitFor();
    expect(await page.locator("p.text-destructive").count()).toBe(0);

    // The caret stays where the user types when the grouping changes.
    await field(page).fill("");
    await page.keyboard.type("12345");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.type("9");
    expect(await field(page).inputValue()).toBe("123.945");
    await page.keyboard.type("8");
    expect(await field(page).inputValue()).toBe("1.239.845");
    // Ten digits at most.
    await field(page).fill("123456789012");
    expect(await field(page).inputValue()).toBe("1.234.567.890");
  });
});

describe("transfer panel", () => {
  it("asks the QR service for the exact transfer and falls back when it refuses", async () => {
    const page = await open(topUpBridge({ get_user: userInfo({ paymentCode: "X1" }) }));
    await preset(page, "50.000đ").click();
    await page.getByRole("img", { name: "Mã QR chuyển khoản" }).waitFor();
    expect(page.qrRequests).toEqual([
      "https://img.vietqr.io/image/mb-0123456789-compact2.png?amount=50000&addInfo=Mua+Goi+DV+QUILLMARK+X1&accountName=CONG+TY+QUILLMARK",
    ]);
    await page.getByText("Mua Goi DV QUILLMARK X1").waitFor();
    await checkA11y(page, "top-up with a QR");
    await screenshots(page, "topup", "qr");

    const refused = await open(topUpBridge({ get_user: userInfo({ paymentCode: "X1" }) }), { qr: "404" });
    await preset(refused, "50.000đ").click();
    await refused.getByText("Không tải được QR. Chuyển khoản theo thông tin bên dưới.").waitFor();
    await screenshots(refused, "topup", "qr-fallback");
  });

  it("without a payment code: a dash as content, the fallback, the bank rows", async () => {
    const page = await open(topUpBridge({ get_user: userInfo({ paymentCode: null }) }));
    await preset(page, "200.000đ").click();
    await page.getByText("Không tải được QR. Chuyển khoản theo thông tin bên dưới.").waitFor();
    expect(page.qrRequests).toEqual([]);
    await page.getByText("Ngân hàng Quân đội").waitFor();
    await page.getByText("0123456789").waitFor();
    expect(await page.getByRole("button", { name: "Copy nội dung" }).count()).toBe(0);
    expect(await panel(page).getByText("—", { exact: true }).count()).toBe(1);
  });

  it("a failed bank load shows an error with a retry", async () => {
    const bridge = topUpBridge().fail("get_bank_info", { kind: "network", message: "Không kết nối được máy chủ." });
    const page = await open(bridge);
    await page.getByText("Không có kết nối mạng").waitFor();
    await checkA11y(page, "bank error");
    await screenshots(page, "topup", "bank-error");
    bridge.reply("get_bank_info", BANK);
    await page.getByRole("button", { name: "Thử lại" }).click();
    await page.getByText("Ngân hàng Quân đội").waitFor();
    expect(bridge.callsOf("get_bank_info")).toHaveLength(2);
  });

  it("copies the account, the plain amount and the content through the page's clipboard", async () => {
    const bridge = topUpBridge();
    const page = await open(bridge, { permissions: ["clipboard-read", "clipboard-write"] });
    await preset(page, "50.000đ").click();
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    await page.getByRole("button", { name: "Copy số tài khoản" }).click();
    await toastShown(page, "Đã copy số tài khoản");
    expect(await clipboard()).toBe("0123456789");
    await page.getByRole("button", { name: "Copy số tiền" }).click();
    expect(await clipboard()).toBe("50000");
    await page.getByRole("button", { name: "Copy nội dung" }).click();
    await toastShown(page, "Đã copy nội dung");
    expect(await clipboard()).toBe("Mua Goi DV QUILLMARK QM7");
    expect(bridge.commands()).not.toContain("copy_text");
  });
});

describe("balance watch", () => {
  /** A bridge whose get_user answers the current `balance`; `polls` counts the calls. */
  function watched() {
    const state = { balance: 100000 };
    const bridge = topUpBridge({ get_user: () => userInfo({ balance: state.balance }) });
    return { bridge, state, polls: () => bridge.callsOf("get_user").length };
  }

  it("takes a fresh base, announces one rise once and reloads the lists", async () => {
    const { bridge, state, polls } = watched();
    const page = await open(bridge, { clock: true });
    await page.getByText("Nạp gần đây").waitFor();
    const before = polls();
    await preset(page, "50.000đ").click();
    await bridge.called("get_user", before + 1); // the base
    await page.getByText("Đang chờ").waitFor();
    await screenshots(page, "topup", "waiting");

    // A failed tick is ignored.
    bridge.fail("get_user", { kind: "network", message: "x" });
    await page.clock.runFor(5000);
    await bridge.called("get_user", before + 2);
    bridge.reply("get_user", () => userInfo({ balance: state.balance }));
    state.balance = 150000;
    const lists = bridge.callsOf("get_deposits").length;
    await page.clock.runFor(5000);
    await toastShown(page, "Đã cộng 50.000đ vào số dư");
    await page.getByText("Đã nạp 50.000đ").waitFor();
    await page.getByText("Số dư đã được cộng.").waitFor();
    await expect.poll(() => bridge.callsOf("get_deposits").length).toBeGreaterThan(lists);
    await checkA11y(page, "paid");
    await screenshots(page, "topup", "paid");

    // A second rise is not watched until the amount changes.
    const after = polls();
    state.balance = 200000;
    await page.clock.runFor(20000);
    expect(polls()).toBe(after);
    expect((await toastTexts(page)).filter((t) => t.includes("Đã cộng"))).toEqual(["Đã cộng 50.000đ vào số dư"]);
    await preset(page, "200.000đ").click();
    await bridge.called("get_user", after + 1);
    await page.getByText("Đang chờ").waitFor();
  });

  it("never sends a second poll while one is out, and a slow reply counts once", async () => {
    const { bridge, polls } = watched();
    const page = await open(bridge, { clock: true });
    await preset(page, "50.000đ").click();
    await page.getByText("Đang chờ").waitFor();
    bridge.hold("get_user");
    await page.clock.runFor(5000);
    const slow = await bridge.next("get_user");
    const out = polls();
    await page.clock.runFor(30000);
    expect(polls()).toBe(out);
    bridge.reply("get_user", userInfo({ balance: 150000 }));
    slow.resolve(userInfo({ balance: 150000 }));
    await page.getByText("Đã nạp 50.000đ").waitFor();
    await page.clock.runFor(10000);
    expect((await toastTexts(page)).filter((t) => t.includes("Đã cộng"))).toEqual(["Đã cộng 50.000đ vào số dư"]);
  });

  it("ends after fifteen minutes back at VietQR; a tab switch starts a new wait", async () => {
    const { bridge, polls } = watched();
    const page = await open(bridge, { clock: true });
    await preset(page, "50.000đ").click();
    await page.getByText("Đang chờ").waitFor();
    const base = polls();
    await page.clock.runFor(15 * 60 * 1000 + 1);
    await bridge.called("get_user", base + 1);
    await page.clock.runFor(5000);
    await page.getByText("VietQR").waitFor();
    const ended = polls();
    await page.clock.runFor(20000);
    expect(polls()).toBe(ended);

    await page.getByRole("tab", { name: "Gift Code" }).click();
    await page.getByRole("tab", { name: "Chuyển khoản" }).click();
    // The screen keeps the chosen amount; a new wait takes a new base.
    await page.getByText("Đang chờ").waitFor();
    await bridge.called("get_user", ended + 1);
  });

  it("maintenance polls nothing and points to the support chat", async () => {
    const bridge = topUpBridge({ get_bank_info: { ...BANK, isMaintenance: true }, open_external: null });
    const page = await open(bridge, { clock: true });
    await page.getByText("Nạp tự động đang bảo trì").waitFor();
    const before = bridge.callsOf("get_user").length;
    await preset(page, "50.000đ").click();
    await page.clock.runFor(20000);
    expect(bridge.callsOf("get_user")).toHaveLength(before);
    await page.getByText("VietQR").waitFor();
    await checkA11y(page, "maintenance");
    await screenshots(page, "topup", "maintenance");
    await page.getByRole("button", { name: "Zalo hỗ trợ" }).first().click();
    expect((await bridge.called("open_external"))[0]).toEqual({ url: "https://zalo.me/quillmark" });
  });
});

describe("gift code and history", () => {
  it("sends the code trimmed and upper-cased, shows the reply and reloads the lists", async () => {
    const bridge = topUpBridge({ redeem_gift: { message: "Đã cộng 20.000đ vào số dư" } });
    const page = await open(bridge);
    await page.getByRole("tab", { name: "Gift Code" }).click();
    const code = page.getByLabel("Gift Code");
    expect(await page.getByRole("button", { name: "Đổi mã" }).isDisabled()).toBe(true);
    await code.fill(" abc12 ");
    expect(await code.inputValue()).toBe(" ABC12 ");
    await checkA11y(page, "gift");
    await screenshots(page, "topup", "gift");
    const users = bridge.callsOf("get_user").length;
    await page.keyboard.press("Enter");
    await page.getByText("Đã cộng 20.000đ vào số dư").waitFor();
    expect(bridge.callsOf("redeem_gift")).toEqual([{ code: "ABC12" }]);
    expect(await code.inputValue()).toBe("");
    await bridge.called("get_user", users + 1);

    bridge.reply("redeem_gift", {});
    await code.fill("XYZ");
    await page.keyboard.press("Enter");
    await page.getByText("Đã đổi mã").waitFor();
    bridge.fail("redeem_gift", { kind: "http", message: "Mã đã được sử dụng." });
    await code.fill("OLD");
    await page.keyboard.press("Enter");
    await page.getByText("Mã đã được sử dụng.").waitFor();
  });

  it("the history tab lists every deposit with its status and bonus", async () => {
    const page = await open(topUpBridge());
    await page.getByRole("button", { name: "Xem tất cả" }).click();
    const list = page.locator("[data-slot=deposit-list]");
    await list.getByText("Hoàn tiền").waitFor();
    for (const text of ["Thành công", "Đang xử lý", "Thất bại", "REFUNDED", "+200.000đ", "+20.000đ thưởng", "Nạp tiền"]) {
      await list.getByText(text, { exact: true }).waitFor();
    }
    expect(await list.getByText(/thưởng/).count()).toBe(1);
    await checkA11y(page, "history");
    await screenshots(page, "topup", "history");
  });

  it("an empty history and a failed one", async () => {
    const bridge = topUpBridge({ get_deposits: { data: [], meta: {} } });
    const page = await open(bridge);
    await page.getByText("Chưa có giao dịch.").waitFor();
    expect(await page.getByRole("button", { name: "Xem tất cả" }).isDisabled()).toBe(true);
    bridge.fail("get_deposits", { kind: "http", message: "Máy chủ lỗi." });
    await page.getByRole("tab", { name: "Lịch sử" }).click();
    await page.getByText("Máy chủ lỗi.").waitFor();
    bridge.reply("get_deposits", deposits);
    await page.getByRole("button", { name: "Thử lại" }).click();
    await page.getByText("Nạp qua MB").waitFor();
  });
});

describe("keyboard", () => {
  it("the Tab order of the bank tab, and tabs, presets and the field by keyboard", async () => {
    const page = await open(topUpBridge());
    await page.getByText("Nạp gần đây").waitFor();
    await screenshots(page, "topup", "no-amount");
    await checkA11y(page, "no amount");
    const order = await tabOrder(page);
    const start = order.indexOf("Chuyển khoản");
    expect(order.slice(start, start + 12)).toEqual([
      "Chuyển khoản",
      "5.000đ",
      "50.000đ",
      "200.000đ",
      "500.000đ",
      "1.000.000đ",
      "2.000.000đ",
      "5.000.000đ",
      "Số tiền khác",
      "Xem tất cả",
      "Copy số tài khoản",
      "Copy nội dung",
    ]);
    await page.getByRole("tab", { name: "Chuyển khoản" }).focus();
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => page.getByRole("tab", { name: "Gift Code" }).getAttribute("aria-selected")).toBe("true");
    await page.keyboard.press("ArrowLeft");
    await preset(page, "5.000đ").focus();
    await page.keyboard.press("Enter");
    expect(await preset(page, "5.000đ").getAttribute("aria-pressed")).toBe("true");
    await page.keyboard.press("Tab");
    await page.keyboard.press(" ");
    expect(await preset(page, "50.000đ").getAttribute("aria-pressed")).toBe("true");
  });
});
