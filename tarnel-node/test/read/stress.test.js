'use strict';

// Ten thousand calls, five hundred in flight, over every kind of outcome: each settles
// once with what it should, at most eight gits ever run, and afterwards the process holds
// no more descriptors, children, threads or memory than before.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const {
  PORCELAIN_EMPTY,
  PORCELAIN_EMPTY_STATE,
  UNDER_ASAN,
  childrenOf,
  fakeGit,
  fdCount,
  fullGc,
  git,
  gitRepo,
  openFdTargets,
  processesWithToken,
  realGitEnv,
  statusOutput,
  tempDir,
  threadCount,
  waitFor,
} = require('../support/git-and-proc');
const { assertSameOutcome, expectedOutcome } = require('../support/porcelain-reference');

const TOTAL_CALLS = 10_000;
const IN_FLIGHT = 500;
const GIT_LIMIT = 8;
const LOUD_STDERR_BYTES = 3 * 1024 * 1024;
// Memory that may stay resident after a collection without being held by anyone: once
// the multi-MiB stderr buffers are freed, glibc raises its mmap threshold and keeps later
// ones in its arenas. A per-call leftover would exceed it (the loud failures alone carry
// 600 MiB). AddressSanitizer keeps up to 256 MiB of freed memory in quarantine on purpose.
const RSS_SLACK_BYTES = (128 + (UNDER_ASAN ? 320 : 0)) * 1024 * 1024;
// Live JavaScript objects after a collection: a retained outcome, promise or callback per
// call would show here (the loud failures alone carry 600 MiB of text).
const HEAP_SLACK_BYTES = 32 * 1024 * 1024;

const memory = () => {
  const { rss, heapUsed } = process.memoryUsage();
  return { rss, heap: heapUsed };
};
const MiB = (bytes) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;

// A git run records "+" when it starts and "-" when it ends, both inside its lifetime, so
// the running count read from the log never exceeds the number really alive.
function peakFromLog(logFile) {
  let running = 0;
  let peak = 0;
  let started = 0;
  for (const mark of fs.readFileSync(logFile, 'latin1')) {
    if (mark === '+') {
      running += 1;
      started += 1;
      peak = Math.max(peak, running);
    } else if (mark === '-') {
      running -= 1;
    }
  }
  return { peak, started, running };
}

// Deterministic order of kinds, so that a failure names a reproducible call index.
function shuffled(items, seed) {
  let state = seed >>> 0;
  const random = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  for (let i = items.length - 1; i > 0; i -= 1) {
    const j = Math.floor(random() * (i + 1));
    [items[i], items[j]] = [items[j], items[i]];
  }
  return items;
}

