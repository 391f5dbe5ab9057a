'use strict';
// The end-to-end benchmark: raw git (bench/git_runner.c), readWorktreeState, execFile with a
// JavaScript parse, simple-git and es-git on generated repositories. Every measurement runs in
// a fresh process, and each round takes the approaches in a rotated order, so that drift in
// the machine's load hits all of them alike. Writes results.json, results.md and chart.svg.
//
//   node bench/node/bench.js            the full run (some minutes)
//   TARNEL_BENCH_QUICK=1 node ...       a smoke run of the small repositories (< 1 minute)
//   TARNEL_BENCH_REPOS=small,huge       only these repositories
//   TARNEL_BENCH_MILLION=1              also the tree of a million untracked files (about a
//                                       minute to generate once)
//   TARNEL_BENCH_BEFORE=/path/to/checkout   also measure that (built) checkout of the package
//   TARNEL_BENCH_OUT, TARNEL_BENCH_REPO_DIR, TARNEL_BENCH_RUNNER   where things go

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile, execFileSync } = require('node:child_process');
const { ensureRepos, REPOS } = require('./repos');
const { APPROACHES, childEnv } = require('./approaches');
const { ratioChart } = require('./chart');

const ROOT = path.resolve(__dirname, '..', '..');
const QUICK = process.env.TARNEL_BENCH_QUICK === '1';
const OUT = path.resolve(process.env.TARNEL_BENCH_OUT || path.join(ROOT, 'build', 'bench-results'));
const REPO_DIR = path.resolve(process.env.TARNEL_BENCH_REPO_DIR || path.join(ROOT, 'build', 'bench-repos'));
const BURST_SIZE = 200;
const LIMITED_CPUS = '0,1';

// Iterations scale down with the repository so that the full run stays near five minutes.
const PLAN = QUICK
  ? {
      repos: { small: { rounds: 2, warmup: 2, runs: 10 }, sha256: { rounds: 1, warmup: 1, runs: 5 }, medium: { rounds: 2, warmup: 1, runs: 3 } },
      burst: { rounds: 1, bursts: 1 },
      rss: { repo: 'medium', reads: 3 },
    }
  : {
      repos: {
        small: { rounds: 5, warmup: 5, runs: 40 },
        sha256: { rounds: 3, warmup: 3, runs: 20 },
        medium: { rounds: 5, warmup: 2, runs: 10 },
        large: { rounds: 4, warmup: 1, runs: 4 },
        huge: { rounds: 4, warmup: 1, runs: 2 },
        ...(process.env.TARNEL_BENCH_MILLION === '1' ? { million: { rounds: 3, warmup: 1, runs: 2 } } : {}),
      },
      burst: { rounds: 2, bursts: 3 },
      rss: { repo: 'huge', reads: 3 },
    };

const ORDER = ['raw', 'tarnel', ...(process.env.TARNEL_BENCH_BEFORE ? ['before'] : []), 'execfile', 'simplegit', 'esgit'];
const LABELS = { raw: 'raw git (native runner)', ...Object.fromEntries(Object.entries(APPROACHES).map(([k, v]) => [k, v.label])) };

const log = (...a) => console.error('bench:', ...a);

function run(cmd, args, env, timeoutMs = 15 * 60 * 1000) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { env, maxBuffer: 256 << 20, timeout: timeoutMs }, (err, stdout, stderr) => {
      if (err) {
        const lines = String(stderr || err.message).trim().split('\n');
        err.message = (lines.find((l) => /^\w*Error\b/.test(l)) || lines[lines.length - 1]).trim();
        reject(err);
      } else {
        resolve(JSON.parse(stdout.trim().split('\n').pop()));
      }
    });
  });
}

function buildRunner() {
  if (process.env.TARNEL_BENCH_RUNNER) return process.env.TARNEL_BENCH_RUNNER;
  // A target of the release build (bench/CMakeLists.txt); up to date after this.
  execFileSync('cmake', ['--build', '--preset', 'release', '--target', 'git_runner'], { cwd: ROOT, stdio: 'inherit' });
  return path.join(ROOT, 'build', 'Release', 'bench', 'git_runner');
}

