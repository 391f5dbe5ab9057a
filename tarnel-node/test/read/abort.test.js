'use strict';

// readWorktreeState(dir, env, { signal }): what the option accepts, and every moment at
// which a read can be aborted, each proving afterwards that no git, zombie or descriptor
// is left.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { getEventListeners } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const { PORCELAIN_EMPTY, countingGit, fakeGit, tempDir } = require('../support/helpers');
const {
  PORCELAIN_EMPTY_STATE,
  childrenOf,
  fdCount,
  isAlive,
  openFdTargets,
  processesWithToken,
  waitFor,
} = require('../support/git-and-proc');

// A git that records its pid, then sleeps; `finished` appears only if it was not killed.
// sleep runs as a child of the shell, so the shell's pid is git's.
function slowGit(seconds) {
  const board = tempDir('slow');
  const started = path.join(board, 'pid');
  const finished = path.join(board, 'finished');
  const bin = fakeGit(`echo $$ > '${started}.tmp'; /bin/mv '${started}.tmp' '${started}'
/bin/sleep ${seconds}
echo done > '${finished}'
${PORCELAIN_EMPTY}`);
  return {
    bin,
    pid: () => (fs.existsSync(started) ? Number(fs.readFileSync(started, 'utf8')) : null),
    finished: () => fs.existsSync(finished),
  };
}

