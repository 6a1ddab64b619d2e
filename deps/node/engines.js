'use strict';
// Which Node.js versions the UI can be built and tested with: those that every package of
// ui/package-lock.json installed on this machine declares in its `engines` field, so that the gate
// moves with the packages rather than with a version picked by hand.
//   node engines.js VERSION   exits 0 when VERSION (as `node --version` prints it) is accepted
//   node engines.js --range   prints the accepted versions as one range
// Written for any Node.js the machine may have, the oldest included: the version asked about may
// be too old for newer syntax.

const fs = require('fs');
const path = require('path');

const lockFile = path.join(__dirname, '..', '..', 'ui', 'package-lock.json');
const INFINITY = [Infinity, 0, 0];

function compare(a, b) {
  for (let i = 0; i < 3; ++i) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

/** [major, minor, patch] of a release version ("v22.12.0" or "22.12.0"), else null. */
function parseVersion(text) {
  const m = /^v?(\d+)\.(\d+)\.(\d+)$/.exec(String(text).trim());
  return m ? [+m[1], +m[2], +m[3]] : null;
}

// A partial version of a range ("1", "1.2", "1.x", "1.2.3", "*"): the numbers given, x for the rest.
// Pre-release tags are dropped: no engines field here depends on them, and releases are all
// that are asked about.
function parsePartial(text) {
  const m = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/.exec(text);
  if (!m) throw new Error('not a version in a range: ' + text);
  const parts = [];
  for (let i = 1; i <= 3; ++i) {
    if (m[i] === undefined || /[xX*]/.test(m[i])) break;
    parts.push(+m[i]);
  }
  return parts;
}

function fill(parts) {
  return [parts[0] || 0, parts[1] || 0, parts[2] || 0];
}

// The first version past everything a partial version names: 1.2 -> 1.3.0, 1.2.3 -> 1.2.4.
function after(parts) {
  if (parts.length === 0) return INFINITY;
  const v = fill(parts);
  v[parts.length - 1] += 1;
  for (let i = parts.length; i < 3; ++i) v[i] = 0;
  return v;
}

// Intervals are [from, to): from included, to excluded.
function comparator(op, parts) {
  const low = fill(parts);
  switch (op) {
  case '>=': return [low, INFINITY];
  case '>': return parts.length === 0 ? null : [after(parts), INFINITY];
  case '<': return parts.length === 0 ? null : [[0, 0, 0], low];
  case '<=': return [[0, 0, 0], after(parts)];
  case '~': return [low, parts.length <= 1 ? after(parts.slice(0, 1)) : after(parts.slice(0, 2))];
  case '^': {
    if (parts.length === 0) return [low, INFINITY];
    const first = parts.findIndex((n, i) => n !== 0 || i === parts.length - 1);
    return [low, after(parts.slice(0, Math.max(first, 0) + 1))];
  }
  default: return [low, after(parts)];
  }
}

function intersectTwo(a, b) {
  const from = compare(a[0], b[0]) >= 0 ? a[0] : b[0];
  const to = compare(a[1], b[1]) <= 0 ? a[1] : b[1];
  return compare(from, to) < 0 ? [from, to] : null;
}

// Sorted, overlapping or touching intervals merged.
function normalize(intervals) {
  const sorted = intervals.filter(Boolean).sort((a, b) => compare(a[0], b[0]));
  const out = [];
  for (const next of sorted) {
    const last = out[out.length - 1];
    if (last && compare(next[0], last[1]) <= 0) {
      if (compare(next[1], last[1]) > 0) last[1] = next[1];
    } else {
      out.push([next[0], next[1]]);
    }
  }
  return out;
}

function intersect(a, b) {
  const out = [];
  for (const x of a) for (const y of b) out.push(intersectTwo(x, y));
  return normalize(out);
}

/** The intervals of versions a range of `engines` accepts ("^20.19.0 || >=22.12.0"). */
function parseRange(text) {
  const alternatives = [];
  for (const alternative of String(text).split('||')) {
    const hyphen = /^\s*(\S+)\s+-\s+(\S+)\s*$/.exec(alternative);
    if (hyphen) {
      const to = parsePartial(hyphen[2]);
      alternatives.push([fill(parsePartial(hyphen[1])), after(to)]);
      continue;
    }
    // ">= 14" is written with a space as often as without.
    const tokens = alternative.trim().replace(/(>=|<=|>|<|=|~|\^)\s+/g, '$1').split(/\s+/).filter(Boolean);
    let accepted = [[[0, 0, 0], INFINITY]];
    for (const token of tokens) {
      const m = /^(>=|<=|>|<|=|~>?|\^)?(.*)$/.exec(token);
      const op = (m[1] || '=').replace('~>', '~');
      const one = comparator(op, parsePartial(m[2] || '*'));
      accepted = one ? intersect(accepted, [one]) : [];
    }
    alternatives.push(...accepted);
  }
  return normalize(alternatives);
}

function allows(list, value) {
  if (!list) return true;
  const values = Array.isArray(list) ? list : [list];
  const denied = values.filter((v) => v.startsWith('!')).map((v) => v.slice(1));
  const named = values.filter((v) => !v.startsWith('!'));
  return !denied.includes(value) && (named.length === 0 || named.includes(value));
}

// Where a package at `from` finds its dependency `name`: its own node_modules, then each
// enclosing one, as Node.js resolves it.
function resolve(packages, from, name) {
  let base = from;
  for (;;) {
    const candidate = (base ? base + '/' : '') + 'node_modules/' + name;
    if (packages[candidate]) return candidate;
    if (!base) return null;
    const up = base.lastIndexOf('/node_modules/');
    base = up < 0 ? '' : base.slice(0, up);
  }
}

/**
 * The versions that every package of a lock file installed on this system and processor
 * accepts, as intervals. A package for another one is skipped by npm together with what only
 * it needs, so their fields do not count.
 */
function acceptedByLock(lock, platform, arch) {
  const packages = lock.packages || {};
  let accepted = [[[0, 0, 0], INFINITY]];
  const seen = new Set();
  const queue = [''];
  while (queue.length > 0) {
    const at = queue.pop();
    const entry = packages[at];
    if (seen.has(at) || !entry || !allows(entry.os, platform) || !allows(entry.cpu, arch)) continue;
    seen.add(at);
    if (entry.engines && typeof entry.engines.node === 'string')
      accepted = intersect(accepted, parseRange(entry.engines.node));
    const wanted = Object.assign({}, entry.dependencies, entry.optionalDependencies,
      entry.peerDependencies, at === '' ? entry.devDependencies : {});
    for (const name of Object.keys(wanted)) {
      const found = resolve(packages, at, name);
      if (found !== null) queue.push(found);
    }
  }
  return accepted;
}

function accepts(intervals, version) {
  const v = parseVersion(version);
  return v !== null && intervals.some((i) => compare(i[0], v) <= 0 && compare(v, i[1]) < 0);
}

function format(intervals) {
  const name = (v) => v.join('.');
  return intervals.map((i) => (i[1] === INFINITY ? '>=' + name(i[0]) : '>=' + name(i[0]) + ' <' + name(i[1])))
    .join(' || ');
}

module.exports = { parseRange, acceptedByLock, accepts, format, lockFile };

if (require.main === module) {
  const lock = JSON.parse(fs.readFileSync(lockFile, 'utf8'));
  const accepted = acceptedByLock(lock, process.platform, process.arch);
  if (process.argv[2] === '--range') {
    process.stdout.write(format(accepted) + '\n');
  } else {
    process.exit(accepts(accepted, process.argv[2]) ? 0 : 1);
  }
}
