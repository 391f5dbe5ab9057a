'use strict';
// One measurement phase in a fresh process (a Node process's spawn cost grows with its
// memory, so no approach may inherit another's heap). Reads its task as JSON from argv[2],
// prints its figures as one JSON line on stdout.
//
// Tasks: { mode: "latency", approach, dir, warmup, runs, delayRuns }
//        { mode: "burst", approach, dir, size, bursts }
//        { mode: "rss", approach, dir, reads }

const crypto = require('node:crypto');
const fs = require('node:fs');
const { performance, monitorEventLoopDelay } = require('node:perf_hooks');
const { APPROACHES } = require('./approaches');

function summary(result) {
  const paths = result.paths || [];
  return {
    dirtyCount: result.dirtyCount,
    pathCount: paths.length,
    pathsSha256: crypto.createHash('sha256').update(paths.join('\0')).digest('hex'),
    statusFingerprint: result.statusFingerprint,
    head: result.head,
    branch: result.branch,
  };
}

// The JavaScript thread's own scheduler figures: nanoseconds on a CPU, nanoseconds waiting
// for one. Event-loop utilisation counts every moment outside the poll as busy, including a
// poll cut short by a signal; these say how much of that was work.
function schedstat() {
  try {
    return fs.readFileSync('/proc/thread-self/schedstat', 'utf8').trim().split(' ').map(Number);
  } catch {
    return null;
  }
}

async function latency(read, task) {
  let last;
  for (let i = 0; i < task.warmup; i++) last = await read();
  const samples = [];
  const sched0 = schedstat();
  const elu0 = performance.eventLoopUtilization();
  const perCall = [];
  for (let i = 0; i < task.runs; i++) {
    const e = performance.eventLoopUtilization();
    const t = performance.now();
    last = await read();
    samples.push(performance.now() - t);
    perCall.push(performance.eventLoopUtilization(e).active);
  }
  const elu = performance.eventLoopUtilization(elu0);
  const sched1 = schedstat();
  // The delay monitor's own timer would add to the busy time above, so it watches a
  // separate, shorter series of calls.
  // A synchronous read() resolves without the loop turning, so the loop is let through
  // after each call: the monitor's late tick then measures that call alone. Its first tick
  // only starts the clock, hence the turns before the first call.
  const turn = () => new Promise((r) => setTimeout(r, 2));
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  histogram.enable();
  await turn();
  await turn();
  for (let i = 0; i < task.delayRuns; i++) {
    last = await read();
    await turn();
  }
  histogram.disable();
  return {
    samples,
    busyMs: elu.active,
    busyPerCallMs: elu.active / task.runs,
    busyPerCallSamplesMs: perCall,
    cpuPerCallMs: sched0 && sched1 ? (sched1[0] - sched0[0]) / 1e6 / task.runs : null,
    runqueuePerCallMs: sched0 && sched1 ? (sched1[1] - sched0[1]) / 1e6 / task.runs : null,
    utilization: elu.utilization,
    maxDelayMs: histogram.max / 1e6,
    last: summary(last),
  };
}

async function burst(read, task) {
  const once = () => Promise.all(Array.from({ length: task.size }, () => read()));
  await once();
  const rates = [];
  const utilization = [];
  for (let b = 0; b < task.bursts; b++) {
    const elu0 = performance.eventLoopUtilization();
    const t = performance.now();
    const results = await once();
    const ms = performance.now() - t;
    utilization.push(performance.eventLoopUtilization(elu0).utilization);
    rates.push((task.size * 1000) / ms);
    if (results.length !== task.size) throw new Error('lost calls');
  }
  return { rates, utilization };
}

async function rss(read, task) {
  const beforeKb = process.resourceUsage().maxRSS;
  let last;
  for (let i = 0; i < task.reads; i++) {
    last = null;
    last = await read();
  }
  return { beforeKb, maxRssKb: process.resourceUsage().maxRSS, last: summary(last) };
}

async function main() {
  const task = JSON.parse(process.argv[2]);
  const approach = APPROACHES[task.approach];
  if (!approach) throw new Error(`unknown approach ${task.approach}`);
  let lib;
  try {
    lib = approach.load();
  } catch (e) {
    process.stdout.write(`${JSON.stringify({ unavailable: String(e && e.message ? e.message : e).split('\n')[0] })}\n`);
    return;
  }
  const read = await approach.setup(lib, task.dir, process.env);
  const modes = { latency, burst, rss };
  const out = await modes[task.mode](read, task);
  process.stdout.write(`${JSON.stringify(out)}\n`);
  // simple-git and the module keep nothing alive, but a pending handle must not hide here.
  process.exit(0);
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
