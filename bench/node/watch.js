'use strict';
// Watching worktrees, side by side: tarnel's watcher (its reads on git's caches, as by
// default, and plain with `fastReads: false`), polling readWorktreeState every second, and
// chokidar on the tree plus simple-git status() on its events (debounced as the watcher is).
// The save table sets each watcher's reaction and CPU per change on every repository next to
// git's own time for the status a read runs, with the goals as ratios. Each measurement runs in a fresh node process, so that no approach
// inherits another's heap, watches or CPU time. gits are counted by a wrapper on PATH
// that logs each start and execs the real git (used where starts are counted; timings
// use the real git directly).
//
//   node bench/node/watch.js      (npm run bench:watch)
//   TARNEL_WATCH_IDLE_MS=60000    idle phase length per approach
//   TARNEL_WATCH_SMALL=100        small repositories in the idle phase
//   TARNEL_WATCH_RUNS=15          reaction samples per approach and repository
//   TARNEL_WATCH_ONLY=idle        the idle and set-up phases only
//   TARNEL_WATCH_APPROACHES=watcher  these approaches only (comma-separated)
//   TARNEL_WATCH_REPOS=mono,large    the save table on these repositories only
// Writes build/bench-results/watch.json and watch.md and prints the table.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const { GIT_ARGS } = require('./approaches');
const { benchEntry } = require('./entry');
const { childCpuMs, cpuMs, inotifyWatches, quantile, sleep, waitUntil } = require('./watch-process');

