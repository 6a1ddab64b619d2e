// Serves the built page the way the desktop window does: the files of dist/, with the
// content security policy in a header and the theme script allowed by its hash.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContextOptions, type Locator, type Page } from "playwright-core";
import { expect } from "vitest";

export const DIST = fileURLToPath(new URL("../../dist/", import.meta.url));

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".png": "image/png",
};

/** The page's inline scripts (those without a src), as written in the file. */
export function inlineScripts(html: string): string[] {
  return [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
}

export function scriptHash(script: string): string {
  return `'sha256-${createHash("sha256").update(script, "utf8").digest("base64")}'`;
}

// The directives the window sends, from the one file the desktop build reads as well.
const POLICY_FILE = fileURLToPath(new URL("../../../desktop/src/config/content_policy.json", import.meta.url));

export function contentSecurityPolicy(scriptHashes: string[]): string {
  const { directives } = JSON.parse(readFileSync(POLICY_FILE, "utf8")) as {
    directives: { name: string; sources: string[] }[];
  };
  return [
    ...directives.map(({ name, sources }) => [name, ...sources].join(" ")),
    ["script-src 'self'", ...scriptHashes].join(" "),
  ].join("; ");
}

export interface PageServer {
  origin: string;
  close: () => Promise<void>;
}

/**
 * Serves dist/. `/extra-script.html` is the page with one more inline script that the
 * policy does not name.
 */
export async function servePage(): Promise<PageServer> {
  const index = readFileSync(join(DIST, "index.html"), "utf8");
  const policy = contentSecurityPolicy(inlineScripts(index).map(scriptHash));
  const tampered = index.replace("</head>", "<script>window.__injected = true;</script></head>");
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://page").pathname;
    let body: Buffer | string;
    let type: string;
    if (path === "/" || path === "/index.html") {
      [body, type] = [index, TYPES[".html"]];
    } else if (path === "/extra-script.html") {
      [body, type] = [tampered, TYPES[".html"]];
    } else {
      const file = normalize(join(DIST, decodeURIComponent(path)));
      if (!file.startsWith(DIST.replace(/\/$/, sep)) || !(extname(file) in TYPES)) {
        res.writeHead(404).end();
        return;
      }
      try {
        [body, type] = [readFileSync(file), TYPES[extname(file)]];
      } catch {
        res.writeHead(404).end();
        return;
      }
    }
    res.writeHead(200, {
      "Content-Type": type,
      "Content-Security-Policy": policy,
      "X-Content-Type-Options": "nosniff",
      "Cache-Control": "no-store",
    });
    res.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-quic",
      "--disable-sync",
    ],
  });
}


// ---------------------------------------------------------------------------------------
// The bridge double. It answers from the test process, so a test can hold a command,
// answer or fail it later, and emit events whenever it wants; every call is recorded.

/** An answer: a value, or a function of the call's arguments (it may throw or return a promise). */
export type Reply = unknown;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

/** A call that waits for the test to settle it. */
export interface HeldCall extends Call {
  resolve: (value?: unknown) => void;
  /** An `AppError`-like object or a plain string, as the native side would reject. */
  reject: (error: unknown) => void;
}

type Outcome = { ok: true; value: unknown } | { ok: false; error: unknown };

/** Thrown from a reply function to reject with exactly this value. */
export class Rejection {
  constructor(readonly error: unknown) {}
}

export interface BridgeInit {
  replies?: Record<string, Reply>;
  hold?: string[];
}

export class Bridge {
  readonly calls: Call[] = [];
  restarts = 0;
  private readonly replies = new Map<string, Reply>();
  private readonly held = new Set<string>();
  private readonly pending = new Map<string, HeldCall[]>();
  private readonly waiters: (() => void)[] = [];
  private page: Page | null = null;

  constructor(init: BridgeInit = {}) {
    for (const [command, reply] of Object.entries(init.replies ?? {})) this.replies.set(command, reply);
    for (const command of init.hold ?? []) this.held.add(command);
  }

  /** Answers every later call of `command` with the value, or with what the function returns. */
  reply(command: string, reply: Reply): this {
    this.replies.set(command, reply);
    this.held.delete(command);
    return this;
  }

  /** Every later call of `command` rejects with this `AppError` object or plain string. */
  fail(command: string, error: unknown): this {
    return this.reply(command, () => {
      throw new Rejection(error);
    });
  }