// A git that holds its process slot until `release()`, or `releaseOne()` lets go of the
// first holder alone; `started()` counts the holders.
function holdingGit() {
  const board = tempDir('holding');
  const release = path.join(board, 'release');
  const bin = fakeGit(`echo $$ >> '${board}/started'
while [ ! -e '${release}' ] && [ ! -e '${board}/release-'$$ ]; do /bin/sleep 0.02; done
${PORCELAIN_EMPTY}`);
  const pids = () => {
    try {
      return fs.readFileSync(path.join(board, 'started'), 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
  return {
    bin,
    started: () => pids().length,
    release: () => fs.writeFileSync(release, ''),
    releaseOne: () => fs.writeFileSync(path.join(board, `release-${pids()[0]}`), ''),
  };
}

// A git that appends `label` to a shared order log.
function orderedGit(log, label) {
  return fakeGit(`echo ${label} >> '${log}'\n${PORCELAIN_EMPTY}`);
}

function assertAbortError(error, reason) {
  assert.ok(error instanceof Error, `an Error: ${error}`);
  assert.equal(error.name, 'AbortError');
  assert.equal(error.code, 'ABORT_ERR');
  assert.equal(error.cause, reason);
  return true;
}

// Nothing of a read is left: no child of this process (zombies included) and the same
// descriptors as before.
async function assertNothingLeft(fdsBefore, fdTargetsBefore) {
  await waitFor(() => childrenOf().length === 0, 'no child process');
  const settled = await waitFor(() => fdCount() === fdsBefore, 'descriptors to be closed', { limitMs: 10_000 })
    .then(() => true, () => false);
  assert.ok(settled, `descriptors before: ${fdTargetsBefore.join(', ')}\nafter: ${openFdTargets().join(', ')}`);
}

test('signal must be an AbortSignal when given: otherwise ERR_INVALID_ARG_TYPE, and no git', () => {
  const { bin, runs } = countingGit();
  const cases = [null, 42, 'signal', true, {}, { aborted: false }, new EventTarget(), () => {}, Symbol('s')];
  for (const signal of cases) {
    let returned;
    assert.throws(
      () => { returned = readWorktreeState(tempDir('work'), { PATH: bin }, { signal }); },
      (error) => {
        assert.ok(error instanceof TypeError, String(error));
        assert.equal(error.code, 'ERR_INVALID_ARG_TYPE');
        assert.match(error.message, /^The "options\.signal" property must be an instance of AbortSignal\./);
        return true;
      },
      String(signal?.toString?.() ?? signal),
    );
    assert.equal(returned, undefined);
  }
  assert.equal(runs(), 0);
});

test('the directory and environment are converted before the signal is judged', () => {
  assert.throws(() => readWorktreeState(42, {}, { signal: 'not a signal' }), { code: 'StringExpected' });
  assert.throws(() => readWorktreeState(42, {}, { signal: AbortSignal.abort() }), { code: 'StringExpected' });
});

test('a third argument that is not an object, unknown options and further arguments are ignored', async () => {
  const { bin, runs } = countingGit();
  const cases = [[undefined], [null], ['options'], [42], [true], [() => {}], [{}], [{ signal: undefined }], [{ other: 1 }], [{}, 'more', 1]];
  for (const rest of cases) {
    const outcome = await readWorktreeState(tempDir('work'), { PATH: bin }, ...rest);
    assert.deepEqual(outcome, { state: PORCELAIN_EMPTY_STATE }, JSON.stringify(rest));
  }
  assert.equal(runs(), cases.length);
});

test('a signal already aborted rejects with an AbortError and starts no git', async (t) => {
  const { bin, runs } = countingGit();
  const custom = { why: 'the caller changed its mind' };
  const cases = [
    ['default reason', AbortSignal.abort()],
    ['custom reason', AbortSignal.abort(custom)],
    ['reason undefined', (() => { const c = new AbortController(); c.abort(undefined); return c.signal; })()],
  ];
  for (const [name, signal] of cases) {
    await t.test(name, async () => {
      const call = readWorktreeState(tempDir('work'), { PATH: bin }, { signal });
      assert.ok(call instanceof Promise);
      await assert.rejects(call, (error) => assertAbortError(error, signal.reason));
      assert.equal(getEventListeners(signal, 'abort').length, 0);
    });
  }
  assert.equal(runs(), 0);
});

test('a signal aborted while the environment is converted rejects with an AbortError and starts no git', async (t) => {
  const { bin, runs } = countingGit();
  const cases = [
    ['default reason', undefined, {}],
    ['custom reason', { why: 'a getter said so' }, {}],
    ['with details', 'details', { details: true }],
  ];
  for (const [name, reason, options] of cases) {
    await t.test(name, async () => {
      const controller = new AbortController();
      const env = { PATH: bin, get ABORTING() { controller.abort(reason); return 'x'; } };
      const call = readWorktreeState(tempDir('work'), env, { ...options, signal: controller.signal });
      assert.ok(call instanceof Promise);
      await assert.rejects(call, (error) => assertAbortError(error, controller.signal.reason));
      assert.equal(getEventListeners(controller.signal, 'abort').length, 0);
    });
  }
  assert.equal(runs(), 0);
});

test('an abort after the outcome changes nothing, and the listener is gone at settlement', async (t) => {
  const { bin } = countingGit();
  await t.test('one call', async () => {
    const controller = new AbortController();
    const outcome = await readWorktreeState(tempDir('work'), { PATH: bin }, { signal: controller.signal });
    assert.deepEqual(outcome, { state: PORCELAIN_EMPTY_STATE });
    assert.equal(getEventListeners(controller.signal, 'abort').length, 0);
    controller.abort();
  });
  await t.test('many calls sharing one long-lived signal', async () => {
    const controller = new AbortController();
    const calls = Array.from({ length: 100 }, () => readWorktreeState(tempDir('work'), { PATH: bin }, { signal: controller.signal }));
    assert.equal(getEventListeners(controller.signal, 'abort').length, 100);
    const outcomes = await Promise.all(calls);
    assert.ok(outcomes.every((outcome) => outcome.state));
    assert.equal(getEventListeners(controller.signal, 'abort').length, 0);
  });
  await t.test('after an abort', async () => {
    const slow = slowGit(30);
    const controller = new AbortController();
    const call = readWorktreeState(tempDir('work'), { PATH: slow.bin }, { signal: controller.signal });
    await waitFor(slow.pid, 'git to start');
    controller.abort();
    await assert.rejects(call, { name: 'AbortError' });
    assert.equal(getEventListeners(controller.signal, 'abort').length, 0);
  });
});

// The rows below need the core to end a read on a terminal cancellation.

test('aborted while git runs: git is killed and reaped before the rejection', async (t) => {
  const cases = [
    ['abort()', (controller) => controller.abort(), undefined],
    ['a custom reason', (controller) => controller.abort('enough'), 'enough'],
  ];
  for (const [name, abort, reason] of cases) {
    await t.test(name, async () => {
      const fdsBefore = fdCount();
      const fdTargetsBefore = openFdTargets();
      const slow = slowGit(30);
      const controller = new AbortController();
      const call = readWorktreeState(tempDir('work'), { PATH: slow.bin }, { signal: controller.signal });
      const pid = await waitFor(slow.pid, 'git to start');
      abort(controller);
      await assert.rejects(call, (error) => assertAbortError(error, reason ?? controller.signal.reason));
      assert.equal(isAlive(pid), false, 'git is gone by the rejection');
      assert.equal(slow.finished(), false, 'git was killed, not left to finish');
      await assertNothingLeft(fdsBefore, fdTargetsBefore);
    });
  }
});

test('AbortSignal.timeout gives a shorter limit than the budget', async () => {
  const slow = slowGit(30);
  const call = readWorktreeState(tempDir('work'), { PATH: slow.bin }, { signal: AbortSignal.timeout(200) });
  await assert.rejects(call, (error) => {
    assert.equal(error.name, 'AbortError');
    assert.equal(error.cause?.name, 'TimeoutError');
    return true;
  });
  assert.equal(slow.finished(), false);
  await waitFor(() => childrenOf().length === 0, 'no child process');
});

test('aborted while waiting for a process slot: it leaves the queue, the others keep their order', async () => {
  const fdsBefore = fdCount();
  const fdTargetsBefore = openFdTargets();
  const holders = holdingGit();
  const held = Array.from({ length: 8 }, () => readWorktreeState(tempDir('work'), { PATH: holders.bin }));
  try {
    await waitFor(() => holders.started() === 8, 'eight gits holding every slot');
    const log = path.join(tempDir('order'), 'log');
    fs.writeFileSync(log, '');
    const controller = new AbortController();
    const first = readWorktreeState(tempDir('work'), { PATH: orderedGit(log, 'first') });
    const aborted = readWorktreeState(tempDir('work'), { PATH: orderedGit(log, 'aborted') }, { signal: controller.signal });
    const second = readWorktreeState(tempDir('work'), { PATH: orderedGit(log, 'second') });
    const third = readWorktreeState(tempDir('work'), { PATH: orderedGit(log, 'third') });
    controller.abort();
    // Rejected while every slot is still held.
    await assert.rejects(aborted, (error) => assertAbortError(error, controller.signal.reason));
    assert.equal(holders.started(), 8);
    // One slot comes free: the queued reads take it one after the other in the order they
    // joined the queue, so that the log is that order and not the scheduler's. Two runtime
    // threads may queue neighbours in either order; the aborted read never starts.
    holders.releaseOne();
    const outcomes = await Promise.all([first, second, third]);
    assert.ok(outcomes.every((outcome) => outcome.state));
    const order = fs.readFileSync(log, 'utf8').split('\n').filter(Boolean);
    assert.deepEqual([...order].sort(), ['first', 'second', 'third']);
    assert.equal(order[2] === 'third' || order[1] === 'third', true, order.join(','));
  } finally {
    holders.release();
    await Promise.all(held);
  }
  await assertNothingLeft(fdsBefore, fdTargetsBefore);
});

// Killed gits never log their end, so each git counts at its start the gits alive: each
// holds descriptor 9 open on a file named by its pid, and a pid counts while its
// descriptor 9 is that file (pids are reused, so the pid alone does not tell). One scan
// takes a while, in which gits end and others start; a git counts only when a second
// scan finds it still alive, so that all those counted were alive at the moment between
// the scans.
function peakFromBoard(board) {
  const counts = fs.readFileSync(path.join(board, 'alive'), 'latin1').split('\n').filter(Boolean).map(Number);
  return { started: counts.length, peak: Math.max(0, ...counts) };
}

// Under emulation (qemu-user turns each spawn into a fork of the whole emulator) the
// calls cost many times what they do natively, and more so the more cores the machine has:
// TARNEL_STRESS_CALLS sets fewer there.
const STRESS_CALLS = Number(process.env.TARNEL_STRESS_CALLS || 10_000);

test(`${STRESS_CALLS.toLocaleString('en-US')} calls, 500 in flight, half aborted at random moments: each settles once, nothing leaks`, { timeout: 240_000 }, async (t) => {
  const board = tempDir('abort-stress');
  const pids = path.join(board, 'pids');
  fs.mkdirSync(pids);
  const token = `tarnel-abort-stress-${process.pid}-${crypto.randomBytes(4).toString('hex')}`;
  // Sleeps a little, so that aborts find gits running as well as reads queued. Only shell
  // built-ins count, so that the count itself is quick; a git that ends by itself takes its
  // file away, so that a count scans the gits alive and not every git so far (which made
  // the last thousand reads wait for slots beyond their budget on two cores).
  const bin = fakeGit(`exec 9> '${pids}/'$$
seen=''
for f in '${pids}'/*; do [ "/proc/\${f##*/}/fd/9" -ef "$f" ] && seen="$seen \${f##*/}"; done
alive=0
for p in $seen; do [ "/proc/$p/fd/9" -ef '${pids}/'"$p" ] && alive=$((alive + 1)); done
echo $alive >> '${board}/alive'
/bin/sleep 0.00$(( $$ % 8 ))
${PORCELAIN_EMPTY}
/bin/rm -f '${pids}/'$$`);
  const env = { PATH: bin, TARNEL_ABORT_STRESS: token };
  const work = tempDir('work');

  await readWorktreeState(work, env);
  fs.writeFileSync(path.join(board, 'alive'), '');
  const fdsBefore = fdCount();
  const fdTargetsBefore = openFdTargets();

  const TOTAL = STRESS_CALLS;
  const IN_FLIGHT = 500;
  // Deterministic: a failure names a reproducible call.
  let seed = 0x5eed;
  const random = () => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return seed / 4294967296;
  };
  const settled = new Uint8Array(TOTAL);
  const wrong = [];
  const counts = { fulfilled: 0, aborted: 0, preAborted: 0 };
  let next = 0;
  let inFlight = 0;
  let peakChildren = 0;
  const sampler = setInterval(() => { peakChildren = Math.max(peakChildren, childrenOf().length); }, 25);
  await new Promise((done) => {
    const launch = () => {
      while (inFlight < IN_FLIGHT && next < TOTAL) {
        const index = next;
        next += 1;
        inFlight += 1;
        const abortIt = random() < 0.5;
        const moment = random();
        const controller = new AbortController();
        if (abortIt && moment < 0.1) {
          controller.abort();
          counts.preAborted += 1;
        }
        const call = readWorktreeState(work, env, { signal: controller.signal });
        if (abortIt && moment >= 0.1) {
          if (moment < 0.4) queueMicrotask(() => controller.abort());
          else if (moment < 0.7) setImmediate(() => controller.abort());
          else setTimeout(() => controller.abort(), Math.floor(random() * 20));
        }
        call.then(
          (outcome) => {
            settled[index] += 1;
            counts.fulfilled += 1;
            if (!outcome.state) wrong.push(`call ${index}: ${JSON.stringify(outcome)}`);
          },
          (error) => {
            settled[index] += 1;
            counts.aborted += 1;
            if (!abortIt || error?.name !== 'AbortError' || error.cause !== controller.signal.reason) {
              wrong.push(`call ${index}: ${error?.name} ${error?.message}`);
            }
          },
        ).finally(() => {
          inFlight -= 1;
          if (next < TOTAL) launch();
          else if (inFlight === 0) done();
        });
      }
    };
    launch();
  });
  clearInterval(sampler);

  const gits = peakFromBoard(board);
  t.diagnostic(`outcomes: ${JSON.stringify(counts)}; gits started ${gits.started}, peak ${gits.peak}; peak children ${peakChildren}`);
  assert.deepEqual(wrong.slice(0, 10), [], `${wrong.length} wrong settlements`);
  assert.equal(settled.every((times) => times === 1), true, 'every call settles exactly once');
  assert.ok(gits.started <= TOTAL - counts.preAborted, 'no git for a call aborted before it was made');
  assert.ok(gits.peak <= 8, `${gits.peak} gits ran at once`);
  assert.ok(peakChildren <= 8, `${peakChildren} children existed at once`);
  await assertNothingLeft(fdsBefore, fdTargetsBefore);
  assert.deepEqual(processesWithToken(token), [], 'gits left running');
});