function quantile(sorted, q) {
  if (!sorted.length) return NaN;
  const at = (sorted.length - 1) * q;
  const lo = Math.floor(at);
  const hi = Math.ceil(at);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (at - lo);
}

function rotate(list, by) {
  const k = ((by % list.length) + list.length) % list.length;
  return [...list.slice(k), ...list.slice(0, k)];
}

function cpuTimes() {
  const line = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = line[3] + line[4];
  return { idle, total: line.reduce((a, b) => a + b, 0) };
}

// Cores kept busy by others while this bench sits idle between phases.
async function foreignLoad(ms = 500) {
  const a = cpuTimes();
  await new Promise((r) => setTimeout(r, ms));
  const b = cpuTimes();
  return ((b.total - a.total - (b.idle - a.idle)) / Math.max(1, b.total - a.total)) * os.cpus().length;
}

// Waits (within a budget for the whole run) until others leave the machine mostly idle.
let quietBudgetMs = Number(process.env.TARNEL_BENCH_QUIET_WAIT_S || (QUICK ? 10 : 120)) * 1000;
async function waitForQuiet(what) {
  const limit = Number(process.env.TARNEL_BENCH_MAX_FOREIGN_CORES || 3);
  let busy = await foreignLoad();
  while (busy > limit && quietBudgetMs > 0) {
    log(`${busy.toFixed(1)} cores busy elsewhere; waiting before ${what}`);
    await new Promise((r) => setTimeout(r, 3000));
    quietBudgetMs -= 3500;
    busy = await foreignLoad();
  }
  if (busy > limit) log(`still ${busy.toFixed(1)} cores busy elsewhere; measuring ${what} anyway`);
  return { before: what, foreignCores: Number(busy.toFixed(2)), loadavg: os.loadavg().map((x) => Number(x.toFixed(2))) };
}

function machine() {
  const tryRun = (cmd, args) => {
    try {
      return execFileSync(cmd, args, { encoding: 'utf8' }).trim();
    } catch {
      return null;
    }
  };
  let sha = false;
  try {
    sha = /\bsha_ni\b/.test(fs.readFileSync('/proc/cpuinfo', 'utf8'));
  } catch {
    sha = false;
  }
  return {
    cpu: os.cpus()[0] ? os.cpus()[0].model : 'unknown',
    cores: os.cpus().length,
    shaNi: sha,
    memoryGiB: Number((os.totalmem() / 2 ** 30).toFixed(1)),
    kernel: `${os.type()} ${os.release()}`,
    node: process.version,
    git: tryRun('git', ['--version']),
    date: new Date().toISOString(),
    uptimeStart: tryRun('uptime', []),
  };
}

class Bench {
  constructor(runner, manifests, benchEnv) {
    this.runner = runner;
    this.manifests = manifests;
    this.benchEnv = benchEnv;
    this.gitEnv = childEnv(benchEnv);
    this.skipped = {};
    this.failures = [];
  }

  phase(task, cpus) {
    const node = [path.join(__dirname, 'phase.js'), JSON.stringify(task)];
    // Which modules to load reaches the phase too; every approach then passes the same
    // environment on to git.
    const env = { ...this.benchEnv };
    for (const name of ['TARNEL_BENCH_MODULE', 'TARNEL_BENCH_BEFORE']) if (process.env[name]) env[name] = process.env[name];
    return cpus ? run('taskset', ['-c', cpus, process.execPath, ...node], env) : run(process.execPath, node, env);
  }

  rawGit(dir, runs, warmup, parallel, cpus) {
    const args = [dir, String(runs), String(warmup), String(parallel)];
    return cpus ? run('taskset', ['-c', cpus, this.runner, ...args], this.gitEnv) : run(this.runner, args, this.gitEnv);
  }

  // Runs one phase of an approach, or remembers why it cannot run; null when it did not.
  async attempt(approach, repo, fn, what = 'latency') {
    if (this.skipped[approach]) return null;
    try {
      const r = await fn();
      if (r && r.unavailable) {
        this.skipped[approach] = r.unavailable;
        log(`${LABELS[approach]} skipped: ${r.unavailable}`);
        return null;
      }
      return r;
    } catch (e) {
      this.failures.push({ approach, repo, what, message: e.message });
      log(`${LABELS[approach]} failed on ${repo} (${what}): ${e.message}`);
      return null;
    }
  }

