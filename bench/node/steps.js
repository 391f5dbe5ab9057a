'use strict';
// Where a read's time goes, step by step, from the kernel's own timestamps: `perf trace`
// records a few system calls of a node process doing reads one after another, and of the
// raw runner (bench/git_runner.c) doing the same git runs; each read is cut at calls that
// mark its steps, and the medians are printed side by side.
//
//   node bench/node/steps.js [small|huge ...]     (root, and perf: Debian's linux-perf)
//   TARNEL_STEPS_READS=40   reads per repository (after 5 unmeasured ones)
//   TARNEL_STEPS_PACKAGE=/path/to/checkout   measure that package instead of this one
//
// Steps of a read (the calls that bound them in brackets):
//   call      JavaScript call to the runtime's first pipe      [mark, pipe2 by tarnel-git]; of it,
//             the JavaScript thread's time inside the call (performance.now() around it)
//   start     pipes, child plan, vfork, PATH search, exec      [pipe2, git's execve returns 0]
//   git       git itself                                       [execve, git's exit_group]
//   exit      git's exit seen: kernel exit, EOF, reap, parse   [exit_group, tarnel-git's write of
//             end, hand-over                                    the event loop's eventfd]
//   hop       the JavaScript thread wakes                      [eventfd write, its read by node]
//   settle    encode, resolve, the awaiting code runs          [read, mark]
// The raw runner: start [clone, execve], git, exit [exit_group, wait4 returns].
// The marks are getpriority(2) calls for made-up process ids: nothing else makes them.
// Tracing adds a few microseconds to each traced call; both sides pay it alike.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { ensureRepos } = require('./repos');
const { childEnv } = require('./approaches');

const ROOT = path.resolve(__dirname, '..', '..');
const MARK_START = 77_000_001;
const MARK_END = 77_000_002;
const EVENTS = [
  'sys_enter_getpriority',
  'sys_enter_pipe2',
  'sys_enter_vfork',
  'sys_enter_clone',
  'sys_enter_clone3',
  'sys_exit_execve',
  'sys_enter_exit_group',
  'sys_enter_write',
  'sys_exit_read',
  'sys_exit_wait4',
].map((name) => `syscalls:${name}`);

function mark(who) {
  try {
    os.getPriority(who);
  } catch {
    // ESRCH: the call itself is the mark.
  }
}

// Prints its pid, then, when done, the JavaScript thread's time inside each call (ms).
async function driver(packageDir, dir, reads) {
  const { readWorktreeState } = require(packageDir);
  const env = process.env;
  for (let i = 0; i < 5; i += 1) await readWorktreeState(dir, env);
  const inside = [];
  for (let i = 0; i < reads; i += 1) {
    mark(MARK_START);
    const called = performance.now();
    const pending = readWorktreeState(dir, env);
    inside.push(performance.now() - called);
    const outcome = await pending;
    mark(MARK_END);
    if (!outcome.state) throw new Error(JSON.stringify(outcome.error));
  }
  console.log(JSON.stringify(inside));
}

// perf script: "comm tid seconds.nanoseconds: syscalls:sys_enter_x: args" → { ms, comm, tid, event, args }
function parseTrace(file) {
  const records = [];
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const match = /^\s*(.*?)\s+(\d+)\s+([\d.]+):\s+syscalls:(\w+):\s*(.*)$/.exec(line);
    if (match) records.push({ ms: Number(match[3]) * 1e3, comm: match[1], tid: Number(match[2]), event: match[4], args: match[5] });
  }
  return records.sort((a, b) => a.ms - b.ms);
}

const isMark = (r, who) => r.event === 'sys_enter_getpriority' && Number(/who: (0x[0-9a-f]+|\d+)/.exec(r.args)?.[1]) === who;
const execOk = (r) => r.event === 'sys_exit_execve';

let incomplete = 0;

function readSteps(records, nodePid) {
  const steps = [];
  let at = 0;
  while (true) {
    const start = records.findIndex((r, i) => i >= at && isMark(r, MARK_START));
    if (start < 0) break;
    const end = records.findIndex((r, i) => i > start && isMark(r, MARK_END));
    if (end < 0) break;
    const span = records.slice(start, end + 1);
    at = end + 1;
    const pipe = span.find((r) => r.event === 'sys_enter_pipe2' && r.comm === 'tarnel-git');
    const exec = span.find((r) => execOk(r) && r.tid !== nodePid);
    const exit = exec && span.find((r) => r.event === 'sys_enter_exit_group' && r.tid === exec.tid);
    // The runtime wakes the event loop by writing 8 bytes to its eventfd; a large read hands
    // its slices over the same way, so the outcome's hand-over is the last of those writes.
    const wake = exit && span.findLast((r) => r.ms >= exit.ms && r.event === 'sys_enter_write' && r.comm === 'tarnel-git');
    const woke = wake && span.find((r) => r.ms >= wake.ms && r.event === 'sys_exit_read' && r.tid === nodePid);
    if (!pipe || !exec || !exit || !wake || !woke) {
      incomplete += 1;
      continue;
    }
    const t0 = span[0].ms;
    steps.push({
      call: pipe.ms - t0,
      start: exec.ms - pipe.ms,
      git: exit.ms - exec.ms,
      exit: wake.ms - exit.ms,
      hop: woke.ms - wake.ms,
      settle: span[span.length - 1].ms - woke.ms,
      total: span[span.length - 1].ms - t0,
    });
  }
  return steps;
}

