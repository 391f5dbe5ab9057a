'use strict';
// What the JavaScript thread's time during a large read is made of, and who does V8's work.
// Each read is timed by readWorktreeState and, in the same rounds, by the raw runner
// (bench/git_runner.c); per read, in a fresh process for each series: the JavaScript thread's
// CPU time (/proc/thread-self/schedstat), the CPU time of the process's other threads but the
// runtime's "tarnel-git" ones (V8's helpers, which share a parallel scavenge with the
// JavaScript thread when they get a core), the garbage collections V8 reports ('gc'
// performance entries: count and duration, minor and major apart) and the longest gap of a
// 1 ms interval timer, the event loop's largest delay; each over the read and the pause of
// 100 ms after it, since strings made at the read's end are collected after it. With TARNEL_BENCH_BEFORE, another built
// checkout is measured in the same rounds.
//
//   node bench/node/scavenges.js [huge million ...]   (default: huge)
//   TARNEL_SCAVENGES_CPUS=5-7     the cores every side runs on (taskset); unset: any
//   TARNEL_SCAVENGES_ROUNDS=N     rounds of alternation (default 4), each a process per side
//   TARNEL_SCAVENGES_READS=N      measured reads per process, after one unmeasured (default 6)

const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { performance, PerformanceObserver, constants } = require('node:perf_hooks');
const { ensureRepos } = require('./repos');
const { childEnv } = require('./approaches');
const { benchEntry } = require('./entry');

const ROOT = path.resolve(__dirname, '..', '..');
const REPO_DIR = path.resolve(process.env.TARNEL_BENCH_REPO_DIR || path.join(ROOT, 'build', 'bench-repos'));
const RUNNER = path.join(ROOT, 'build', 'Release', 'bench', 'git_runner');
const CPUS = process.env.TARNEL_SCAVENGES_CPUS || '';
const ROUNDS = Number(process.env.TARNEL_SCAVENGES_ROUNDS || 4);
const READS = Number(process.env.TARNEL_SCAVENGES_READS || 6);
// After each read, before the next: the collections its strings set off, and the pause
// a caller's work would leave.
const PAUSE_MS = 100;

