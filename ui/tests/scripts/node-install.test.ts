// `make deps` on a machine whose Node.js is too old, with the npm such machines really have
// (Debian 12's, and that of the Node.js 20 releases before 20.19): the real npm of that version,
// installed aside from the registry `make deps` uses, installs deps/node into .tools/node, and
// the Makefile's commands then run the pinned Node.js and npm; after that install's node is
// damaged, the next `make deps` installs it again with the same npm.
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { appendFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, expect, it } from "vitest";
import { copySetup, pinnedNode, pinnedNpm, quote, replaceFile, script, shellEnv, standInNode } from "./setup-copy";

let folder = "";
afterEach(() => {
  if (folder) rmSync(folder, { recursive: true, force: true });
  folder = "";
});

function run(command: string, args: string[], env: NodeJS.ProcessEnv, cwd?: string) {
  const result = spawnSync(command, args, { env, cwd, encoding: "utf8" });
  if (result.error) throw result.error;
  return result;
}

/** A copy of the set-up on a machine whose Node.js is too old and whose npm is the real `version`. */
function setUp(version: string) {
  folder = mkdtempSync(join(tmpdir(), "qm-node-install-"));
  const aside = join(folder, "npm");
  const installed = run("npm", ["install", "--prefix", aside, "--no-audit", "--no-fund", "--loglevel=error", `npm@${version}`],
    { ...process.env });
  expect(installed.status, installed.stderr).toBe(0);

  const bin = join(folder, "bin");
  standInNode(join(bin, "node"), "v18.19.1");
  // Like Debian's npm, run by the first `node` on PATH.
  script(join(bin, "npm"), `#!/bin/sh\nexec node ${quote(`${aside}/node_modules/npm/bin/npm-cli.js`)} "$@"\n`);
  const copy = join(folder, "project");
  copySetup(copy, { ui: false });
  // What the recipes run: the first `node` and `npm` of the PATH the Makefile exports.
  appendFileSync(join(copy, "Makefile"), "\nprobe:\n\t@node --version && npm --version\n");
  const env = shellEnv(bin);
  const make = (target: string) => run("make", ["--no-print-directory", target], env, copy);
  return { bin, copy, env, make };
}

it.each(["9.2.0", "10.2.4"])("installs the pinned Node.js and npm with npm %s", (version) => {
  const { bin, env, make } = setUp(version);
  expect(run(join(bin, "npm"), ["--version"], env).stdout.trim()).toBe(version);
  const deps = make("deps");
  expect(deps.status, deps.stdout + deps.stderr).toBe(0);
  const probe = make("probe");
  expect(probe.stdout.trim().split("\n"), probe.stderr).toEqual([`v${pinnedNode}`, pinnedNpm]);
});

// A node of the install is still running throughout: on some kernels a program stays write-denied
// for a while after its process ended, so the damage and the mend must both work on a busy file.
it("installs them again with npm 9.2.0 where the installed node is not a program, while one still runs", async () => {
  const { copy, make } = setUp("9.2.0");
  expect(make("deps").status).toBe(0);
  const node = join(copy, ".tools/node/bin/node");
  const running = spawn(node, ["-e", "process.stdout.write('up'); setInterval(() => {}, 1000)"]);
  try {
    await once(running.stdout, "data");
    replaceFile(node, "ELF garbage\n");
    expect(run(node, ["--version"], {}).status).not.toBe(0);
    const deps = make("deps");
    expect(deps.status, deps.stdout + deps.stderr).toBe(0);
    expect(deps.stdout).toContain("installing Node.js and npm of deps/node into .tools/node again");
    const probe = make("probe");
    expect(probe.stdout.trim().split("\n"), probe.stderr).toEqual([`v${pinnedNode}`, pinnedNpm]);
    expect(running.exitCode).toBeNull();
  } finally {
    running.kill();
  }
});
