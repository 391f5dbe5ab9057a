'use strict';
// Watchers that run out of inotify watches: 40 watchers on linked worktrees of the large
// benchmark repository, in a user namespace whose watch limit lets about half of them get
// every watch they need. Measured: the watchers' modes, the process's CPU time and the gits
// it starts per idle minute, and the time from a save to 'change' in a tree watched by
// events and in one that polls.
//
// The limit is the namespace's own (/proc/sys/user/max_inotify_watches in a namespace made
// by `unshare -Ur`): it counts the watches of this namespace only, and the machine's
// per-user limit (/proc/sys/fs/inotify/max_user_watches, shared by every process of the
// user) is never written.
//
//   node bench/node/watch-exhausted.js    (bash bench/watch-exhausted.sh)
//   TARNEL_WATCH_TREES=40      linked worktrees, one watcher each
//   TARNEL_WATCH_LIMIT=n       the namespace's watch limit (default: what 20.5 trees need)
//   TARNEL_WATCH_IDLE_MS=60000 the idle period
//   TARNEL_WATCH_RUNS=5        save-to-change samples per tree
// Writes build/bench-results/watch-exhausted.json and prints a table.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const { benchEntry } = require('./entry');
const { childCpuMs, cpuMs, inotifyWatches, quantile, sleep, waitUntil } = require('./watch-process');

const ROOT = path.resolve(__dirname, '..', '..');
const TREES = Number(process.env.TARNEL_WATCH_TREES || 40);
const IDLE_MS = Number(process.env.TARNEL_WATCH_IDLE_MS || 60_000);
const RUNS = Number(process.env.TARNEL_WATCH_RUNS || 5);
const REAL_GIT = execFileSync('/bin/sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim();
const NS_LIMIT = '/proc/sys/user/max_inotify_watches';


// Reaped children's CPU time (the gits'), from /proc/self/stat.
function gitStarts(log) {
  try {
    return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).length;
  } catch {
    return 0;
  }
}

// ---- child side ----------------------------------------------------------------------

const CHILD = {
  // One watcher: how many watches a tree takes.
  async count({ dir, env }) {
    const { watchWorktreeState } = require(ROOT);
    const watcher = watchWorktreeState(dir, env);
    await new Promise((resolve) => { watcher.once('change', resolve); });
    await watcher.refresh();
    const watches = inotifyWatches();
    await new Promise((resolve) => { watcher.once('close', resolve); watcher.close(); });
    return { watches, mode: watcher.mode };
  },

  async exhausted({ dirs, env, log, limit, parentUserNs }) {
    // Only ever the limit of a namespace of our own.
    if (fs.readlinkSync('/proc/self/ns/user') === parentUserNs) throw new Error('not in a user namespace of its own');
    fs.writeFileSync(NS_LIMIT, `${limit}\n`);
    const { watchWorktreeState } = require(ROOT);
    const latest = new Map();
    let modeChanges = 0;
    const t0 = performance.now();
    const watchers = dirs.map((dir) => {
      const watcher = watchWorktreeState(dir, env);
      watcher.on('change', (outcome) => latest.set(dir, outcome));
      watcher.on('mode', () => { modeChanges += 1; });
      return { dir, watcher };
    });
    const ready = await waitUntil(() => latest.size === dirs.length, 600_000);
    const setupMs = performance.now() - t0;
    // Set-up goes on after the first outcomes: wait until no mode changed for 5 s.
    for (let seen = -1; seen !== modeChanges;) {
      seen = modeChanges;
      await sleep(5000);
    }
    const modes = { events: 0, poll: 0 };
    for (const { watcher } of watchers) modes[watcher.mode] += 1;
    const watches = inotifyWatches();

    const cpu0 = cpuMs();
    const child0 = childCpuMs();
    const starts0 = gitStarts(log);
    await sleep(IDLE_MS);
    const idle = {
      processCpuMs: cpuMs() - cpu0,
      gitCpuMs: childCpuMs() - child0,
      gitsStarted: gitStarts(log) - starts0,
    };

    // A save in a tree of each mode, and the time until 'change' shows it.
    const reaction = {};
    for (const mode of ['events', 'poll']) {
      const entry = watchers.find(({ watcher }) => watcher.mode === mode);
      if (entry === undefined) continue;
      const samples = [];
      for (let i = 0; i < RUNS; i += 1) {
        const name = `saved-${process.pid}-${i}.txt`;
        const file = path.join(entry.dir, name);
        const t1 = performance.now();
        fs.writeFileSync(file, 'x\n');
        const seen = await waitUntil(() => latest.get(entry.dir)?.state?.paths.includes(name), 60_000);
        samples.push(seen ? performance.now() - t1 : null);
        fs.rmSync(file);
        await waitUntil(() => !latest.get(entry.dir)?.state?.paths.includes(name), 60_000);
        await sleep(300);
      }
      reaction[mode] = { median: quantile(samples, 0.5), max: quantile(samples, 1), samples };
    }
    await Promise.all(watchers.map(({ watcher }) => new Promise((resolve) => { watcher.once('close', resolve); watcher.close(); })));
    return { ready, setupMs, limit, watches, modes, modeChanges, idleMs: IDLE_MS, idle, reaction };
  },
};

