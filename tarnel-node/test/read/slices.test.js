'use strict';

// The outcome's arrays built a slice of records at a time, as a large read hands them over
// while git still runs: wherever the slices fall, the outcome is the one of the whole output
// (paths, entries, their order, the fingerprint, the shape). The boundaries are chosen exactly
// through the test-only testSlicedOutcome, which hands over a slice after every piece; a large
// read through a fake git checks the same end to end, and its abort.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { ADDON_PATH, PACKAGE_ROOT, fakeGit, runNode, tempDir } = require('../support/helpers');
const { childrenOf, waitFor } = require('../support/git-and-proc');
const { assertSameOutcome, expectedOutcome } = require('../support/porcelain-reference');

// Read once when the module is registered, so it must be set before this first load.
process.env.TARNEL_TEST_EXPORTS = '1';
const native = require(ADDON_PATH);
const { readWorktreeState } = require('../../..');

const OID = '1234567890abcdef1234567890abcdef12345678';
const IDS = `100644 100644 100644 ${OID} ${OID}`;
const HEADERS = `# branch.oid ${OID}\0# branch.head main\0`;
// Longer than any inline string of the engine's, so that a string made from a view that was
// given back would show.
const LONG = 'src/very/deeply/nested/directory/with a space/file-name.txt';
const bytes = (...parts) => Buffer.concat(parts.map((part) => (Buffer.isBuffer(part) ? part : Buffer.from(part, 'latin1'))));
const records = (...list) => bytes(...list.flatMap((record) => [record, '\0']));

const CASES = [
  { name: 'zero records', input: bytes(HEADERS) },
  {
    name: 'a rename split from its source',
    input: bytes(HEADERS, records(`? ${LONG}`, `2 R. N... ${IDS} R087 new ${LONG}`, `old ${LONG}`, `1 .M N... ${IDS} b`)),
  },
  {
    name: 'paths of invalid UTF-8 at a boundary',
    input: bytes(
      HEADERS,
      records('? a\xC3', `? \xFF${LONG}`, `2 R. N... ${IDS} R100 n\xE2\x82`, 'o\xF0\x9F', '? \xC3\xA9t\xC3\xA9'),
    ),
  },
  {
    name: 'ignored entries and a header between paths',
    input: bytes(HEADERS, records('? a', `! ${LONG}`, '# branch.upstream origin/main', '! \xFF', `u UU N... 100644 ${IDS} ${OID} c`, '? b')),
  },
];

// Every cut into two pieces, and a piece per byte.
function cutsOf(input) {
  const out = [];
  for (let at = 0; at <= input.length; at += 1) out.push({ label: `cut at ${at}`, pieces: [input.subarray(0, at), input.subarray(at)] });
  out.push({ label: 'a piece per byte', pieces: [...input].map((byte) => Buffer.from([byte])) });
  return out;
}

// The outcome of a read of `input` by readWorktreeState, from a fake git that prints it.
async function readOf(input, options) {
  const file = path.join(tempDir('slices'), 'output');
  fs.writeFileSync(file, input);
  return readWorktreeState(tempDir('slices-dir'), { PATH: fakeGit(`/bin/cat '${file}'`) }, options);
}

test('wherever the slices fall, the outcome is that of the whole output, with and without details', async (t) => {
  for (const { name, input } of CASES) {
    await t.test(name, async () => {
      assertSameOutcome(await readOf(input), expectedOutcome(input));
      for (const details of [false, true]) {
        const whole = await readOf(input, details ? { details: true } : undefined);
        for (const { label, pieces } of cutsOf(input)) {
          assertSameOutcome(await native.testSlicedOutcome(pieces, details), whole, `${label}, details ${details}`);
        }
      }
    });
  }
});

test('slices whose paths come from strings of each slice still share them between paths and entries', async () => {
  const input = CASES[1].input;
  const outcome = await native.testSlicedOutcome(cutsOf(input).at(-1).pieces, true);
  const { paths, entries } = outcome.state;
  assert.deepEqual(entries.map((entry) => entry.path), [paths[0], paths[1], paths[3]]);
  assert.equal(entries[1].from, paths[2]);
});

