// What the built page is made from: every file of the UI's folder but the installed packages,
// the built page itself and test output. Their digest tells whether a build is due; the digest
// of the built page tells whether dist/ still holds what the last such build made.
import { createHash } from "node:crypto";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";

const outside = new Set(["node_modules", "dist", "test-results"]);

function files(root, skip, dir = root) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (dir === root && skip.has(entry.name)) continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...files(root, skip, path));
    else if (entry.isFile()) found.push(relative(root, path));
  }
  return found;
}

function digest(root, skip) {
  const hash = createHash("sha256");
  for (const name of files(root, skip).sort()) {
    const data = readFileSync(join(root, name));
    hash.update(`${name}\0${data.length}\0`);
    hash.update(data);
  }
  return hash.digest("hex");
}

/** A digest of the names and contents of the UI's sources under `root`. */
export function inputsDigest(root) {
  return digest(root, outside);
}

/** A digest of the names and contents of the built page under `root`, or "none" without one. */
export function builtDigest(root) {
  const dist = join(root, "dist");
  return existsSync(dist) ? digest(dist, new Set()) : "none";
}