  async latency(plan) {
    const results = {};
    const failed = new Set();
    const repos = Object.keys(plan);
    const rounds = Math.max(...repos.map((r) => plan[r].rounds));
    const load = [];
    for (let round = 0; round < rounds; round++) {
      for (const [ri, repo] of repos.entries()) {
        const p = plan[repo];
        if (round >= p.rounds) continue;
        const dir = this.manifests[repo].dir;
        if (round === 0 || repo === 'large' || repo === 'huge') load.push(await waitForQuiet(`${repo} round ${round + 1}`));
        results[repo] ??= {};
        for (const approach of rotate(ORDER, round + ri)) {
          if (failed.has(`${repo}/${approach}`)) continue;
          const delayRuns = Math.max(1, Math.ceil(p.runs / 4));
          const r = await this.attempt(approach, repo, () => (approach === 'raw'
            ? this.rawGit(dir, p.runs, p.warmup, 1).then((x) => ({ samples: x.runs_ms, childMaxRssKb: x.children_maxrss_kb }))
            : this.phase({ mode: 'latency', approach, dir, warmup: p.warmup, runs: p.runs, delayRuns })));
          if (!r) {
            failed.add(`${repo}/${approach}`);
            continue;
          }
          const acc = (results[repo][approach] ??= { samples: [], busySamples: [], busyMs: 0, busyRuns: 0, cpuMs: 0, runqueueMs: 0, maxDelayMs: 0, phases: 0, last: null });
          acc.samples.push(...r.samples);
          acc.phases++;
          if (r.busyMs !== undefined) {
            acc.busyMs += r.busyMs;
            acc.busyRuns += r.samples.length;
            acc.busySamples.push(...r.busyPerCallSamplesMs);
            acc.cpuMs += (r.cpuPerCallMs ?? NaN) * r.samples.length;
            acc.runqueueMs += (r.runqueuePerCallMs ?? NaN) * r.samples.length;
            acc.maxDelayMs = Math.max(acc.maxDelayMs, r.maxDelayMs);
          }
          if (r.last) acc.last = r.last;
        }
        const line = ORDER.filter((a) => results[repo][a])
          .map((a) => `${a} ${quantile([...results[repo][a].samples].sort((x, y) => x - y), 0.5).toFixed(2)}`).join(', ');
        log(`[${repo} ${round + 1}/${p.rounds}] median ms so far: ${line}`);
      }
    }
    return { results, load };
  }

  async burst(plan, cpus) {
    const dir = this.manifests.small.dir;
    const out = {};
    for (let round = 0; round < plan.rounds; round++) {
      for (const approach of rotate(ORDER, round)) {
        // The floor keeps eight gits in flight, as many as the module lets run at once.
        const r = await this.attempt(approach, 'small', () => (approach === 'raw'
          ? this.rawGit(dir, BURST_SIZE * plan.bursts, 16, 8, cpus).then((x) => ({ rates: [(BURST_SIZE * plan.bursts * 1000) / x.total_ms], utilization: [] }))
          : this.phase({ mode: 'burst', approach, dir, size: BURST_SIZE, bursts: plan.bursts }, cpus)), 'burst');
        if (!r) continue;
        const acc = (out[approach] ??= { rates: [], utilization: [] });
        acc.rates.push(...r.rates);
        acc.utilization.push(...r.utilization);
      }
    }
    const summary = {};
    for (const [a, acc] of Object.entries(out)) {
      const sorted = [...acc.rates].sort((x, y) => x - y);
      summary[a] = {
        callsPerSecond: quantile(sorted, 0.5),
        best: sorted[sorted.length - 1],
        rates: acc.rates,
        eventLoopUtilization: acc.utilization.length ? acc.utilization.reduce((x, y) => x + y, 0) / acc.utilization.length : null,
      };
    }
    log(`[burst ${cpus ? `cpus ${cpus}` : 'all cores'}] calls/s: ${Object.entries(summary).map(([a, s]) => `${a} ${s.callsPerSecond.toFixed(0)}`).join(', ')}`);
    return summary;
  }

