import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { BURST_GAP_MS, OPENING_GRACE_MS } from "@/components/ui/pressBurst";
import {
  Bridge,
  checkA11y,
  clickBurst,
  focusWithin,
  keyStatus,
  keyView,
  launchBrowser,
  openPage,
  screenshots,
  servePage,
  signedIn,
  tabOrder,
  toastShown,
  toastTexts,
  userInfo,
  type AppPage,
  type PageServer,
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

const PRICES = [
  { id: 1, keyType: "NORMAL", duration: 1, price: 5000 },
  { id: 2, keyType: "VIP", duration: 1, price: 15000 },
  { id: 3, keyType: "VIP", duration: 30, price: 390000 },
  { id: 4, keyType: "VIP_1H", duration: 1, price: 2000 },
];

function buyBridge(replies: Record<string, unknown> = {}): Bridge {
  return new Bridge({ replies: { ...signedIn(), get_pricing: PRICES, ...replies } });
}

async function open(bridge: Bridge, { clock = false } = {}): Promise<AppPage> {
  const page = await openPage(browser, bridge);
  pages.push(page);
  // The page's time, for a test to stop and move on when it says.
  if (clock) await page.clock.install();
  await page.goto(`${server.origin}/?screen=buy`);
  await page.getByRole("radiogroup", { name: "Loại key" }).waitFor();
  return page;
}

const card = (page: Page, type: string) => page.locator(`[data-key-type="${type}"]`);
const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });
const footer = (page: Page) => page.locator("div.border-t").last();
const summaryValue = (page: Page, label: string) =>
  page.getByText(label, { exact: true }).locator("xpath=following-sibling::*[1]").textContent();

describe("prices and choices", () => {
  it("a short balance at the fallback price leads to the top-up screen with the missing amount", async () => {
    const bridge = buyBridge({ get_user: userInfo({ balance: 10000 }) }).hold("get_pricing");
    const page = await open(bridge);
    await page.getByText("186.300đ").or(page.getByText("10.000đ")).first().waitFor();
    expect(await card(page, "NORMAL").getAttribute("aria-checked")).toBe("true");
    await checkA11y(page, "buy, prices loading");
    await screenshots(page, "buy", "prices-loading");
    await button(page, "Tăng").click();
    await footer(page).getByText("Thiếu 600đ").waitFor();
    await footer(page).getByText("10.600đ").waitFor();
    await page.getByText("-600đ").waitFor();
    await screenshots(page, "buy", "short");
    await button(page, "Nạp thêm 5.000đ").click();
    await page.getByRole("tab", { name: "Chuyển khoản" }).waitFor();
    expect(await page.getByRole("button", { name: "5.000đ", exact: true }).getAttribute("aria-pressed")).toBe("true");
  });

  it("another type resets the duration and keeps the quantity; 250 becomes 100", async () => {
    const page = await open(buyBridge({ get_user: userInfo({ balance: 5000000 }) }));
    await card(page, "VIP").click();
    await button(page, "1 tháng").click();
    await page.getByLabel("Số lượng").fill("3");
    await page.getByText("1 tháng × 3").waitFor();
    await footer(page).getByText("1.350.000đ").waitFor();
    await card(page, "VIP_1H").click();
    await page.getByText("1 giờ × 3").waitFor();
    expect(await button(page, "1 giờ").getAttribute("aria-pressed")).toBe("true");
    // The hourly card's badge and the duration heading's unit.
    expect(await page.getByText("Theo giờ", { exact: true }).count()).toBe(2);
    await page.getByLabel("Số lượng").fill("250");
    expect(await page.getByLabel("Số lượng").inputValue()).toBe("100");
    expect(await button(page, "Tăng").isDisabled()).toBe(true);
    await screenshots(page, "buy", "enough");
  });

  it("a failed price load shows the notice and still buys at the fallback price", async () => {
    const bridge = buyBridge({ buy_key: { count: 1, keyIds: [9] } }).fail("get_pricing", {
      kind: "network",
      message: "Mất mạng",
    });
    const page = await open(bridge);
    await page.getByText("Chưa tải được bảng giá mới. Số tiền thật do máy chủ tính.").waitFor();
    await card(page, "NORMAL").getByText("5.300đ").waitFor();
    await checkA11y(page, "price notice");
    await screenshots(page, "buy", "price-notice");
    await button(page, "Thanh toán").click();
    expect(await bridge.called("buy_key")).toEqual([{ keyType: "NORMAL", quantity: 1, duration: 1 }]);
  });
});

