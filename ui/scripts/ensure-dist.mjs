// Builds the page when it is missing or its sources changed since the last build made here, so
// that nobody judges or embeds a stale page and an unchanged one is not built again. The record
// names the built files too: a build by hand (`npm run build`) changes them without this script
// knowing, and a revert of the sources afterwards must still build again.
import { execSync } from "node:child_process";
import { existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { builtDigest, inputsDigest } from "./dist-inputs.mjs";

const root = fileURLToPath(new URL("..", import.meta.url));
const built = join(root, "dist", "index.html");
const record = join(root, "node_modules", ".qm-dist-inputs");

// Taken before the build: sources changed while it runs make the next run build again.
const inputs = inputsDigest(root);
const recorded = existsSync(record) ? readFileSync(record, "utf8").trim() : "";
if (!existsSync(built) || recorded !== `${inputs} ${builtDigest(root)}`) {
  execSync("npm run --silent build", { stdio: "inherit", cwd: root });
  writeFileSync(`${record}.tmp`, `${inputs} ${builtDigest(root)}\n`);
  renameSync(`${record}.tmp`, record);
}