// Enough records that a read hands slices over: its output outgrows the drain's first chunk
// many times, with every kind of record and invalid UTF-8 spread through it.
function largeOutput(count) {
  const parts = [HEADERS];
  for (let i = 0; i < count; i += 1) {
    const name = `${LONG}/${i}`;
    switch (i % 7) {
      case 0: parts.push(`2 R. N... ${IDS} R0${50 + (i % 40)} ${name}.new\0${name}.old\0`); break;
      case 1: parts.push(`? ${name}\xFF\xC3\0`); break;
      case 2: parts.push(`1 .M N... ${IDS} ${name}\0`); break;
      case 3: parts.push(`! ${name}.o\0`); break;
      default: parts.push(`? ${name}\0`);
    }
  }
  return Buffer.from(parts.join(''), 'latin1');
}

test('a read large enough to hand slices over gives the outcome of the whole output', async () => {
  const input = largeOutput(60_000);
  const expected = expectedOutcome(input);
  assert.ok(expected.state.paths.length > 50_000);
  assertSameOutcome(await readOf(input), expected);
  const detailed = await readOf(input, { details: true });
  assertSameOutcome(await native.testSlicedOutcome([input], true), detailed);
  assert.equal(detailed.state.entries.length, 60_000);
  assert.deepEqual(detailed.state.paths, expected.state.paths);
});

test('an abort after slices were handed over rejects with an AbortError and leaves nothing behind', async () => {
  const input = largeOutput(60_000);
  const board = tempDir('slices-abort');
  const file = path.join(board, 'output');
  const written = path.join(board, 'written');
  fs.writeFileSync(file, input);
  // Everything is written before git waits, so that the read has parsed it and handed it over.
  const bin = fakeGit(`/bin/cat '${file}'; : > '${written}'; exec /bin/sleep 30`);
  for (const details of [false, true]) {
    const controller = new AbortController();
    const call = readWorktreeState(tempDir('slices-dir'), { PATH: bin }, { signal: controller.signal, details });
    await waitFor(() => fs.existsSync(written), 'git to have written its output');
    controller.abort();
    await assert.rejects(call, { name: 'AbortError' });
    fs.rmSync(written);
  }
  await waitFor(() => childrenOf().length === 0, 'no child process');
});

test('a worker terminated after slices were handed over ends cleanly, and the main thread still reads', async () => {
  const input = largeOutput(60_000);
  const board = tempDir('slices-worker');
  const file = path.join(board, 'output');
  const written = path.join(board, 'written');
  fs.writeFileSync(file, input);
  const slow = fakeGit(`/bin/cat '${file}'; echo $$ > '${written}.tmp'; /bin/mv '${written}.tmp' '${written}'; exec /bin/sleep 30`);
  const quick = fakeGit(`/bin/cat '${file}'`);
  const source = `
    const fs = require('fs');
    const { Worker } = require('worker_threads');
    const until = (check) => new Promise((resolve) => { const poll = () => (check() ? resolve() : setTimeout(poll, 20)); poll(); });
    const gone = (pid) => { try { process.kill(pid, 0); return false; } catch { return true; } };
    const worker = new Worker(\`
      require(${JSON.stringify(PACKAGE_ROOT)}).readWorktreeState('.', { PATH: ${JSON.stringify(slow)} }, { details: true })
        .then(() => console.log('the abandoned call settled'));
    \`, { eval: true });
    (async () => {
      await until(() => fs.existsSync(${JSON.stringify(written)}));
      const pid = Number(fs.readFileSync(${JSON.stringify(written)}, 'utf8'));
      await worker.terminate();
      await until(() => gone(pid));
      const outcome = await require(${JSON.stringify(PACKAGE_ROOT)}).readWorktreeState('.', { PATH: ${JSON.stringify(quick)} });
      console.log(outcome.state.paths.length);
    })();`;
  const { status, signal, stdout, stderr } = await runNode(source);
  assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' });
  assert.equal(stdout, `${expectedOutcome(input).state.paths.length}\n`);
});

