import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  Bridge,
  checkA11y,
  clickBurst,
  focusedName,
  focusWithin,
  keyStatus,
  keyView,
  launchBrowser,
  openPage,
  screenshots,
  servePage,
  signedIn,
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

const NOW = Date.parse("2026-12-14T10:00:00Z");

const KEYS = [
  keyView(1, { note: "Shop A" }),
  keyView(2, { note: "Shop B", connected: true, port: 21050 }),
  keyView(3, { connected: true, port: 21003 }),
  keyView(4),
  keyView(5, { isActive: false, expiredAt: "2026-01-01T00:00:00Z" }),
];

/** Opening key 1, moving key 2, keeping key 3, skipping key 5; key 4 opens too. */
const fullPlan = (start = 21001) => ({
  start,
  end: start + 3,
  assignments: [
    { keyId: 1, port: start, from: null, running: false },
    { keyId: 2, port: start + 1, from: 21050, running: true },
    { keyId: 3, port: start + 2, from: null, running: true },
    { keyId: 4, port: start + 3, from: null, running: false },
  ],
  skipped: [{ keyId: 5, reason: "Key đã hết hạn" }],
});

/** Key 1 alone, opening on 21001. */
const oneKeyPlan = {
  start: 21001,
  end: 21001,
  assignments: [{ keyId: 1, port: 21001, from: null, running: false }],
  skipped: [],
};

const dialog = (page: AppPage) => page.getByRole("dialog", { name: "Bật cổng" });
const field = (page: AppPage) => dialog(page).getByRole("textbox", { name: "Cổng bắt đầu" });
const confirmButton = (page: AppPage) =>
  dialog(page).getByRole("button", { name: /^(Bật cổng|Bật \d+ cổng|Đổi \d+ cổng|Không có cổng mới)$/ });

/** The key table with every key selected and the dialog opened; `plan_ports` is held. */
async function openDialog(ids = [1, 2, 3, 4, 5]) {
  const bridge = new Bridge({
    replies: {
      ...signedIn(KEYS, [keyStatus(2, { connected: true, port: 21050 }), keyStatus(3, { connected: true, port: 21003 })]),
      get_provinces: [],
    },
    hold: ["plan_ports"],
  });
  const page = await openPage(browser, bridge);
  pages.push(page);
  await page.clock.install({ time: NOW });
  await page.goto(`${server.origin}/?screen=keys`);
  await page.getByRole("tab", { name: /^Tất cả/ }).click();
  for (const id of ids) await page.locator(`[data-key-id="${id}"]`).getByRole("checkbox").click();
  await page.getByRole("button", { name: "Bật cổng" }).click();
  await dialog(page).waitFor();
  return { page, bridge };
}

/** Stops time, so that the 300 ms wait runs only when the test says. */
async function holdTime(page: AppPage) {
  await page.clock.pauseAt(NOW + 120_000);
}

