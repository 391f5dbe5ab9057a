'use strict';
// Time to a watcher's first outcome next to a plain readWorktreeState of the same tree: per
// round and tree, a plain read, a watcher on git's caches and one with fastReads: false, each
// timed from the call to its outcome and closed before the next starts.
//
//   node bench/node/watch-first.js [tree...]   (default: large huge mono)
//   TARNEL_FIRST_ROUNDS=7      rounds; the table shows medians
//   TARNEL_BENCH_REPOS=dir     where the trees are made (default build/bench-repos)
// Writes build/bench-results/watch-first.json and prints a table.

const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const ROOT = path.resolve(__dirname, '..', '..');
const { readWorktreeState, watchWorktreeState } = require(ROOT);
const { ensureRepos, gitEnv } = require('./repos');

const ROUNDS = Number(process.env.TARNEL_FIRST_ROUNDS || 7);
const TREES = process.argv.length > 2 ? process.argv.slice(2) : ['large', 'huge', 'mono'];

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
}

async function plainRead(dir, env) {
  const started = performance.now();
  await readWorktreeState(dir, env);
  return performance.now() - started;
}

async function firstOutcome(dir, env, options) {
  const started = performance.now();
  const watcher = watchWorktreeState(dir, env, { debounceMs: 10, ...options });
  const took = await new Promise((resolve, reject) => {
    watcher.once('change', () => resolve(performance.now() - started));
    watcher.once('error', reject);
  });
  await watcher.close();
  return took;
}

async function main() {
  const repoRoot = process.env.TARNEL_BENCH_REPOS || path.join(ROOT, 'build', 'bench-repos');
  const { home, manifests } = ensureRepos(repoRoot, TREES);
  const env = gitEnv(home);
  const results = {};
  for (const name of TREES) {
    const { dir } = manifests[name];
    await plainRead(dir, env);  // the page cache warm for every measure alike
    const samples = { plain: [], fast: [], plainWatcher: [] };
    for (let round = 0; round < ROUNDS; round += 1) {
      samples.plain.push(await plainRead(dir, env));
      samples.fast.push(await firstOutcome(dir, env, {}));
      samples.plainWatcher.push(await firstOutcome(dir, env, { fastReads: false }));
    }
    results[name] = Object.fromEntries(Object.entries(samples).map(([key, values]) => [key, { median: median(values), values }]));
  }
  const out = path.join(ROOT, 'build', 'bench-results');
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(out, 'watch-first.json'), `${JSON.stringify({ rounds: ROUNDS, results }, null, 2)}\n`);
  console.log('| tree | readWorktreeState ms | first outcome, watcher ms | x | fastReads: false ms | x |');
  console.log('|---|---:|---:|---:|---:|---:|');
  for (const [name, r] of Object.entries(results)) {
    const plain = r.plain.median;
    const ratio = (value) => (value / plain).toFixed(2);
    console.log(`| ${name} | ${plain.toFixed(0)} | ${r.fast.median.toFixed(0)} | ${ratio(r.fast.median)} | ${r.plainWatcher.median.toFixed(0)} | ${ratio(r.plainWatcher.median)} |`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
