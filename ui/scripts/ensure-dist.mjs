// The browser tests drive the built page; build it first when it is missing or older
// than any of its sources, so that the tests never judge a stale page.
import { execSync } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));
const built = join(root, "dist", "index.html");
const sources = ["src", "index.html", "vite.config.ts", "package-lock.json"].map((p) => join(root, p));

function lastChange(path) {
  const stat = statSync(path);
  if (!stat.isDirectory()) return stat.mtimeMs;
  const entries = readdirSync(path, { recursive: true });
  return Math.max(stat.mtimeMs, ...entries.map((entry) => statSync(join(path, entry)).mtimeMs));
}

const stale = !existsSync(built) || Math.max(...sources.filter(existsSync).map(lastChange)) > statSync(built).mtimeMs;
if (stale) execSync("npm run --silent build", { stdio: "inherit", cwd: root });