  async rss(plan) {
    const dir = this.manifests[plan.repo].dir;
    const out = {};
    for (const approach of ORDER) {
      const r = await this.attempt(approach, plan.repo, () => (approach === 'raw'
        ? this.rawGit(dir, plan.reads, 0, 1).then((x) => ({ maxRssKb: null, gitMaxRssKb: x.children_maxrss_kb }))
        : this.phase({ mode: 'rss', approach, dir, reads: plan.reads })), 'rss');
      if (r) out[approach] = r;
    }
    log(`[rss ${plan.repo}] peak MB: ${Object.entries(out).map(([a, r]) => `${a} ${((r.maxRssKb ?? r.gitMaxRssKb) / 1024).toFixed(0)}`).join(', ')}`);
    return out;
  }
}

function summarizeLatency(results) {
  const out = {};
  for (const [repo, byApproach] of Object.entries(results)) {
    out[repo] = {};
    const rawMedian = byApproach.raw ? quantile([...byApproach.raw.samples].sort((a, b) => a - b), 0.5) : NaN;
    const rawP90 = byApproach.raw ? quantile([...byApproach.raw.samples].sort((a, b) => a - b), 0.9) : NaN;
    for (const approach of ORDER) {
      const acc = byApproach[approach];
      if (!acc) continue;
      const sorted = [...acc.samples].sort((a, b) => a - b);
      const median = quantile(sorted, 0.5);
      const p90 = quantile(sorted, 0.9);
      out[repo][approach] = {
        n: sorted.length,
        phases: acc.phases,
        medianMs: median,
        p90Ms: p90,
        minMs: sorted[0],
        ratio: median / rawMedian,
        p90Ratio: p90 / rawP90,
        busyPerCallMs: acc.busyRuns ? acc.busyMs / acc.busyRuns : null,
        busyPerCallMedianMs: acc.busySamples.length ? quantile([...acc.busySamples].sort((a, b) => a - b), 0.5) : null,
        cpuPerCallMs: acc.busyRuns && Number.isFinite(acc.cpuMs) ? acc.cpuMs / acc.busyRuns : null,
        runqueuePerCallMs: acc.busyRuns && Number.isFinite(acc.runqueueMs) ? acc.runqueueMs / acc.busyRuns : null,
        maxDelayMs: acc.busyRuns ? acc.maxDelayMs : null,
        samplesMs: acc.samples.map((x) => Number(x.toFixed(4))),
        last: acc.last,
      };
    }
  }
  return out;
}

// The module and the JavaScript parse must agree byte for byte; the peers report in their
// own terms, so only their entry counts are compared with what the generator made.
function checkResults(latency, manifests) {
  const notes = [];
  for (const [repo, by] of Object.entries(latency)) {
    const m = manifests[repo];
    const t = by.tarnel && by.tarnel.last;
    const e = by.execfile && by.execfile.last;
    if (t) {
      const ok = t.dirtyCount === m.expectedDirtyCount && t.pathCount === m.expectedPathCount && t.statusFingerprint === m.statusSha256;
      notes.push({ repo, approach: 'tarnel', ok, detail: ok ? 'dirtyCount, paths and fingerprint as generated' : `got ${JSON.stringify({ dirtyCount: t.dirtyCount, pathCount: t.pathCount, fp: t.statusFingerprint })}, expected ${m.expectedDirtyCount}/${m.expectedPathCount}/${m.statusSha256}` });
    }
    if (t && e) {
      const same = ['dirtyCount', 'pathCount', 'pathsSha256', 'statusFingerprint', 'head', 'branch'].every((k) => t[k] === e[k]);
      notes.push({ repo, approach: 'execfile', ok: same, detail: same ? 'same state as readWorktreeState' : 'differs from readWorktreeState' });
    }
    for (const peer of ['simplegit', 'esgit']) {
      const p = by[peer] && by[peer].last;
      if (!p) continue;
      const ok = p.dirtyCount === m.expectedDirtyCount;
      const renames = m.mix ? m.mix.stagedRenamed : 0;
      const detail = ok ? 'entry count as generated'
        : p.dirtyCount === m.expectedDirtyCount + renames ? `${p.dirtyCount} entries: renames reported as a deletion and an addition`
          : `${p.dirtyCount} entries, generated ${m.expectedDirtyCount}`;
      notes.push({ repo, approach: peer, ok: ok || p.dirtyCount === m.expectedDirtyCount + renames, detail });
    }
  }
  return notes;
}

