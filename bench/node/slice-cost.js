'use strict';
// What building a large outcome from slices costs the JavaScript thread by itself, with no
// git running: git's output of a repository (read once) is parsed on the runtime and its
// outcome built through the test-only testSlicedOutcome, from one piece, or from a first
// piece of 256 KiB (a read's first chunk) and N - 1 equal ones, a slice handed over after
// each, as a read's are. Per build, over the build and the 100 ms after it (the collections its
// strings set off): the JavaScript thread's CPU time and the minor collections V8 reports.
// Each slice count in a fresh process, alternated over the rounds.
//
//   node bench/node/slice-cost.js [repository] [N ...]   (default: huge, 1 and 60)
//   TARNEL_SLICE_COST_CPUS=5-7     the cores it runs on (taskset); unset: any
//   TARNEL_SLICE_COST_ROUNDS=N     rounds (default 4), each of 6 builds after one unmeasured

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile, execFileSync } = require('node:child_process');
const { PerformanceObserver, constants } = require('node:perf_hooks');
const { ensureRepos } = require('./repos');
const { childEnv, GIT_ARGS } = require('./approaches');
const { benchEntry } = require('./entry');

const ROOT = path.resolve(__dirname, '..', '..');
const REPO_DIR = path.resolve(process.env.TARNEL_BENCH_REPO_DIR || path.join(ROOT, 'build', 'bench-repos'));
const CPUS = process.env.TARNEL_SLICE_COST_CPUS || '';
const ROUNDS = Number(process.env.TARNEL_SLICE_COST_ROUNDS || 4);
const BUILDS = 6;
const FIRST_PIECE = 256 * 1024;

function cpuMs() {
  return Number(fs.readFileSync('/proc/thread-self/schedstat', 'utf8').split(' ')[0]) / 1e6;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

async function child(task) {
  process.env.TARNEL_TEST_EXPORTS = '1';
  const native = require(path.join(ROOT, 'build', 'Release', 'tarnel.node'));
  const text = fs.readFileSync(task.output);
  const pieces = [];
  if (task.slices === 1) {
    pieces.push(text);
  } else {
    pieces.push(text.subarray(0, FIRST_PIECE));
    const step = Math.ceil((text.length - FIRST_PIECE) / (task.slices - 1));
    for (let at = FIRST_PIECE; at < text.length; at += step) pieces.push(text.subarray(at, Math.min(text.length, at + step)));
  }
  let minor = 0;
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if ((e.detail ? e.detail.kind : e.kind) === constants.NODE_PERFORMANCE_GC_MINOR) minor++;
  });
  observer.observe({ entryTypes: ['gc'] });
  const pause = () => new Promise((resolve) => setTimeout(resolve, 100));
  let kept = await native.testSlicedOutcome(pieces, false);
  await pause();
  const builds = [];
  for (let i = 0; i < BUILDS; i++) {
    minor = 0;
    const before = cpuMs();
    kept = await native.testSlicedOutcome(pieces, false);
    await pause();
    builds.push({ cpuMs: cpuMs() - before, minor });
  }
  observer.disconnect();
  return { builds, paths: kept.state.paths.length };
}

function run(args, env) {
  const [c, a] = CPUS ? ['taskset', ['-c', CPUS, process.execPath, ...args]] : [process.execPath, args];
  return new Promise((resolve, reject) => {
    execFile(c, a, { env, maxBuffer: 1 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(String(stderr || err.message).trim().split('\n').pop()));
      else resolve(JSON.parse(stdout.trim().split('\n').pop()));
    });
  });
}

async function main() {
  const [name = 'huge', ...counts] = process.argv.slice(2);
  const slices = counts.length ? counts.map(Number) : [1, 60];
  const { home } = ensureRepos(REPO_DIR, [name]);
  const env = childEnv({ PATH: process.env.PATH, HOME: home, GIT_CONFIG_NOSYSTEM: '1' });
  const output = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-slice-cost-')), 'status');
  fs.writeFileSync(output, execFileSync('git', GIT_ARGS, { cwd: path.join(REPO_DIR, name), env, maxBuffer: 1 << 30 }));
  const per = Object.fromEntries(slices.map((n) => [n, []]));
  let paths = 0;
  for (let round = 0; round < ROUNDS; round++) {
    for (const n of round % 2 ? [...slices].reverse() : slices) {
      const r = await run([__filename, '--child', JSON.stringify({ output, slices: n })], env);
      per[n].push(...r.builds);
      paths = r.paths;
    }
  }
  fs.rmSync(path.dirname(output), { recursive: true, force: true });
  console.log(`${name} (${paths} paths), cores ${CPUS || 'any'}, ${ROUNDS} rounds of ${BUILDS} builds; medians [min–max]`);
  console.log('');
  console.log('| slices | JS thread ms | minor collections per build (mean) |');
  console.log('|---:|---:|---:|');
  for (const n of slices) {
    const cpu = per[n].map((b) => b.cpuMs);
    const minor = per[n].reduce((total, b) => total + b.minor, 0) / per[n].length;
    console.log(`| ${n} | ${median(cpu).toFixed(1)} [${Math.min(...cpu).toFixed(1)}–${Math.max(...cpu).toFixed(1)}] | ${minor.toFixed(2)} |`);
  }
}

benchEntry(child, main);
