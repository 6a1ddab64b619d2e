// `make deps` on a machine whose Node.js is too old, with the npm such machines really have
// (Debian 12's, and that of the Node.js 20 releases before 20.19): the real npm of that version,
// installed aside from the registry `make deps` uses, installs deps/node into .tools/node, and
// the Makefile's commands then run the pinned Node.js and npm.
import { spawnSync } from "node:child_process";
import { appendFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, expect, it } from "vitest";
import { copySetup, pinnedNode, pinnedNpm, script, shellEnv, standInNode } from "./setup-copy";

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

it.each(["9.2.0", "10.2.4"])("installs the pinned Node.js and npm with npm %s", (version) => {
  folder = mkdtempSync(join(tmpdir(), "qm-node-install-"));
  const aside = join(folder, "npm");
  const installed = run("npm", ["install", "--prefix", aside, "--no-audit", "--no-fund", "--loglevel=error", `npm@${version}`],
    { ...process.env });
  expect(installed.status, installed.stderr).toBe(0);

  const bin = join(folder, "bin");
  standInNode(join(bin, "node"), "v18.19.1");
  script(join(bin, "npm"), `#!/bin/sh\nexec '${process.execPath}' '${aside}/node_modules/npm/bin/npm-cli.js' "$@"\n`);
  const copy = join(folder, "project");
  copySetup(copy, { ui: false });
  // What the recipes run: the first `node` and `npm` of the PATH the Makefile exports.
  appendFileSync(join(copy, "Makefile"), "\nprobe:\n\t@node --version && npm --version\n");
  const env = shellEnv(bin);

  expect(run(join(bin, "npm"), ["--version"], env).stdout.trim()).toBe(version);
  const deps = run("make", ["--no-print-directory", "deps"], env, copy);
  expect(deps.status, deps.stdout + deps.stderr).toBe(0);
  const probe = run("make", ["--no-print-directory", "probe"], env, copy);
  expect(probe.stdout.trim().split("\n"), probe.stderr).toEqual([`v${pinnedNode}`, pinnedNpm]);
});