function goals(latency, burst, burst2, rss) {
  const t = (repo) => latency[repo] && latency[repo].tarnel;
  const g = [];
  const s = t('small');
  const raw = latency.small && latency.small.raw;
  g.push({ goal: 'latency small', target: '<= raw git + 0.25 ms', measured: s && raw ? `+${(s.medianMs - raw.medianMs).toFixed(3)} ms (${s.ratio.toFixed(2)}x)` : 'not measured', pass: s && raw ? s.medianMs - raw.medianMs <= 0.25 : null });
  for (const [repo, limit] of [['medium', 1.03], ['large', 1.02], ['huge', 1.05]]) {
    const x = t(repo);
    g.push({ goal: `latency ${repo}`, target: `<= ${limit.toFixed(2)}x raw git`, measured: x ? `${x.ratio.toFixed(3)}x` : 'not measured', pass: x ? x.ratio <= limit : null });
  }
  const h = t('huge');
  const he = latency.huge && latency.huge.execfile;
  g.push({ goal: 'JS thread on CPU, huge', target: '<= 30 ms per call', measured: h && h.cpuPerCallMs !== null ? `${h.cpuPerCallMs.toFixed(1)} ms (execFile ${he && he.cpuPerCallMs !== null ? he.cpuPerCallMs.toFixed(1) : '?'} ms)` : 'not measured', pass: h && h.cpuPerCallMs !== null ? h.cpuPerCallMs <= 30 : null });
  const b = burst.tarnel;
  g.push({ goal: `throughput, ${os.cpus().length} cores`, target: '>= 2,000 calls/s', measured: b ? `${b.callsPerSecond.toFixed(0)} calls/s (raw git, 8 at a time: ${burst.raw ? burst.raw.callsPerSecond.toFixed(0) : '?'})` : 'not measured', pass: b ? b.callsPerSecond >= 2000 : null });
  const b2 = burst2.tarnel;
  g.push({ goal: `throughput, cpus ${LIMITED_CPUS}`, target: 'report', measured: b2 ? `${b2.callsPerSecond.toFixed(0)} calls/s (raw git, 8 at a time: ${burst2.raw ? burst2.raw.callsPerSecond.toFixed(0) : '?'})` : 'not measured', pass: null });
  const r = rss.tarnel;
  const re = rss.execfile;
  g.push({ goal: `peak RSS ${PLAN.rss.repo}`, target: '<= 0.6x execFile', measured: r && re ? `${(r.maxRssKb / 1024).toFixed(0)} MB vs ${(re.maxRssKb / 1024).toFixed(0)} MB (${(r.maxRssKb / re.maxRssKb).toFixed(2)})` : 'not measured', pass: r && re ? r.maxRssKb <= re.maxRssKb * 0.6 : null });
  return g;
}

const ms = (x) => (x === null || x === undefined || Number.isNaN(x) ? '-' : x < 10 ? x.toFixed(2) : x < 100 ? x.toFixed(1) : x.toFixed(0));
const busy = (x) => (x === null || x === undefined ? '-' : x < 1 ? `${(x * 1000).toFixed(0)} µs` : `${ms(x)} ms`);

