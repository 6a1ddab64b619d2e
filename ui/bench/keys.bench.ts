// The key table under load: 500 keys with 100 running, against 50 keys and against the
// floor (the table's final markup set as static HTML with the page's stylesheet), at
// normal speed and with the processor throttled 4×. Prints figures; fails nothing.
import type { Browser, CDPSession, Page } from "playwright-core";
import { afterAll, beforeAll, it } from "vitest";
import { Bridge, keyStatus, keyView, launchBrowser, openPage, servePage, signedIn, type PageServer } from "../tests/browser/support";

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
// BENCH_QUICK=1: normal speed and 500 keys only, for trying a change.
const QUICK = process.env.BENCH_QUICK === "1";
const provinces = ["Hà Nội", "Hồ Chí Minh", "Đà Nẵng", "Cần Thơ", "Hải Phòng", "Nghệ An", "Bình Dương"];

function account(count: number, running: number) {
  const now = Date.now();
  const keys = Array.from({ length: count }, (_, i) => {
    const id = i + 1;
    return keyView(id, {
      keyType: ["NORMAL", "VIP", "VIP_1H"][i % 3],
      note: i % 4 === 0 ? `Shop ${id}` : null,
      isActive: i % 17 !== 5,
      expiredAt: new Date(now + ((i % 40) + 1) * 3_600_000).toISOString(),
      currentIp: `10.${i % 250}.${(i * 7) % 250}.1:8080`,
      currentProvince: provinces[i % provinces.length],
      port: 21001 + i,
      connected: i < running,
    });
  });
  const statuses = keys.slice(0, running).map((key) =>
    keyStatus(key.id, {
      keyType: key.keyType,
      connected: true,
      port: key.port,
      upstream: key.currentIp,
      province: key.currentProvince,
    }),
  );
  return { keys, statuses };
}

interface Figures {
  open: number;
  keystroke: number;
  events: number;
  idle: number;
  floor: number;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** Runs `body` in the page and returns the time until the DOM satisfies `done` and a frame has painted. */
const settle = `
  window.__settle = (body, done) => new Promise((resolve) => {
    const t0 = performance.now();
    body();
    const check = () => {
      if (!done()) return requestAnimationFrame(check);
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
    };
    check();
  });
`;

async function measure(browser: Browser, server: PageServer, count: number, throttle: number): Promise<Figures> {
  const { keys, statuses } = account(count, Math.round(count / 5));
  const runs: Figures[] = [];
  for (let run = 0; run < RUNS; run += 1) {
    const bridge = new Bridge({ replies: { ...signedIn(keys, statuses), home_key_id: 1 } });
    const page: Page = await openPage(browser, bridge, process.env.BENCH_REDUCED ? { reducedMotion: "reduce" } : {});
    await page.goto(server.origin);
    await page.getByText("186.300đ").first().waitFor();
    await bridge.called("home_key_id");
    await page.evaluate(settle);
    const cdp: CDPSession = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: throttle });
    await cdp.send("Performance.enable");

    // The table announces how many rows it holds, rendered or not.
    const rows = "Number(document.querySelector('[role=table]')?.getAttribute('aria-rowcount') ?? 0) - 1";
    const allRows = (n: number) =>
      page.waitForFunction(
        (n) => Number(document.querySelector("[role=table]")?.getAttribute("aria-rowcount") ?? 0) - 1 === n,
        n,
      );
    const open = await page.evaluate(
      `__settle(() => [...document.querySelectorAll('nav button')].find((b) => b.textContent.startsWith('Key')).click(),
                () => document.querySelector('[role=row][data-key-id]') !== null)`,
    );
    // All keys, so that a search has the whole list to narrow.
    await page.getByRole("tab", { name: /^Tất cả/ }).click();
    await allRows(count);

    const keystroke = await page.evaluate(`__settle(() => {
        const input = document.querySelector('input[aria-label="Tìm key"]');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'shop');
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }, () => ${rows} < ${count})`);
    await page.getByRole("button", { name: "Xóa tìm kiếm" }).click();
    await allRows(count);

    // Every key reports a new port, as opening them all would.
    const events = await page.evaluate(`__settle(() => {
        for (let id = 1; id <= ${count}; id += 1) {
          window.__qmEmit('status-changed', {
            keyId: id, keyType: 'VIP', connected: true, port: 30000 + id, upstream: '1.2.3.4:80', publicIp: null,
            checkingIp: false, province: 'Hà Nội', canChangeAt: null, changeWaitSecs: 0, changing: false,
            autoRotateSecs: null, nextAutoChangeAt: null, systemProxy: false, expiredAt: null, stats: null,
          });
        }
      }, () => document.querySelector('[role=row][data-key-id="1"]')?.textContent.includes('30001'))`);

    const before = await cdp.send("Performance.getMetrics");
    await page.waitForTimeout(3000);
    const after = await cdp.send("Performance.getMetrics");
    const task = (m: { metrics: { name: string; value: number }[] }) =>
      m.metrics.find((x) => x.name === "TaskDuration")?.value ?? 0;
    const idle = ((task(after) - task(before)) * 1000) / 3;

    // The floor: the same markup, set as static HTML under the same stylesheet.
    const floor = await page.evaluate(`(async () => {
        const html = document.body.innerHTML;
        document.body.innerHTML = '';
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return __settle(() => { document.body.innerHTML = html; document.body.getBoundingClientRect(); }, () => true);
      })()`);

    runs.push({ open, keystroke, events, idle, floor } as Figures);
    await page.context().close();
  }
  const pick = (name: keyof Figures) => median(runs.map((r) => r[name]));
  return { open: pick("open"), keystroke: pick("keystroke"), events: pick("events"), idle: pick("idle"), floor: pick("floor") };
}

let browser: Browser;
let server: PageServer;

beforeAll(async () => {
  [browser, server] = await Promise.all([launchBrowser(), servePage()]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.close()]);
});

it("key table", async () => {
  const lines: string[] = [];
  const ms = (v: number) => `${v.toFixed(1).padStart(7)} ms`;
  for (const throttle of QUICK ? [Number(process.env.BENCH_THROTTLE ?? 1)] : [1, 4]) {
    const big = await measure(browser, server, 500, throttle);
    const small = QUICK ? big : await measure(browser, server, 50, throttle);
    const openTarget = 2 * big.floor + 100;
    const keyTarget = throttle === 1 ? 50 : 150;
    const check = (value: number, target: number) => `${value <= target ? "ok  " : "OVER"} (target ${target.toFixed(0)} ms)`;
    lines.push(
      `CPU ${throttle}×          500 keys     50 keys`,
      `  open "Key"      ${ms(big.open)}  ${ms(small.open)}   ${check(big.open, openTarget)}`,
      `  floor (static)  ${ms(big.floor)}  ${ms(small.floor)}`,
      `  keystroke       ${ms(big.keystroke)}  ${ms(small.keystroke)}   ${check(big.keystroke, keyTarget)}`,
      `  500 events      ${ms(big.events)}  ${ms(small.events)}   ${check(big.events, 300)}`,
      `  idle per second ${ms(big.idle)}  ${ms(small.idle)}   ${check(big.idle, 10)}`,
    );
  }
  console.log(`\nkey table, median of ${RUNS} runs\n${lines.join("\n")}`);
}, 600_000);
