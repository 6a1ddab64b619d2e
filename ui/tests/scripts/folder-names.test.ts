// The Makefile in a project folder whose name has a space (`quill old`), beside a folder of the
// user's named by the part before the space (`quill`), and with a build folder whose name has a
// space beside one named by its first word: every target keeps to the project's own paths.
// `cmake`, `ctest`, the client and the benchmarks are stand-ins that record how they were run.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { copySetup, pinnedNode, script, shellEnv, standInNode, standInNpm } from "./setup-copy";

let folder = "";
afterEach(() => {
  if (folder) rmSync(folder, { recursive: true, force: true });
  folder = "";
});

const BUILD = "out dir";

/** `ui`: with ui/package.json, whose packages `make deps` installs (the page is not built). */
function setUp(system: string, ui = false) {
  folder = mkdtempSync(join(tmpdir(), "qm-folder-names-"));
  const copy = join(folder, "quill old");
  copySetup(copy, { ui });
  // The user's folders, named as a split path would name them.
  for (const neighbour of [join(folder, "quill"), join(copy, "out")]) {
    mkdirSync(neighbour);
    writeFileSync(join(neighbour, "notes.txt"), "the user's\n");
  }
  const bin = join(folder, "bin");
  const log = join(folder, "calls.log");
  standInNode(join(bin, "node"), system);
  standInNpm(join(bin, "npm"), log);
  // cmake: one bracketed argument after another; a configure makes the build folder.
  script(join(bin, "cmake"), `#!/bin/bash
printf 'cmake' >> '${log}'; printf '[%s]' "$@" >> '${log}'; echo >> '${log}'
while [ $# -gt 0 ]; do [ "$1" = -B ] && { mkdir -p "$2" && touch "$2/build.ninja"; }; shift; done
`);
  script(join(bin, "ctest"), `#!/bin/sh\necho "$PWD" >> '${log}'\n`);
  for (const program of ["desktop/quillmark", "bench/bench_forwarder"])
    script(join(copy, BUILD, program), `#!/bin/sh\necho "ran $0" >> '${log}'\n`);
  const make = (...args: string[]) => {
    const run = spawnSync("make", ["--no-print-directory", ...args], { cwd: copy, env: shellEnv(bin), encoding: "utf8" });
    return { ...run, calls: existsSync(log) ? readFileSync(log, "utf8") : "" };
  };
  const untouched = () => {
    for (const neighbour of [join(folder, "quill"), join(copy, "out")])
      expect(readFileSync(join(neighbour, "notes.txt"), "utf8"), neighbour).toBe("the user's\n");
  };
  return { copy, make, untouched };
}

describe("the Makefile in a folder whose name has a space", () => {
  it("installs the pinned Node.js into the project's own folder and runs its npm", () => {
    const { copy, make, untouched } = setUp("v18.19.1", true);
    // A previous install, to be replaced.
    mkdirSync(join(copy, ".tools/node"), { recursive: true });
    const run = make("deps");
    untouched();
    expect(run.status, run.stderr).toBe(0);
    const node = spawnSync(join(copy, ".tools/node/bin/node"), ["--version"], { encoding: "utf8" });
    expect(node.stdout.trim()).toBe(`v${pinnedNode}`);
    expect(existsSync(join(copy, ".tools/node.tmp"))).toBe(false);
    // The UI's packages, by the pinned npm, found on the PATH the Makefile exports.
    expect(run.calls).toContain(`${copy}/.tools/node/bin/npm ci --no-audit --no-fund in ${copy}/ui with `);
  });

  it.each([
    ["configure", [`[-S][.][-B][${BUILD}]`]],
    ["build", [`[--build][${BUILD}][-j]`]],
    ["run", [`[--build][${BUILD}][-j]`, `${BUILD}/desktop/quillmark\n`]],
    ["bench", [`[-B][${BUILD}]`, `${BUILD}/bench/bench_forwarder\n`]],
    ["test", [`[--build][${BUILD}][-j]`, `/quill old/${BUILD}\n`]],
  ])("hands the build folder to %s whole", (target, expected) => {
    const { make, untouched } = setUp("v22.24.0");
    const run = make(target, `BUILD=${BUILD}`);
    untouched();
    expect(run.status, run.stderr).toBe(0);
    for (const call of expected) expect(run.calls).toContain(call);
  });

  it("cleans the build folder alone", () => {
    const { copy, make, untouched } = setUp("v22.24.0");
    const run = make("clean", `BUILD=${BUILD}`);
    untouched();
    expect(run.status, run.stderr).toBe(0);
    expect(existsSync(join(copy, BUILD))).toBe(false);
  });
});