// Storing an element by index that an array does not have yet walks its prototype chain, where
// a caller's accessor or proxy would see (and could keep) the strings of slices after the first.
const PROTOTYPE_PATCHES = {
  'setters on Array.prototype inside later slices': `
    for (const key of ['9000', '20000']) {
      Object.defineProperty(Array.prototype, key, { set(value) { note(value); }, configurable: true });
    }
    restore = () => { delete Array.prototype[9000]; delete Array.prototype[20000]; };`,
  'a setter on Object.prototype inside a later slice': `
    Object.defineProperty(Object.prototype, '20000', { set(value) { note(value); }, configurable: true });
    restore = () => { delete Object.prototype[20000]; };`,
  // Defining an element instead must read nothing of Object.prototype's as its descriptor.
  'a setter on Array.prototype, and get and set on Object.prototype': `
    Object.defineProperty(Array.prototype, '9000', { set(value) { note(value); }, configurable: true });
    for (const key of ['get', 'set']) {
      Object.defineProperty(Object.prototype, key, { __proto__: null, value(value) { note(value); return value; }, configurable: true, writable: true });
    }
    restore = () => { delete Array.prototype[9000]; delete Object.prototype.get; delete Object.prototype.set; };`,
  'a proxy that keeps every store, put above Array.prototype': `
    Object.setPrototypeOf(Array.prototype, new Proxy(Object.prototype, { set(target, key, value) { note(value); return true; } }));
    restore = () => { Object.setPrototypeOf(Array.prototype, Object.prototype); };`,
  'an object with an accessor, put above Array.prototype': `
    Object.setPrototypeOf(Array.prototype, Object.create(Object.prototype, { 9000: { set(value) { note(value); } } }));
    restore = () => { Object.setPrototypeOf(Array.prototype, Object.prototype); };`,
};

test('accessors and proxies on the arrays\' prototypes never see or change a sliced outcome', async (t) => {
  const input = largeOutput(24_000);
  const board = tempDir('slices-hostile');
  const file = path.join(board, 'output');
  // A file rather than the child's stdout, whose chunks would each be decoded on their own.
  const answer = path.join(board, 'answer.json');
  fs.writeFileSync(file, input);
  const env = { PATH: fakeGit(`/bin/cat '${file}'`) };
  // Cuts of about 2,000 records, so that indices 9000 and 20000 are in later slices.
  const cut = (whole) => Array.from({ length: 12 }, (_, at) => whole.subarray((at * whole.length) / 12, ((at + 1) * whole.length) / 12));
  const pieces = cut(input);
  const expected = [];
  for (const details of [false, true]) {
    expected.push(await readOf(input, details ? { details: true } : undefined));
    expected.push(await native.testSlicedOutcome(pieces, details));
  }
  assert.ok(expected[0].state.paths.length > 20_000);
  assertSameOutcome(expected[1], expected[0]);
  for (const [name, patch] of Object.entries(PROTOTYPE_PATCHES)) {
    await t.test(name, async () => {
      const source = `
        const fs = require('fs');
        process.env.TARNEL_TEST_EXPORTS = '1';
        const native = require(${JSON.stringify(ADDON_PATH)});
        const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
        const pieces = (${cut})(fs.readFileSync(${JSON.stringify(file)}));
        // Only what the read makes counts: Node's own code may store by index too.
        let seen = 0;
        const note = (value) => {
          if (typeof value === 'string' ? value.includes(${JSON.stringify(LONG)}) : typeof value === 'object' && value !== null && 'kind' in value) seen += 1;
        };
        let restore = () => {};
        (async () => {
          // Kept in a Map meanwhile: the test's own stores by index would meet the patch too.
          const got = new Map();
          try {
            ${patch}
            for (const details of [false, true]) {
              got.set(got.size, await readWorktreeState('.', ${JSON.stringify(env)}, details ? { details: true } : undefined));
              got.set(got.size, await native.testSlicedOutcome(pieces, details));
            }
          } finally {
            restore();
          }
          fs.writeFileSync(${JSON.stringify(answer)}, JSON.stringify({ seen, outcomes: [...got.values()] }));
        })();`;
      const { status, stderr } = await runNode(source);
      assert.deepEqual({ status, stderr }, { status: 0, stderr: '' });
      const { seen, outcomes } = JSON.parse(fs.readFileSync(answer, 'utf8'));
      assert.equal(seen, 0, 'the accessor or proxy saw none of the read\'s values');
      assert.deepEqual(outcomes, JSON.parse(JSON.stringify(expected)));
    });
  }
});
