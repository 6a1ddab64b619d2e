import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import {
  Bridge,
  checkA11y,
  focusedName,
  keyStatus,
  keyView,
  launchBrowser,
  openPage,
  screenshots,
  servePage,
  signedIn,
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

async function openFrame(replies: Record<string, Reply>) {
  const bridge = new Bridge({ replies: { ...replies, copy_text: null } });
  const page = await openPage(browser, bridge);
  pages.push(page);
  await page.goto(server.origin);
  await page.getByText("186.300đ").first().waitFor();
  await bridge.called("home_key_id");
  return { page, bridge };
}

const running = (id: number, port: number, over: Record<string, unknown> = {}) =>
  keyStatus(id, { connected: true, port, ...over });

describe("open-ports pill", () => {
  it("with nothing open reads 'chưa bật' and cannot be pressed", async () => {
    const { page } = await openFrame(signedIn([keyView(1)]));
    const pill = page.getByRole("button", { name: "Chưa có cổng nào đang mở" });
    expect(await pill.isDisabled()).toBe(true);
    expect(await pill.textContent()).toBe("Proxy:chưa bật");
    expect(await page.getByRole("button", { name: "Các cổng đang mở" }).count()).toBe(0);
  });

  it("features the whole-machine proxy's port and lists every open port in port order", async () => {
    // Key 3 runs but is not in the list: it goes by its id.
    const { page, bridge } = await openFrame(
      signedIn(
        [keyView(1, { note: "Shop A", connected: true, port: 21001 }), keyView(2, { connected: true, port: 21002 })],
        [running(3, 21003), running(1, 21001), running(2, 21002, { systemProxy: true })],
      ),
    );
    const main = page.getByRole("button", { name: "Copy 127.0.0.1:21002" });
    await main.waitFor();
    const more = page.getByRole("button", { name: "Các cổng đang mở" });
    expect(await more.textContent()).toBe("+2");
    await screenshots(page, "pill", "three-open");

    await more.click();
    const popover = page.getByRole("dialog");
    await popover.getByText("3 cổng đang mở").waitFor();
    const rows = await popover.locator("li").allTextContents();
    expect(rows).toEqual(["Shop A127.0.0.1:21001", "Key #2127.0.0.1:21002", "Key #3127.0.0.1:21003"]);
    await screenshots(page, "pill", "popover");
    await checkA11y(page, "open-ports popover");

    await popover.getByRole("button", { name: /Shop A/ }).click();
    await toastShown(page, "Đã copy 127.0.0.1:21001");
    await popover.getByRole("button", { name: "Copy tất cả" }).click();
    await toastShown(page, "Đã copy 3 cổng");
    expect(bridge.callsOf("copy_text")).toEqual([
      { kind: "local", keyId: 1 },
      { kind: "allPorts", keyId: null },
    ]);
  });

  it("with neither the selected key nor the system proxy running features the lower port", async () => {
    const { page } = await openFrame(
      signedIn([keyView(1), keyView(2), keyView(3)], [running(3, 21003), running(2, 21002)]),
    );
    await page.getByRole("button", { name: "Copy 127.0.0.1:21002" }).waitFor();
    expect(await page.getByRole("button", { name: "Các cổng đang mở" }).textContent()).toBe("+1");
  });

  it("copies the featured port, marks it copied, and reports a failed copy", async () => {
    const { page, bridge } = await openFrame(signedIn([keyView(1)], [running(1, 21001)]));
    // The home screen's own port button comes first; the pill sits in the footer. The home shows
    // its skeleton until its key is chosen: the mark is watched on the settled page's button.
    const copies = page.getByRole("button", { name: "Copy 127.0.0.1:21001" });
    await vi.waitFor(async () => expect(await copies.count()).toBe(2), { timeout: 40_000 });
    const main = copies.last();
    // The mark stands for little more than a second: note it when it comes, since a loaded
    // machine can take longer than that between two of the test's steps.
    await main.evaluate((button) => {
      const marked = () => {
        if (button.querySelector(".lucide-check") && !button.hasAttribute("data-was-marked")) {
          button.setAttribute("data-was-marked", "");
        }
      };
      new MutationObserver(marked).observe(button, { childList: true, subtree: true, attributeFilter: ["class"] });
    });
    await main.click();
    await toastShown(page, "Đã copy 127.0.0.1:21001");
    await page.locator("button[data-was-marked]").waitFor({ state: "attached" });
    expect(bridge.callsOf("copy_text")).toEqual([{ kind: "local", keyId: 1 }]);
    await main.locator(".lucide-copy").waitFor();

    bridge.fail("copy_text", { kind: "clipboard", message: "Không mở được bộ nhớ tạm" });
    await main.click();
    await toastShown(page, "Không mở được bộ nhớ tạm");
    expect(await main.locator(".lucide-copy").count()).toBe(1);
  });

  it("a list left open when the ports dropped to one does not open again by itself", async () => {
    const bridge = new Bridge({
      replies: {
        ...signedIn([keyView(1), keyView(2), keyView(3)], [running(1, 21001), running(2, 21002)]),
        copy_text: null,
        get_provinces: [],
      },
    });
    const page = await openPage(browser, bridge);
    pages.push(page);
    await page.goto(`${server.origin}/?screen=keys`);
    const more = page.getByRole("button", { name: "Các cổng đang mở" });
    await more.click();
    await page.getByText("2 cổng đang mở").waitFor();
    await bridge.emit("status-changed", keyStatus(2, { connected: false, port: null }));
    await expect.poll(() => more.count()).toBe(0);

    // The user types in the search while another port opens from elsewhere.
    const search = page.getByRole("textbox", { name: "Tìm key" });
    await search.click();
    await search.pressSequentially("21");
    await bridge.emit("status-changed", running(3, 21003));
    await more.waitFor();
    await page.waitForTimeout(150);
    expect(await page.getByText("2 cổng đang mở").count()).toBe(0);
    expect(await focusedName(page)).toBe("Tìm key");
    await search.pressSequentially("0");
    expect(await search.inputValue()).toBe("210");
    expect(bridge.callsOf("copy_text")).toEqual([]);
  });

  it("follows a port that opens or closes", async () => {
    const { page, bridge } = await openFrame(signedIn([keyView(1), keyView(2)], []));
    await page.getByRole("button", { name: "Chưa có cổng nào đang mở" }).waitFor();
    await bridge.emit("status-changed", running(2, 21002));
    await page.getByRole("button", { name: "Copy 127.0.0.1:21002" }).waitFor();
    await bridge.emit("status-changed", keyStatus(2, { connected: false, port: null }));
    await page.getByRole("button", { name: "Chưa có cổng nào đang mở" }).waitFor();
  });
});