function markdown(res) {
  const L = [];
  const m = res.machine;
  L.push(`Machine: ${m.cpu}, ${m.cores} cores${m.shaNi ? ' (SHA-NI)' : ''}, ${m.memoryGiB} GiB, ${m.kernel}; Node ${m.node}; ${m.git}; ${m.date}${QUICK ? '; quick run' : ''}.`);
  L.push(`Load: start \`${m.uptimeStart}\`; end \`${m.uptimeEnd}\`; cores busy elsewhere before each block: ${res.load.map((l) => `${l.before} ${l.foreignCores}`).join(', ')}.`);
  L.push('');
  L.push('| repository | approach | median ms | p90 ms | x raw git (median) | x raw git (p90) | event loop busy per call (mean) | (median) | JS thread on CPU per call | max event-loop delay ms |');
  L.push('|---|---|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const [repo, by] of Object.entries(res.latency)) {
    const mf = res.repos[repo];
    const name = `${repo} (${mf.recipe.files + mf.recipe.untrackedBulk} files, ${mf.expectedDirtyCount} entries)`;
    for (const a of ORDER) {
      const x = by[a];
      if (!x) continue;
      L.push(`| ${name} | ${LABELS[a]} | ${ms(x.medianMs)} | ${ms(x.p90Ms)} | ${x.ratio.toFixed(2)} | ${x.p90Ratio.toFixed(2)} | ${busy(x.busyPerCallMs)} | ${busy(x.busyPerCallMedianMs)} | ${busy(x.cpuPerCallMs)} | ${x.maxDelayMs === null ? '-' : ms(x.maxDelayMs)} |`);
    }
  }
  L.push('');
  L.push('Sequential calls, each approach in its own fresh process, approaches alternated within every round. '
    + 'Event loop busy: `performance.eventLoopUtilization()` active time per call (libuv counts a poll that a signal cut short as busy, so a mean far above the median means interrupted polls, not work). '
    + 'JS thread on CPU: the main thread\'s scheduler time (`/proc/thread-self/schedstat`) per call. '
    + 'Max event-loop delay: `monitorEventLoopDelay` (1 ms resolution) over a separate series of calls.');
  L.push('');
  L.push(`${BURST_SIZE} calls at once on the small repository (median of bursts; raw git keeps 8 in flight):`);
  L.push('');
  L.push(`| approach | calls/s, all ${res.machine.cores} cores | event loop busy | calls/s, taskset -c ${LIMITED_CPUS} | event loop busy |`);
  L.push('|---|---:|---:|---:|---:|');
  const pct = (u) => (u === null || u === undefined ? '-' : `${(u * 100).toFixed(0)}%`);
  for (const a of ORDER) {
    const x = res.burst.allCores[a];
    const y = res.burst.limited[a];
    if (!x && !y) continue;
    L.push(`| ${LABELS[a]} | ${x ? x.callsPerSecond.toFixed(0) : '-'} | ${pct(x && x.eventLoopUtilization)} | ${y ? y.callsPerSecond.toFixed(0) : '-'} | ${pct(y && y.eventLoopUtilization)} |`);
  }
  L.push('');
  L.push(`Peak RSS of a fresh process doing ${PLAN.rss.reads} reads of the ${PLAN.rss.repo} repository (${(res.repos[PLAN.rss.repo].statusBytes / 1e6).toFixed(1)} MB of status output):`);
  L.push('');
  L.push('| approach | peak RSS MB | before the reads MB | x execFile |');
  L.push('|---|---:|---:|---:|');
  const base = res.rss.execfile && res.rss.execfile.maxRssKb;
  for (const a of ORDER) {
    const x = res.rss[a];
    if (!x) continue;
    if (a === 'raw') {
      L.push(`| ${LABELS[a]} | git itself: ${(x.gitMaxRssKb / 1024).toFixed(0)} | - | - |`);
      continue;
    }
    L.push(`| ${LABELS[a]} | ${(x.maxRssKb / 1024).toFixed(0)} | ${(x.beforeKb / 1024).toFixed(0)} | ${base ? (x.maxRssKb / base).toFixed(2) : '-'} |`);
  }
  L.push('');
  L.push('Goals:');
  L.push('');
  L.push('| goal | target | measured | met |');
  L.push('|---|---|---|---|');
  for (const g of res.goals) L.push(`| ${g.goal} | ${g.target} | ${g.measured} | ${g.pass === null ? '-' : g.pass ? 'yes' : 'no'} |`);
  const bad = res.checks.filter((c) => !c.ok);
  const skipped = Object.entries(res.skipped);
  if (bad.length || skipped.length || res.failures.length) {
    L.push('');
    for (const [a, why] of skipped) L.push(`- ${LABELS[a]} skipped: ${why}`);
    for (const f of res.failures) L.push(`- ${LABELS[f.approach]} failed on ${f.repo} (${f.what}): ${f.message}`);
    for (const c of bad) L.push(`- check failed: ${c.repo} ${LABELS[c.approach]}: ${c.detail}`);
  }
  const notes = res.checks.filter((c) => c.ok && c.detail.includes('renames'));
  for (const c of notes) L.push(`- ${c.repo}, ${LABELS[c.approach]}: ${c.detail}`);
  return `${L.join('\n')}\n`;
}