describe("purchase", () => {
  it("a double click sends one buy_key", async () => {
    const bridge = buyBridge().hold("buy_key");
    const page = await open(bridge);
    await button(page, "Thanh toán").dblclick();
    const held = await bridge.next("buy_key");
    await page.waitForTimeout(100);
    expect(bridge.callsOf("buy_key")).toHaveLength(1);
    held.resolve({ count: 1, keyIds: [9] });
    await page.getByRole("dialog", { name: "Đã mua 1 Key Thường" }).waitFor();
  });

  it("insufficientBalance refreshes the balance before the error toast", async () => {
    const bridge = buyBridge().fail("buy_key", { kind: "insufficientBalance", message: "Số dư không đủ." });
    const page = await open(bridge);
    await bridge.called("get_user");
    const before = bridge.callsOf("get_user").length;
    await button(page, "Thanh toán").click();
    await page.getByText("Số dư không đủ.").waitFor();
    const order = bridge.commands();
    expect(order.lastIndexOf("get_user")).toBeGreaterThan(order.lastIndexOf("buy_key"));
    expect(bridge.callsOf("get_user")).toHaveLength(before + 1);
  });
});

describe("a burst of clicks on Thanh toán, the answer there at once", () => {
  it.each([
    [2, 300],
    [3, 300],
    [2, 900],
    [3, 600],
    [3, 900],
  ])("%d clicks %d ms apart buy once, and the result stays until a click after them", async (count, gap) => {
    const bridge = buyBridge({ buy_key: { count: 1, keyIds: [9] } });
    const page = await open(bridge, { clock: true });
    const dialog = page.getByRole("dialog", { name: "Đã mua 1 Key Thường" });
    // The clicks after the first land on the backdrop, which covers the button now.
    const spot = await clickBurst(page, button(page, "Thanh toán"), count, gap, () => dialog.waitFor());
    await page.clock.runFor(3_000);
    // Room for a close that should not come.
    await page.waitForTimeout(200);
    expect(await dialog.count()).toBe(1);
    expect(await dialog.getAttribute("data-state")).toBe("open");
    expect(bridge.callsOf("buy_key")).toHaveLength(1);
    if (count === 3 && gap === 900) await screenshots(page, "buy", "result-after-clicks");

    await page.mouse.click(spot.x, spot.y);
    await expect.poll(() => dialog.count()).toBe(0);
    expect(bridge.callsOf("buy_key")).toHaveLength(1);
  });

  it("a click whose release comes in late counts from its press", async () => {
    const bridge = buyBridge({ buy_key: { count: 1, keyIds: [9] } });
    const page = await open(bridge, { clock: true });
    const dialog = page.getByRole("dialog", { name: "Đã mua 1 Key Thường" });
    await clickBurst(page, button(page, "Thanh toán"), 1, 0, () => dialog.waitFor());
    await page.clock.runFor(300);
    await page.mouse.down();
    // A page busy opening the result takes the release in long after the press.
    await page.clock.runFor(1_500);
    await page.mouse.up();
    await page.waitForTimeout(200);
    expect(await dialog.count()).toBe(1);
    expect(await dialog.getAttribute("data-state")).toBe("open");
  });

  it("a refusal leaves Thanh toán ready, and the rest of the burst does not buy again", async () => {
    const bridge = buyBridge().fail("buy_key", { kind: "rateLimited", message: "Bạn thao tác quá nhanh, vui lòng đợi.", status: 429 });
    const page = await open(bridge, { clock: true });
    const pay = button(page, "Thanh toán");
    const spot = await clickBurst(page, pay, 3, 900, async () => {
      await bridge.called("buy_key");
      await expect.poll(() => pay.getAttribute("aria-busy")).toBeNull();
    });
    await page.waitForTimeout(200);
    expect(bridge.callsOf("buy_key")).toHaveLength(1);
    await page.clock.runFor(100);
    await page.getByText("Bạn thao tác quá nhanh, vui lòng đợi.").waitFor();

    // Asked again after the burst.
    await page.clock.runFor(BURST_GAP_MS);
    await page.mouse.click(spot.x, spot.y);
    await bridge.called("buy_key", 2);
  });
});

