import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page, Route } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { buttonVariants } from "@/components/ui/button";
import {
  appInfo,
  Bridge,
  DIST,
  inlineScripts,
  keyStatus,
  keyView,
  launchBrowser,
  openPage,
  servePage,
  signedIn,
  userInfo,
  type PageServer,
  toastShown,
} from "./support";
import { NativeDouble } from "./nativeDouble";

let browser: Browser;
let server: PageServer;
const pages: Page[] = [];

beforeAll(async () => {
  [browser, server] = await Promise.all([launchBrowser(), servePage()]);
});

afterEach(async () => {
  await Promise.all(pages.splice(0).map((page) => page.context().close()));
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.close()]);
});

async function open(...args: Parameters<typeof openPage> extends [Browser, ...infer R] ? R : never) {
  const page = await openPage(browser, ...args);
  pages.push(page);
  return page;
}

const storeTheme = (value: string) => ({
  script: (theme: string) => window.localStorage.setItem("qm-theme", theme),
  arg: value,
});

// "light" is stored first: a page that could still read it would paint light.
const noStorage = {
  script: () => {
    window.localStorage.setItem("qm-theme", "light");
    Object.defineProperty(window, "localStorage", {
      configurable: true,
      get() {
        throw new DOMException("The document is sandboxed", "SecurityError");
      },
    });
  },
  arg: "",
};

const rootState = (page: Page) =>
  page.evaluate(() => ({
    dark: document.documentElement.classList.contains("dark"),
    background: getComputedStyle(document.documentElement).backgroundColor,
    violations: (window as unknown as { __violations: { directive: string }[] }).__violations,
  }));

const DARK = "rgb(13, 14, 17)";
const KEYCHAIN_LINE = "Kho mật khẩu của hệ điều hành đang chờ bạn trả lời trong cửa sổ của nó.";
const LIGHT = "rgb(238, 240, 244)";

describe("the built page", () => {
  it("has one inline script, no policy of its own, and module assets", () => {
    const html = readFileSync(join(DIST, "index.html"), "utf8");
    expect(inlineScripts(html)).toHaveLength(1);
    expect(html).not.toMatch(/Content-Security-Policy/i);
    expect(html).toMatch(/<html lang="vi">/);
    expect(html).toMatch(/<link rel="icon" href="data:,"/);
    expect(html).toMatch(/<script type="module" crossorigin src="\.\/assets\/index-[\w-]+\.js"><\/script>/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\.\/assets\/index-[\w-]+\.css">/);
    expect(html).toMatch(/<div id="root"><\/div>/);
  });
});

describe("first paint", () => {
  // The start chain is held, so only the page's own theme script decides.
  const held = { hold: ["app_info"] };

  it.each([
    ["nothing stored", undefined, "dark", "", true],
    ["stored light", storeTheme("light"), "dark", "", false],
    ["stored system, light system", storeTheme("system"), "light", "", false],
    ["stored system, dark system", storeTheme("system"), "dark", "", true],
    ["stored dark, address forces light", storeTheme("dark"), "dark", "?theme=light", false],
    ["stored light, address forces dark", storeTheme("light"), "light", "?theme=dark", true],
    ["stored garbage", storeTheme("blue"), "light", "", true],
    ["storage unavailable", noStorage, "light", "", true],
  ] as const)("%s", async (_name, setup, colorScheme, search, dark) => {
    const page = await open(held, { colorScheme }, setup);
    await page.goto(`${server.origin}/${search}`);
    await page.waitForSelector('[data-view="loading"]');
    const state = await rootState(page);
    expect(state.dark).toBe(dark);
    expect(state.background).toBe(dark ? DARK : LIGHT);
    expect(state.violations).toEqual([]);
    expect(page.errors).toEqual([]);
  });

  it("with reduced motion the starting logo does not pulse", async () => {
    const page = await open(held, { reducedMotion: "reduce" });
    await page.goto(server.origin);
    // Found and read in one step: the first script's loading view gives way to the app's own
    // when the screens' code arrives, and a logo read after it left has no style at all.
    const animation = await page.waitForFunction(() => {
      const logo = document.querySelector('[data-view="loading"] img');
      if (!logo) return null;
      const style = getComputedStyle(logo);
      return { duration: style.animationDuration, count: style.animationIterationCount };
    });
    expect(await animation.jsonValue()).toEqual({ duration: "1e-05s", count: "1" });
  });
});

describe("first frame", () => {
  /** Notes what the first frame of the loading view and of the frame show. */
  const recordFirstFrames = {
    script: () => {
      const w = window as unknown as { __first: Record<string, unknown>; __textWidths: () => Record<string, number> };
      w.__first = {};
      const logos = () => [...document.querySelectorAll("img")].map((img) => img.complete && img.naturalWidth > 0);
      // The drawn width of each text of the sidebar and the header: a stand-in typeface draws other widths.
      w.__textWidths = () => {
        const widths: Record<string, number> = {};
        for (const root of document.querySelectorAll("aside, header")) {
          const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const range = document.createRange();
            range.selectNodeContents(node);
            widths[node.textContent ?? ""] = range.getBoundingClientRect().width;
          }
        }
        return widths;
      };
      const observer = new MutationObserver(() => {
        if (!w.__first.loading && document.querySelector('[data-view="loading"] img')) {
          w.__first.loading = "pending";
          requestAnimationFrame(() => (w.__first.loading = { logos: logos() }));
        }
        if (!w.__first.frame && document.querySelector('[data-view="signed-in"]')) {
          w.__first.frame = "pending";
          requestAnimationFrame(() => {
            const avatar = document.querySelector('[aria-label="Tài khoản"]')?.textContent;
            w.__first.frame = { logos: logos(), texts: w.__textWidths(), avatar };
            observer.disconnect();
          });
        }
      });
      observer.observe(document, { childList: true, subtree: true });
    },
    arg: "",
  };

  it("has the logo and the typeface from the first frame on, and no stand-in avatar", async () => {
    const bridge = new Bridge({ replies: signedIn(), hold: ["app_info", "get_user"] });
    const page = await open(bridge, {}, recordFirstFrames);
    // Held at the start chain: the page has loaded, the account has not answered yet.
    await page.goto(server.origin);
    (await bridge.next("app_info")).resolve(appInfo());
    await page.waitForFunction(() => typeof (window as unknown as { __first: { frame?: unknown } }).__first.frame === "object");
    const { loading, frame } = (await page.evaluate(() => (window as unknown as { __first: unknown }).__first)) as {
      loading: { logos: boolean[] };
      frame: { logos: boolean[]; texts: Record<string, number>; avatar: string };
    };
    expect(loading.logos).toEqual([true]);
    expect(frame.logos.length).toBeGreaterThan(0);
    expect(frame.logos.every(Boolean)).toBe(true);
    // Nothing to show until the account answers; "?" would read as an unknown account.
    expect(frame.avatar).toBe("");

    await page.evaluate(() => document.fonts.ready);
    const settled = await page.evaluate(() =>
      (window as unknown as { __textWidths: () => Record<string, number> }).__textWidths(),
    );
    expect(Object.keys(frame.texts)).toContain("Proxy toàn máy");
    const drawnLater = Object.entries(frame.texts).filter(([text, width]) => text in settled && settled[text] !== width);
    expect(drawnLater).toEqual([]);
    (await bridge.next("get_user")).resolve(userInfo());
    await page.getByRole("button", { name: "Tài khoản" }).getByText("MA").waitFor();
  });
});

