// Prints the raw and brotli-compressed sizes of the built assets and holds the
// script bundle to its budget.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

const BUDGET_KB = 170;
// A path, not a URL's: a folder whose name has a space is written %20 in the URL.
const dir = fileURLToPath(new URL("../dist/assets/", import.meta.url));
const brotli = (data) =>
  brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

let scripts = 0;
const rows = [];
for (const name of readdirSync(dir).sort()) {
  if (!/\.(js|css)$/.test(name)) continue;
  const data = readFileSync(join(dir, name));
  const compressed = brotli(data);
  if (name.endsWith(".js")) scripts += compressed;
  rows.push(`  ${name.padEnd(36)} ${String(data.length).padStart(8)} B  ${String(compressed).padStart(7)} B br`);
}
console.log("built assets (raw, brotli):");
console.log(rows.join("\n"));
const kb = (scripts / 1024).toFixed(1);
console.log(`scripts, brotli: ${scripts} B (${kb} KB of ${BUDGET_KB} KB)`);
if (scripts > BUDGET_KB * 1024) {
  console.error(`the script bundle is over its budget of ${BUDGET_KB} KB brotli`);
  process.exit(1);
}