describe("while a purchase runs", () => {
  it("the new balance that comes in meanwhile neither shows a shortfall nor offers a top-up", async () => {
    // The native side announces the new keys before it answers, and the store refreshes the
    // balance on that event: the lower balance lands while the purchase is still running.
    let balance = 15000;
    const bridge = buyBridge({ get_user: () => userInfo({ balance }) }).hold("buy_key");
    const page = await open(bridge);
    await card(page, "VIP").click();
    await footer(page).getByText("15.000đ").waitFor();
    await page.getByText("Số dư sau mua").waitFor();
    const before = bridge.callsOf("get_user").length;
    await button(page, "Thanh toán").click();
    const held = await bridge.next("buy_key");
    balance = 0;
    await bridge.emit("keys-changed");
    await bridge.called("get_user", before + 1);
    await page.locator("aside").getByText("0đ", { exact: true }).waitFor();

    const pay = button(page, "Thanh toán");
    expect(await pay.isDisabled()).toBe(true);
    expect(await pay.getAttribute("aria-busy")).toBe("true");
    expect(await page.getByRole("button", { name: /^Nạp thêm/ }).count()).toBe(0);
    expect(await page.getByText(/^Thiếu/).count()).toBe(0);
    // The summary keeps the figures of the balance the purchase was made from.
    expect(await summaryValue(page, "Số dư sau mua")).toBe("0đ");
    await screenshots(page, "buy", "purchasing");

    held.resolve({ count: 1, keyIds: [9] });
    await page.getByRole("dialog", { name: "Đã mua 1 Key VIP" }).waitFor();
  });
});

const nav = (page: Page, item: string) =>
  page.getByRole("navigation", { name: "Điều hướng" }).getByRole("button", { name: item, exact: true }).click();

describe("one purchase at a time", () => {
  it("leaving Mua key while a purchase waits: it still shows as running and a click sends nothing", async () => {
    const bridge = buyBridge({ get_user: userInfo({ balance: 5000000 }) }).hold("buy_key");
    const page = await open(bridge);
    await button(page, "Thanh toán").click();
    const held = await bridge.next("buy_key");
    await nav(page, "Key");
    await page.locator("header h1", { hasText: "Key của tôi" }).waitFor();
    await nav(page, "Mua key");
    const pay = button(page, "Thanh toán");
    await expect.poll(() => pay.getAttribute("aria-busy")).toBe("true");
    expect(await pay.isDisabled()).toBe(true);
    await pay.click({ force: true });
    await pay.dispatchEvent("click");
    await page.waitForTimeout(100);
    expect(bridge.callsOf("buy_key")).toHaveLength(1);
    held.resolve({ count: 1, keyIds: [9] });
    await page.getByRole("dialog", { name: "Đã mua 1 Key Thường" }).waitFor();
  });
});

const UNSURE = "Chưa rõ lượt mua có thành công không";
// The native side looks for a failed charge in the key list itself; this is its answer when the
// list could not tell whether the service acted.
const UNSURE_ERROR = { kind: "unsure", message: "Chưa rõ lượt mua có thành công không.", status: null, retryAfter: null, code: null };
// The service's own 500, which it may send after it charged: handed on when the list showed nothing new.
const SERVICE_500 = { kind: "http", status: 500, message: "Lỗi hệ thống, vui lòng thử lại sau.", retryAfter: null, code: null };