test('10,000 mixed calls, 500 in flight: all settle once, nothing is left behind', { timeout: 240_000 }, async (t) => {
  const board = tempDir('stress-board');
  const log = path.join(board, 'gits.log');
  fs.writeFileSync(log, '');
  // Every git this test causes carries the token, so that a leftover one can be found
  // even after it was re-parented.
  const token = `tarnel-rel-stress-${process.pid}-${crypto.randomBytes(4).toString('hex')}`;
  const marked = (body) => `echo + >> '${log}'\n${body}`;

  // The real repository: one commit, one modified file, one staged file, one untracked.
  const repo = gitRepo();
  fs.writeFileSync(path.join(repo, 'tracked.txt'), 'one\n');
  git(repo, ['add', 'tracked.txt']);
  git(repo, ['commit', '-q', '-m', 'tracked']);
  fs.writeFileSync(path.join(repo, 'tracked.txt'), 'two\n');
  fs.writeFileSync(path.join(repo, 'staged.txt'), 'staged\n');
  git(repo, ['add', 'staged.txt']);
  fs.writeFileSync(path.join(repo, 'untracked.txt'), 'new\n');
  const realOutcome = expectedOutcome(statusOutput(repo));
  assert.equal(realOutcome.state?.dirtyCount, 3, JSON.stringify(realOutcome));
  const gitPath = fs.realpathSync(
    process.env.PATH.split(':').map((dir) => path.join(dir, 'git')).find((file) => fs.existsSync(file)),
  );
  const realShim = fakeGit(marked(`'${gitPath}' "$@"\nstatus=$?\necho - >> '${log}'\nexit $status`));

  const loud = path.join(board, 'loud.txt');
  const loudText = `fatal: loud failure\n${'x'.repeat(LOUD_STDERR_BYTES - 20)}`;
  fs.writeFileSync(loud, loudText);
  const work = tempDir('stress-work');
  const missing = path.join(work, 'does-not-exist');

  const kinds = {
    real: {
      weight: 30,
      dir: repo,
      env: { ...realGitEnv(), PATH: `${realShim}:${process.env.PATH}`, TARNEL_REL_TOKEN: token },
      expected: realOutcome,
    },
    missing: {
      weight: 25,
      dir: missing,
      env: { PATH: realShim, TARNEL_REL_TOKEN: token },
      expected: { error: { kind: 'missing_worktree', message: `working directory no longer exists: ${missing}`, stderr: '' } },
    },
    failing: {
      weight: 30,
      dir: work,
      env: { PATH: fakeGit(marked(`echo 'fatal: stress failure' >&2\necho - >> '${log}'\nexit 3`)), TARNEL_REL_TOKEN: token },
      expected: { error: { kind: 'failed', message: 'fatal: stress failure', stderr: 'fatal: stress failure\n', exitCode: 3 } },
    },
    loud: {
      weight: 2,
      dir: work,
      env: { PATH: fakeGit(marked(`/bin/cat '${loud}' >&2\necho - >> '${log}'\nexit 1`)), TARNEL_REL_TOKEN: token },
      expected: { error: { kind: 'failed', message: 'fatal: loud failure', stderr: loudText, exitCode: 1 } },
    },
    sleepy: {
      weight: 13,
      dir: work,
      env: { PATH: fakeGit(marked(`/bin/sleep 0.02\necho - >> '${log}'\n${PORCELAIN_EMPTY}`)), TARNEL_REL_TOKEN: token },
      expected: { state: PORCELAIN_EMPTY_STATE },
    },
  };
  const order = [];
  for (const [name, kind] of Object.entries(kinds)) {
    for (let i = 0; i < (TOTAL_CALLS * kind.weight) / 100; i += 1) order.push(name);
  }
  assert.equal(order.length, TOTAL_CALLS);
  shuffled(order, 0x7a4e1);

  // Warm up every path once, so that what the module and node build on first use is in
  // place before the figures are taken.
  for (const [name, kind] of Object.entries(kinds)) {
    assertSameOutcome(await readWorktreeState(kind.dir, kind.env), kind.expected, `warm-up ${name}`);
  }
  await waitFor(() => childrenOf().length === 0, 'warm-up gits to be reaped');
  fs.writeFileSync(log, '');
  fullGc();
  const before = { fds: fdCount(), threads: threadCount(), ...memory() };
  const fdsBefore = openFdTargets();

  // Direct children are sampled too: a git, or a zombie not yet reaped, counts until the
  // permit it holds is given back.
  let peakChildren = 0;
  const sampler = setInterval(() => {
    peakChildren = Math.max(peakChildren, childrenOf().length);
  }, 25);

  const settledTimes = new Uint8Array(TOTAL_CALLS);
  const mismatches = [];
  const rejections = [];
  const perKind = Object.fromEntries(Object.keys(kinds).map((name) => [name, 0]));
  let next = 0;
  let inFlight = 0;
  let peakInFlight = 0;
  const started = performance.now();
  await new Promise((allSettled) => {
    const launch = () => {
      while (inFlight < IN_FLIGHT && next < TOTAL_CALLS) {
        const index = next;
        next += 1;
        inFlight += 1;
        peakInFlight = Math.max(peakInFlight, inFlight);
        const name = order[index];
        const kind = kinds[name];
        readWorktreeState(kind.dir, kind.env)
          .then(
            (outcome) => {
              settledTimes[index] += 1;
              perKind[name] += 1;
              try {
                assertSameOutcome(outcome, kind.expected);
              } catch {
                const shown = JSON.stringify(outcome);
                mismatches.push(`call ${index} (${name}): ${shown.length > 400 ? `${shown.slice(0, 400)}...` : shown}`);
              }
            },
            (error) => {
              settledTimes[index] += 1;
              rejections.push(`call ${index} (${name}): ${error?.code} ${error?.message}`);
            },
          )
          .finally(() => {
            inFlight -= 1;
            if (next < TOTAL_CALLS) launch();
            else if (inFlight === 0) allSettled();
          });
      }
    };
    launch();
  });
  const elapsedMs = performance.now() - started;
  clearInterval(sampler);

  assert.deepEqual(rejections, []);
  assert.deepEqual(mismatches.slice(0, 10), [], `${mismatches.length} outcomes differ`);
  assert.equal(settledTimes.every((times) => times === 1), true, 'every call settles exactly once');
  assert.equal(peakInFlight, IN_FLIGHT);

  const gits = peakFromLog(log);
  const expectedGits = TOTAL_CALLS - perKind.missing;
  assert.equal(gits.started, expectedGits, 'one git per call that has a working directory');
  assert.equal(gits.running, 0, 'every git that started also ended');
  assert.ok(gits.peak <= GIT_LIMIT, `${gits.peak} gits ran at once`);
  assert.ok(peakChildren <= GIT_LIMIT, `${peakChildren} children existed at once`);

  // Nothing left: no child (zombie or not), no git anywhere, and the descriptors, threads
  // and memory of before.
  await waitFor(() => childrenOf().length === 0, 'no child process').catch(() => {
    assert.deepEqual(childrenOf(), [], 'children left');
  });
  assert.deepEqual(processesWithToken(token), [], 'gits left running');
  const fdsSettled = await waitFor(() => fdCount() === before.fds, 'descriptors to be closed', { limitMs: 10_000 })
    .then(() => true, () => false);
  assert.ok(fdsSettled, `descriptors before: ${fdsBefore.join(', ')}\nafter: ${openFdTargets().join(', ')}`);
  const threadsSettled = await waitFor(() => threadCount() === before.threads, 'threads', { limitMs: 10_000 })
    .then(() => true, () => false);
  fullGc();
  const after = { fds: fdCount(), threads: threadCount(), ...memory() };

  t.diagnostic(`calls: ${TOTAL_CALLS} in ${(elapsedMs / 1000).toFixed(2)} s = ${Math.round(TOTAL_CALLS / (elapsedMs / 1000))} calls/s`);
  t.diagnostic(`calls per kind: ${JSON.stringify(perKind)}; gits started: ${gits.started}`);
  t.diagnostic(`peak gits alive: ${gits.peak} (from the gits' log), ${peakChildren} (sampled children)`);
  t.diagnostic(`fds before/after: ${before.fds}/${after.fds}; threads before/after: ${before.threads}/${after.threads}`);
  t.diagnostic(`RSS before/after GC: ${MiB(before.rss)}/${MiB(after.rss)} (bound: before + ${MiB(RSS_SLACK_BYTES)})`);
  t.diagnostic(`JS heap used before/after GC: ${MiB(before.heap)}/${MiB(after.heap)} (bound: before + ${MiB(HEAP_SLACK_BYTES)})`);

  assert.ok(threadsSettled, `threads before ${before.threads}, after ${after.threads}`);
  assert.equal(after.fds, before.fds);
  assert.ok(after.rss <= before.rss + RSS_SLACK_BYTES, `RSS grew from ${MiB(before.rss)} to ${MiB(after.rss)}`);
  assert.ok(after.heap <= before.heap + HEAP_SLACK_BYTES, `heap grew from ${MiB(before.heap)} to ${MiB(after.heap)}`);
});