  /** Later calls of `command` wait until the test takes them with `next` and settles them. */
  hold(command: string): this {
    this.held.add(command);
    return this;
  }

  /** The oldest held call of `command` that nobody took yet; waits for it to arrive. */
  async next(command: string): Promise<HeldCall> {
    await this.until(() => (this.pending.get(command)?.length ?? 0) > 0, `a held call of ${command}`);
    return this.pending.get(command)!.shift()!;
  }

  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  /** Waits until `command` has been called at least `count` times in all. */
  async called(command: string, count = 1): Promise<Record<string, unknown>[]> {
    await this.until(() => this.callsOf(command).length >= count, `${count} calls of ${command}`);
    return this.callsOf(command);
  }

  /** Delivers a native event to the page's listeners. */
  async emit(event: string, payload: unknown = null): Promise<void> {
    const page = this.attached();
    // The page subscribes asynchronously after it starts; an event sent before that is lost.
    await page.waitForFunction((name) => (window as unknown as QmTestWindow).__qmListeners(name) > 0, event);
    await page.evaluate(([name, data]) => (window as unknown as QmTestWindow).__qmEmit(name, data), [
      event,
      payload,
    ] as const);
  }

  /** Installs the double into a page before any of its scripts run. */
  async attach(page: Page): Promise<void> {
    this.page = page;
    await page.exposeFunction("__qmInvoke", (command: string, args: Record<string, unknown>) =>
      this.invoke(command, args ?? {}),
    );
    await page.exposeFunction("__qmRestart", () => {
      this.restarts += 1;
      this.wake();
    });
    await page.addInitScript(() => {
      type Outcome = { ok: true; value: unknown } | { ok: false; error: unknown };
      const w = window as unknown as Record<string, unknown> & {
        __qmInvoke: (command: string, args: unknown) => Promise<Outcome>;
        __qmRestart: () => Promise<void>;
      };
      const listeners: Record<string, ((payload: unknown) => void)[]> = {};
      w.__qmListeners = (event: string) => listeners[event]?.length ?? 0;
      w.__qmEmit = (event: string, payload: unknown) => {
        for (const handler of [...(listeners[event] ?? [])]) handler(payload);
      };
      w.__QM__ = {
        async invoke(command: string, args: unknown) {
          const outcome = await w.__qmInvoke(command, args);
          if (outcome.ok) return outcome.value;
          throw outcome.error;
        },
        listen(event: string, handler: (payload: unknown) => void) {
          (listeners[event] ??= []).push(handler);
          return Promise.resolve(() => {
            listeners[event] = (listeners[event] ?? []).filter((h) => h !== handler);
          });
        },
        restart() {
          return w.__qmRestart();
        },
      };
    });
  }

  private attached(): Page {
    if (!this.page) throw new Error("the bridge double is not attached to a page");
    return this.page;
  }

  private async invoke(command: string, args: Record<string, unknown>): Promise<Outcome> {
    this.calls.push({ command, args });
    this.wake();
    if (this.held.has(command)) {
      return new Promise<Outcome>((settle) => {
        const queue = this.pending.get(command) ?? [];
        this.pending.set(command, queue);
        queue.push({
          command,
          args,
          resolve: (value = null) => settle({ ok: true, value }),
          reject: (error) => settle({ ok: false, error }),
        });
        this.wake();
      });
    }
    if (!this.replies.has(command)) return { ok: false, error: `Command ${command} not found` };
    const reply = this.replies.get(command);
    try {
      const value = typeof reply === "function" ? await reply(args) : reply;
      return { ok: true, value: value === undefined ? null : value };
    } catch (failure) {
      return { ok: false, error: failure instanceof Rejection ? failure.error : String(failure) };
    }
  }