describe("a purchase whose outcome the native side checked", () => {
  const bought = [keyView(1), keyView(9, { keyType: "NORMAL" }), keyView(10, { keyType: "NORMAL" })];

  it.each([
    ["the list shows the charge: the keys are shown as bought", { count: 2, keyIds: [9, 10] }, "Đã mua 2 Key Thường"],
    ["the list cannot tell: it may have gone through", UNSURE_ERROR, UNSURE],
    ["the list shows nothing new after the service's own 500: its text stands", SERVICE_500, SERVICE_500.message],
  ] as const)("%s", async (_name, answer, shown) => {
    const bridge = buyBridge({ get_user: userInfo({ balance: 5000000 }), get_keys: [keyView(1)] }).hold("buy_key");
    const page = await open(bridge);
    await bridge.called("get_keys");
    await button(page, "Tăng").click();
    const users = bridge.callsOf("get_user").length;
    const lists = bridge.callsOf("get_keys").length;
    await button(page, "Thanh toán").click();
    const charge = await bridge.next("buy_key");
    expect(charge.args).toEqual({ keyType: "NORMAL", quantity: 2, duration: 1 });
    // The native side takes the list before the charge: the page asks for none.
    expect(bridge.callsOf("get_keys")).toHaveLength(lists);
    // While the charge and its check wait nothing can pay again.
    const pay = button(page, "Thanh toán");
    expect(await pay.getAttribute("aria-busy")).toBe("true");
    await pay.dispatchEvent("click");
    expect(await page.getByRole("button", { name: /^Nạp thêm/ }).count()).toBe(0);
    if ("count" in answer) {
      bridge.reply("get_keys", bought);
      charge.resolve(answer);
    } else {
      charge.reject(answer);
    }
    if (shown === UNSURE) {
      await page.getByRole("status").filter({ hasText: UNSURE }).waitFor();
      // Said once, by the screen's notice, not again by a toast over it.
      expect((await toastTexts(page)).join(" ")).not.toContain(UNSURE);
      await screenshots(page, "buy", "answer-lost");
    } else if (shown === SERVICE_500.message) {
      expect(await toastShown(page, shown)).toBe("error");
      expect(await page.getByText(UNSURE).count()).toBe(0);
      expect(await page.getByRole("dialog").count()).toBe(0);
    } else {
      await page.getByRole("dialog", { name: shown }).waitFor();
    }
    if (shown !== SERVICE_500.message) {
      // What the charge may have changed is read again; the new keys from the service.
      await bridge.called("get_user", users + 1);
      await bridge.called("get_keys", lists + 1);
      if (shown !== UNSURE) expect(bridge.callsOf("get_keys").slice(lists)).toContainEqual({ refresh: true });
      expect((await toastTexts(page)).join(" ")).not.toContain("thử lại");
    }
    expect(bridge.callsOf("buy_key")).toHaveLength(1);
  });

  it("checked while the person is on another screen: a toast tells, and Mua key keeps the notice", async () => {
    const bridge = buyBridge({ get_user: userInfo({ balance: 5000000 }), get_keys: [keyView(1)] }).hold("buy_key");
    const page = await open(bridge);
    await button(page, "Thanh toán").click();
    const held = await bridge.next("buy_key");
    await nav(page, "Key");
    await page.locator("header h1", { hasText: "Key của tôi" }).waitFor();
    held.reject(UNSURE_ERROR);
    expect(await toastShown(page, UNSURE)).toBe("warning");
    await nav(page, "Mua key");
    await page.getByRole("status").filter({ hasText: UNSURE }).waitFor();
    expect(bridge.callsOf("buy_key")).toHaveLength(1);
  });

  // The service's own body: its message, not the native side's wording of the status. Whether a
  // 500 followed a charge is the native side's to check; the page asks for no key list.
  it.each([
    ["a 500 the native side found no charge for", SERVICE_500],
    ["a 400", { kind: "http", status: 400, message: "Thời hạn không hợp lệ.", retryAfter: null, code: "INVALID_DURATION" }],
  ])("a refusal of the service keeps its own text: %s", async (_name, refusal) => {
    const bridge = buyBridge().fail("buy_key", refusal);
    const page = await open(bridge);
    await bridge.called("get_keys");
    const lists = bridge.callsOf("get_keys").length;
    await button(page, "Thanh toán").click();
    expect(await toastShown(page, refusal.message)).toBe("error");
    expect(bridge.callsOf("get_keys")).toHaveLength(lists);
    expect(await page.getByText(UNSURE).count()).toBe(0);
  });
});

