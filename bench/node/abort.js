'use strict';
// Time from abort() to the rejection of readWorktreeState, median and p99: for a read
// queued behind 8 slow gits that hold every process slot, and for a read whose git runs
// (killed and reaped before the rejection). Fake gits only; writes abort.json next to the
// other results and prints a table.
//
//   node bench/node/abort.js            TARNEL_BENCH_ABORT_RUNS=N to change the sample count

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const ROOT = path.resolve(__dirname, '..', '..');
const { readWorktreeState } = require(process.env.TARNEL_BENCH_MODULE || ROOT);
const OUT = path.resolve(process.env.TARNEL_BENCH_OUT || path.join(ROOT, 'build', 'bench-results'));
const RUNS = Number(process.env.TARNEL_BENCH_ABORT_RUNS || 200);
const SLOTS = 8;

const board = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-abort-bench-'));
process.on('exit', () => fs.rmSync(board, { recursive: true, force: true }));

// A git that announces itself by creating started/<pid>, then sleeps; exec keeps the pid.
function slowGit(name) {
  const dir = path.join(board, name);
  fs.mkdirSync(path.join(dir, 'started'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'git'), `#!/bin/sh\n: > '${dir}/started/'$$\nexec /bin/sleep 600\n`, { mode: 0o755 });
  return { env: { PATH: dir }, started: () => fs.readdirSync(path.join(dir, 'started')).length };
}

async function until(check) {
  while (!check()) await new Promise((resolve) => { setTimeout(resolve, 1); });
}

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return { runs: sorted.length, medianMs: at(0.5), p99Ms: at(0.99), maxMs: sorted[sorted.length - 1] };
}

async function abortToRejection(dir, env, beforeAbort) {
  const controller = new AbortController();
  const call = readWorktreeState(dir, env, { signal: controller.signal });
  await beforeAbort();
  const started = performance.now();
  controller.abort();
  try {
    await call;
    throw new Error('the read was not aborted');
  } catch (error) {
    if (error.name !== 'AbortError') throw error;
  }
  return performance.now() - started;
}

async function main() {
  const work = fs.mkdtempSync(path.join(board, 'work-'));

  const running = slowGit('running');
  const runningSamples = [];
  for (let i = 0; i < RUNS; i += 1) {
    const before = running.started();
    runningSamples.push(await abortToRejection(work, running.env, () => until(() => running.started() > before)));
  }

  const holders = slowGit('holders');
  const release = new AbortController();
  const held = Array.from({ length: SLOTS }, () =>
    readWorktreeState(work, holders.env, { signal: release.signal }).catch(() => {}));
  await until(() => holders.started() === SLOTS);
  const queued = slowGit('queued');
  const queuedSamples = [];
  for (let i = 0; i < RUNS; i += 1) {
    queuedSamples.push(await abortToRejection(work, queued.env, () => new Promise((resolve) => { setImmediate(resolve); })));
  }
  release.abort();
  await Promise.all(held);
  if (queued.started() !== 0) throw new Error(`${queued.started()} queued reads started a git`);

  const results = { date: new Date().toISOString(), node: process.version, queuedBehind8: summary(queuedSamples), running: summary(runningSamples) };
  fs.mkdirSync(OUT, { recursive: true });
  fs.writeFileSync(path.join(OUT, 'abort.json'), `${JSON.stringify(results, null, 2)}\n`);
  const row = (name, s) => `| ${name} | ${s.runs} | ${s.medianMs.toFixed(3)} | ${s.p99Ms.toFixed(3)} | ${s.maxMs.toFixed(3)} |`;
  console.log('| abort() to rejection | runs | median ms | p99 ms | max ms |\n|---|---:|---:|---:|---:|');
  console.log(row('queued behind 8 slow gits', results.queuedBehind8));
  console.log(row('git running (killed and reaped)', results.running));
}

main().catch((error) => {
  console.error(`abort bench: ${error.stack}`);
  process.exit(1);
});
