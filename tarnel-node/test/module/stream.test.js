'use strict';

// The stream of the binding machinery, through its test-only user: a native work that
// counts, one value per period. Every row proves the work itself ended (no timer, no
// coroutine left) and that nothing reached JavaScript after the stream was closed.

const assert = require('node:assert/strict');
const test = require('node:test');
const { setImmediate: nextTurn } = require('node:timers/promises');

const { ADDON_PATH, runNode, tempDir } = require('../support/helpers');
const { waitFor } = require('../support/git-and-proc');

// Read once when the module is registered, so it must be set before this first load.
process.env.TARNEL_TEST_EXPORTS = '1';
const native = require(ADDON_PATH);

const FOREVER = -1;
const NEVER = -1;

// Opens a counting stream and records what reaches JavaScript.
function counting({ count = FOREVER, periodMs = 1, failEncodingAt = NEVER, closeWithError = false, closeAtValue = NEVER } = {}) {
  const record = { values: [], closes: [], closedHere: false, valuesAfterClose: 0 };
  let onValue = () => {};
  let resolveClosed;
  record.closed = new Promise((resolve) => { resolveClosed = resolve; });
  record.handle = native.testCountingStream(
    count,
    periodMs,
    (value) => {
      if (record.closedHere || record.closes.length > 0) record.valuesAfterClose += 1;
      record.values.push(value);
      if (value === closeAtValue) record.close();
      onValue();
    },
    (error) => {
      record.closes.push(error);
      resolveClosed(error);
    },
    failEncodingAt,
    closeWithError,
  );
  record.close = () => {
    record.closedHere = true;
    return record.handle.close();
  };
  // Resolves once `count` values have arrived, on the turn of the last one.
  record.untilValues = (count, limitMs = 60_000) => new Promise((resolve, reject) => {
    const done = () => record.values.length >= count;
    if (done()) return resolve();
    const timer = setTimeout(() => {
      onValue = () => {};
      reject(new Error(`gave up after ${limitMs} ms waiting for ${count} values; ${record.values.length} arrived`));
    }, limitMs);
    onValue = () => {
      if (!done()) return;
      onValue = () => {};
      clearTimeout(timer);
      resolve();
    };
  });
  return record;
}

const allWorkEnded = () => waitFor(() => native.testCountingStreamsRunning() === 0, 'every counting work to end');

const range = (count) => Array.from({ length: count }, (_, index) => index);

test('values arrive in order, then the native side closes once', async (t) => {
  const cases = [
    { name: 'one per period', count: 5, periodMs: 5 },
    { name: 'a burst of many', count: 2000, periodMs: 0 },
    { name: 'none at all', count: 0, periodMs: 0 },
  ];
  for (const { name, count, periodMs } of cases) {
    await t.test(name, async () => {
      const stream = counting({ count, periodMs });
      assert.equal(await stream.closed, undefined);
      await allWorkEnded();
      await nextTurn();
      assert.deepEqual(stream.values, range(count));
      assert.equal(stream.closes.length, 1);
      assert.equal(stream.valuesAfterClose, 0);
    });
  }
});

test('a close from the native side can carry an error', async () => {
  const stream = counting({ count: 3, periodMs: 0, closeWithError: true });
  const error = await stream.closed;
  assert.ok(error instanceof Error);
  assert.deepEqual({ code: error.code, message: error.message }, { code: 'GenericFailure', message: 'counted out' });
  assert.deepEqual(stream.values, [0, 1, 2]);
  await allWorkEnded();
});

// After a close from JavaScript: the work ended, nothing more arrived, the close callback
// did not run, and closing again or ref/unref do nothing.
async function closedFromJavaScript(stream, seenAtClose) {
  // The work is gone, so the stream cannot have been kept busy in the meantime.
  await allWorkEnded();
  await new Promise((resolve) => { setTimeout(resolve, 20); });
  assert.equal(stream.values.length, seenAtClose);
  assert.equal(stream.valuesAfterClose, 0);
  assert.deepEqual(stream.closes, [], 'the close callback is for closes from the native side');
  stream.close();
  stream.handle.ref();
  stream.handle.unref();
}

test('a close from JavaScript cancels the work and nothing arrives after it', async (t) => {
  const cases = [
    { name: 'right after opening', after: 0 },
    { name: 'after some values', after: 3 },
    { name: 'in the middle of a burst', after: 100, periodMs: 0 },
  ];
  for (const { name, after, periodMs = 1 } of cases) {
    await t.test(name, async () => {
      const stream = counting({ periodMs });
      await stream.untilValues(after);
      const seenAtClose = stream.values.length;
      assert.equal(stream.close(), stream.handle, 'close() returns the handle');
      await closedFromJavaScript(stream, seenAtClose);
    });
  }
  // A close from inside the value callback, while the stream is delivering: later values
  // queued in the same turn must not arrive.
  for (const periodMs of [1, 0]) {
    await t.test(`from inside the value callback (${periodMs ? 'one per period' : 'a burst'})`, async () => {
      const stream = counting({ periodMs, closeAtValue: 3 });
      await stream.untilValues(4);
      assert.equal(stream.closedHere, true, 'the close in the callback');
      await closedFromJavaScript(stream, 4);
    });
  }
});

