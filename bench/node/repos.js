'use strict';
// Deterministic benchmark repositories. Every byte (names, contents, commit dates) comes from
// a seeded generator, so the same seed gives the same trees, the same HEAD and the same status
// output on every machine. Each repository is built in DIR.tmp and renamed into place with a
// stamp; a stamp that matches the recipe means the cached copy is reused.
//
//   node bench/node/repos.js OUTDIR [NAME...]      (TARNEL_BENCH_SEED picks another seed)

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');

const GENERATOR_VERSION = 3;
const DEFAULT_SEED = 0x7a2e1;

// entries: changed entries in the status output, spread over the kinds in MIX.
const REPOS = {
  small: { files: 100, entries: 8, untrackedBulk: 0, format: 'sha1' },
  medium: { files: 10_000, entries: 720, untrackedBulk: 0, format: 'sha1' },
  large: { files: 100_000, entries: 25_000, untrackedBulk: 0, format: 'sha1' },
  huge: { files: 1_000, entries: 0, untrackedBulk: 500_000, format: 'sha1' },
  // Only with TARNEL_BENCH_MILLION=1: its generation takes about a minute.
  million: { files: 1_000, entries: 0, untrackedBulk: 1_000_000, format: 'sha1' },
  // The growth table's trees (bench/node/growth.js): the same shape as huge and million.
  untracked1k: { files: 1_000, entries: 0, untrackedBulk: 1_000, format: 'sha1' },
  untracked10k: { files: 1_000, entries: 0, untrackedBulk: 10_000, format: 'sha1' },
  untracked100k: { files: 1_000, entries: 0, untrackedBulk: 100_000, format: 'sha1' },
  sha256: { files: 100, entries: 8, untrackedBulk: 0, format: 'sha256' },
  // A monorepo: 200,000 tracked files in 10,000 directories (generateMono).
  mono: { layout: 'mono', files: 200_000, directories: 10_000, modifiedShare: 0, format: 'sha1' },
  'mono-5pct': { layout: 'mono', files: 200_000, directories: 10_000, modifiedShare: 0.05, format: 'sha1' },
};

// Shares of the changed entries; staged kinds first because they go through the index.
const MIX = [
  ['stagedModified', 0.1],
  ['stagedAdded', 0.07],
  ['stagedRenamed', 0.05],
  ['stagedDeleted', 0.02],
  ['modified', 0.45],
  ['deleted', 0.08],
  ['untracked', 0.23],
];

// Committed files carry this time so that no index entry is racily clean.
const PAST = new Date('2024-01-01T00:00:00Z');
const GIT_DATE = '2024-01-01T00:00:00Z';

const WORDS = ['alpha', 'bravo', 'cache', 'delta', 'event', 'frame', 'graph', 'heap', 'index',
  'join', 'kernel', 'layout', 'model', 'node', 'owner', 'parse', 'query', 'render', 'store',
  'token', 'util', 'view', 'worker', 'xform', 'yield', 'zone'];
const EXTS = ['.js', '.ts', '.json', '.md', '.c', '.h', '.txt', '.css'];