function rawSteps(records) {
  const steps = [];
  for (let i = 0; i < records.length; i += 1) {
    const r = records[i];
    if (r.comm !== 'git_runner' || !/^sys_enter_clone3?$|^sys_enter_vfork$/.test(r.event)) continue;
    const exec = records.find((x, j) => j > i && execOk(x) && x.comm !== 'git_runner');
    const exit = exec && records.find((x, j) => j > i && x.event === 'sys_enter_exit_group' && x.tid === exec.tid);
    const reaped = exit && records.find((x) => x.ms >= exit.ms && x.event === 'sys_exit_wait4' && x.comm === 'git_runner');
    if (!exec || !exit || !reaped) continue;
    steps.push({ start: exec.ms - r.ms, git: exit.ms - exec.ms, exit: reaped.ms - exit.ms, total: reaped.ms - r.ms });
  }
  return steps.slice(5);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length === 0 ? NaN : sorted[sorted.length >> 1];
}

function medians(steps) {
  const keys = Object.keys(steps[0] || {});
  return Object.fromEntries(keys.map((key) => [key, median(steps.map((s) => s[key]))]));
}

// perf record rather than perf trace: the filters run in the kernel, so that git's own
// thousands of reads and writes cost it nothing and only the calls above are written.
const FILTERS = {
  'syscalls:sys_enter_getpriority': `who == ${MARK_START} || who == ${MARK_END}`,
  'syscalls:sys_enter_write': 'count == 8',
  'syscalls:sys_exit_read': 'ret == 8',
  'syscalls:sys_exit_execve': 'ret == 0',
};

function trace(outFile, command, args, env) {
  const dataFile = `${outFile}.data`;
  const events = EVENTS.flatMap((event) => ['-e', event, ...(FILTERS[event] ? ['--filter', FILTERS[event]] : [])]);
  const result = spawnSync('perf', ['record', '-q', '-o', dataFile, ...events, '--', command, ...args], {
    env,
    stdio: ['ignore', 'pipe', 'inherit'],
    maxBuffer: 64 << 20,
  });
  if (result.status !== 0) throw new Error(`perf record ${command} exited with ${result.status}`);
  const script = execFileSync('perf', ['script', '-i', dataFile, '-F', 'comm,tid,time,event,trace', '--ns'], { maxBuffer: 256 << 20 });
  fs.writeFileSync(outFile, script);
  return result.stdout.toString();
}

function runner() {
  if (process.env.TARNEL_BENCH_RUNNER) return process.env.TARNEL_BENCH_RUNNER;
  execFileSync('cmake', ['--build', '--preset', 'release', '--target', 'git_runner'], { cwd: ROOT, stdio: 'inherit' });
  return path.join(ROOT, 'build', 'Release', 'bench', 'git_runner');
}

const ms = (value) => (Number.isFinite(value) ? value.toFixed(3) : '');

function main() {
  const names = process.argv.length > 2 ? process.argv.slice(2) : ['small', 'huge'];
  const reads = Number(process.env.TARNEL_STEPS_READS || 40);
  const packageDir = path.resolve(process.env.TARNEL_STEPS_PACKAGE || ROOT);
  const repoDir = path.resolve(process.env.TARNEL_BENCH_REPO_DIR || path.join(ROOT, 'build', 'bench-repos'));
  ensureRepos(repoDir, names);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-steps-'));
  const env = childEnv(process.env);
  const rows = [];
  for (const name of names) {
    const dir = path.join(repoDir, name);
    const nodeFile = path.join(tmp, `${name}-node.txt`);
    const [pidLine, insideLine] = trace(nodeFile, process.execPath, [__filename, '--driver', packageDir, dir, String(reads)], env).trim().split('\n');
    incomplete = 0;
    const ours = medians(readSteps(parseTrace(nodeFile), Number(pidLine)));
    if (incomplete > 0) console.error(`steps: ${name}: ${incomplete} reads without every step in the trace`);
    ours.inside = median(JSON.parse(insideLine));
    const rawFile = path.join(tmp, `${name}-raw.txt`);
    trace(rawFile, runner(), [dir, String(reads), '5'], env);
    const raw = medians(rawSteps(parseTrace(rawFile)));
    rows.push({ name, ours, raw });
  }
  console.log(`Median ms per step (${reads} reads each; ${packageDir}):\n`);
  console.log('| repository | | call (of it in JS) | start | git | exit | hop | settle | total |');
  console.log('|---|---|---:|---:|---:|---:|---:|---:|---:|');
  for (const { name, ours, raw } of rows) {
    console.log(`| ${name} | readWorktreeState | ${ms(ours.call)} (${ms(ours.inside)}) | ${ms(ours.start)} | ${ms(ours.git)} | ${ms(ours.exit)} | ${ms(ours.hop)} | ${ms(ours.settle)} | ${ms(ours.total)} |`);
    console.log(`| ${name} | raw git | | ${ms(raw.start)} | ${ms(raw.git)} | ${ms(raw.exit)} | | | ${ms(raw.total)} |`);
  }
  fs.rmSync(tmp, { recursive: true, force: true });
}

if (process.argv[2] === '--driver') {
  console.log(process.pid);
  driver(process.argv[3], process.argv[4], Number(process.argv[5])).catch((error) => {
    console.error(error);
    process.exit(1);
  });
} else {
  main();
}