function run(cmd, args, env) {
  const [c, a] = CPUS ? ['taskset', ['-c', CPUS, cmd, ...args]] : [cmd, args];
  return new Promise((resolve, reject) => {
    execFile(c, a, { env, maxBuffer: 64 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd}: ${String(stderr || err.message).trim().split('\n').pop()}`));
      else resolve(JSON.parse(stdout.trim().split('\n').pop()));
    });
  });
}

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  if (!sorted.length) return NaN;
  const at = (sorted.length - 1) * q;
  const low = Math.floor(at);
  return sorted[low] + (sorted[Math.ceil(at)] - sorted[low]) * (at - low);
}

function cpuMs(file) {
  return Number(fs.readFileSync(file, 'utf8').split(' ')[0]) / 1e6;
}

// Every thread of this process but the runtime's, by name.
function otherThreadsMs() {
  let total = 0;
  for (const id of fs.readdirSync('/proc/self/task')) {
    try {
      if (id === String(process.pid)) continue;
      if (fs.readFileSync(`/proc/self/task/${id}/comm`, 'utf8').startsWith('tarnel')) continue;
      total += cpuMs(`/proc/self/task/${id}/schedstat`);
    } catch {
      // A thread that ended between the listing and the read.
    }
  }
  return total;
}

async function child(task) {
  const { readWorktreeState } = require(task.module);
  const base = { PATH: process.env.PATH, HOME: process.env.HOME, GIT_CONFIG_NOSYSTEM: '1' };
  const gcs = [];
  const observer = new PerformanceObserver((list) => gcs.push(...list.getEntries()));
  observer.observe({ entryTypes: ['gc'] });
  let last = performance.now();
  let longest = 0;
  const timer = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }, 1);
  let kept = await readWorktreeState(task.dir, base);
  const reads = [];
  const pause = () => new Promise((resolve) => setTimeout(resolve, PAUSE_MS));
  await pause();
  for (let i = 0; i < task.reads; i++) {
    gcs.length = 0;
    const thread0 = cpuMs('/proc/thread-self/schedstat');
    const others0 = otherThreadsMs();
    const started = performance.now();
    last = started;
    longest = 0;
    kept = await readWorktreeState(task.dir, base);
    const wall = performance.now() - started;
    if (kept.error) throw new Error(kept.error.message);
    // A collection the read's strings set off may fall just after it: the pause is counted too.
    await pause();
    const thread = cpuMs('/proc/thread-self/schedstat') - thread0;
    const others = otherThreadsMs() - others0;
    const gapMs = longest;
    const minor = gcs.filter((e) => (e.detail ? e.detail.kind : e.kind) === constants.NODE_PERFORMANCE_GC_MINOR);
    const major = gcs.filter((e) => (e.detail ? e.detail.kind : e.kind) === constants.NODE_PERFORMANCE_GC_MAJOR);
    const sum = (entries) => entries.reduce((total, e) => total + e.duration, 0);
    reads.push({ wall, thread, others, gapMs, minorCount: minor.length, minorMs: sum(minor), majorCount: major.length, majorMs: sum(major) });
  }
  clearInterval(timer);
  observer.disconnect();
  return { reads, paths: kept.state.paths.length };
}

async function main() {
  const names = process.argv.slice(2).length ? process.argv.slice(2) : ['huge'];
  const { home } = ensureRepos(REPO_DIR, names);
  const env = childEnv({ PATH: process.env.PATH, HOME: home, GIT_CONFIG_NOSYSTEM: '1' });
  const sides = { tarnel: ROOT, ...(process.env.TARNEL_BENCH_BEFORE ? { before: path.resolve(process.env.TARNEL_BENCH_BEFORE) } : {}) };
  for (const name of names) {
    const dir = path.join(REPO_DIR, name);
    const raw = [];
    const per = Object.fromEntries(Object.keys(sides).map((side) => [side, []]));
    for (let round = 0; round < ROUNDS; round++) {
      const order = ['raw', ...Object.keys(sides)];
      if (round % 2) order.reverse();
      for (const side of order) {
        if (side === 'raw') {
          raw.push(...(await run(RUNNER, [dir, String(READS), '1', '1'], env)).runs_ms);
        } else {
          const task = { module: sides[side], dir, reads: READS };
          per[side].push(...(await run(process.execPath, [__filename, '--child', JSON.stringify(task)], env)).reads);
        }
      }
      console.error(`scavenges: ${name} round ${round + 1} of ${ROUNDS}`);
    }
    const rawMs = quantile(raw, 0.5);
    console.log(`${name}: ${ROUNDS} rounds of ${READS} reads a side, cores ${CPUS || 'any'}; medians [quartiles], each but ms over a read and the ${PAUSE_MS} ms after it; raw git ${rawMs.toFixed(1)} ms`);
    console.log('');
    console.log('| side | ms (x raw git) | JS thread ms | other threads ms | minor GCs: count, ms | major GCs: count, ms | longest gap ms |');
    console.log('|---|---:|---:|---:|---:|---:|---:|');
    const cell = (values, digits = 1) =>
      `${quantile(values, 0.5).toFixed(digits)} [${quantile(values, 0.25).toFixed(digits)}–${quantile(values, 0.75).toFixed(digits)}]`;
    for (const [side, reads] of Object.entries(per)) {
      const of = (key) => reads.map((r) => r[key]);
      const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
      console.log(`| ${side} | ${quantile(of('wall'), 0.5).toFixed(1)} (${(quantile(of('wall'), 0.5) / rawMs).toFixed(3)}) | ` +
        `${cell(of('thread'))} | ${cell(of('others'))} | ${mean(of('minorCount')).toFixed(1)}, ${cell(of('minorMs'))} | ` +
        `${mean(of('majorCount')).toFixed(1)}, ${cell(of('majorMs'))} | ${cell(of('gapMs'))} |`);
    }
    console.log('');
  }
}

benchEntry(child, main);
