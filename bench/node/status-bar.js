'use strict';
// What each status bar option costs: readWorktreeState plain, with each of aheadBehind,
// stash, counts and operation alone, and with all four, on the small, large and huge
// repositories (and details next to counts on huge), plus aheadBehind on a branch 10,000
// commits apart from its upstream in each direction. Each variant runs in a fresh process,
// the variants alternated in every round; per call: wall time, the event loop's busy time
// and the JavaScript thread's own CPU time (/proc/thread-self/schedstat).
//
//   node bench/node/status-bar.js
//   TARNEL_BENCH_REPOS=small,large,huge  TARNEL_BAR_ROUNDS=4  TARNEL_BAR_RUNS=5
//   TARNEL_BENCH_REPOS_DIR=dir (default build/bench-repos)

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { benchEntry } = require('./entry');

const ROOT = path.resolve(__dirname, '..', '..');
const APART = 10_000;

function cpuNs() {
  return Number(fs.readFileSync('/proc/thread-self/schedstat', 'utf8').split(' ')[0]);
}

async function child(task) {
  const { readWorktreeState } = require(task.module);
  const read = () => readWorktreeState(task.dir, task.env, task.options);
  let last;
  for (let i = 0; i < task.warmup; i += 1) last = await read();
  const wall = [];
  const busy = [];
  const cpu = [];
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
  const check = task.options.aheadBehind && task.expectAhead !== undefined;
  if (check && last.state.ahead !== task.expectAhead) throw new Error(`ahead ${last.state.ahead}`);
  return { wall, busy, cpu };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// A repository whose main and its upstream `up` each have APART commits the other lacks,
// made with fast-import (a few seconds); reused when present.
function apartRepo(root, env) {
  const dir = path.join(root, `apart-${APART}`);
  if (fs.existsSync(path.join(dir, '.git', 'bench-done'))) return dir;
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const git = (args, input) => execFileSync('git', args, { cwd: dir, env, input, maxBuffer: 1 << 30 });
  git(['init', '-q', '-b', 'main']);
  let stream = '';
  let mark = 1;
  stream += `commit refs/heads/main\nmark :${mark}\ncommitter B <b@example.com> 1700000000 +0000\ndata 4\nbase\n`;
  stream += 'M 644 inline file\ndata 5\nbase\n\n';
  for (const branch of ['main', 'up']) {
    let parent = 1;
    for (let i = 0; i < APART; i += 1) {
      mark += 1;
      const text = `${branch} ${i}\n`;
      stream += `commit refs/heads/${branch}\nmark :${mark}\ncommitter B <b@example.com> ${1700000001 + i} +0000\n`;
      stream += `data ${Buffer.byteLength(text)}\n${text}from :${parent}\n`;
      stream += `M 644 inline ${branch}\ndata ${Buffer.byteLength(text)}\n${text}\n`;
      parent = mark;
    }
  }
  git(['fast-import', '--quiet'], stream);
  git(['checkout', '-q', '-f', 'main']);
  git(['branch', '-q', '--set-upstream-to=up']);
  fs.writeFileSync(path.join(dir, '.git', 'bench-done'), '');
  return dir;
}

function main() {
  const { ensureRepos, gitEnv } = require('./repos');
  const names = (process.env.TARNEL_BENCH_REPOS || 'small,large,huge').split(',');
  const rounds = Number(process.env.TARNEL_BAR_ROUNDS || 4);
  const runs = Number(process.env.TARNEL_BAR_RUNS || 5);
  const root = path.resolve(process.env.TARNEL_BENCH_REPOS_DIR || path.join(ROOT, 'build', 'bench-repos'));
  const { home, manifests } = ensureRepos(root, names);
  const env = gitEnv(home);
  const all = { aheadBehind: true, stash: true, counts: true, operation: true };
  const variants = [
    ['plain', {}],
    ['aheadBehind', { aheadBehind: true }],
    ['stash', { stash: true }],
    ['counts', { counts: true }],
    ['operation', { operation: true }],
    ['all four', all],
  ];
  const table = [];
  const measure = (name, dir, list, extra = {}) => {
    const samples = list.map(() => ({ wall: [], busy: [], cpu: [] }));
    for (let round = 0; round < rounds; round += 1) {
      list.forEach(([, options], at) => {
        const task = { module: ROOT, options, dir, env, warmup: 1, runs, ...extra };
        const out = JSON.parse(execFileSync(process.execPath, [__filename, '--child', JSON.stringify(task)], { encoding: 'utf8' }));
        for (const key of ['wall', 'busy', 'cpu']) samples[at][key].push(...out[key]);
      });
    }
    const base = samples.map((s) => median(s.cpu))[0];
    list.forEach(([label], at) => {
      const wall = median(samples[at].wall);
      const cpu = median(samples[at].cpu);
      table.push(`| ${name} | ${label} | ${wall.toFixed(2)} | ${median(samples[at].busy).toFixed(2)} | ${cpu.toFixed(2)} | ${(cpu - base).toFixed(2)} |`);
    });
  };
  for (const name of names) {
    const list = name === 'huge' ? [...variants, ['details', { details: true }], ['counts + details', { counts: true, details: true }]] : variants;
    measure(name, manifests[name].dir, list);
  }
  const apart = apartRepo(root, env);
  measure(`${APART} commits apart each way`, apart, [variants[0], variants[1]], { expectAhead: APART });
  console.log('Median per call, ms: wall, event-loop busy, JavaScript-thread CPU, and that CPU less the plain read\'s.');
  console.log('| repository | options | wall | busy | JS thread CPU | over plain |');
  console.log('|---|---|---:|---:|---:|---:|');
  for (const row of table) console.log(row);
}

benchEntry(child, main);
