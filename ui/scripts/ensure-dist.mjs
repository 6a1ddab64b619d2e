// Builds the page when it is missing or its sources changed since the last build made here, so
// that nobody judges or embeds a stale page and an unchanged one is not built again.
import { execSync } from "node:child_process";
import { existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { inputsDigest } from "./dist-inputs.mjs";

const root = fileURLToPath(new URL("..", import.meta.url));
const built = join(root, "dist", "index.html");
const record = join(root, "node_modules", ".qm-dist-inputs");

const digest = inputsDigest(root);
const recorded = existsSync(record) ? readFileSync(record, "utf8").trim() : "";
if (!existsSync(built) || recorded !== digest) {
  execSync("npm run --silent build", { stdio: "inherit", cwd: root });
  writeFileSync(`${record}.tmp`, `${digest}\n`);
  renameSync(`${record}.tmp`, record);
}