function rng(seed) {
  // mulberry32: small, fast and fully determined by its 32-bit state.
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function seedFor(name, seed) {
  return crypto.createHash('sha256').update(`${seed}:${name}`).digest().readUInt32LE(0);
}

function recipe(name, seed) {
  const shape = REPOS[name];
  if (!shape) throw new Error(`unknown repository ${name}`);
  return { name, seed, version: GENERATOR_VERSION, ...shape };
}

function counts(entries) {
  const out = {};
  let left = entries;
  MIX.forEach(([kind, share], i) => {
    const n = i === MIX.length - 1 ? left : Math.min(left, Math.round(entries * share));
    out[kind] = n;
    left -= n;
  });
  return out;
}

function gitEnv(home) {
  return {
    PATH: process.env.PATH,
    HOME: home,
    GIT_CONFIG_NOSYSTEM: '1',
    LC_ALL: 'C',
    GIT_AUTHOR_DATE: GIT_DATE,
    GIT_COMMITTER_DATE: GIT_DATE,
  };
}

function git(dir, env, args, input) {
  return execFileSync('git', args, { cwd: dir, env, input, maxBuffer: 1 << 30, stdio: ['pipe', 'pipe', 'pipe'] });
}

function content(rand, p, lines) {
  let s = `// ${p}\n`;
  for (let i = 0; i < lines; i++) {
    s += `${WORDS[(rand() * WORDS.length) | 0]} ${(rand() * 1e9) >>> 0} ${WORDS[(rand() * WORDS.length) | 0]}\n`;
  }
  return s;
}

function trackedPaths(rand, files) {
  // About 100 files per directory, two levels deep, names of realistic length.
  const dirs = Math.max(1, Math.ceil(files / 100));
  const out = [];
  for (let i = 0; i < files; i++) {
    const d = i % dirs;
    const top = `${WORDS[d % WORDS.length]}-${String(Math.floor(d / WORDS.length)).padStart(3, '0')}`;
    const word = WORDS[(rand() * WORDS.length) | 0];
    const ext = EXTS[(rand() * EXTS.length) | 0];
    out.push(`src/${top}/${word}-${i.toString(36).padStart(5, '0')}${ext}`);
  }
  return out;
}

function pick(rand, n, k) {
  // Partial Fisher-Yates: k distinct indices of n, in a seeded order.
  const idx = Array.from({ length: n }, (_, i) => i);
  for (let i = 0; i < k; i++) {
    const j = i + Math.floor(rand() * (n - i));
    [idx[i], idx[j]] = [idx[j], idx[i]];
  }
  return idx.slice(0, k);
}

function mkdirs(root, paths) {
  const seen = new Set();
  for (const p of paths) {
    const d = path.dirname(p);
    if (!seen.has(d)) {
      seen.add(d);
      fs.mkdirSync(path.join(root, d), { recursive: true });
    }
  }
}

function generate(dir, r, home) {
  const rand = rng(seedFor(r.name, r.seed));
  const env = gitEnv(home);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  git(dir, env, ['init', '-q', '-b', 'main', `--object-format=${r.format}`, '.']);
  for (const [k, v] of [['user.name', 'bench'], ['user.email', 'bench@example.invalid'],
    ['core.fsmonitor', 'false'], ['core.untrackedCache', 'false'], ['gc.auto', '0'],
    ['commit.gpgSign', 'false']]) {
    git(dir, env, ['config', k, v]);
  }

  const tracked = trackedPaths(rand, r.files);
  mkdirs(dir, tracked);
  for (const p of tracked) {
    const f = path.join(dir, p);
    fs.writeFileSync(f, content(rand, p, 4 + ((rand() * 20) | 0)));
    fs.utimesSync(f, PAST, PAST);
  }
  git(dir, env, ['add', '-A']);
  git(dir, env, ['commit', '-q', '-m', 'initial']);

  const c = counts(r.entries);
  const touched = c.stagedModified + c.stagedRenamed + c.stagedDeleted + c.modified + c.deleted;
  if (touched > tracked.length) throw new Error(`${r.name}: more changes than files`);
  const chosen = pick(rand, tracked.length, touched).map((i) => tracked[i]);
  let at = 0;
  const take = (n) => chosen.slice(at, (at += n));
  const newPath = (kind, i) => `src/new-${kind}/${WORDS[i % WORDS.length]}/${kind}-${String(i).padStart(6, '0')}.txt`;

  const staged = [];
  for (const p of take(c.stagedModified)) {
    fs.appendFileSync(path.join(dir, p), `staged ${p}\n`);
    staged.push(p);
  }
  const added = Array.from({ length: c.stagedAdded }, (_, i) => newPath('added', i));
  mkdirs(dir, added);
  for (const p of added) {
    fs.writeFileSync(path.join(dir, p), content(rand, p, 3));
    staged.push(p);
  }
  for (const [i, p] of take(c.stagedRenamed).entries()) {
    const to = newPath('renamed', i);
    fs.mkdirSync(path.dirname(path.join(dir, to)), { recursive: true });
    fs.renameSync(path.join(dir, p), path.join(dir, to));
    staged.push(p, to);
  }
  for (const p of take(c.stagedDeleted)) {
    fs.unlinkSync(path.join(dir, p));
    staged.push(p);
  }
  if (staged.length) {
    git(dir, env, ['add', '-A', '--pathspec-from-file=-', '--pathspec-file-nul'], `${staged.join('\0')}\0`);
  }

  for (const p of take(c.modified)) fs.appendFileSync(path.join(dir, p), `changed ${p}\n`);
  for (const p of take(c.deleted)) fs.unlinkSync(path.join(dir, p));
  const untracked = Array.from({ length: c.untracked }, (_, i) => newPath('untracked', i));
  mkdirs(dir, untracked);
  for (const p of untracked) fs.writeFileSync(path.join(dir, p), content(rand, p, 2));

  // 500k names of about 55 bytes, 100 to a directory: some 28 MB of status output.
  const bulk = [];
  for (let i = 0; i < r.untrackedBulk; i++) {
    const leaf = Math.floor(i / 100);
    bulk.push(`untracked/batch-${String(leaf % 100).padStart(4, '0')}/group-${String(Math.floor(leaf / 100)).padStart(2, '0')}/new-file-${String(i).padStart(7, '0')}-${((rand() * 0xffffff) >>> 0).toString(16).padStart(6, '0')}.txt`);
  }
  mkdirs(dir, bulk);
  for (const p of bulk) fs.writeFileSync(path.join(dir, p), 'u\n');

  // Entries staged a moment ago share the index's second and would be re-hashed on every
  // status; refreshing a second later writes an index that is newer than every file.
  const wait = Date.now() + 1100;
  while (Date.now() < wait) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
  try {
    git(dir, env, ['update-index', '-q', '--refresh']);
  } catch {
    // Exits 1 when files are modified, which is the point of the repository.
  }

  const expected = r.entries + r.untrackedBulk;
  return { expectedDirtyCount: expected, expectedPathCount: expected + c.stagedRenamed, mix: c };
}

// 500 packages of 20 directories of 20 files; two files modified and one untracked file
// beside them, plus `modifiedShare` of all files modified, spread evenly over the tree.
function generateMono(dir, r, home) {
  const rand = rng(seedFor(r.name, r.seed));
  const env = gitEnv(home);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  git(dir, env, ['init', '-q', '-b', 'main', `--object-format=${r.format}`, '.']);
  for (const [k, v] of [['user.name', 'bench'], ['user.email', 'bench@example.invalid'],
    ['core.fsmonitor', 'false'], ['core.untrackedCache', 'false'], ['gc.auto', '0'],
    ['commit.gpgSign', 'false']]) {
    git(dir, env, ['config', k, v]);
  }
  const perDir = Math.ceil(r.files / r.directories);
  const subdirs = 20;
  const tracked = [];
  for (let i = 0; i < r.files; i++) {
    const d = Math.floor(i / perDir);
    const p = Math.floor(d / subdirs);
    const pkg = `packages/${WORDS[p % WORDS.length]}-${String(p).padStart(3, '0')}`;
    const ext = EXTS[(rand() * EXTS.length) | 0];
    tracked.push(`${pkg}/module-${String(d % subdirs).padStart(2, '0')}/${WORDS[(rand() * WORDS.length) | 0]}-${i.toString(36).padStart(5, '0')}${ext}`);
  }
  mkdirs(dir, tracked);
  for (const p of tracked) {
    const f = path.join(dir, p);
    fs.writeFileSync(f, content(rand, p, 1 + ((rand() * 4) | 0)));
    fs.utimesSync(f, PAST, PAST);
  }
  git(dir, env, ['add', '-A']);
  git(dir, env, ['commit', '-q', '-m', 'initial']);

  const modified = new Set(pick(rand, tracked.length, 2 + Math.round(r.files * r.modifiedShare)));
  for (const i of modified) fs.appendFileSync(path.join(dir, tracked[i]), `changed ${tracked[i]}\n`);
  const untracked = `${path.dirname(tracked[tracked.length >> 1])}/untracked-new.txt`;
  fs.writeFileSync(path.join(dir, untracked), 'new\n');
  const expected = modified.size + 1;
  return { expectedDirtyCount: expected, expectedPathCount: expected, mix: { modified: modified.size, untracked: 1 } };
}

function statusOutput(dir, home) {
  const env = { ...gitEnv(home), GIT_OPTIONAL_LOCKS: '0' };
  return git(dir, env, ['status', '--porcelain=v2', '--branch', '--untracked-files=all', '--no-ahead-behind', '-z']);
}

function countEntries(buf) {
  let n = 0;
  let start = 0;
  let renameSource = false;
  while (start < buf.length) {
    const end = buf.indexOf(0, start);
    const b = buf[start];
    if (renameSource) renameSource = false;
    else if (b === 0x31 || b === 0x75 || b === 0x3f) n++;
    else if (b === 0x32) {
      n++;
      renameSource = true;
    }
    start = end + 1;
  }
  return n;
}

// Returns the manifest of every named repository under root, generating what is missing.
function ensureRepos(root, names, { seed = Number(process.env.TARNEL_BENCH_SEED || DEFAULT_SEED), log = console.error } = {}) {
  const home = path.join(root, '.home');
  fs.mkdirSync(home, { recursive: true });
  const manifests = {};
  for (const name of names) {
    const r = recipe(name, seed);
    const dir = path.join(root, name);
    const stampFile = path.join(dir, '.git', 'bench-stamp.json');
    let stamp = null;
    try {
      stamp = JSON.parse(fs.readFileSync(stampFile, 'utf8'));
    } catch {
      stamp = null;
    }
    if (!stamp || JSON.stringify(stamp.recipe) !== JSON.stringify(r)) {
      const t0 = Date.now();
      log(`bench: generating ${name} (${r.files} files, ${r.entries ?? `${r.modifiedShare * 100}%`} changed, ${r.untrackedBulk ?? 0} untracked)`);
      const tmp = `${dir}.tmp`;
      const info = (r.layout === 'mono' ? generateMono : generate)(tmp, r, home);
      const out = statusOutput(tmp, home);
      const found = countEntries(out);
      if (found !== info.expectedDirtyCount) {
        throw new Error(`${name}: git reports ${found} entries, expected ${info.expectedDirtyCount}`);
      }
      stamp = {
        recipe: r,
        ...info,
        statusBytes: out.length,
        statusSha256: crypto.createHash('sha256').update(out).digest('hex'),
        seconds: (Date.now() - t0) / 1000,
      };
      fs.writeFileSync(path.join(tmp, '.git', 'bench-stamp.json'), `${JSON.stringify(stamp, null, 2)}\n`);
      fs.rmSync(dir, { recursive: true, force: true });
      fs.renameSync(tmp, dir);
      log(`bench: ${name} ready in ${stamp.seconds.toFixed(1)} s (${out.length} bytes of status)`);
    }
    manifests[name] = { dir, ...stamp };
  }
  return { home, manifests };
}

module.exports = { REPOS, ensureRepos, countEntries, gitEnv };

if (require.main === module) {
  const [root, ...names] = process.argv.slice(2);
  if (!root) {
    console.error('usage: node bench/node/repos.js OUTDIR [NAME...]');
    process.exit(2);
  }
  const { manifests } = ensureRepos(path.resolve(root), names.length ? names : Object.keys(REPOS));
  for (const [n, m] of Object.entries(manifests)) {
    console.log(`${n}\t${m.expectedDirtyCount} entries\t${m.statusBytes} bytes\t${m.statusSha256}`);
  }
}
