'use strict';
// JavaScript-thread time of one readWorktreeState call with and without { details: true }
// on the large (25k entries) and huge (500k untracked) repositories. Each variant runs in
// a fresh process, the variants alternated in every round; per call it records the event
// loop's busy time and the JavaScript thread's own CPU time (/proc/thread-self/schedstat),
// which is what the call costs the thread apart from the wait for git. A last variant splits
// the same paths from one string in plain JavaScript: the floor of handing them over.
//
//   node bench/node/details.js [package dir to compare without details ...]
//   TARNEL_BENCH_REPOS=large,huge  TARNEL_DETAILS_ROUNDS=6  TARNEL_DETAILS_RUNS=5
//   TARNEL_DETAILS_WARMUP=1   unmeasured calls first: V8's first full collections come after
//                             several reads of the huge tree, so 8 measures the steady state

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { benchEntry } = require('./entry');

const ROOT = path.resolve(__dirname, '..', '..');

function cpuNs() {
  return Number(fs.readFileSync('/proc/thread-self/schedstat', 'utf8').split(' ')[0]);
}

// The floor of the paths' encoding: the same paths, split from one fresh string of them in
// plain JavaScript, as often as the call runs, the previous result kept until replaced as a
// caller keeps it, and then as long a wait as git's, in which the engine collects what the
// split before left (a call's figures include that too). What the call costs beyond this is
// its own.
async function splitAlone(task) {
  const { readWorktreeState } = require(task.module);
  const joined = (await readWorktreeState(task.dir, task.env)).state.paths.join('\0');
  const fresh = () => Buffer.from(joined, 'latin1').toString('latin1');
  let last = fresh().split('\0');
  const busy = [];
  const cpu = [];
  for (let i = 0; i < task.warmup + task.runs; i += 1) {
    const text = fresh();
    const elu = performance.eventLoopUtilization();
    const cpu0 = cpuNs();
    last = text.split('\0');
    await new Promise((resolve) => setTimeout(resolve, task.waitMs));
    if (i < task.warmup) continue;
    cpu.push((cpuNs() - cpu0) / 1e6);
    busy.push(performance.eventLoopUtilization(elu).active);
  }
  return { busy, cpu, entries: last.length, waitMs: task.waitMs };
}

async function child(task) {
  if (task.floor) return splitAlone(task);
  const { readWorktreeState } = require(task.module);
  const options = task.details ? { details: true } : undefined;
  const read = () => readWorktreeState(task.dir, task.env, options);
  let last;
  for (let i = 0; i < task.warmup; i += 1) last = await read();
  const busy = [];
  const cpu = [];
  const wall = [];
  for (let i = 0; i < task.runs; i += 1) {
    const elu = performance.eventLoopUtilization();
    const cpu0 = cpuNs();
    const t0 = performance.now();
    last = await read();
    wall.push(performance.now() - t0);
    cpu.push((cpuNs() - cpu0) / 1e6);
    busy.push(performance.eventLoopUtilization(elu).active);
  }
  if (!last.state) throw new Error(JSON.stringify(last.error));
  if (task.details && last.state.entries.length < last.state.dirtyCount) throw new Error('entries missing');
  return { busy, cpu, wall, entries: last.state.dirtyCount };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function main() {
  const { ensureRepos, gitEnv } = require('./repos');
  const names = (process.env.TARNEL_BENCH_REPOS || 'large,huge').split(',');
  const rounds = Number(process.env.TARNEL_DETAILS_ROUNDS || 6);
  const runs = Number(process.env.TARNEL_DETAILS_RUNS || 5);
  const warmup = Number(process.env.TARNEL_DETAILS_WARMUP || 1);
  const { home, manifests } = ensureRepos(path.join(ROOT, 'build', 'bench-repos'), names);
  const env = gitEnv(home);
  const variants = [
    { label: 'without details', module: ROOT, details: false },
    { label: 'with details', module: ROOT, details: true },
    { label: 'floor: the paths split from one string in JavaScript', module: ROOT, floor: true },
    ...process.argv.slice(2).map((dir) => ({ label: `${dir}, without details`, module: path.resolve(dir), details: false })),
  ];
  console.log('| repository | variant | busy ms/call (median) | thread CPU ms/call (median) | ratio to without |');
  console.log('|---|---|---:|---:|---:|');
  for (const name of names) {
    const samples = variants.map(() => ({ busy: [], cpu: [] }));
    const walls = [];
    for (let round = 0; round < rounds; round += 1) {
      variants.forEach((variant, at) => {
        const waitMs = walls.length ? Math.round(median(walls)) : 0;
        const task = { module: variant.module, details: variant.details, floor: variant.floor, waitMs, dir: manifests[name].dir, env, warmup, runs };
        const out = JSON.parse(execFileSync(process.execPath, [__filename, '--child', JSON.stringify(task)], { encoding: 'utf8' }));
        if (out.wall) walls.push(...out.wall);
        samples[at].busy.push(...out.busy);
        samples[at].cpu.push(...out.cpu);
      });
    }
    const base = median(samples[0].cpu);
    variants.forEach((variant, at) => {
      const busy = median(samples[at].busy);
      const cpu = median(samples[at].cpu);
      console.log(`| ${name} | ${variant.label} | ${busy.toFixed(1)} | ${cpu.toFixed(1)} | ${(cpu / base).toFixed(2)} |`);
    });
  }
}

benchEntry(child, main);
