// First paint of the home screen with many keys, against the bundle's own floor, and the
// main thread's work per idle second. Prints a table; the targets are reported, not enforced.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, it } from "vitest";
import {
  keyStatus,
  keyView,
  launchBrowser,
  servePage,
  signedIn,
  VIEWPORT,
  type PageServer,
  type Reply,
} from "../tests/browser/support";

const RUNS = Number(process.env.QM_BENCH_RUNS ?? 15);
const IDLE_SECONDS = 10;
const NOW = Date.parse("2026-12-14T10:00:00Z");

let browser: Browser;
let server: PageServer;

beforeAll(async () => {
  [browser, server] = await Promise.all([launchBrowser(), servePage()]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.close()]);
});

function account(count: number, running: number): Record<string, Reply> {
  const keys = Array.from({ length: count }, (_, i) =>
    keyView(i + 1, {
      keyType: ["VIP", "NORMAL", "VIP_1H"][i % 3],
      note: i % 4 === 0 ? `Shop ${i + 1}` : null,
      expiredAt: new Date(NOW + (i % 17 === 5 ? -1 : 1) * (i + 1) * 3_600_000).toISOString(),
      port: i < running ? 21001 + i : null,
      connected: i < running,
    }),
  );
  const statuses = keys
    .slice(0, running)
    .map((key, i) =>
      keyStatus(key.id, { connected: true, port: 21001 + i, upstream: `10.0.${i}.1:8080`, publicIp: `10.0.${i}.1`, province: "Hà Nội" }),
    );
  // Plain values only: the table is sent into the page as JSON.
  const replies = Object.fromEntries(Object.entries(signedIn(keys, statuses)).filter(([, reply]) => typeof reply !== "function"));
  return { ...replies, get_provinces: [{ id: 1, name: "Hà Nội" }] };
}

type Scenario = "floor" | "one" | "many";

/**
 * A bridge double inside the page: every command answers from a table at once, with no trip
 * to the test process, so the figures are the page's own. `app_info` never answers for the floor.
 */
function pageBridgeScript(arg: string): void {
  const { replies, holdAppInfo } = JSON.parse(arg) as { replies: Record<string, unknown>; holdAppInfo: boolean };
  (window as unknown as { __QM__: unknown }).__QM__ = {
    invoke(command: string, args: { patch?: Record<string, unknown> }) {
      if (command === "app_info" && holdAppInfo) return new Promise(() => {});
      if (command === "save_settings") return Promise.resolve({ ...(replies.get_settings as object), ...args.patch });
      if (!(command in replies)) return Promise.reject(`Command ${command} not found`);
      return Promise.resolve(structuredClone(replies[command]));
    },
    listen() {
      return Promise.resolve(() => {});
    },
    restart() {},
  };
}

// Marks the first animation frame in which the wanted view is complete, in ms from navigation start.
function watchScript(scenario: Scenario): void {
  const w = window as unknown as { __qmReady?: number };
  const complete = (): boolean => {
    if (scenario === "floor") {
      const logo = document.querySelector<HTMLImageElement>('[data-view="loading"] img');
      return !!logo && logo.complete;
    }
    const chooser = document.querySelector('[role="combobox"][aria-label="Chọn key"]');
    const headline = document.querySelector('[data-testid="panel-headline"]');
    // A chooser still showing its placeholder has no key chosen yet.
    if (!chooser || chooser.hasAttribute("data-placeholder") || !headline?.textContent) return false;
    if (scenario === "one") return document.body.textContent?.includes("Cách dùng") ?? false;
    return document.querySelectorAll('[aria-label="Key nhanh"] > li').length === 4;
  };
  const frame = (time: number) => {
    if (complete()) w.__qmReady = time;
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

async function firstFrame(scenario: Scenario, replies: Record<string, Reply>, throttle: number): Promise<number> {
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    const page = await context.newPage();
    await page.addInitScript(pageBridgeScript, JSON.stringify({ replies, holdAppInfo: scenario === "floor" }));
    await page.addInitScript(watchScript, scenario);
    const cdp = await context.newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: throttle });
    await page.goto(server.origin);
    await page.waitForFunction(() => (window as unknown as { __qmReady?: number }).__qmReady !== undefined, null, {
      timeout: 30_000,
      polling: 50,
    });
    return await page.evaluate(() => (window as unknown as { __qmReady: number }).__qmReady);
  } finally {
    await context.close();
  }
}

