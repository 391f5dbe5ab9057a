'use strict';
// Does git wait for us? Each repository is read by the raw runner (bench/git_runner.c) and by
// readWorktreeState, with bench/git_rusage.c standing in for git on the PATH so that git's own
// context switches are counted whoever started it: a git blocked on a full pipe gives up the
// CPU voluntarily, one that is never kept waiting makes a handful of switches. Then, on the
// small repository, the futex calls and context switches of the whole process per read
// (strace -f -c), ours against the raw runner's; and the JavaScript thread's time per read.
//
//   node bench/node/git-waits.js [small huge million ...]   (default: small huge, and million
//                                                              with TARNEL_BENCH_MILLION=1)
//   TARNEL_WAITS_CPUS=8-14     the cores both sides run on (taskset); unset: any
//   TARNEL_WAITS_READS=N       measured reads per repository (after 2 unmeasured ones)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { ensureRepos } = require('./repos');
const { benchEntry } = require('./entry');

const ROOT = path.resolve(__dirname, '..', '..');
const RELEASE = path.join(ROOT, 'build', 'Release');
const REPO_DIR = path.resolve(process.env.TARNEL_BENCH_REPO_DIR || path.join(ROOT, 'build', 'bench-repos'));
const CPUS = process.env.TARNEL_WAITS_CPUS || '';
const READS = { small: 200, huge: 8, million: 6, large: 8, medium: 40 };
const WARMUP = 2;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  if (!sorted.length) return NaN;
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function realGit() {
  return execFileSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim();
}

// A PATH whose git is git_rusage, and the file it appends to.
function rusageEnv(tmp) {
  const bin = path.join(tmp, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.copyFileSync(path.join(RELEASE, 'bench', 'git_rusage'), path.join(bin, 'git'));
  fs.chmodSync(path.join(bin, 'git'), 0o755);
  const out = path.join(tmp, 'rusage.txt');
  return {
    out,
    env: {
      ...process.env,
      PATH: `${bin}:${process.env.PATH}`,
      TARNEL_BENCH_REAL_GIT: realGit(),
      TARNEL_BENCH_RUSAGE_OUT: out,
      HOME: path.join(REPO_DIR, '.home'),
      GIT_CONFIG_NOSYSTEM: '1',
    },
  };
}

// Voluntary switches of each git since the file was last cleared, the warm-up ones left out.
function takeSwitches(file) {
  const lines = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean) : [];
  fs.rmSync(file, { force: true });
  return lines.slice(WARMUP).map((line) => Number(line.split(' ')[0]));
}

function pinned(cmd, args) {
  return CPUS ? ['taskset', ['-c', CPUS, cmd, ...args]] : [cmd, args];
}

function runJson(cmd, args, env) {
  const [c, a] = pinned(cmd, args);
  const result = spawnSync(c, a, { env, encoding: 'utf8', maxBuffer: 64 << 20 });
  if (result.status !== 0) throw new Error(`${cmd} failed: ${result.stderr}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

// One node process doing `reads` reads one after another.
async function child({ dir, reads, warmup }) {
  const { readWorktreeState } = require(process.env.TARNEL_BENCH_MODULE || ROOT);
  const times = [];
  for (let i = 0; i < warmup + reads; i++) {
    const start = performance.now();
    const outcome = await readWorktreeState(dir, process.env);
    if (outcome.error) throw new Error(`${outcome.error.kind}: ${outcome.error.message}`);
    if (i >= warmup) times.push(performance.now() - start);
  }
  return { times };
}

function strace(cmd, args, env) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-waits-strace-'));
  const file = path.join(out, 'counts');
  const [c, a] = pinned('strace', ['-f', '-qq', '-c', '-e', 'trace=futex', '-o', file, cmd, ...args]);
  const result = spawnSync(c, a, { env, encoding: 'utf8', maxBuffer: 64 << 20 });
  if (result.status !== 0) throw new Error(`strace ${cmd} failed: ${result.stderr}`);
  const text = fs.readFileSync(file, 'utf8');
  fs.rmSync(out, { recursive: true, force: true });
  const row = text.split('\n').find((line) => /\sfutex$/.test(line));
  return row ? Number(row.trim().split(/\s+/)[3]) : 0;
}

// Futex calls per read: the difference between N reads and none, over N, for both sides.
function futexPerRead(dir, env) {
  const n = 200;
  const node = (reads) => [process.execPath, [__filename, '--child', JSON.stringify({ dir, reads, warmup: 0 })]];
  const runner = path.join(RELEASE, 'bench', 'git_runner');
  const ours = (strace(...node(n), env) - strace(...node(0), env)) / n;
  const raw = (strace(runner, [dir, String(n + 1)], env) - strace(runner, [dir, '1'], env)) / n;
  return { ours, raw };
}

async function main() {
  const names = process.argv.slice(2).length
    ? process.argv.slice(2)
    : ['small', 'huge', ...(process.env.TARNEL_BENCH_MILLION === '1' ? ['million'] : [])];
  execFileSync('cmake', ['--build', '--preset', 'release', '--target', 'git_runner', 'git_rusage', 'tarnel-node'], {
    cwd: ROOT,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  ensureRepos(REPO_DIR, names);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-waits-'));
  const { out, env } = rusageEnv(tmp);
  const rows = [];
  for (const name of names) {
    const dir = path.join(REPO_DIR, name);
    const reads = Number(process.env.TARNEL_WAITS_READS || READS[name] || 8);
    fs.rmSync(out, { force: true });
    const raw = runJson(path.join(RELEASE, 'bench', 'git_runner'), [dir, String(reads), String(WARMUP)], env);
    const rawSwitches = takeSwitches(out);
    const ours = runJson(process.execPath, [__filename, '--child', JSON.stringify({ dir, reads, warmup: WARMUP })], env);
    const ourSwitches = takeSwitches(out);
    rows.push({
      repo: name,
      rawMs: median(raw.runs_ms),
      tarnelMs: median(ours.times),
      rawGitSwitches: median(rawSwitches),
      tarnelGitSwitches: median(ourSwitches),
    });
  }
  fs.rmSync(tmp, { recursive: true, force: true });
  console.log(`git's voluntary context switches per read (median), cores ${CPUS || 'any'}`);
  console.log('| repo | raw git ms | tarnel ms | ratio | git switches, raw | git switches, tarnel |');
  console.log('|---|---|---|---|---|---|');
  for (const r of rows) {
    console.log(`| ${r.repo} | ${r.rawMs.toFixed(2)} | ${r.tarnelMs.toFixed(2)} | ${(r.tarnelMs / r.rawMs).toFixed(3)} | ${r.rawGitSwitches} | ${r.tarnelGitSwitches} |`);
  }
  if (names.includes('small') && process.env.TARNEL_WAITS_FUTEX !== '0') {
    const f = futexPerRead(path.join(REPO_DIR, 'small'), { ...process.env, HOME: env.HOME, GIT_CONFIG_NOSYSTEM: '1' });
    console.log(`futex calls per small read: tarnel ${f.ours.toFixed(1)}, raw runner ${f.raw.toFixed(1)}`);
  }
}

benchEntry(child, main);
