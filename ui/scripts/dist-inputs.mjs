// What the built page is made from: every file of the UI's folder but the installed packages,
// the built page itself and test output. Their digest tells whether a build is due.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";

const outside = new Set(["node_modules", "dist", "test-results"]);

function files(root, dir = root) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (dir === root && outside.has(entry.name)) continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...files(root, path));
    else if (entry.isFile()) found.push(relative(root, path));
  }
  return found;
}

/** A digest of the names and contents of the UI's sources under `root`. */
export function inputsDigest(root) {
  const hash = createHash("sha256");
  for (const name of files(root).sort()) {
    const data = readFileSync(join(root, name));
    hash.update(`${name}\0${data.length}\0`);
    hash.update(data);
  }
  return hash.digest("hex");
}
