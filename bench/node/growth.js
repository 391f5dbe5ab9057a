'use strict';
// How a read grows with the paths: trees of 1k, 10k, 100k and 1M untracked files (and huge,
// 500k, on request), each read by the raw runner (bench/git_runner.c) and by
// readWorktreeState in alternation, every measurement in a fresh process, so that the ratios
// of one row come from the same rounds. Per tree: the medians, their ratio, the JavaScript
// thread's CPU time per read (/proc/thread-self/schedstat), that time over the 100k figure,
// and the longest block of the event loop (monitorEventLoopDelay) over a separate series.
// The floor: the same paths split from one string in plain JavaScript, in a fresh process,
// each split followed by a wait as long as raw git's read and the last result kept until the
// next split is done (as a caller keeps its state), with the thread's time per split; what
// V8's young generation does with that many strings, whoever makes them.
//
//   node bench/node/growth.js [untracked1k untracked10k untracked100k million huge ...]
//   TARNEL_GROWTH_ROUNDS=N    rounds of alternation (default 4)
//   TARNEL_GROWTH_CPUS=8-14   the cores both sides run on (taskset); unset: any

const path = require('node:path');
const { execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const { ensureRepos } = require('./repos');
const { childEnv } = require('./approaches');
const { benchEntry } = require('./entry');

const ROOT = path.resolve(__dirname, '..', '..');
const REPO_DIR = path.resolve(process.env.TARNEL_BENCH_REPO_DIR || path.join(ROOT, 'build', 'bench-repos'));
const RUNNER = path.join(ROOT, 'build', 'Release', 'bench', 'git_runner');
const ROUNDS = Number(process.env.TARNEL_GROWTH_ROUNDS || 4);
const CPUS = process.env.TARNEL_GROWTH_CPUS || '';
// Reads per measurement, after `warmup` unmeasured ones, chosen so a round stays short.
const PLAN = {
  untracked1k: { warmup: 5, runs: 40 },
  untracked10k: { warmup: 3, runs: 20 },
  untracked100k: { warmup: 2, runs: 8 },
  huge: { warmup: 1, runs: 4 },
  million: { warmup: 1, runs: 4 },
};

function run(cmd, args, env) {
  const [c, a] = CPUS ? ['taskset', ['-c', CPUS, cmd, ...args]] : [cmd, args];
  return new Promise((resolve, reject) => {
    execFile(c, a, { env, maxBuffer: 64 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd}: ${String(stderr || err.message).trim().split('\n').pop()}`));
      else resolve(JSON.parse(stdout.trim().split('\n').pop()));
    });
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function threadNs() {
  return Number(fs.readFileSync('/proc/thread-self/schedstat', 'utf8').split(' ')[0]);
}

// The floor's child: the paths joined by NUL into one string once, then `runs` splits of it
// (the engine caches the splits of internalised strings only). The thread's time is taken
// over the whole series, waits included, since the collections the splits cause fall
// partly into them, as they do between reads.
async function floor({ dir, warmup, runs, waitMs }) {
  const { readWorktreeState } = require(ROOT);
  const outcome = await readWorktreeState(dir, process.env);
  const text = outcome.state.paths.join('\0');
  const split = String.prototype.split;
  let last = outcome.state.paths;
  let start = 0;
  for (let i = 0; i < warmup + runs; i++) {
    if (i === warmup) start = threadNs();
    const paths = split.call(text, '\0');
    if (paths.length !== last.length) throw new Error('the split lost paths');
    last = paths;
    await new Promise((resolve) => setTimeout(resolve, waitMs));
  }
  return { cpuPerSplitMs: (threadNs() - start) / 1e6 / runs };
}

async function main() {
  const names = process.argv.slice(2).length ? process.argv.slice(2) : ['untracked1k', 'untracked10k', 'untracked100k', 'million'];
  execFileSync('cmake', ['--build', '--preset', 'release', '--target', 'git_runner', 'tarnel-node'], {
    cwd: ROOT,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const { home, manifests } = ensureRepos(REPO_DIR, names);
  const env = childEnv({ PATH: process.env.PATH, HOME: home, GIT_CONFIG_NOSYSTEM: '1' });
  const rows = [];
  for (const name of names) {
    const plan = PLAN[name] || { warmup: 1, runs: 4 };
    const dir = manifests[name].dir;
    const raw = [];
    const ours = [];
    const cpu = [];
    let maxDelayMs = 0;
    for (let round = 0; round < ROUNDS; round++) {
      const sides = ['raw', 'tarnel'];
      if (round % 2) sides.reverse();
      for (const side of sides) {
        if (side === 'raw') {
          raw.push(...(await run(RUNNER, [dir, String(plan.runs), String(plan.warmup), '1'], env)).runs_ms);
        } else {
          const task = { mode: 'latency', approach: 'tarnel', dir, warmup: plan.warmup, runs: plan.runs, delayRuns: Math.max(2, plan.runs / 4) };
          const r = await run(process.execPath, [path.join(__dirname, 'phase.js'), JSON.stringify(task)], env);
          ours.push(...r.samples);
          cpu.push(r.cpuPerCallMs);
          maxDelayMs = Math.max(maxDelayMs, r.maxDelayMs);
        }
      }
    }
    const waitMs = Math.round(median(raw));
    const floorTask = { dir, warmup: plan.warmup, runs: plan.runs, waitMs };
    const floors = [];
    for (let round = 0; round < Math.min(ROUNDS, 2); round++) {
      floors.push((await run(process.execPath, [__filename, '--child', JSON.stringify(floorTask)], env)).cpuPerSplitMs);
    }
    rows.push({ name, paths: manifests[name].expectedPathCount, rawMs: median(raw), tarnelMs: median(ours), cpuMs: median(cpu), maxDelayMs, floorMs: median(floors) });
    console.error(`growth: ${name} done`);
  }
  const base = rows.find((r) => r.name === 'untracked100k');
  console.log(`Growth with the paths, cores ${CPUS || 'any'}, ${ROUNDS} rounds alternating raw git and readWorktreeState (medians)`);
  console.log('');
  console.log('| untracked | raw git ms | readWorktreeState ms | ratio | JS thread per read ms | x the 100k figure | longest event-loop block ms | floor: plain split ms | floor x its 100k figure |');
  console.log('|---|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const r of rows) {
    const label = r.paths >= 1e6 ? `${r.paths / 1e6}M` : `${r.paths / 1e3}k`;
    const times = base ? (r.cpuMs / base.cpuMs).toFixed(1) : '-';
    const floorTimes = base ? (r.floorMs / base.floorMs).toFixed(1) : '-';
    console.log(`| ${label} (${r.name}) | ${r.rawMs.toFixed(2)} | ${r.tarnelMs.toFixed(2)} | ${(r.tarnelMs / r.rawMs).toFixed(3)} | ${r.cpuMs.toFixed(2)} | ${times} | ${r.maxDelayMs.toFixed(0)} | ${r.floorMs.toFixed(2)} | ${floorTimes} |`);
  }
}

benchEntry(floor, main);