const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function idleCost(replies: Record<string, Reply>): Promise<{ script: number; style: number; layout: number }> {
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    const page: Page = await context.newPage();
    await page.addInitScript(pageBridgeScript, JSON.stringify({ replies, holdAppInfo: false }));
    await page.goto(server.origin);
    await page.waitForSelector('[aria-label="Key nhanh"] > li');
    await page.waitForTimeout(1000);
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const read = async () => {
      const { metrics } = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
      const get = (name: string) => metrics.find((m) => m.name === name)?.value ?? 0;
      return { script: get("ScriptDuration"), style: get("RecalcStyleDuration"), layout: get("LayoutDuration") };
    };
    const before = await read();
    await page.waitForTimeout(IDLE_SECONDS * 1000);
    const after = await read();
    const per = (a: number, b: number) => ((b - a) * 1000) / IDLE_SECONDS;
    return {
      script: per(before.script, after.script),
      style: per(before.style, after.style),
      layout: per(before.layout, after.layout),
    };
  } finally {
    await context.close();
  }
}

it("home screen: first frame and idle cost", async () => {
  const scenarios: { name: Scenario; replies: Record<string, Reply> }[] = [
    { name: "floor", replies: account(1, 0) },
    { name: "one", replies: account(1, 0) },
    { name: "many", replies: account(200, 50) },
  ];
  const rows: string[] = [];
  const figures: Record<string, number> = {};
  for (const throttle of [1, 4]) {
    const times: Record<Scenario, number[]> = { floor: [], one: [], many: [] };
    // Interleaved, so that a slow moment of the machine touches every scenario alike.
    for (let run = 0; run < RUNS; run += 1) {
      for (const { name, replies } of scenarios) times[name].push(await firstFrame(name, replies, throttle));
    }
    for (const { name } of scenarios) figures[`${name}@${throttle}`] = median(times[name]);
    rows.push(
      `CPU ${throttle}x: floor ${figures[`floor@${throttle}`].toFixed(0)} ms, one key ${figures[`one@${throttle}`].toFixed(0)} ms, ` +
        `200 keys ${figures[`many@${throttle}`].toFixed(0)} ms (median of ${RUNS})`,
    );
  }
  const idle = await idleCost(account(200, 50));
  const idleTotal = idle.script + idle.style + idle.layout;
  const check = (ok: boolean) => (ok ? "ok" : "MISSED");
  const overFloor1 = figures["many@1"] - figures["floor@1"];
  const overFloor4 = figures["many@4"] - figures["floor@4"];
  const overOne = figures["many@1"] - figures["one@1"];
  console.log(
    [
      "home screen, 1100x720:",
      ...rows.map((row) => `  ${row}`),
      `  200 keys over the floor: ${overFloor1.toFixed(0)} ms at 1x (target 150: ${check(overFloor1 <= 150)}), ` +
        `${overFloor4.toFixed(0)} ms at 4x (target 600: ${check(overFloor4 <= 600)})`,
      `  200 keys over one key: ${overOne.toFixed(0)} ms at 1x (target 50: ${check(overOne <= 50)})`,
      `  idle, 200 keys: script ${idle.script.toFixed(2)} + style ${idle.style.toFixed(2)} + layout ${idle.layout.toFixed(2)} = ` +
        `${idleTotal.toFixed(2)} ms per second (target 5: ${check(idleTotal <= 5)})`,
    ].join("\n"),
  );
  // Fifteen loads of three pages at two speeds take longer than the usual limit.
}, 1_200_000);