const ROOT = path.resolve(__dirname, '..', '..');
const ALL_APPROACHES = ['watcher', 'watcher-plain', 'poll', 'chokidar'];
const WATCHERS = ['watcher', 'watcher-plain'];
// The save table's repositories, and the goal for each: reaction <= debounce + factor x git.
const SAVE_GOALS = { small: 1.1, medium: 1.1, large: 0.4, huge: 0.7, mono: 0.2, 'mono-5pct': 0.2 };
const SAVE_REPOS = (process.env.TARNEL_WATCH_REPOS || Object.keys(SAVE_GOALS).join(',')).split(',');
const APPROACHES = (process.env.TARNEL_WATCH_APPROACHES || ALL_APPROACHES.join(',')).split(',');
for (const approach of APPROACHES) {
  if (!ALL_APPROACHES.includes(approach)) throw new Error(`TARNEL_WATCH_APPROACHES: unknown approach ${approach}`);
}
// chokidar watches every file (one inotify watch each): large would take about 100,000 of
// the user's watches and huge 500,000, beyond this machine's per-user limit of 192k (huge
// fails with ENOSPC), and the limit is shared with every other process of the user. It
// runs on the small repositories only.
const CHOKIDAR_REPOS = new Set(['small']);
const DEBOUNCE_MS = 50;
const POLL_MS = 1000;
const REAL_GIT = execFileSync('/bin/sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim();

// ---- child side ----------------------------------------------------------------------

function rss() {
  return process.memoryUsage().rss;
}


function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// One approach on one directory: start(onOutcome) begins watching; each outcome is
// { paths, key } (key: what tells two outcomes apart); close() ends it.
function makeWatch(approach, dir, env) {
  if (WATCHERS.includes(approach)) {
    const { watchWorktreeState } = require(ROOT);
    let watcher;
    return {
      get readPath() { return watcher.readPath; },
      start(onOutcome) {
        watcher = watchWorktreeState(dir, env, { debounceMs: DEBOUNCE_MS, fastReads: approach === 'watcher' });
        watcher.on('change', (o) => onOutcome(o.state ? { paths: o.state.paths, key: o.state.statusFingerprint } : { paths: [], key: o.error.kind }));
      },
      close: () => new Promise((resolve) => { watcher.once('close', resolve); watcher.close(); }),
    };
  }
  if (approach === 'poll') {
    const { readWorktreeState } = require(ROOT);
    let timer;
    let last;
    let stopped = false;
    return {
      start(onOutcome) {
        const tick = async () => {
          const o = await readWorktreeState(dir, env);
          const key = o.state ? o.state.statusFingerprint : o.error.kind;
          if (key !== last) {
            last = key;
            onOutcome({ paths: o.state ? o.state.paths : [], key });
          }
          if (!stopped) timer = setTimeout(tick, POLL_MS);
        };
        tick();
      },
      close: async () => { stopped = true; clearTimeout(timer); },
    };
  }
  // chokidar on the tree (it does not read .gitignore; .git is left out), simple-git
  // status() debounced on its events, one at a time, the last result compared.
  const chokidar = require('chokidar');
  const { simpleGit } = require('simple-git');
  const git = simpleGit({ baseDir: dir, unsafe: { allowUnsafePager: true } }).env(env);
  let fsw;
  let timer;
  let running = false;
  let again = false;
  let last;
  return {
    start(onOutcome, onReady) {
      const run = async () => {
        if (running) { again = true; return; }
        running = true;
        const status = await git.status();
        running = false;
        const paths = status.files.map((f) => f.path);
        const key = JSON.stringify([status.current, paths, status.files.map((f) => f.index + f.working_dir)]);
        if (key !== last) {
          last = key;
          onOutcome({ paths, key });
        }
        if (again) { again = false; run(); }
      };
      fsw = chokidar.watch(dir, { ignored: (p) => /(^|\/)\.git(\/|$)/.test(p), ignoreInitial: true });
      fsw.on('error', (error) => { console.error(`chokidar: ${error.message}`); process.exit(1); });
      fsw.on('all', () => { clearTimeout(timer); timer = setTimeout(run, DEBOUNCE_MS); });
      fsw.on('ready', () => { if (onReady) onReady(); run(); });
    },
    close: async () => { clearTimeout(timer); await fsw.close(); },
  };
}

function gitStarts(log) {
  try {
    return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// CPU time of this process's threads by name, in ms: the runtime's threads ("tarnel-git")
// apart from the rest (the JavaScript thread, V8's and libuv's helpers).
function threadCpuMs() {
  const out = { runtime: 0, other: 0 };
  for (const task of fs.readdirSync('/proc/self/task')) {
    let stat;
    try {
      stat = fs.readFileSync(`/proc/self/task/${task}/stat`, 'utf8');
    } catch {
      continue;
    }
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const ms = ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
    out[name === 'tarnel-git' ? 'runtime' : 'other'] += ms;
  }
  return out;
}

const CHILD = {
  // Setup (first outcome of every watch), then idle: CPU and gits over idleMs.
  async idle({ approach, dirs, env, log, idleMs }) {
    const t0 = performance.now();
    const rss0 = rss();
    const watches = dirs.map((dir) => makeWatch(approach, dir, env));
    let firsts = 0;
    for (const w of watches) w.start(() => { firsts += 1; });
    // Everything a watch starts with (the first read, set-up gits) is over once each has
    // emitted and the log is quiet.
    const ready = await waitUntil(() => firsts >= watches.length, 600_000);
    const setupMs = performance.now() - t0;
    // Set-up goes on after the first outcomes (directories walked, watches added, ignore
    // queries): idle starts once a second passes with no git started and under 5 ms of CPU.
    // Polling never goes quiet; it is measured from here.
    for (let tries = 0; approach !== 'poll' && tries < 120; tries += 1) {
      const starts = gitStarts(log).length;
      const cpu = cpuMs();
      await sleep(1000);
      if (gitStarts(log).length === starts && cpuMs() - cpu < 5) break;
    }
    const cpu0 = cpuMs();
    const threads0 = threadCpuMs();
    const child0 = childCpuMs();
    const starts0 = gitStarts(log).length;
    await sleep(idleMs);
    const result = {
      ready,
      setupMs,
      watches: inotifyWatches(),
      rssMB: (rss() - rss0) / 2 ** 20,
      gitsStarted: gitStarts(log).length - starts0,
      cpuMs: cpuMs() - cpu0,
      runtimeThreadsCpuMs: threadCpuMs().runtime - threads0.runtime,
      gitCpuMs: childCpuMs() - child0,
    };
    await Promise.all(watches.map((w) => w.close()));
    return result;
  },

  // One tracked file saved (a line appended) → the outcome listing it, for each file of
  // `saves` in turn; the files get their content back at the end. CPU per change counts this
  // process and every git it reaped (with the hooks those gits ran).
  async reaction({ approach, dir, env, saves }) {
    const w = makeWatch(approach, dir, env);
    let latest = null;
    let latestAt = 0;
    let first = false;
    // The time is taken as the outcome arrives, not when the poll below next looks.
    w.start((o) => { latest = o; latestAt = performance.now(); first = true; });
    await waitUntil(() => first, 600_000);
    await sleep(1000);
    const originals = saves.map((p) => fs.readFileSync(path.join(dir, p)));
    const samples = [];
    const cpu0 = cpuMs() + childCpuMs();
    try {
      for (const [i, p] of saves.entries()) {
        const t0 = performance.now();
        fs.appendFileSync(path.join(dir, p), `saved ${process.pid} ${i}\n`);
        const seen = await waitUntil(() => latest && latest.paths.includes(p), 60_000);
        samples.push(seen ? latestAt - t0 : null);
        await sleep(approach === 'poll' ? 300 : 200);
      }
    } finally {
      for (const [i, p] of saves.entries()) fs.writeFileSync(path.join(dir, p), originals[i]);
    }
    const cpuPerChangeMs = (cpuMs() + childCpuMs() - cpu0) / saves.length;
    const readPath = w.readPath;
    await w.close();
    return { samples, cpuPerChangeMs, readPath };
  },

  // count files written into sub (an ignored directory or not); reads started until the
  // outcome equals a fresh read (or, for an ignored directory, over a quiet period).
  async burst({ approach, dir, env, log, sub, count, ignored }) {
    const { readWorktreeState } = require(ROOT);
    const w = makeWatch(approach, dir, env);
    let latest = null;
    w.start((o) => { latest = o; });
    await waitUntil(() => latest !== null, 600_000);
    await sleep(2000);
    const statuses = () => gitStarts(log).filter((l) => / status/.test(l)).length;
    const before = statuses();
    const t0 = performance.now();
    fs.mkdirSync(path.join(dir, sub), { recursive: true });
    for (let i = 0; i < count; i += 1) fs.writeFileSync(path.join(dir, sub, `f${i}.txt`), 'x');
    const writeMs = performance.now() - t0;
    let equal = null;
    if (ignored) {
      await sleep(3000);
    } else {
      const fresh = await readWorktreeState(dir, env);
      const expected = fresh.state.paths;
      equal = await waitUntil(() => latest && same(latest.paths, expected), 120_000);
      await sleep(1500);
    }
    const reads = statuses() - before - (ignored ? 0 : 1);
    await w.close();
    fs.rmSync(path.join(dir, sub), { recursive: true, force: true });
    await sleep(500);
    return { reads, writeMs, equal };
  },
};

// ---- parent side -----------------------------------------------------------------------

function runChild(task) {
  const t0 = Date.now();
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [__filename, '--child', JSON.stringify(task)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.on('close', (status) => {
      if (status !== 0) return reject(new Error(`${task.mode} ${task.approach} exited with ${status}`));
      const result = JSON.parse(out.trim().split('\n').pop());
      console.error(`bench:   ${((Date.now() - t0) / 1000).toFixed(1)} s ${JSON.stringify(result).slice(0, 300)}`);
      resolve(result);
    });
  });
}

function countingGit(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const log = path.join(dir, 'starts.log');
  fs.writeFileSync(path.join(dir, 'git'), `#!/bin/sh\necho "$$ $*" >> '${log}'\nexec '${REAL_GIT}' "$@"\n`, { mode: 0o755 });
  return { bin: dir, log };
}

// git's own time for the status a read runs (its arguments and GIT_OPTIONAL_LOCKS=0), median.
function gitOwnMs(dir, env, runs) {
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    const t0 = performance.now();
    execFileSync(REAL_GIT, GIT_ARGS, { cwd: dir, env: { ...env, GIT_OPTIONAL_LOCKS: '0' }, maxBuffer: 1 << 30 });
    times.push(performance.now() - t0);
  }
  return quantile(times, 0.5);
}

// `count` clean tracked files of dir spread over the tree, for the saves.
function trackedSpread(dir, env, count) {
  const run = (args) => execFileSync(REAL_GIT, args, { cwd: dir, env, maxBuffer: 1 << 30, encoding: 'utf8' }).split('\0');
  // Any field of a dirty entry (a rename's source has no status letters in front of it).
  const dirty = new Set(run(['status', '--porcelain', '-z', '--untracked-files=no']).flatMap((f) => [f, f.slice(3)]));
  const files = run(['ls-files', '-z']).filter((f) => f && !dirty.has(f));
  const step = Math.max(1, Math.floor(files.length / count));
  return Array.from({ length: Math.min(count, files.length) }, (_, i) => files[i * step + (step >> 1)]);
}

const fmt = (v, digits = 0) => (v === null || v === undefined ? 'n/a' : Number(v).toFixed(digits));

async function main() {
  const { ensureRepos, gitEnv } = require('./repos');
  const idleMs = Number(process.env.TARNEL_WATCH_IDLE_MS || 60_000);
  const smallCount = Number(process.env.TARNEL_WATCH_SMALL || 100);
  const runs = Number(process.env.TARNEL_WATCH_RUNS || 15);
  const repoRoot = path.join(ROOT, 'build', 'bench-repos');
  const { home, manifests } = ensureRepos(repoRoot, [...new Set(['small', 'large', 'huge', 'mono', ...SAVE_REPOS])]);
  const work = path.join(ROOT, 'build', 'bench-watch');
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  // Copies of small, since the phases write into them.
  const smalls = [];
  for (let i = 0; i < smallCount; i += 1) {
    const dir = path.join(work, `small-${String(i).padStart(3, '0')}`);
    execFileSync('cp', ['-a', manifests.small.dir, dir]);
    smalls.push(dir);
  }
  const large = manifests.large.dir;
  const huge = manifests.huge.dir;
  const baseEnv = gitEnv(home);
  const results = { idleMs, smallCount, debounceMs: DEBOUNCE_MS, idle: {}, setup: {}, reaction: {}, burst: {}, ignored: {} };

  const withGit = (name) => {
    const { bin, log } = countingGit(path.join(work, `git-${name}`));
    return { env: { ...baseEnv, PATH: `${bin}:${baseEnv.PATH}` }, log };
  };

  for (const approach of APPROACHES) {
    const { env, log } = withGit(`idle-${approach}`);
    console.error(`bench: idle, ${approach}: ${smallCount} small + large + huge + mono for ${idleMs} ms`);
    const dirs = approach === 'chokidar' ? smalls : [...smalls, large, huge, manifests.mono.dir];
    results.idle[approach] = await runChild({ mode: 'idle', approach, dirs, env, log, idleMs });
    for (const [name, dir] of [['large', large], ['huge', huge], ['mono', manifests.mono.dir]]) {
      if (approach === 'chokidar' && !CHOKIDAR_REPOS.has(name)) continue;
      console.error(`bench: setup, ${approach}, ${name}`);
      const counted = withGit(`setup-${approach}-${name}`);
      results.setup[`${approach}/${name}`] = await runChild({ mode: 'idle', approach, dirs: [dir], env: counted.env, log: counted.log, idleMs: 0 });
    }
  }

  if (process.env.TARNEL_WATCH_ONLY === 'idle') {
    for (const a of APPROACHES) console.log(`${a}: ${JSON.stringify(results.idle[a])}`);
    return;
  }
  // Saves on every repository, each watcher against git's own time; the peers on small and
  // large as before.
  const repoDir = (name) => (name === 'small' ? smalls[0] : manifests[name].dir);
  results.gitOwnMs = {};
  results.saves = {};
  for (const name of SAVE_REPOS) {
    const dir = repoDir(name);
    results.gitOwnMs[name] = gitOwnMs(dir, baseEnv, name === 'small' || name === 'medium' ? 15 : 5);
    const saves = trackedSpread(dir, baseEnv, ['small', 'medium'].includes(name) ? runs : Math.max(5, Math.round(runs / 2)));
    for (const approach of APPROACHES) {
      const peer = !WATCHERS.includes(approach);
      if (peer && !['small', 'large'].includes(name)) continue;
      if (approach === 'chokidar' && !CHOKIDAR_REPOS.has(name)) continue;
      console.error(`bench: saves, ${approach}, ${name}`);
      const r = await runChild({ mode: 'reaction', approach, dir, env: baseEnv, saves });
      results.reaction[`${approach}/${name}`] = { median: quantile(r.samples, 0.5), p90: quantile(r.samples, 0.9), ...r };
    }
  }

  const burstDir = smalls[1];
  // The ignored directory exists beforehand, as node_modules/ or a build directory does.
  fs.appendFileSync(path.join(burstDir, '.gitignore'), 'build-output/\n');
  fs.mkdirSync(path.join(burstDir, 'build-output'));
  execFileSync(REAL_GIT, ['-c', 'user.name=b', '-c', 'user.email=b@example.invalid', 'commit', '-qam', 'ignore'], { cwd: burstDir, env: baseEnv });
  for (const approach of APPROACHES) {
    console.error(`bench: burst and ignored, ${approach}`);
    const a = withGit(`burst-${approach}`);
    results.burst[approach] = await runChild({ mode: 'burst', approach, dir: burstDir, env: a.env, log: a.log, sub: 'burst/new', count: 10_000, ignored: false });
    const b = withGit(`ignored-${approach}`);
    results.ignored[approach] = await runChild({ mode: 'burst', approach, dir: burstDir, env: b.env, log: b.log, sub: 'build-output/gen', count: 10_000, ignored: true });
  }

  const label = { watcher: 'tarnel watcher', 'watcher-plain': 'tarnel watcher, fastReads: false', poll: 'readWorktreeState every 1 s', chokidar: 'chokidar + simple-git' };
  const lines = [];
  lines.push(`| measure | ${APPROACHES.map((a) => label[a]).join(' | ')} |`);
  lines.push(`|---|${APPROACHES.map(() => '---:').join('|')}|`);
  const row = (name, f) => lines.push(`| ${name} | ${APPROACHES.map((a) => f(a)).join(' | ')} |`);
  row(`idle ${idleMs / 1000} s, ${smallCount} small + large + huge + mono (chokidar: the small ones): gits started`, (a) => fmt(results.idle[a].gitsStarted));
  row('idle: process CPU time, ms', (a) => fmt(results.idle[a].cpuMs));
  row('idle: of which the runtime threads, ms', (a) => (a === 'chokidar' ? 'n/a' : fmt(results.idle[a].runtimeThreadsCpuMs)));
  row('idle: git CPU time, ms', (a) => fmt(results.idle[a].gitCpuMs));
  row('idle: time to every first outcome, s', (a) => fmt(results.idle[a].setupMs / 1000, 1));
  row('idle: inotify watches', (a) => fmt(results.idle[a].watches));
  for (const name of SAVE_REPOS.filter((n) => ['small', 'large'].includes(n))) {
    row(`save in ${name}: reaction median / p90 ms (git alone ${fmt(results.gitOwnMs[name], 1)} ms)`, (a) => {
      const r = results.reaction[`${a}/${name}`];
      return r ? `${fmt(r.median)} / ${fmt(r.p90)}` : 'not run';
    });
  }
  row('burst of 10,000 new files: reads started', (a) => fmt(results.burst[a].reads));
  row('burst: final outcome equals a fresh read', (a) => (results.burst[a].equal ? 'yes' : 'no'));
  row('10,000 files into an ignored directory: reads started', (a) => fmt(results.ignored[a].reads));
  for (const name of ['large', 'huge', 'mono']) {
    const s = (a) => results.setup[`${a}/${name}`];
    const or = (a, f) => (s(a) ? f(s(a)) : 'not run');
    row(`setup ${name}: time to first outcome, s`, (a) => or(a, (r) => fmt(r.setupMs / 1000, 2)));
    row(`setup ${name}: inotify watches`, (a) => or(a, (r) => fmt(r.watches)));
    row(`setup ${name}: memory (RSS growth), MB`, (a) => or(a, (r) => fmt(r.rssMB, 1)));
  }
  // The save table: each watcher against git's own time, and the goal as a ratio.
  const saves = [];
  saves.push(`Saves (a line appended to a tracked file) to 'change', debounce ${DEBOUNCE_MS} ms; x git is (median - debounce) / git alone:`);
  saves.push('');
  saves.push('| repository | git alone ms | watcher median / p90 ms | x git | goal | met | CPU per change ms | read path | fastReads: false median ms | x git | CPU per change ms |');
  saves.push('|---|---:|---:|---:|---:|---|---:|---|---:|---:|---:|');
  results.goals = {};
  for (const name of SAVE_REPOS) {
    const git = results.gitOwnMs[name];
    const fast = results.reaction[`watcher/${name}`];
    const plain = results.reaction[`watcher-plain/${name}`];
    const x = (r) => (r && r.median !== null ? (r.median - DEBOUNCE_MS) / git : null);
    const met = fast ? x(fast) <= SAVE_GOALS[name] : null;
    results.goals[name] = { goal: SAVE_GOALS[name], ratio: x(fast), met };
    saves.push(`| ${name} | ${fmt(git, 1)} | ${fast ? `${fmt(fast.median)} / ${fmt(fast.p90)}` : 'not run'} | ${fmt(x(fast), 2)} | ${SAVE_GOALS[name]} | ${met === null ? 'n/a' : met ? 'yes' : 'no'} | ${fast ? fmt(fast.cpuPerChangeMs) : 'n/a'} | ${fast ? fast.readPath : 'n/a'} | ${plain ? fmt(plain.median) : 'not run'} | ${fmt(x(plain), 2)} | ${plain ? fmt(plain.cpuPerChangeMs) : 'n/a'} |`);
  }
  const table = `${lines.join('\n')}\n\n${saves.join('\n')}`;
  const out = path.join(ROOT, 'build', 'bench-results');
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(out, 'watch.json'), `${JSON.stringify(results, null, 2)}\n`);
  fs.writeFileSync(path.join(out, 'watch.md'), `${table}\n`);
  console.log(table);
  fs.rmSync(work, { recursive: true, force: true });
}

benchEntry((task) => CHILD[task.mode](task), main);