// ---- parent side -----------------------------------------------------------------------

function runChild(task, launcher = []) {
  return new Promise((resolve, reject) => {
    const command = [...launcher, process.execPath, __filename, '--child', JSON.stringify(task)];
    const child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.on('error', reject);
    child.on('close', (status) => {
      if (status !== 0) return reject(new Error(`${task.mode} exited with ${status}`));
      resolve(JSON.parse(out.trim().split('\n').pop()));
    });
  });
}

function run(command, args, options) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'inherit'], ...options });
    child.on('error', reject);
    child.on('close', (status) => (status === 0 ? resolve() : reject(new Error(`${command} ${args.join(' ')}: ${status}`))));
  });
}

// Linked worktrees of `repo`, checked out once and reused; four checkouts at a time.
async function ensureWorktrees(repo, work, count, env) {
  const dirs = Array.from({ length: count }, (_, i) => path.join(work, `wt-${String(i).padStart(2, '0')}`));
  const missing = dirs.filter((dir) => !fs.existsSync(path.join(dir, '.git')));
  if (missing.length > 0) execFileSync(REAL_GIT, ['worktree', 'prune'], { cwd: repo, env });
  for (let start = 0; start < missing.length; start += 4) {
    await Promise.all(missing.slice(start, start + 4).map((dir) => {
      console.error(`bench: linked worktree ${dir}`);
      fs.rmSync(dir, { recursive: true, force: true });
      return run(REAL_GIT, ['worktree', 'add', '-q', '--detach', dir, 'HEAD'], { cwd: repo, env });
    }));
  }
  return dirs;
}

async function main() {
  const { ensureRepos, gitEnv } = require('./repos');
  const { home, manifests } = ensureRepos(path.join(ROOT, 'build', 'bench-repos'), ['large']);
  const baseEnv = gitEnv(home);
  const work = path.join(ROOT, 'build', 'bench-watch-exhausted');
  fs.mkdirSync(work, { recursive: true });
  const dirs = await ensureWorktrees(manifests.large.dir, work, TREES, baseEnv);
  // Let any checkout's index refresh settle before watching.
  for (const dir of dirs) execFileSync(REAL_GIT, ['status', '--porcelain=v2', '-z'], { cwd: dir, env: baseEnv, stdio: 'ignore', maxBuffer: 1 << 30 });

  const perTree = await runChild({ mode: 'count', dir: dirs[0], env: baseEnv });
  const limit = Number(process.env.TARNEL_WATCH_LIMIT || Math.round(perTree.watches * (TREES / 2 + 0.5)));
  console.error(`bench: one tree takes ${perTree.watches} watches; the namespace's limit: ${limit}`);

  const bin = path.join(work, 'git-bin');
  fs.mkdirSync(bin, { recursive: true });
  const log = path.join(bin, 'starts.log');
  fs.writeFileSync(log, '');
  fs.writeFileSync(path.join(bin, 'git'), `#!/bin/sh\necho "$$ $*" >> '${log}'\nexec '${REAL_GIT}' "$@"\n`, { mode: 0o755 });
  const env = { ...baseEnv, PATH: `${bin}:${baseEnv.PATH}` };
  let result;
  try {
    result = await runChild(
      { mode: 'exhausted', dirs, env, log, limit, parentUserNs: fs.readlinkSync('/proc/self/ns/user') },
      ['unshare', '-Ur'],
    );
  } catch (error) {
    console.error(`bench: the run in a user namespace failed (${error.message}); unshare -Ur and a writable ${NS_LIMIT} are needed`);
    process.exit(1);
  }
  result.watchesPerTree = perTree.watches;
  const outDir = path.join(ROOT, 'build', 'bench-results');
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, 'watch-exhausted.json'), `${JSON.stringify(result, null, 2)}\n`);
  const perMinute = (ms) => ((ms * 60_000) / result.idleMs).toFixed(0);
  const f = (v) => (v === null || v === undefined ? 'n/a' : v.toFixed(0));
  console.log(`${TREES} watchers on linked worktrees of large (${perTree.watches} watches each), namespace limit ${limit}`);
  console.log('| measure | value |');
  console.log('|---|---:|');
  console.log(`| watchers in events / poll mode | ${result.modes.events} / ${result.modes.poll} |`);
  console.log(`| inotify watches held | ${result.watches} |`);
  console.log(`| time to every first outcome, s | ${(result.setupMs / 1000).toFixed(1)} |`);
  console.log(`| idle: process CPU per minute, ms | ${perMinute(result.idle.processCpuMs)} |`);
  console.log(`| idle: gits started per minute | ${perMinute(result.idle.gitsStarted)} |`);
  console.log(`| idle: git CPU per minute, ms | ${perMinute(result.idle.gitCpuMs)} |`);
  for (const mode of ['events', 'poll']) {
    const r = result.reaction[mode];
    console.log(`| save to 'change', ${mode}-mode tree: median / max, ms | ${r ? `${f(r.median)} / ${f(r.max)}` : 'no such tree'} |`);
  }
}

benchEntry((task) => CHILD[task.mode](task), main);