describe("keyboard focus", () => {
  const variants = ["default", "outline", "secondary", "ghost", "subtle", "destructive", "link"] as const;

  it.each(["light", "dark"] as const)("every button variant shows the focus ring (%s)", async (theme) => {
    const page = await open({ hold: ["app_info"] });
    await page.goto(`${server.origin}/?theme=${theme}`);
    await page.waitForSelector('[data-view="loading"]');
    await page.evaluate(
      (classes) => {
        for (const [name, className] of classes) {
          const button = document.createElement("button");
          button.className = className;
          button.textContent = name;
          document.body.append(button);
        }
      },
      variants.map((variant) => [variant, buttonVariants({ variant })]),
    );
    const shown: Record<string, boolean> = {};
    for (const variant of variants) {
      await page.keyboard.press("Tab");
      shown[variant] = await page.evaluate(async () => {
        const focused = document.activeElement!;
        // Read the shadow once it has faded in, not in the middle of its transition.
        await Promise.all(focused.getAnimations().map((animation) => animation.finished));
        const probe = document.createElement("i");
        probe.style.color = "var(--ring)";
        document.body.append(probe);
        const ring = getComputedStyle(probe).color;
        probe.remove();
        const style = getComputedStyle(focused);
        const outlined = style.outlineStyle !== "none" && style.outlineWidth === "3px" && style.outlineColor === ring;
        return outlined || style.boxShadow.includes(`${ring} 0px 0px 0px 3px`);
      });
    }
    expect(shown).toEqual(Object.fromEntries(variants.map((variant) => [variant, true])));
  });
});

describe("content security policy", () => {
  it("runs the theme script and the bundle, loads styles and the typeface, and blocks nothing", async () => {
    const page = await open({ replies: startReplies() });
    await page.goto(server.origin);
    await page.waitForSelector('[data-view="signed-in"]');
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.family.includes("Inter") && f.status === "loaded").length;
    });
    expect(fonts).toBeGreaterThan(0);
    const state = await rootState(page);
    expect(state.violations).toEqual([]);
    expect(page.errors).toEqual([]);
  });

  it("blocks an inline script other than the theme script", async () => {
    const page = await open({ hold: ["app_info"] });
    await page.goto(`${server.origin}/extra-script.html`);
    await page.waitForSelector('[data-view="loading"]');
    const injected = await page.evaluate(() => (window as unknown as { __injected?: boolean }).__injected);
    expect(injected).toBeUndefined();
    const state = await rootState(page);
    // The theme script still ran: nothing stored means dark.
    expect(state.dark).toBe(true);
    expect(state.violations.map((v) => v.directive)).toEqual(["script-src-elem"]);
  });
});

