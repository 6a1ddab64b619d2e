// Builds the page into a staging folder and brings dist/ in line with it, writing only the files
// whose bytes changed: the program embeds dist/, and a file rewritten with the same bytes would
// rebuild it and everything linked with it.
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, rmdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("..", import.meta.url));
const dist = join(root, "dist");
const staging = join(root, "node_modules", ".qm-dist-next");

function files(dir, prefix = "") {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const name = join(prefix, entry.name);
    return entry.isDirectory() ? files(join(dir, entry.name), name) : [name];
  });
}

function sameBytes(a, b) {
  return existsSync(b) && readFileSync(a).equals(readFileSync(b));
}

await build({ root, build: { outDir: staging, emptyOutDir: true } });

const fresh = files(staging);
for (const name of fresh) {
  const from = join(staging, name);
  const to = join(dist, name);
  if (sameBytes(from, to)) continue;
  mkdirSync(dirname(to), { recursive: true });
  writeFileSync(`${to}.tmp`, readFileSync(from));
  renameSync(`${to}.tmp`, to);
}
const kept = new Set(fresh);
for (const name of files(dist)) if (!kept.has(name)) rmSync(join(dist, name));
// Folders left empty go too, deepest first.
for (const dir of readdirSync(dist, { recursive: true, withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => join(entry.parentPath, entry.name))
  .sort((a, b) => b.length - a.length))
  if (readdirSync(dir).length === 0) rmdirSync(dir);
rmSync(staging, { recursive: true, force: true });
