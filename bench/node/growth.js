'use strict';
// How a read grows with the paths: trees of 1k, 10k, 100k and 1M untracked files (and huge,
// 500k, on request), each read by the raw runner (bench/git_runner.c) and by
// readWorktreeState in alternation, every measurement in a fresh process, so that the ratios
// of one row come from the same rounds. Per tree: the medians, their ratio, the JavaScript
// thread's CPU time per read (/proc/thread-self/schedstat), that time over the 100k figure,
// and the longest block of the event loop (monitorEventLoopDelay) over a separate series.
//
//   node bench/node/growth.js [untracked1k untracked10k untracked100k million huge ...]
//   TARNEL_GROWTH_ROUNDS=N    rounds of alternation (default 4)
//   TARNEL_GROWTH_CPUS=8-14   the cores both sides run on (taskset); unset: any

const path = require('node:path');
const { execFile, execFileSync } = require('node:child_process');
const { ensureRepos } = require('./repos');
const { childEnv } = require('./approaches');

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
    rows.push({ name, paths: manifests[name].expectedPathCount, rawMs: median(raw), tarnelMs: median(ours), cpuMs: median(cpu), maxDelayMs });
    console.error(`growth: ${name} done`);
  }
  const base = rows.find((r) => r.name === 'untracked100k');
  console.log(`Growth with the paths, cores ${CPUS || 'any'}, ${ROUNDS} rounds alternating raw git and readWorktreeState (medians)`);
  console.log('');
  console.log('| untracked | raw git ms | readWorktreeState ms | ratio | JS thread per read ms | x the 100k figure | longest event-loop block ms |');
  console.log('|---|---:|---:|---:|---:|---:|---:|');
  for (const r of rows) {
    const label = r.paths >= 1e6 ? `${r.paths / 1e6}M` : `${r.paths / 1e3}k`;
    const times = base ? (r.cpuMs / base.cpuMs).toFixed(1) : '-';
    console.log(`| ${label} (${r.name}) | ${r.rawMs.toFixed(2)} | ${r.tarnelMs.toFixed(2)} | ${(r.tarnelMs / r.rawMs).toFixed(3)} | ${r.cpuMs.toFixed(2)} | ${times} | ${r.maxDelayMs.toFixed(0)} |`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