test('a value that cannot be encoded closes the stream with the pending exception', async () => {
  const stream = counting({ periodMs: 0, failEncodingAt: 4 });
  const error = await stream.closed;
  assert.ok(error instanceof TypeError);
  assert.equal(error.message, 'this count does not encode');
  await allWorkEnded();
  await nextTurn();
  assert.deepEqual(stream.values, [0, 1, 2, 3]);
  assert.equal(stream.valuesAfterClose, 0);
});

test('the handle\'s methods refuse other receivers, a handle of another kind too', async () => {
  const stream = counting({ count: 1 });
  let closed;
  const watched = new Promise((resolve) => { closed = resolve; });
  const watcher = native.watchWorktreeState(tempDir('not-a-repo'), { PATH: '/nowhere' }, {
    __proto__: null, debounceMs: 0, pollMs: -1, readBits: 0, onEvent: () => {}, onClose: closed,
  });
  for (const method of ['close', 'ref', 'unref']) {
    for (const other of [{}, watcher]) {
      assert.throws(() => stream.handle[method].call(other), { code: 'InvalidArg' }, method);
    }
  }
  for (const method of ['refresh', 'close', 'ref', 'unref']) {
    for (const other of [{}, stream.handle]) {
      assert.throws(() => watcher[method].call(other, 1), { code: 'InvalidArg' }, method);
    }
  }
  watcher.close();
  await watched;
  return stream.closed;
});

test('the callbacks must be functions, and nothing starts otherwise', async () => {
  assert.throws(() => native.testCountingStream(1, 0, 'no', () => {}, NEVER, false), { code: 'FunctionExpected' });
  assert.throws(() => native.testCountingStream(1, 0, () => {}, null, NEVER, false), { code: 'FunctionExpected' });
  assert.equal(native.testCountingStreamsRunning(), 0);
});

// A child process with the test exports, whose exit status and output tell what happened.
function runChild(body) {
  const source = `
    const native = require(${JSON.stringify(ADDON_PATH)});
    const { Worker } = require('worker_threads');
    ${body}`;
  return runNode(source, { env: { ...process.env, TARNEL_TEST_EXPORTS: '1' } });
}

test('ref and unref hold and release the event loop', async (t) => {
  const cases = [
    {
      name: 'an open stream keeps the process alive until it closes',
      body: `native.testCountingStream(5, 10, (v) => console.log(v), () => console.log('closed'), -1, false);`,
      stdout: '0\n1\n2\n3\n4\nclosed\n',
    },
    {
      name: 'an unref\'d stream that never closes lets the process end',
      body: `native.testCountingStream(-1, 1000, () => console.log('value'), () => {}, -1, false).unref(); console.log('end');`,
      stdout: 'end\n',
    },
    {
      name: 'ref after unref holds it again',
      body: `const h = native.testCountingStream(3, 10, (v) => console.log(v), () => console.log('closed'), -1, false);
             h.unref(); h.ref();`,
      stdout: '0\n1\n2\nclosed\n',
    },
  ];
  for (const { name, body, stdout } of cases) {
    await t.test(name, async () => {
      const result = await runChild(body);
      assert.deepEqual(result, { status: 0, signal: null, stdout, stderr: '' });
    });
  }
});

test('the teardown of a worker thread or of the process closes open streams', async (t) => {
  const cases = [
    {
      name: 'a terminated worker',
      body: `
        const worker = new Worker(\`
          const native = require(${JSON.stringify(ADDON_PATH)});
          for (let i = 0; i < 20; i += 1) native.testCountingStream(-1, 0, () => {}, () => {}, -1, false);
          require('worker_threads').parentPort.postMessage('open');
        \`, { eval: true });
        worker.once('message', async () => {
          await new Promise((resolve) => setTimeout(resolve, 50));
          await worker.terminate();
          const started = Date.now();
          while (native.testCountingStreamsRunning() !== 0 && Date.now() - started < 30000) {
            await new Promise((resolve) => setTimeout(resolve, 10));
          }
          console.log('running after terminate:', native.testCountingStreamsRunning());
        });`,
      stdout: 'running after terminate: 0\n',
    },
    {
      name: 'process.exit with busy streams',
      body: `
        for (let i = 0; i < 20; i += 1) native.testCountingStream(-1, 0, () => {}, () => {}, -1, false);
        setTimeout(() => { console.log('exiting'); process.exit(0); }, 50);`,
      stdout: 'exiting\n',
    },
  ];
  for (const { name, body, stdout } of cases) {
    await t.test(name, async () => {
      const result = await runChild(body);
      assert.deepEqual(result, { status: 0, signal: null, stdout, stderr: '' });
    });
  }
});

test('the test exports exist only when asked for at load', async () => {
  const result = await runNode(
    `const native = require(${JSON.stringify(ADDON_PATH)}); console.log(Object.keys(native).join(','));`,
    { env: { ...process.env, TARNEL_TEST_EXPORTS: '' } },
  );
  assert.deepEqual(result, { status: 0, signal: null, stdout: 'readWorktreeState,watchWorktreeState\n', stderr: '' });
});