describe("result dialog", () => {
  function afterPurchase(over: Record<string, unknown> = {}) {
    const keys = [keyView(1)];
    const bridge = buyBridge({
      get_user: userInfo({ balance: 5000000 }),
      get_keys: () => keys,
      buy_key: () => {
        keys.push(keyView(9, { keyType: "VIP" }), keyView(10, { keyType: "VIP" }));
        return { count: 2, keyIds: [9, 10] };
      },
      connect_key: keyStatus(9, { connected: true, port: 21009 }),
      ...over,
    });
    return bridge;
  }

  it("Kết nối waits for the key list, selects the new key and connects it on home", async () => {
    const bridge = afterPurchase();
    const page = await open(bridge);
    await card(page, "VIP").click();
    await button(page, "Tăng").click();
    bridge.hold("get_keys");
    await button(page, "Thanh toán").click();
    const dialog = page.getByRole("dialog", { name: "Đã mua 2 Key VIP" });
    await dialog.waitFor();
    await page.getByText("Kết nối ngay để nhận IP dân cư Việt Nam?").waitFor();
    expect(await focusWithin(page, "[role=dialog]")).toBe(true);
    expect(await dialog.getByRole("button", { name: "Đóng" }).count()).toBe(0);
    await checkA11y(page, "result dialog");
    await screenshots(page, "buy", "result-dialog");
    // The first list asked since the purchase: the one after it, from the service.
    const keysHeld = await bridge.next("get_keys");
    expect(keysHeld.args).toEqual({ refresh: true });
    await dialog.getByRole("button", { name: "Kết nối" }).click();
    await page.waitForTimeout(150);
    expect(bridge.callsOf("connect_key")).toHaveLength(0);
    bridge.reply("get_keys", () => [keyView(1), keyView(9, { keyType: "VIP" }), keyView(10, { keyType: "VIP" })]);
    keysHeld.resolve([keyView(1), keyView(9, { keyType: "VIP" }), keyView(10, { keyType: "VIP" })]);
    expect(await bridge.called("connect_key")).toEqual([{ keyId: 9, provinceId: null, systemProxy: false }]);
    await page.getByRole("heading", { name: "Trang chủ" }).first().waitFor();
    await page.getByRole("button", { name: "Copy 127.0.0.1:21009" }).last().waitFor();
    expect(bridge.callsOf("save_settings").map((a) => a.patch)).toContainEqual({ lastKeyId: 9 });
  });

  it.each([
    ["empty keyIds and Kết nối", { buy_key: { count: 0, keyIds: [] } }, "Kết nối", "Key của tôi"],
    ["a failed connect", { connect_key: undefined }, "Kết nối", "Trang chủ"],
    ["Để sau", {}, "Để sau", "Key của tôi"],
  ] as const)("%s ends on %s", async (_name, over, choice, title) => {
    const replies: Record<string, unknown> = { ...over };
    const bridge = afterPurchase(replies);
    if ("connect_key" in over) bridge.fail("connect_key", { kind: "network", message: "Không kết nối được." });
    const page = await open(bridge);
    await button(page, "Thanh toán").click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await dialog.getByRole("button", { name: choice }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await page.locator("header h1", { hasText: title }).waitFor();
    if ("connect_key" in over) await page.getByText("Không kết nối được.").waitFor();
  });

  it.each([
    ["Escape", (page: Page) => page.keyboard.press("Escape")],
    [
      "a click outside",
      async (page: Page) => {
        // One the person makes after seeing the dialog: earlier ones are taken as not meant for it.
        await page.waitForTimeout(OPENING_GRACE_MS);
        await page.mouse.click(8, 8);
      },
    ],
  ] as const)("%s while Kết nối waits for the key list cancels the connect", async (_name, dismiss) => {
    const bridge = afterPurchase();
    const page = await open(bridge);
    await bridge.called("home_key_id");
    bridge.hold("get_keys");
    await button(page, "Thanh toán").click();
    const dialog = page.getByRole("dialog", { name: "Đã mua 2 Key Thường" });
    await dialog.waitFor();
    const keysHeld = await bridge.next("get_keys");
    expect(keysHeld.args).toEqual({ refresh: true });
    await dialog.getByRole("button", { name: "Kết nối" }).click();
    await dismiss(page);
    await expect.poll(() => dialog.count()).toBe(0);

    // The statuses are read once the list is in.
    const statuses = bridge.callsOf("all_status").length;
    bridge.reply("get_keys", () => [keyView(1), keyView(9, { keyType: "VIP" }), keyView(10, { keyType: "VIP" })]);
    keysHeld.resolve([keyView(1), keyView(9, { keyType: "VIP" }), keyView(10, { keyType: "VIP" })]);
    await bridge.called("all_status", statuses + 1);
    await page.waitForTimeout(150);
    expect(bridge.callsOf("connect_key")).toHaveLength(0);
    expect(bridge.callsOf("save_settings").map((a) => a.patch)).not.toContainEqual({ lastKeyId: 9 });
    expect(await page.locator("header h1").textContent()).toBe("Mua key");
  });

  it("cannot be dismissed once connect_key is on its way", async () => {
    const bridge = afterPurchase().hold("connect_key");
    const page = await open(bridge);
    await button(page, "Thanh toán").click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "Kết nối" }).click();
    const call = await bridge.next("connect_key");
    await page.keyboard.press("Escape");
    await page.waitForTimeout(OPENING_GRACE_MS);
    await page.mouse.click(8, 8);
    await page.waitForTimeout(150);
    expect(await dialog.count()).toBe(1);
    call.resolve(keyStatus(9, { connected: true, port: 21009 }));
    await expect.poll(() => dialog.count()).toBe(0);
    await page.locator("header h1", { hasText: "Trang chủ" }).waitFor();
  });

  it("Escape only closes", async () => {
    const page = await open(afterPurchase());
    await button(page, "Thanh toán").click();
    await page.getByRole("dialog").waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    await page.locator("header h1", { hasText: "Mua key" }).waitFor();
  });
});

