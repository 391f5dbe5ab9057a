'use strict';
// What untrackedFiles 'normal' and 'no' save against 'all' (the default), on the large and
// huge repositories: a read (readWorktreeState, wall time per call), and a watcher's change
// (from removing or restoring a clean tracked file to the 'change' it emits; the watcher with
// 'all' on git's caches as by default, and plain, fastReads: false, for comparison). Each
// variant runs in a fresh process, the variants alternated in every round.
//
//   node bench/node/untracked.js
//   TARNEL_BENCH_REPOS=large,huge  TARNEL_UNTRACKED_ROUNDS=3  TARNEL_UNTRACKED_RUNS=5
//   TARNEL_BENCH_REPOS_DIR=dir (default build/bench-repos)

const { execFileSync } = require('node:child_process');
const events = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { benchEntry } = require('./entry');
const { ensureRepos, gitEnv } = require('./repos');

const ROOT = path.resolve(__dirname, '..', '..');
const VARIANTS = [
  { name: 'all', options: {} },
  { name: 'all, fastReads: false', options: { fastReads: false }, watchOnly: true },
  { name: 'normal', options: { untrackedFiles: 'normal' } },
  { name: 'no', options: { untrackedFiles: 'no' } },
];

async function child(task) {
  const tarnel = require(task.module);
  const file = path.join(task.dir, task.file);
  const content = fs.readFileSync(file);
  const times = [];
  let paths = 0;
  if (task.kind === 'read') {
    const readOptions = { ...task.options };
    delete readOptions.fastReads;
    for (let i = 0; i < task.warmup + task.runs; i += 1) {
      const started = performance.now();
      const { state, error } = await tarnel.readWorktreeState(task.dir, task.env, readOptions);
      if (error) throw new Error(error.message);
      if (i >= task.warmup) times.push(performance.now() - started);
      paths = state.paths.length;
    }
    return { times, paths };
  }
  const watcher = tarnel.watchWorktreeState(task.dir, task.env, task.options);
  try {
    await events.once(watcher, 'change');
    for (let i = 0; i < task.warmup + task.runs; i += 1) {
      const changed = events.once(watcher, 'change');
      const started = performance.now();
      if (i % 2 === 0) fs.rmSync(file);
      else fs.writeFileSync(file, content);
      const [outcome] = await changed;
      if (outcome.error) throw new Error(outcome.error.message);
      if (i >= task.warmup) times.push(performance.now() - started);
      paths = outcome.state.paths.length;
    }
    return { times, paths, readPath: watcher.readPath };
  } finally {
    if (!fs.existsSync(file)) fs.writeFileSync(file, content);
    await watcher.close();
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// A tracked file the status does not list: removing it and putting it back each changes the
// status whatever the options.
function cleanTrackedFile(dir, env) {
  const listed = new Set(execFileSync('git', ['status', '--porcelain', '-z', '-uno'], { cwd: dir, env, encoding: 'utf8', maxBuffer: 1 << 30 })
    .split('\0').filter(Boolean).map((record) => record.slice(3)));
  const tracked = execFileSync('git', ['ls-files', '-z'], { cwd: dir, env, encoding: 'utf8', maxBuffer: 1 << 30 }).split('\0');
  return tracked.find((file) => file && !listed.has(file));
}

function main() {
  const repoDir = path.resolve(process.env.TARNEL_BENCH_REPOS_DIR || path.join(ROOT, 'build', 'bench-repos'));
  const repos = (process.env.TARNEL_BENCH_REPOS || 'large,huge').split(',');
  const rounds = Number(process.env.TARNEL_UNTRACKED_ROUNDS || 3);
  const runs = Number(process.env.TARNEL_UNTRACKED_RUNS || 5);
  ensureRepos(repoDir, repos);
  const env = { ...gitEnv(path.join(repoDir, '.home')), TMPDIR: fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'tarnel-untracked-')) };
  const results = {};
  for (const repo of repos) {
    const dir = path.join(repoDir, repo);
    const file = cleanTrackedFile(dir, env);
    for (let round = 0; round < rounds; round += 1) {
      for (const kind of ['read', 'watch']) {
        for (const variant of VARIANTS) {
          if (kind === 'read' && variant.watchOnly) continue;
          const task = { module: ROOT, dir, env, file, kind, options: variant.options, warmup: 1, runs };
          const out = execFileSync(process.execPath, [__filename, '--child', JSON.stringify(task)], { encoding: 'utf8', maxBuffer: 1 << 26 });
          const result = JSON.parse(out.trim().split('\n').pop());
          const key = `${repo}\t${kind}\t${variant.name}`;
          results[key] ??= { times: [], paths: result.paths, readPath: result.readPath };
          results[key].times.push(...result.times);
        }
      }
    }
  }
  console.log('| repository | what | untrackedFiles | entries listed | readPath | median ms | vs all |');
  console.log('|---|---|---|---:|---|---:|---:|');
  for (const [key, { times, paths, readPath }] of Object.entries(results)) {
    const [repo, kind, name] = key.split('\t');
    const base = median(results[`${repo}\t${kind}\tall`].times);
    const value = median(times);
    const what = kind === 'read' ? 'a read' : "a watcher's change";
    console.log(`| ${repo} | ${what} | ${name} | ${paths} | ${readPath ?? ''} | ${value.toFixed(1)} | ${(value / base).toFixed(2)}× |`);
  }
  fs.rmSync(env.TMPDIR, { recursive: true, force: true });
}

benchEntry(child, main);