  private wake(): void {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  private async until(done: () => boolean, what: string, timeoutMs = 40000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    while (!done()) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; calls: ${this.commands().join(", ")}`);
      await new Promise<void>((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 100);
      });
    }
  }
}

interface QmTestWindow {
  __qmListeners: (event: string) => number;
  __qmEmit: (event: string, payload: unknown) => void;
}

// ---------------------------------------------------------------------------------------
// Records as the native side sends them.

export function appInfo(over: Record<string, unknown> = {}) {
  return {
    version: "0.2.0",
    os: "Linux",
    apiBase: "https://api.example.net",
    loggedIn: true,
    loginKind: "session",
    needsHelper: false,
    recoveredOnStart: false,
    systemProxySupported: true,
    justUpdated: null,
    updateCheck: true,
    ...over,
  };
}

export function userInfo(over: Record<string, unknown> = {}) {
  return {
    id: 7,
    userName: "minhanh",
    email: "minh.anh@example.com",
    showName: "Minh Anh",
    balance: 186300,
    phoneNumber: "0912345678",
    avatar: null,
    paymentCode: "QM7",
    createdAt: "2025-03-01T08:00:00+07:00",
    ...over,
  };
}

export function settingsView(over: Record<string, unknown> = {}) {
  return {
    theme: "dark",
    portStart: 21001,
    bypass: ["localhost", "127.0.0.1"],
    autostart: false,
    startMinimized: false,
    closeToTray: true,
    notifyExpiry: true,
    autoChangeOnDead: false,
    disableProxyOnError: true,
    systemProxyOnConnect: false,
    reconnectOnStart: false,
    apiBase: "https://api.example.net",
    ...over,
  };
}

export function keyView(id: number, over: Record<string, unknown> = {}) {
  return {
    id,
    keyType: "VIP",
    maskedKey: `qm_****${String(id).padStart(4, "0")}`,
    isActive: true,
    expiredAt: "2099-01-01T00:00:00+00:00",
    createdAt: "2025-06-01T00:00:00+00:00",
    note: null,
    currentIp: null,
    currentProvince: null,
    port: null,
    connected: false,
    systemProxy: false,
    ...over,
  };
}

export function keyStatus(keyId: number, over: Record<string, unknown> = {}) {
  return {
    keyId,
    keyType: "VIP",
    connected: false,
    port: null,
    upstream: null,
    upstreamUnknown: false,
    publicIp: null,
    checkingIp: false,
    province: null,
    canChangeAt: null,
    changeWaitSecs: 0,
    changing: false,
    autoRotateSecs: null,
    nextAutoChangeAt: null,
    systemProxy: false,
    expiredAt: "2099-01-01T00:00:00+00:00",
    stats: null,
    ...over,
  };
}

/** The start chain of a signed-in user with the given keys and running statuses. */
export function signedIn(
  keys: ReturnType<typeof keyView>[] = [keyView(1)],
  statuses: ReturnType<typeof keyStatus>[] = [],
): Record<string, Reply> {
  return {
    app_info: appInfo(),
    get_settings: settingsView(),
    save_settings: (args: { patch?: Record<string, unknown> }) => settingsView(args.patch ?? {}),
    get_user: userInfo(),
    get_keys: keys,
    all_status: statuses,
    home_key_id: keys[0]?.id ?? null,
    update_pending: null,
    open_external: null,
  };
}

// ---------------------------------------------------------------------------------------
// Opening the page, screenshots, accessibility and keyboard order.

export const VIEWPORT = { width: 1100, height: 720 };

export interface AppPage extends Page {
  errors: string[];
}

/**
 * A fresh context of the window's size with the bridge double (none with `bridge` null)
 * and `setup` run before any page script.
 */
export async function openPage(
  browser: Browser,
  bridge: Bridge | BridgeInit | null,
  options: BrowserContextOptions = {},
  setup?: { script: (arg: string) => void; arg: string },
): Promise<AppPage> {
  const context = await browser.newContext({ viewport: VIEWPORT, ...options });
  const page = (await context.newPage()) as AppPage;
  // Well under the test's own limit, so a wait that fails names what it waited for.
  page.setDefaultTimeout(40000);
  page.errors = [];
  page.on("pageerror", (error) => page.errors.push(error.message));
  await page.addInitScript(() => {
    const seen: { directive: string; sample: string }[] = [];
    (window as unknown as { __violations: typeof seen }).__violations = seen;
    document.addEventListener("securitypolicyviolation", (event) =>
      seen.push({ directive: event.effectiveDirective, sample: event.sample }),
    );
  });
  // Every toast the page shows, kept after it is gone: a toast lasts seconds, and on a
  // loaded machine a test can reach its check after that.
  await page.addInitScript(() => {
    const seen: Element[] = [];
    (window as unknown as { __toasts: Element[] }).__toasts = seen;
    const known = new WeakSet<Element>();
    new MutationObserver(() => {
      for (const toast of document.querySelectorAll("[data-sonner-toast]")) {
        if (known.has(toast)) continue;
        known.add(toast);
        seen.push(toast);
      }
    }).observe(document, { childList: true, subtree: true });
  });
  if (setup) await page.addInitScript(setup.script, setup.arg);
  if (bridge) await (bridge instanceof Bridge ? bridge : new Bridge(bridge)).attach(page);
  return page;
}

const ROOT = fileURLToPath(new URL("../../../", import.meta.url));
export const SCREENSHOTS = process.env.QM_UI_SCREENSHOTS || join(ROOT, "build", "ui-screenshots");

/** Shows the page in one theme without touching the stored choice, as `?theme=` would. */
export async function showTheme(page: Page, theme: "light" | "dark"): Promise<void> {
  await page.evaluate((dark) => {
    document.documentElement.classList.toggle("dark", dark);
    window.dispatchEvent(new Event("qm-theme"));
  }, theme === "dark");
}

/** Writes `<screen>-<state>-light.png` and `-dark.png`, then puts the page's own theme back. */
export async function screenshots(page: Page, screen: string, state: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const wasDark = await page.evaluate(() => document.documentElement.classList.contains("dark"));
  for (const theme of ["light", "dark"] as const) {
    await showTheme(page, theme);
    await page.screenshot({ path: join(SCREENSHOTS, `${screen}-${state}-${theme}.png`), animations: "disabled" });
  }
  await showTheme(page, wasDark ? "dark" : "light");
}

/**
 * The animations inside `selector` that never end, each named by its element's classes: one that
 * runs while a state lasts keeps the window redrawing for all that time.
 */
export function endlessAnimations(page: Page, selector = "body"): Promise<string[]> {
  return page
    .locator(selector)
    .first()
    .evaluate((root) =>
      root
        .getAnimations({ subtree: true })
        .filter((animation) => animation.playState === "running" && animation.effect?.getComputedTiming().iterations === Infinity)
        .map((animation) => ((animation.effect as KeyframeEffect | null)?.target as Element | null)?.getAttribute("class") ?? "?"),
    );
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

interface AxeFinding {
  id: string;
  impact: string | null;
  help: string;
  nodes: { target: string[]; failureSummary?: string }[];
}

/**
 * Runs axe on the page (or inside `selector`): any finding on names, labels, roles or ARIA
 * fails; colour-contrast findings are printed for a person to judge.
 */
export async function checkA11y(page: Page, label: string, selector?: string): Promise<AxeFinding[]> {
  // Injected as an evaluation, not a script element, so the page's policy stays as shipped.
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  const findings = await page.evaluate(async (within) => {
    const axe = (window as unknown as { axe: { run: (...args: unknown[]) => Promise<{ violations: AxeFinding[] }> } })
      .axe;
    const result = await axe.run(within ? { include: [within] } : document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"] },
      resultTypes: ["violations"],
      // Experimental, and off in axe's own defaults: it reads the account button's
      // initials, an avatar, as a visible label that the name must repeat.
      rules: { "label-content-name-mismatch": { enabled: false } },
    });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target, failureSummary: n.failureSummary })),
    }));
  }, selector ?? null);
  const contrast = findings.filter((f) => f.id === "color-contrast");
  for (const finding of contrast) {
    // One line per distinct colour pair: the same token shows up on many elements.
    const pairs = new Map<string, string[]>();
    for (const node of finding.nodes) {
      const pair = /contrast of [\d.]+ \(foreground color: #\w+, background color: #\w+/.exec(node.failureSummary ?? "")?.[0] ?? "";
      pairs.set(pair, [...(pairs.get(pair) ?? []), node.target.join(" ")]);
    }
    for (const [pair, targets] of pairs) {
      console.log(`[contrast] ${label}: ${pair}) on ${targets.length} element(s), e.g. ${targets[0]}`);
    }
  }
  const failing = findings.filter((f) => f.id !== "color-contrast");
  if (failing.length > 0) {
    const text = failing
      .map((f) => `${f.id} (${f.impact}): ${f.help}\n${f.nodes.map((n) => `  ${n.target.join(" ")}`).join("\n")}`)
      .join("\n");
    throw new Error(`accessibility findings in ${label}:\n${text}`);
  }
  return contrast;
}

/** The accessible name of the focused element, or null when nothing in the page has focus. */
export async function focusedName(page: Page): Promise<string | null> {
  const focused = page.locator("*:focus");
  if ((await focused.count()) === 0) return null;
  const first = (await focused.first().ariaSnapshot()).split("\n")[0];
  const match = /^- [\w-]+(?: "((?:[^"\\]|\\.)*)")?/.exec(first);
  return match?.[1] ?? first.replace(/^- /, "");
}

/**
 * Presses Tab from the start of the page and lists the accessible names it visits, up to
 * the first element seen twice (or `limit` steps).
 */
export async function tabOrder(page: Page, limit = 40): Promise<string[]> {
  await page.evaluate(() => {
    (document.activeElement as HTMLElement | null)?.blur();
    for (const el of document.querySelectorAll("[data-tab-seen]")) el.removeAttribute("data-tab-seen");
  });
  const names: string[] = [];
  for (let step = 0; step < limit; step += 1) {
    await page.keyboard.press("Tab");
    const seen = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return true;
      if (el.hasAttribute("data-tab-seen")) return true;
      el.setAttribute("data-tab-seen", "");
      return false;
    });
    if (seen) break;
    names.push((await focusedName(page)) ?? "");
  }
  await page.evaluate(() => {
    for (const el of document.querySelectorAll("[data-tab-seen]")) el.removeAttribute("data-tab-seen");
  });
  return names;
}

/**
 * Clicks the middle of `target` `count` times, `gap` ms apart by the page's clock, which stands
 * still from here on but for the gaps; `first` waits for what the first click brings. Returns where
 * it clicked. A window stamps each press with when it was made, Chromium with when it came in:
 * here the stamps follow the page's clock, so that the gaps are the test's on a loaded machine too.
 */
export async function clickBurst(
  page: Page,
  target: Locator,
  count: number,
  gap: number,
  first: () => Promise<unknown>,
): Promise<{ x: number; y: number }> {
  const box = await target.boundingBox();
  if (!box) throw new Error("the target of the clicks is not on screen");
  const spot = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.evaluate(() =>
    Object.defineProperty(Event.prototype, "timeStamp", { configurable: true, get: () => performance.now() }),
  );
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
  await page.mouse.click(spot.x, spot.y);
  await first();
  for (let i = 1; i < count; i++) {
    await page.clock.runFor(gap);
    await page.mouse.click(spot.x, spot.y);
  }
  return spot;
}

/** Whether focus is inside the element matched by `selector`. */
export function focusWithin(page: Page, selector: string): Promise<boolean> {
  return page.evaluate((sel) => document.querySelector(sel)?.contains(document.activeElement) ?? false, selector);
}



// The resend countdown shows and started at `start` seconds. It ticks on the page's real clock,
// so on a busy machine it may have moved on before the test looks.
export async function resendCountdownFrom(scope: Page | Locator, start: number): Promise<void> {
  const countdown = scope.getByText(/^Gửi lại mã sau \d+s$/);
  await countdown.waitFor();
  const left = Number((await countdown.textContent())?.match(/\d+/)?.[0]);
  expect(left).toBeLessThanOrEqual(start);
  expect(left).toBeGreaterThan(start - 10);
}

/** The text of every toast the page has shown so far, in order, those already gone too. */
export function toastTexts(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    (window as unknown as { __toasts: Element[] }).__toasts.map((toast) => toast.textContent ?? ""),
  );
}

/**
 * Waits until the page has shown a toast containing `text`, whether or not it is still up, and
 * gives that toast's kind (`data-type`: "success", "error", ...).
 */
export async function toastShown(page: Page, text: string | RegExp): Promise<string | null> {
  const pattern = typeof text === "string" ? { source: null, text } : { source: text.source, text: "" };
  const shown = page.waitForFunction(({ source, text }) => {
    const toast = (window as unknown as { __toasts: Element[] }).__toasts.find((toast) => {
      const shown = toast.textContent ?? "";
      return source === null ? shown.includes(text) : new RegExp(source).test(shown);
    });
    return toast ? { type: toast.getAttribute("data-type") } : false;
  }, pattern);
  const found = await shown.catch((error: Error) => {
    throw new Error(`no toast with ${String(text)} was shown: ${error.message}`);
  });
  return ((await found.jsonValue()) as { type: string | null }).type;
}