async function main() {
  const started = Date.now();
  const wanted = process.env.TARNEL_BENCH_REPOS ? process.env.TARNEL_BENCH_REPOS.split(',') : Object.keys(PLAN.repos);
  for (const r of wanted) if (!REPOS[r]) throw new Error(`unknown repository ${r}`);
  const latencyPlan = Object.fromEntries(Object.entries(PLAN.repos).filter(([r]) => wanted.includes(r)));
  // The bursts always use the small repository; the memory phase the largest one chosen.
  if (!wanted.includes(PLAN.rss.repo)) PLAN.rss.repo = ['huge', 'large', 'medium', 'sha256', 'small'].find((r) => wanted.includes(r));
  const info = machine();
  const runner = buildRunner();
  const { home, manifests } = ensureRepos(REPO_DIR, [...new Set([...Object.keys(latencyPlan), 'small', PLAN.rss.repo])], { log });
  // The whole environment every git of the bench sees, whichever approach starts it.
  const benchEnv = { PATH: process.env.PATH, HOME: home, GIT_CONFIG_NOSYSTEM: '1' };
  const bench = new Bench(runner, manifests, benchEnv);

  const { results, load } = await bench.latency(latencyPlan);
  load.push(await waitForQuiet('bursts'));
  const allCores = await bench.burst(PLAN.burst);
  const limited = await bench.burst(PLAN.burst, LIMITED_CPUS);
  load.push(await waitForQuiet('rss'));
  const rss = await bench.rss(PLAN.rss);

  const latency = summarizeLatency(results);
  info.uptimeEnd = execFileSync('uptime', [], { encoding: 'utf8' }).trim();
  const res = {
    machine: info,
    quick: QUICK,
    plan: PLAN,
    seconds: (Date.now() - started) / 1000,
    repos: manifests,
    load,
    latency,
    burst: { size: BURST_SIZE, allCores, limited, limitedCpus: LIMITED_CPUS },
    rss,
    skipped: bench.skipped,
    failures: bench.failures,
  };
  res.checks = checkResults(latency, manifests);
  res.goals = goals(latency, allCores, limited, rss);

  fs.mkdirSync(OUT, { recursive: true });
  fs.writeFileSync(path.join(OUT, 'results.json'), `${JSON.stringify(res, null, 1)}\n`);
  const md = markdown(res);
  fs.writeFileSync(path.join(OUT, 'results.md'), md);
  const series = ORDER.filter((a) => a !== 'raw' && Object.values(latency).some((by) => by[a])).map((key) => ({ key, label: LABELS[key] }));
  const groups = Object.entries(latency).map(([name, by]) => ({
    name,
    note: by.raw ? `raw git ${ms(by.raw.medianMs)} ms` : '',
    values: Object.fromEntries(series.map((s) => [s.key, by[s.key] ? by[s.key].ratio : null])),
  }));
  fs.writeFileSync(path.join(OUT, 'chart.svg'), ratioChart({
    title: 'git status from Node.js: median latency relative to git itself',
    subtitle: `${info.cpu}, ${info.cores} cores, Node ${info.node}, ${info.git}${QUICK ? ' (quick run)' : ''}`,
    groups,
    series,
  }));
  process.stdout.write(md);
  log(`done in ${res.seconds.toFixed(0)} s; wrote ${path.join(OUT, 'results.json')}, results.md and chart.svg`);
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
