// The browser tests drive the built page; build it first when it is missing.
import { execSync } from "node:child_process";
import { existsSync } from "node:fs";

if (!existsSync(new URL("../dist/index.html", import.meta.url))) {
  execSync("npm run --silent build", { stdio: "inherit", cwd: new URL("..", import.meta.url) });
}
