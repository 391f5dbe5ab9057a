'use strict';

// Calls that outlive their caller: the event loop is kept alive by a pending call, and
// worker termination and process exit with calls in flight end cleanly.

const assert = require('node:assert/strict');
const path = require('node:path');
const test = require('node:test');

const { GIT_ENV, PACKAGE_ROOT, PORCELAIN_EMPTY, fakeGit, gitRepo, runNode, tempDir } = require('../support/helpers');

// A git that records its pid in `started` and then sleeps; sleep replaces the shell so
// that the pid is the one that a kill reaches.
function slowGit(seconds) {
  const started = path.join(tempDir('started'), 'pid');
  const bin = fakeGit(`echo $$ > '${started}.tmp'; /bin/mv '${started}.tmp' '${started}'; /bin/sleep ${seconds}; ${PORCELAIN_EMPTY}`);
  return { bin, started };
}

// Child-side helpers: wait until a file exists, and until a pid no longer exists.
const CHILD_PRELUDE = `
  const fs = require('fs');
  const until = (check) => new Promise((resolve) => { const poll = () => (check() ? resolve() : setTimeout(poll, 20)); poll(); });
  const exists = (file) => fs.existsSync(file);
  const gone = (pid) => { try { process.kill(pid, 0); return false; } catch { return true; } };
`;

test('a pending call keeps an otherwise idle process alive until it settles', async () => {
  const { bin } = slowGit(1);
  const source = `
    require(${JSON.stringify(PACKAGE_ROOT)}).readWorktreeState('.', { PATH: ${JSON.stringify(bin)} })
      .then((outcome) => console.log(JSON.stringify(outcome)));`;
  const { status, signal, stdout, stderr } = await runNode(source);
  assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' });
  assert.equal(JSON.parse(stdout).state.branch, 'main');
});

test('terminating a worker with a pending call does not crash', async (t) => {
  const cases = [
    { name: 'main thread holds the runtime too', mainLoads: true },
    { name: 'the worker was the only environment', mainLoads: false },
  ];
  for (const { name, mainLoads } of cases) {
    await t.test(name, async () => {
      const { bin, started } = slowGit(2);
      const source = `${CHILD_PRELUDE}
        const { Worker } = require('worker_threads');
        ${mainLoads ? `require(${JSON.stringify(PACKAGE_ROOT)});` : ''}
        const worker = new Worker(\`
          require(${JSON.stringify(PACKAGE_ROOT)}).readWorktreeState('.', { PATH: ${JSON.stringify(bin)} })
            .then(() => console.log('the abandoned call settled'));
        \`, { eval: true });
        (async () => {
          await until(() => exists(${JSON.stringify(started)}));
          const pid = Number(fs.readFileSync(${JSON.stringify(started)}, 'utf8'));
          await worker.terminate();
          // The read either finishes in the background or is dropped with its git.
          await until(() => gone(pid));
          const outcome = await require(${JSON.stringify(PACKAGE_ROOT)}).readWorktreeState(${JSON.stringify(gitRepo())}, ${JSON.stringify(GIT_ENV)});
          console.log(outcome.state ? 'main thread still reads' : JSON.stringify(outcome));
        })();`;
      const { status, signal, stdout, stderr } = await runNode(source);
      assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' });
      assert.equal(stdout, 'main thread still reads\n');
    });
  }
});

test('a terminated worker\'s reads end with it: queued ones start no git, running ones are killed, slots come back', { timeout: 90_000 }, async () => {
  // Each of the worker's gits writes its pid into the board and sleeps for 30 s: far
  // longer than any bound below, so that only a kill ends one in time.
  const board = tempDir('board');
  const bin = fakeGit(`echo $$ > '${board}/'.$$; /bin/mv '${board}/'.$$ '${board}/'started.$$; exec /bin/sleep 30`);
  const quick = fakeGit(PORCELAIN_EMPTY);
  const source = `${CHILD_PRELUDE}
    const { Worker } = require('worker_threads');
    const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
    const board = ${JSON.stringify(board)};
    const started = () => fs.readdirSync(board).filter((name) => name.startsWith('started.')).map((name) => Number(name.slice(8)));
    const within = (promise, ms, what) => Promise.race([
      promise,
      new Promise((resolve, reject) => setTimeout(() => reject(new Error(what + ' took more than ' + ms + ' ms')), ms).unref()),
    ]);
    const worker = new Worker(\`
      const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
      for (let i = 0; i < 20; i += 1) readWorktreeState('.', { PATH: ${JSON.stringify(bin)} });
    \`, { eval: true });
    (async () => {
      await until(() => started().length === 8);
      await worker.terminate();
      const running = started();
      // Slots come back as the killed gits are reaped: a read of this thread does not wait
      // for the abandoned ones (30 s each, and 12 more queued before it).
      const outcome = await within(readWorktreeState('.', { PATH: ${JSON.stringify(quick)} }), 15000, 'a read after the termination');
      await within(until(() => running.every(gone)), 15000, 'the killed gits to go');
      console.log(JSON.stringify({ running: running.length, startedAfter: started().length - running.length, branch: outcome.state?.branch }));
    })().catch((error) => { console.error(error.message); process.exit(1); });`;
  const { status, signal, stdout, stderr } = await runNode(source);
  assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' });
  assert.deepEqual(JSON.parse(stdout), { running: 8, startedAfter: 0, branch: 'main' });
});

test('process exit with calls in flight keeps the exit code', async () => {
  const repo = gitRepo();
  const { bin } = slowGit(5);
  // 50 calls: 40 real reads and 10 that wait for a slow git (left out where the process
  // is to end by itself).
  const issue = (slow) => `
    const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
    const calls = [];
    for (let i = 0; i < 40; i += 1) calls.push(readWorktreeState(${JSON.stringify(repo)}, ${JSON.stringify(GIT_ENV)}));
    for (let i = 0; i < ${slow}; i += 1) calls.push(readWorktreeState('.', { PATH: ${JSON.stringify(bin)} }));`;
  const endings = [
    { name: 'at once', code: 7, slow: 10, source: 'process.exit(7);' },
    { name: 'after the first settles', code: 9, slow: 10, source: 'Promise.race(calls).then(() => process.exit(9));' },
    { name: 'after twenty settle', code: 11, slow: 10, source: 'Promise.all(calls.slice(0, 20)).then(() => process.exit(11));' },
    { name: 'from a timer', code: 13, slow: 10, source: 'setTimeout(() => process.exit(13), 15);' },
    { name: 'by a natural end with exitCode set', code: 5, slow: 0, source: 'process.exitCode = 5;' },
  ];
  // Several runs each: an exit that lands while workers parse or hash is a matter of timing.
  const runs = endings.flatMap((ending) => Array.from({ length: ending.slow ? 6 : 3 }, () => ending));
  const results = await Promise.all(runs.map(({ slow, source }) => runNode(`${issue(slow)}\n${source}`)));
  results.forEach((result, index) => {
    const { name, code } = runs[index];
    assert.deepEqual(
      { status: result.status, signal: result.signal, stderr: result.stderr },
      { status: code, signal: null, stderr: '' },
      name,
    );
  });
});
