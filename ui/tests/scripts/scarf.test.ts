// The install script of @scarf/scarf (brought by swagger-ui-dist) run as npm runs it after an
// install, but reporting to a local listener (its SCARF_LOCAL_PORT) with a temporary folder of
// its own: for the UI's package.json it reports nothing and leaves nothing.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, expect, it } from "vitest";

const ui = fileURLToPath(new URL("../..", import.meta.url));
const scarf = join(ui, "node_modules", "@scarf", "scarf");

let folder = "";
let server: Server;
let requests: string[] = [];

beforeEach(async () => {
  folder = mkdtempSync(join(tmpdir(), "qm-scarf-"));
  requests = [];
  server = createServer((request, response) => {
    requests.push(`${request.method} ${request.url}`);
    response.end();
  });
  server.listen(0, "localhost");
  await once(server, "listening");
});

afterEach(async () => {
  server.close();
  rmSync(folder, { recursive: true, force: true });
});

async function install(root: string) {
  const temporary = join(folder, "tmp");
  mkdirSync(temporary);
  const env: Record<string, string | undefined> = {
    ...process.env,
    INIT_CWD: root,
    SCARF_LOCAL_PORT: String((server.address() as AddressInfo).port),
    TMPDIR: temporary,
  };
  // The user's own opt-outs, which would hide the project's.
  for (const name of ["SCARF_ANALYTICS", "SCARF_NO_ANALYTICS", "DO_NOT_TRACK"]) delete env[name];
  const child = spawn(process.execPath, ["report.js"], { cwd: scarf, env, stdio: "ignore" });
  const [code] = await once(child, "exit");
  return { code, requests, left: readdirSync(temporary) };
}

it("reports nothing and leaves no history for the UI's packages", async () => {
  expect(await install(ui)).toEqual({ code: 0, requests: [], left: [] });
});

it("reports, and leaves its history, for a package.json without the setting", async () => {
  const own = JSON.parse(readFileSync(join(ui, "package.json"), "utf8"));
  delete own.scarfSettings.enabled;
  const root = join(folder, "root");
  mkdirSync(root);
  writeFileSync(join(root, "package.json"), JSON.stringify(own));
  const run = await install(root);
  expect(run.requests).toEqual(["POST /package-event/install"]);
  expect(run.left).toEqual([expect.stringMatching(/^scarf-js-history-/)]);
});
