// `make demo` leaves nothing behind however it ends: it runs with real tinyproxies as the
// upstreams, stand-ins of the fake service and the client, and a temporary folder of its own;
// the project's folder and the build folder have names with a space.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, expect, it } from "vitest";
import { copySetup, nodeScript, script, shellEnv, standInNode, standInNpm } from "./setup-copy";

let folder = "";
let group = 0;
afterEach(() => {
  if (group) {
    try {
      process.kill(-group, "SIGKILL");
    } catch {
      // already ended
    }
  }
  group = 0;
  if (folder) rmSync(folder, { recursive: true, force: true });
  folder = "";
});

/**
 * A port nothing listens on now, above the kernel's ephemeral range: a port it picked a moment ago
 * can go to another test's server or client socket before the demo binds it.
 */
const [, ephemeralTop] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
const firstPort = Math.min((ephemeralTop || 60999) + 1, 64000);
let nextPort = (process.pid * 97) % (65536 - firstPort);
async function freePort(): Promise<number> {
  for (;;) {
    const port = firstPort + (nextPort++ % (65536 - firstPort));
    const server = createServer();
    const free = await new Promise<boolean>((resolve) => {
      server.once("error", () => resolve(false));
      server.listen(port, "127.0.0.1", () => resolve(true));
    });
    if (free) {
      await new Promise((resolve) => server.close(resolve));
      return port;
    }
  }
}

const listening = (port: number) =>
  new Promise<boolean>((resolve) => {
    const socket = createConnection({ host: "127.0.0.1", port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });

const until = async (ready: () => boolean) => {
  while (!ready()) await new Promise((resolve) => setTimeout(resolve, 50));
};

type Ending = "the client quits" | "Ctrl+C" | "SIGTERM to make" | "the terminal closes";

it.each<Ending>(["the client quits", "Ctrl+C", "SIGTERM to make", "the terminal closes"])(
  "leaves nothing behind when %s",
  async (ending) => {
    folder = mkdtempSync(join(tmpdir(), "qm-demo-"));
    const copy = join(folder, "quill old");
    copySetup(copy, { ui: false });
    const bin = join(folder, "bin");
    standInNode(join(bin, "node"), "v22.24.0");
    standInNpm(join(bin, "npm"), join(folder, "npm.log"));
    script(join(bin, "cmake"), "#!/bin/sh\nexit 0\n");
    const build = join(copy, "out dir");
    // The Node.js that runs the stand-ins is found under a folder whose name has a space, as the
    // pinned one of a project in such a folder is.
    const node = join(folder, "node dir", "node");
    mkdirSync(join(folder, "node dir"));
    symlinkSync(process.execPath, node);
    // Like the real one, it ends on SIGINT although started in the background, which ignores it.
    nodeScript(join(build, "testing/fake_service/qm-fake-service"), `
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(0));
const args = process.argv.slice(2);
const host = args[args.indexOf("--address") + 1];
const port = Number(args[args.indexOf("--port") + 1]);
require("node:net").createServer((socket) => socket.end()).listen(port, host);
`, node);
    const started = join(folder, "client-started");
    // Like the real one, on a signal it ends after a moment: the fake service, signalled too, has
    // ended by then.
    script(join(build, "desktop/quillmark"), ending === "the client quits" ? "#!/bin/sh\nexit 0\n" : `#!/bin/bash
quit() { kill $idle; while (exec 3<>"/dev/tcp/127.0.0.2/\${QUILLMARK_API_BASE##*:}") 2>/dev/null; do sleep 0.05; done; exit 0; }
trap quit INT TERM HUP
sleep 600 & idle=$!
touch '${started}'
wait
`);
    const temporary = join(folder, "tmp");
    const upstreams = [await freePort(), await freePort()];
    mkdirSync(temporary);

    const make = spawn("make", ["--no-print-directory", "demo", "BUILD=out dir", `DEMO_PORT=${await freePort()}`,
      `DEMO_UPSTREAMS=${upstreams.join(" ")}`, `DEMO_STATE=${join(folder, "state.json")}`], {
      cwd: copy,
      env: shellEnv(bin, { TMPDIR: temporary }),
      detached: true,
      stdio: ["ignore", "pipe", "pipe"],
    });
    group = make.pid!;
    let output = "";
    make.stdout.on("data", (chunk) => (output += chunk));
    make.stderr.on("data", (chunk) => (output += chunk));
    let over = false;
    const ended = new Promise<number | string | null>((resolve) =>
      make.on("exit", (code, signal) => {
        over = true;
        resolve(code ?? signal);
      }),
    );

    if (ending !== "the client quits") {
      await until(() => over || existsSync(started));
      expect(over, `make demo ended before its client started: ${output}`).toBe(false);
      if (ending === "Ctrl+C") process.kill(-group, "SIGINT");
      else if (ending === "SIGTERM to make") process.kill(group, "SIGTERM");
      else process.kill(-group, "SIGHUP");
    }
    // A hang limit, not a timing: a demo that waits for its client to quit on its own never ends.
    let hung = false;
    const limit = setTimeout(() => {
      hung = true;
      process.kill(-group, "SIGKILL");
    }, 60_000);
    const status = await ended;
    clearTimeout(limit);
    group = 0;
    expect(hung, `make demo did not end after ${ending}: ${output}`).toBe(false);
    expect(output).toContain("try a connected key");
    if (ending === "the client quits") expect(status, output).toBe(0);
    expect(readdirSync(temporary), output).toEqual([]);
    for (const port of upstreams) expect(await listening(port), `an upstream still listens on ${port}`).toBe(false);
  },
);
