'use strict';
// Watchers being set up on large trees, and an unrelated small read meanwhile: the small
// read's latency while the watchers walk their trees, next to its latency with nothing else
// running. The trees (empty directories below one committed file each) are made once in
// build/bench-watch-setup/ and reused while their shape is unchanged.
//
//   node bench/node/watch-setup.js      (bash bench/watch-setup.sh)
//   TARNEL_WATCH_DIRS=30000   directories per tree
//   TARNEL_WATCH_TREES=2      trees, one watcher each
//   TARNEL_WATCH_IDLE_READS=50  small reads for the idle latency
// Writes build/bench-results/watch-setup.json and prints a table.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const ROOT = path.resolve(__dirname, '..', '..');
const { readWorktreeState, watchWorktreeState } = require(ROOT);
const { ensureRepos, gitEnv } = require('./repos');

const DIRS = Number(process.env.TARNEL_WATCH_DIRS || 30_000);
const TREES = Number(process.env.TARNEL_WATCH_TREES || 2);
const IDLE_READS = Number(process.env.TARNEL_WATCH_IDLE_READS || 50);
const PER_PARENT = 100;

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1) + 0.5))];
}

function summary(samples) {
  return { reads: samples.length, median: quantile(samples, 0.5), p90: quantile(samples, 0.9), max: quantile(samples, 1) };
}

// A tree of `dirs` directories: parents p000.. holding a committed file and PER_PARENT
// empty subdirectories each.
function ensureTree(dir, dirs, env) {
  const stamp = path.join(dir, '.git', 'bench-shape');
  const shape = `dirs=${dirs} per=${PER_PARENT}`;
  if (fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === shape) return;
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('git', ['init', '-q', '-b', 'main'], { cwd: dir, env });
  const parents = Math.ceil(dirs / PER_PARENT);
  for (let p = 0; p < parents; p += 1) {
    const parent = path.join(dir, `p${String(p).padStart(3, '0')}`);
    fs.mkdirSync(parent);
    fs.writeFileSync(path.join(parent, 'kept.txt'), `${p}\n`);
    for (let c = 0; c < PER_PARENT && p * PER_PARENT + c < dirs; c += 1) fs.mkdirSync(path.join(parent, `d${String(c).padStart(2, '0')}`));
  }
  execFileSync('git', ['add', '-A'], { cwd: dir, env });
  execFileSync('git', ['-c', 'user.name=bench', '-c', 'user.email=bench@example.invalid', 'commit', '-q', '-m', 'tree'], { cwd: dir, env });
  fs.writeFileSync(stamp, shape);
}

async function timedRead(dir, env) {
  const t0 = performance.now();
  const outcome = await readWorktreeState(dir, env);
  if (!outcome.state) throw new Error(`small read failed: ${outcome.error.message}`);
  return performance.now() - t0;
}

async function main() {
  const { home, manifests } = ensureRepos(path.join(ROOT, 'build', 'bench-repos'), ['small']);
  const env = gitEnv(home);
  const small = manifests.small.dir;
  const work = path.join(ROOT, 'build', 'bench-watch-setup');
  const trees = Array.from({ length: TREES }, (_, i) => path.join(work, `tree-${i}`));
  for (const tree of trees) {
    console.error(`bench: tree ${tree} (${DIRS} directories)`);
    ensureTree(tree, DIRS, env);
  }
  // Warm the page cache and the runtime, then the idle latency.
  for (const tree of trees) await readWorktreeState(tree, env);
  for (let i = 0; i < 5; i += 1) await timedRead(small, env);
  const idle = [];
  for (let i = 0; i < IDLE_READS; i += 1) idle.push(await timedRead(small, env));

  // The watchers' set-up: each walks its tree, asks git what is ignored, reads once.
  const t0 = performance.now();
  let firsts = 0;
  const watchers = trees.map((tree) => {
    const watcher = watchWorktreeState(tree, env);
    watcher.once('change', () => { firsts += 1; });
    return watcher;
  });
  const during = [];
  while (firsts < watchers.length) during.push(await timedRead(small, env));
  const setupMs = performance.now() - t0;
  // Set-up may go on past the first outcome; keep measuring for as long again.
  const after = [];
  const until = performance.now() + setupMs;
  while (performance.now() < until) after.push(await timedRead(small, env));
  await Promise.all(watchers.map((w) => new Promise((resolve) => { w.once('close', resolve); w.close(); })));
  await sleep(100);

  const result = {
    trees: TREES,
    dirsPerTree: DIRS,
    setupMs,
    modes: watchers.map((w) => w.mode),
    idle: summary(idle),
    duringSetup: summary(during),
    afterFirstOutcomes: summary(after),
  };
  const out = path.join(ROOT, 'build', 'bench-results');
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(out, 'watch-setup.json'), `${JSON.stringify(result, null, 2)}\n`);
  const f = (v) => (v === null ? 'n/a' : v.toFixed(1));
  const row = (name, s) => `| ${name} | ${s.reads} | ${f(s.median)} | ${f(s.p90)} | ${f(s.max)} |`;
  console.log(`set-up of ${TREES} watchers on ${DIRS}-directory trees: ${(setupMs / 1000).toFixed(2)} s to every first outcome`);
  console.log('| small read, ms | reads | median | p90 | max |');
  console.log('|---|---:|---:|---:|---:|');
  console.log(row('idle', result.idle));
  console.log(row('during the set-up', result.duringSetup));
  console.log(row('as long again after it', result.afterFirstOutcomes));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