describe("keyboard", () => {
  it("the Tab order, the cards as a radio group and the stepper", async () => {
    const page = await open(buyBridge({ get_user: userInfo({ balance: 5000000 }) }));
    await page.locator("header h1").click();
    const order = await tabOrder(page);
    expect(order.slice(order.indexOf("Hướng dẫn") + 1)).toEqual([
      "Thường Tiết kiệm 5.000đ / ngày Chung tối đa 5 khách IP sống tối đa 20 phút Đổi IP sau 60 giây",
      "1 ngày",
      "1 tuần",
      "1 tháng",
      "Số ngày khác (1–365)",
      "Số lượng",
      "Tăng",
      "Thanh toán",
    ]);
    await card(page, "NORMAL").focus();
    await page.keyboard.press("ArrowRight");
    expect(await card(page, "VIP").getAttribute("aria-checked")).toBe("true");
    expect(await card(page, "VIP").evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    expect(await card(page, "VIP_1H").getAttribute("aria-checked")).toBe("true");
    await button(page, "Tăng").focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    expect(await page.getByLabel("Số lượng").inputValue()).toBe("3");
    await button(page, "Giảm").focus();
    await page.keyboard.press(" ");
    expect(await page.getByLabel("Số lượng").inputValue()).toBe("2");
  });
});