describe("port plan dialog", () => {
  it("shows bars, then the plan with all four sections and the warning, and opens it", async () => {
    const { page, bridge } = await openDialog();
    const first = await bridge.next("plan_ports");
    expect(first.args).toEqual({ keyIds: [1, 2, 3, 4, 5], startPort: null });
    await dialog(page).getByText("5 key đã chọn").waitFor();
    expect(await dialog(page).locator("[data-plan-box] .skeleton").count()).toBe(4);
    expect(await confirmButton(page).textContent()).toBe("Bật cổng");
    expect(await confirmButton(page).isDisabled()).toBe(true);
    await screenshots(page, "port-plan", "placeholder");
    await checkA11y(page, "port plan, waiting");

    first.resolve(fullPlan());
    await dialog(page).getByText("2 cổng mới · đổi 1 cổng · 1 đã bật · 1 bỏ qua").waitFor();
    expect(await field(page).inputValue()).toBe("21001");
    await dialog(page).getByText("đến 21004").waitFor();
    const sections = await dialog(page).locator("section").evaluateAll((all) => all.map((s) => s.getAttribute("aria-label")));
    expect(sections).toEqual(["Bật mới", "Đổi cổng", "Đã bật sẵn", "Bỏ qua"]);
    await dialog(page).getByText("21050 → 21002").waitFor();
    await dialog(page).getByText("Key đã hết hạn").waitFor();
    await dialog(page).getByText("1 key đang chạy sẽ đổi cổng. Cập nhật lại ứng dụng đang dùng cổng cũ.").waitFor();
    expect(await confirmButton(page).textContent()).toBe("Bật 2 cổng");
    await screenshots(page, "port-plan", "sections");
    await checkA11y(page, "port plan, planned");

    bridge.reply("open_ports", {
      start: 21001,
      end: 21004,
      opened: [
        { keyId: 1, port: 21001 },
        { keyId: 2, port: 21002 },
        { keyId: 4, port: 21004 },
      ],
      failed: [],
      skipped: [{ keyId: 5, reason: "Key đã hết hạn" }],
    });
    await confirmButton(page).click();
    await toastShown(page, "Đã bật 2 cổng");
    await page.getByText("127.0.0.1:21001–21004 · đổi 1 cổng").waitFor();
    await dialog(page).waitFor({ state: "detached" });
    expect(bridge.callsOf("open_ports")).toEqual([{ keyIds: [1, 2, 3, 4, 5], startPort: 21001 }]);
  });

  it("re-plans once after typing stops, keeps only the latest reply, and sends nothing for an empty field", async () => {
    const { page, bridge } = await openDialog();
    (await bridge.next("plan_ports")).resolve(fullPlan());
    await dialog(page).getByText("đến 21004").waitFor();
    await holdTime(page);

    await field(page).fill("");
    await page.clock.runFor(1000);
    expect(bridge.callsOf("plan_ports")).toHaveLength(1);
    expect(await confirmButton(page).isDisabled()).toBe(true);

    await field(page).pressSequentially("2");
    await page.clock.runFor(100);
    await field(page).pressSequentially("1");
    await page.clock.runFor(100);
    await field(page).pressSequentially("5x");
    expect(await field(page).inputValue()).toBe("215");
    await page.clock.runFor(299);
    expect(bridge.callsOf("plan_ports")).toHaveLength(1);
    await page.clock.runFor(1);
    const for215 = await bridge.next("plan_ports");
    expect(for215.args).toEqual({ keyIds: [1, 2, 3, 4, 5], startPort: 215 });

    // A newer request overtakes the older one: the older reply, arriving last, is dropped.
    await field(page).fill("22000");
    await page.clock.runFor(300);
    const newer = await bridge.next("plan_ports");
    newer.resolve(fullPlan(22000));
    await dialog(page).getByText("đến 22003").waitFor();
    for215.resolve(fullPlan(215));
    await page.clock.runFor(50);
    expect(await field(page).inputValue()).toBe("22000");
    await dialog(page).getByText("đến 22003").waitFor();
    expect(await confirmButton(page).isDisabled()).toBe(false);
  });

  it("refuses a start above 65535 without asking, and a failure dims the plan until the start comes back", async () => {
    const { page, bridge } = await openDialog();
    (await bridge.next("plan_ports")).resolve(fullPlan());
    await dialog(page).getByText("đến 21004").waitFor();

    await field(page).fill("70000");
    await page.waitForTimeout(600);
    await dialog(page).getByText("Dải 4 cổng phải nằm trong 1024–65535.").waitFor();
    expect(bridge.callsOf("plan_ports")).toHaveLength(1);
    expect(await field(page).getAttribute("aria-invalid")).toBe("true");
    expect(await confirmButton(page).isDisabled()).toBe(true);
    await screenshots(page, "port-plan", "error");
    await checkA11y(page, "port plan, error");

    await field(page).fill("30000");
    (await bridge.next("plan_ports")).reject({ kind: "port", message: "Cổng 30001 đang bị ứng dụng khác dùng. Hãy chọn cổng bắt đầu khác." });
    await dialog(page).getByText("Cổng 30001 đang bị ứng dụng khác dùng. Hãy chọn cổng bắt đầu khác.").waitFor();
    // The plan of 21001 stays, dimmed, and cannot be confirmed.
    await dialog(page).getByText("21050 → 21002").waitFor();
    expect(await dialog(page).locator("[data-plan-box]").getAttribute("class")).toContain("opacity-60");
    expect(await confirmButton(page).isDisabled()).toBe(true);

    await field(page).fill("21001");
    await expect.poll(() => dialog(page).getByText(/đang bị ứng dụng khác dùng/).count()).toBe(0);
    await expect.poll(() => confirmButton(page).isDisabled()).toBe(false);
    await page.waitForTimeout(600);
    expect(bridge.callsOf("plan_ports")).toHaveLength(2);
  });

  it.each([
    ["the shown plan's own start is typed back", "21001", false],
    ["the field is cleared", "", true],
  ] as const)("a failure for a start the user left does not land when %s", async (_name, typed, blocked) => {
    const { page, bridge } = await openDialog();
    (await bridge.next("plan_ports")).resolve(fullPlan());
    await dialog(page).getByText("đến 21004").waitFor();

    await field(page).fill("30000");
    const left = await bridge.next("plan_ports");
    expect(left.args).toEqual({ keyIds: [1, 2, 3, 4, 5], startPort: 30000 });
    await field(page).fill(typed);
    left.reject({ kind: "port", message: "Cổng 30001 đang bị ứng dụng khác dùng. Hãy chọn cổng bắt đầu khác." });
    await page.waitForTimeout(150);
    expect(await dialog(page).getByText(/đang bị ứng dụng khác dùng/).count()).toBe(0);
    expect(await field(page).getAttribute("aria-invalid")).toBeNull();
    expect(await confirmButton(page).isDisabled()).toBe(blocked);
    expect(bridge.callsOf("plan_ports")).toHaveLength(2);
  });

  it("the error line under the field does not move the dialog", async () => {
    const { page, bridge } = await openDialog([1]);
    (await bridge.next("plan_ports")).resolve(oneKeyPlan);
    await dialog(page).getByText("đến 21001").waitFor();
    // Measured once the dialog has risen into place.
    await dialog(page).evaluate((el) => Promise.all(el.getAnimations().map((animation) => animation.finished)));
    const before = await dialog(page).boundingBox();
    await field(page).fill("70000");
    await dialog(page).getByText("Dải 1 cổng phải nằm trong 1024–65535.").waitFor();
    expect(await dialog(page).boundingBox()).toEqual(before);
  });

  it("with every key in place offers nothing; with only expired keys keeps the bars", async () => {
    const inPlace = await openDialog([3]);
    (await inPlace.bridge.next("plan_ports")).resolve({
      start: 21003,
      end: 21003,
      assignments: [{ keyId: 3, port: 21003, from: null, running: true }],
      skipped: [],
    });
    await dialog(inPlace.page).getByText("1 đã bật").waitFor();
    expect(await dialog(inPlace.page).locator("section").count()).toBe(1);
    expect(await confirmButton(inPlace.page).textContent()).toBe("Không có cổng mới");
    expect(await confirmButton(inPlace.page).isDisabled()).toBe(true);

    const expired = await openDialog([5]);
    (await expired.bridge.next("plan_ports")).reject({ kind: "port", message: "Không có key nào còn hạn để bật cổng." });
    await dialog(expired.page).getByText("Không có key nào còn hạn để bật cổng.").waitFor();
    expect(await dialog(expired.page).locator("[data-plan-box] .skeleton").count()).toBe(1);
    expect(await dialog(expired.page).getByText("1 key đã chọn").count()).toBe(1);
  });

  it("a reply after closing is ignored; a failure without a message has a wording of its own", async () => {
    const { page, bridge } = await openDialog([1]);
    const late = await bridge.next("plan_ports");
    await page.keyboard.press("Escape");
    await dialog(page).waitFor({ state: "detached" });
    late.resolve(fullPlan());
    await page.getByRole("button", { name: "Bật cổng" }).click();
    const again = await bridge.next("plan_ports");
    await page.waitForTimeout(100);
    expect(await dialog(page).locator("[data-plan-box] .skeleton").count()).toBe(1);
    again.reject({ kind: "port", message: "" });
    await dialog(page).getByText("Không lập được dải cổng.").waitFor();
  });

  it("reports a partial failure line by line, and still reports an outcome after closing", async () => {
    const { page, bridge } = await openDialog([1, 4]);
    (await bridge.next("plan_ports")).resolve({
      start: 21001,
      end: 21002,
      assignments: [
        { keyId: 1, port: 21001, from: null, running: false },
        { keyId: 4, port: 21002, from: null, running: false },
      ],
      skipped: [],
    });
    bridge.hold("open_ports");
    await confirmButton(page).click();
    const call = await bridge.next("open_ports");
    await page.keyboard.press("Escape");
    await dialog(page).waitFor({ state: "detached" });
    call.resolve({
      start: 21001,
      end: 21002,
      opened: [{ keyId: 1, port: 21001 }],
      failed: [{ keyId: 4, message: "Cổng 21002 đang bị ứng dụng khác dùng." }],
      skipped: [],
    });
    await toastShown(page, "Đã bật 1 cổng");
    await page.getByText("127.0.0.1:21001–21002").waitFor();
    await page.getByText("1 key chưa bật được cổng").waitFor();
    await page.getByText("Key #4: Cổng 21002 đang bị ứng dụng khác dùng.").waitFor();

    // A call that fails keeps the dialog.
    await page.getByRole("button", { name: "Bật cổng" }).click();
    (await bridge.next("plan_ports")).resolve(oneKeyPlan);
    bridge.fail("open_ports", { kind: "port", message: "Không mở được cổng" });
    await confirmButton(page).click();
    await page.getByText("Không mở được cổng").waitFor();
    expect(await dialog(page).isVisible()).toBe(true);
  });

  it("a burst of clicks on its button opens the ports once, though a failure leaves it ready", async () => {
    const { page, bridge } = await openDialog([1]);
    (await bridge.next("plan_ports")).resolve(oneKeyPlan);
    await dialog(page).getByText("đến 21001").waitFor();
    bridge.fail("open_ports", { kind: "port", message: "Không mở được cổng" });
    // A failure leaves the dialog, and its button ready under the rest of the burst.
    const confirm = confirmButton(page);
    await clickBurst(page, confirm, 3, 900, async () => {
      await bridge.called("open_ports");
      await expect.poll(() => confirm.getAttribute("aria-busy")).toBeNull();
    });
    await page.waitForTimeout(200);
    expect(bridge.callsOf("open_ports")).toHaveLength(1);
    expect(await dialog(page).getAttribute("data-state")).toBe("open");
  });

  it("keeps focus inside and gives it back to 'Bật cổng'", async () => {
    const { page, bridge } = await openDialog([1]);
    (await bridge.next("plan_ports")).resolve(oneKeyPlan);
    await dialog(page).getByText("đến 21001").waitFor();
    await expect.poll(() => focusWithin(page, '[role="dialog"]')).toBe(true);
    for (let i = 0; i < 5; i += 1) {
      await page.keyboard.press("Tab");
      expect(await focusWithin(page, '[role="dialog"]')).toBe(true);
    }
    await page.keyboard.press("Escape");
    await dialog(page).waitFor({ state: "detached" });
    await expect.poll(() => focusedName(page)).toBe("Bật cổng");
  });
});
