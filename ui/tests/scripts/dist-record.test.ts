// The page's build record (scripts/ensure-dist.mjs) in a copy of the UI's folder whose packages
// are the installed ones: a build by hand and a revert of the sources must not leave the page of
// the reverted sources in dist/.
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, expect, it } from "vitest";

const ui = fileURLToPath(new URL("../..", import.meta.url));
let folder = "";
let copy = "";

beforeAll(() => {
  // A name with a space, as a user's folder may have: the build's scripts take it whole.
  folder = mkdtempSync(join(tmpdir(), "qm-dist-record-"));
  copy = join(folder, "ui copy");
  mkdirSync(copy);
  const own = new Set(["node_modules", "dist", "test-results"]);
  for (const entry of readdirSync(ui)) if (!own.has(entry)) cpSync(join(ui, entry), join(copy, entry), { recursive: true });
  // The packages, but not the records and staging of the real folder's builds.
  mkdirSync(join(copy, "node_modules"));
  for (const entry of readdirSync(join(ui, "node_modules")))
    if (!entry.startsWith(".") || entry === ".bin") symlinkSync(join(ui, "node_modules", entry), join(copy, "node_modules", entry));
});

afterAll(() => {
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// As a person's shell has it: Vitest's own variables would make Vite build for tests.
const env = Object.fromEntries(
  Object.entries(process.env).filter(([name]) => !/^(VITEST|NODE_ENV$|TEST$|MODE$)/.test(name)),
);
const html = () => readFileSync(join(copy, "index.html"), "utf8");
const builtTitle = () => /<title>(.*)<\/title>/.exec(readFileSync(join(copy, "dist", "index.html"), "utf8"))?.[1];
const ensure = () => execFileSync(process.execPath, ["scripts/ensure-dist.mjs"], { cwd: copy, env, encoding: "utf8" });

it("builds again after a build by hand and a revert, and only then", () => {
  const original = html();
  ensure();
  expect(builtTitle()).toBe("Quillmark");

  writeFileSync(join(copy, "index.html"), original.replace("<title>Quillmark</title>", "<title>Thử</title>"));
  execFileSync("npm", ["run", "--silent", "build"], { cwd: copy, env, encoding: "utf8" });
  expect(builtTitle()).toBe("Thử");

  writeFileSync(join(copy, "index.html"), original);
  ensure();
  expect(builtTitle()).toBe("Quillmark");
  // Up to date now: a build would print the sizes of the page.
  expect(ensure()).toBe("");
});
