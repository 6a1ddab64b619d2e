// The documentation page in Chromium against the real server: it renders from this server alone
// under its content security policy, and "Try it out" on getStatus answers 200 once authorized.
// The Swagger UI files it is served are the package's, gzip-compressed.
import { mkdirSync, readFileSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import { join } from "node:path";
import { gunzipSync } from "node:zlib";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser } from "../browser/support";
import { startHarness, type Harness } from "./harness";

const SCREENSHOTS = process.env.QM_UI_SCREENSHOTS ?? join(process.cwd(), "screenshots");
const dist = (file: string) => createRequire(import.meta.url).resolve(`swagger-ui-dist/${file}`);

function rawGet(port: number, path: string, headers: Record<string, string>): Promise<{ status: number; headers: http.IncomingHttpHeaders; body: Buffer }> {
  return new Promise((resolve, reject) => {
    http
      .get({ host: "127.0.0.1", port, path, headers: { host: `127.0.0.1:${port}`, ...headers } }, (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks) }));
      })
      .on("error", reject);
  });
}

let harness: Harness;
let browser: Browser;

beforeAll(async () => {
  harness = await startHarness();
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
  await harness?.stop();
});

describe("the docs page", () => {
  it("serves the package's files, compressed", async () => {
    for (const [path, file] of [["/docs/swagger-ui-bundle.js", "swagger-ui-bundle.js"], ["/docs/swagger-ui.css", "swagger-ui.css"]]) {
      const reply = await rawGet(harness.port, path, { "accept-encoding": "gzip, deflate, br" });
      expect(reply.status).toBe(200);
      expect(reply.headers["content-encoding"]).toBe("gzip");
      expect(reply.headers["cache-control"]).toBe("private, max-age=3600");
      expect(gunzipSync(reply.body).equals(readFileSync(dist(file)))).toBe(true);
      expect((await rawGet(harness.port, path, { "accept-encoding": "br" })).status).toBe(406);
    }
    const licence = await rawGet(harness.port, "/docs/LICENSE.txt", {});
    expect(licence.body.equals(readFileSync(dist("LICENSE")))).toBe(true);
  });

  it("renders offline and runs getStatus after Authorize", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    const origin = `http://127.0.0.1:${harness.port}`;
    const elsewhere: string[] = [];
    page.on("request", (r) => {
      if (!r.url().startsWith(origin)) elsewhere.push(r.url());
    });
    await page.addInitScript(() => {
      (window as unknown as { __csp: string[] }).__csp = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        (window as unknown as { __csp: string[] }).__csp.push(`${e.violatedDirective} ${e.blockedURI}`),
      );
    });
    await page.goto(`${origin}/docs`);
    await page.locator(".swagger-ui .info .title").filter({ hasText: "Quillmark Desktop" }).waitFor();

    await page.locator(".swagger-ui .btn.authorize").first().click();
    await page.locator(".swagger-ui .modal-ux input").first().fill(harness.token);
    await page.locator(".swagger-ui .modal-ux .btn.modal-btn.auth.authorize").click();
    await page.locator(".swagger-ui .modal-ux .btn-done").click();

    const operation = page.locator(".swagger-ui .opblock").filter({ has: page.locator('[data-path="/v1/status"]') }).first();
    await operation.locator(".opblock-summary").first().click();
    await operation.locator(".btn.execute").click();
    const status = operation.locator(".live-responses-table tbody .response-col_status").first();
    await expect.poll(async () => (await status.textContent())?.trim()).toBe("200");

    mkdirSync(SCREENSHOTS, { recursive: true });
    await page.screenshot({ path: join(SCREENSHOTS, "localapi-docs-getStatus.png"), fullPage: false });
    expect(await page.evaluate(() => (window as unknown as { __csp: string[] }).__csp)).toEqual([]);
    expect(elsewhere).toEqual([]);
    await context.close();
  });
});
