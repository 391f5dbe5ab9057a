'use strict';
// JavaScript-thread time of one readWorktreeState call with and without { details: true }
// on the large (25k entries) and huge (500k untracked) repositories. Each variant runs in
// a fresh process, the variants alternated in every round; per call it records the event
// loop's busy time and the JavaScript thread's own CPU time (/proc/thread-self/schedstat),
// which is what the call costs the thread apart from the wait for git.
//
//   node bench/node/details.js [package dir to compare without details ...]
//   TARNEL_BENCH_REPOS=large,huge  TARNEL_DETAILS_ROUNDS=6  TARNEL_DETAILS_RUNS=5

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { benchEntry } = require('./entry');

const ROOT = path.resolve(__dirname, '..', '..');

function cpuNs() {
  return Number(fs.readFileSync('/proc/thread-self/schedstat', 'utf8').split(' ')[0]);
}

async function child(task) {
  const { readWorktreeState } = require(task.module);
  const options = task.details ? { details: true } : undefined;
  const read = () => readWorktreeState(task.dir, task.env, options);
  let last;
  for (let i = 0; i < task.warmup; i += 1) last = await read();
  const busy = [];
  const cpu = [];
  for (let i = 0; i < task.runs; i += 1) {
    const elu = performance.eventLoopUtilization();
    const cpu0 = cpuNs();
    last = await read();
    cpu.push((cpuNs() - cpu0) / 1e6);
    busy.push(performance.eventLoopUtilization(elu).active);
  }
  if (!last.state) throw new Error(JSON.stringify(last.error));
  if (task.details && last.state.entries.length < last.state.dirtyCount) throw new Error('entries missing');
  return { busy, cpu, entries: last.state.dirtyCount };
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
  const { home, manifests } = ensureRepos(path.join(ROOT, 'build', 'bench-repos'), names);
  const env = gitEnv(home);
  const variants = [
    { label: 'without details', module: ROOT, details: false },
    { label: 'with details', module: ROOT, details: true },
    ...process.argv.slice(2).map((dir) => ({ label: `${dir}, without details`, module: path.resolve(dir), details: false })),
  ];
  console.log('| repository | variant | busy ms/call (median) | thread CPU ms/call (median) | ratio to without |');
  console.log('|---|---|---:|---:|---:|');
  for (const name of names) {
    const samples = variants.map(() => ({ busy: [], cpu: [] }));
    for (let round = 0; round < rounds; round += 1) {
      variants.forEach((variant, at) => {
        const task = { module: variant.module, details: variant.details, dir: manifests[name].dir, env, warmup: 1, runs };
        const out = JSON.parse(execFileSync(process.execPath, [__filename, '--child', JSON.stringify(task)], { encoding: 'utf8' }));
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