function startReplies() {
  return {
    ...signedIn(
      [keyView(1), keyView(2, { connected: true, port: 20002 })],
      [keyStatus(2, { connected: true, port: 20002 })],
    ),
    app_info: {
      version: "0.2.0",
      os: "Linux",
      loggedIn: true,
      loginKind: "session",
      needsHelper: false,
      recoveredOnStart: true,
      systemProxySupported: true,
      justUpdated: "0.2.1",
    },
    get_settings: { theme: "light", portStart: 20000, bypass: [], apiBase: "https://api.example.net" },
    get_user: { id: 7, balance: 186300 },
    home_key_id: 2,
    save_settings: { theme: "light" },
  };
}

describe("start chain", () => {
  it("loads the account, applies the saved theme, shows the notices and follows events", async () => {
    const bridge = new Bridge({ replies: startReplies() });
    const page = await open(bridge);
    await page.goto(server.origin);
    await page.getByText("186.300đ").waitFor();
    await bridge.called("home_key_id");

    // The update state asks for itself, beside the store's own chain.
    const order = bridge.commands().filter((c) => c !== "update_pending");
    expect(order[0]).toBe("app_info");
    expect(order.indexOf("get_settings")).toBeGreaterThan(0);
    expect(order.indexOf("all_status")).toBeGreaterThan(order.indexOf("get_keys"));
    expect(order).toContain("get_user");
    expect(order.filter((c) => c === "home_key_id")).toHaveLength(1);

    await toastShown(page, "Đã cập nhật lên 0.2.1");
    await toastShown(page, "Đã khôi phục cài đặt mạng");
    const state = await rootState(page);
    expect(state.dark).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem("qm-theme"))).toBe("light");

    // Key 2 runs without the whole-machine proxy: the switch shows it off.
    const machineSwitch = page.getByRole("switch", { name: "Proxy toàn máy" });
    await expect.poll(() => machineSwitch.getAttribute("aria-checked")).toBe("false");
    // The whole-machine proxy moves to key 1: the selection follows, and so does the switch.
    await bridge.emit("status-changed", keyStatus(1, { connected: true, port: 20001, systemProxy: true }));
    await expect.poll(() => machineSwitch.getAttribute("aria-checked")).toBe("true");

    await bridge.emit("session-expired");
    await toastShown(page, "Phiên đăng nhập đã hết hạn, vui lòng đăng nhập lại.");
    await page.waitForSelector('[data-view="signed-out"]');
    expect(page.errors).toEqual([]);
  });

  it("when the screens' code does not load, it says so and a retry loads the page again", async () => {
    const page = await open({ replies: startReplies() });
    await page.route("**/assets/boot-*.js", (route) => route.abort());
    await page.goto(server.origin);
    const failed = page.locator('[data-view="start-failed"]');
    await failed.waitFor();
    expect(await failed.getAttribute("role")).toBe("alert");
    expect(await failed.textContent()).toContain("Đã có lỗi xảy ra. Vui lòng thử lại.");
    expect(await page.locator('[data-view="loading"]').count()).toBe(0);

    await page.unroute("**/assets/boot-*.js");
    await failed.getByRole("button", { name: "Thử lại" }).click();
    await page.waitForSelector('[data-view="signed-in"]');
  });

  it("while the keyring's prompt waits for the person, both loading views say so", async () => {
    const double = new NativeDouble();
    double.bridge.hold("app_info");
    const page = await open(double.bridge);
    // The screens' code is held back first, so the first script's view is the one shown.
    let screensCode: Route | undefined;
    await page.route("**/assets/boot-*.js", (route) => {
      screensCode = route;
    });
    await page.goto(server.origin);
    const line = page.locator('[data-view="loading"]').getByText(KEYCHAIN_LINE, { exact: true });
    const lineShown = () => line.isVisible();

    await double.keychainPrompt(true);
    await line.waitFor();
    expect(await line.getAttribute("role")).toBe("status");
    await double.keychainPrompt(false);
    await expect.poll(lineShown).toBe(false);
    await double.keychainPrompt(true);
    await line.waitFor();

    // AppShell's view takes over with the prompt still open, until the app answers.
    await expect.poll(() => screensCode !== undefined).toBe(true);
    await screensCode!.continue();
    await double.bridge.called("app_info");
    // Its logo has the glow the first script's leaves out.
    expect(await page.locator('[data-view="loading"] img').getAttribute("class")).toContain("drop-shadow");
    expect(await lineShown()).toBe(true);
    await double.keychainPrompt(false);
    await expect.poll(lineShown).toBe(false);
    await double.keychainPrompt(true);
    await line.waitFor();
    await double.keychainPrompt(false);
    await expect.poll(lineShown).toBe(false);
    expect(page.errors).toEqual([]);
  });

  it("outside the desktop shell the page keeps its loading view", async () => {
    const page = await open(null);
    await page.goto(server.origin);
    await page.waitForSelector('[data-view="loading"]');
    await page.waitForTimeout(200);
    expect(await page.locator('[data-view="signed-in"], [data-view="signed-out"]').count()).toBe(0);
    expect(page.errors).toEqual([]);
  });
});
