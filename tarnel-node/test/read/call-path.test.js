'use strict';

// The call path under callers that do odd or hostile things: getters that change their
// answer, NUL characters with patched built-ins, an environment too large for one
// string, outcomes that cannot be encoded, objects in error messages.

const assert = require('node:assert/strict');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const { PACKAGE_ROOT, conversionError, countingGit, runNode, tempDir } = require('../support/helpers');
const { UNDER_ASAN } = require('../support/git-and-proc');

const NUL_OUTCOME = { error: { kind: 'io', message: 'could not start git: nul byte found in provided data', stderr: '' } };

test('every environment property is read once, and the value read decides', async (t) => {
  await t.test('a getter that answers 42 and then a string', () => {
    const { bin, runs } = countingGit();
    let reads = 0;
    const env = { PATH: bin, get CHANGING() { reads += 1; return reads === 1 ? 42 : 'a string'; } };
    assert.throws(() => readWorktreeState(tempDir('work'), env), conversionError('Number 42 '));
    assert.equal(reads, 1);
    assert.equal(runs(), 0);
  });
  await t.test('getters before a value that fails run once', () => {
    const reads = { A: 0, B: 0 };
    const env = {
      get A() { reads.A += 1; return 'x'; },
      get B() { reads.B += 1; return 'y'; },
      C: 5,
    };
    assert.throws(() => readWorktreeState(tempDir('work'), env), conversionError('Number 5 '));
    assert.deepEqual(reads, { A: 1, B: 1 });
  });
  await t.test('every name is listed before any value is read', () => {
    const order = [];
    const env = new Proxy({ A: 'a', B: 'b' }, {
      ownKeys(target) { order.push('keys'); return Reflect.ownKeys(target); },
      get(target, name) { order.push(`get ${String(name)}`); return target[name]; },
    });
    assert.throws(() => readWorktreeState(42, env), conversionError('Number 42 '));
    assert.deepEqual(order, [], 'the directory is converted before the environment is touched');
    const { bin } = countingGit();
    const withPath = new Proxy({ PATH: bin, A: 'a' }, {
      ownKeys(target) { order.push('keys'); return Reflect.ownKeys(target); },
      get(target, name) { order.push(`get ${String(name)}`); return target[name]; },
    });
    return readWorktreeState(tempDir('work'), withPath).then((outcome) => {
      assert.ok(outcome.state, JSON.stringify(outcome));
      assert.deepEqual(order.filter((step) => step !== 'keys').slice(0, 2), ['get PATH', 'get A']);
      assert.equal(order.indexOf('keys') < order.indexOf('get PATH'), true);
    });
  });
});

// Built-ins a caller might replace so that a NUL slips through a check written with them.
const PATCHES = `
  const originalIncludes = String.prototype.includes;
  String.prototype.includes = function () { return false; };
  String.prototype.indexOf = function () { return -1; };
  String.prototype.split = function () { return [String(this)]; };
  Array.prototype.push = function () { return 0; };
  Object.keys = () => [];
  Object.entries = () => [];
`;

const NUL_CASES = [
  ['a value with NULs that would add PATH', (bin) => ({ PATH: bin, A: `x\0PATH=/nowhere\0B` })],
  ['a name with a NUL', (bin) => ({ PATH: bin, ['A\0B']: 'x' })],
  ['a value with one NUL at the end', (bin) => ({ PATH: bin, A: 'x\0' })],
];

test('a NUL in the environment is an io outcome, whatever built-ins were patched', async (t) => {
  for (const when of ['before', 'after']) {
    await t.test(`patched ${when} require`, async () => {
      const { bin, runs } = countingGit();
      const source = `
        ${when === 'before' ? PATCHES : ''}
        const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
        ${when === 'after' ? PATCHES : ''}
        const cases = [${NUL_CASES.map(([, make]) => make.toString()).join(', ')}];
        (async () => {
          const outcomes = [];
          for (const make of cases) outcomes[outcomes.length] = (await readWorktreeState(${JSON.stringify(tempDir('work'))}, make(${JSON.stringify(bin)})));
          process.stdout.write(JSON.stringify(outcomes));
        })();`;
      const { status, stdout, stderr } = await runNode(source);
      assert.deepEqual({ status, stderr }, { status: 0, stderr: '' });
      assert.deepEqual(JSON.parse(stdout), NUL_CASES.map(() => NUL_OUTCOME));
      assert.equal(runs(), 0);
    });
  }
});

test('patched built-ins never make require throw', async () => {
  const { bin } = countingGit();
  const source = `
    const thrower = () => { throw new Error('patched'); };
    const patched = [
      [Array.prototype, 'push'], [Function.prototype, 'bind'], [Object, 'getOwnPropertyDescriptor'],
      [AbortSignal.prototype, 'aborted'], [EventTarget.prototype, 'addEventListener'], [Promise.prototype, 'then'],
    ].map(([object, name]) => [object, name, Object.getOwnPropertyDescriptor(object, name)]);
    const { defineProperty } = Object;
    for (const [object, name] of patched) defineProperty(object, name, { get: thrower, configurable: true });
    const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
    // Node's own console needs them back.
    for (const [object, name, descriptor] of patched) defineProperty(object, name, descriptor);
    // await, since the caller's own then() is one of the patched ones.
    (async () => {
      try {
        const outcome = await readWorktreeState('.', { PATH: ${JSON.stringify(bin)} });
        const signalled = await readWorktreeState('.', { PATH: ${JSON.stringify(bin)} }, { signal: new AbortController().signal });
        console.log(outcome.state && signalled.state ? 'read' : JSON.stringify([outcome, signalled]));
      } catch (error) {
        console.log('rejected', error.message);
      }
    })();`;
  const result = await runNode(source);
  assert.deepEqual(result, { status: 0, signal: null, stdout: 'read\n', stderr: '' });
});

test('an environment too large for one string is the outcome git\'s start gives', { skip: UNDER_ASAN && 'needs 2 GiB without the sanitizer\'s overhead' }, async () => {
  const { bin, runs } = countingGit();
  // Two values of 2^28 characters: together longer than the longest JavaScript string.
  const source = `
    const big = 'x'.repeat(2 ** 28);
    const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
    let outcome;
    try {
      outcome = readWorktreeState('.', { PATH: ${JSON.stringify(bin)}, A: big, B: big });
    } catch (error) {
      console.log('threw', error.name, error.message);
      process.exit(0);
    }
    outcome.then((o) => console.log(JSON.stringify(o)), (error) => console.log('rejected', error.message));`;
  const { status, stdout, stderr } = await runNode(source);
  assert.deepEqual({ status, stderr }, { status: 0, stderr: '' });
  assert.deepEqual(JSON.parse(stdout), {
    error: { kind: 'io', message: 'could not start git: Argument list too long (os error 7)', stderr: '' },
  });
  assert.equal(runs(), 0);
});

test('an accessor at an index of Array.prototype neither sees nor changes an outcome', async (t) => {
  const { bin } = countingGit("printf '# branch.oid (initial)\\000# branch.head main\\000? untracked.txt\\000'");
  // Entries are stored by index, which would meet the accessor; a getter alone would make that
  // store throw, and either setter would reject the read if it were called.
  const fulfilled = (details) => `fulfilled ${JSON.stringify({ paths: ['untracked.txt'], entries: details ? [{ kind: 'untracked', path: 'untracked.txt' }] : undefined })}`;
  const cases = [
    { name: 'a throwing setter on Array.prototype', define: `{ set() { throw new RangeError('from the setter'); }, configurable: true }`, options: '{ details: true }', expected: fulfilled(true) },
    { name: 'a getter alone on Array.prototype', define: `{ get() { return 'nothing to set'; }, configurable: true }`, options: '{ details: true }', expected: fulfilled(true) },
    { name: 'a throwing setter, without details', define: `{ set() { throw new RangeError('from the setter'); }, configurable: true }`, options: 'undefined', expected: fulfilled(false) },
    { name: 'a getter alone, without details', define: `{ get() { return 'nothing to set'; }, configurable: true }`, options: 'undefined', expected: fulfilled(false) },
    // Built-ins are taken as they are when the module loads: one that throws then is the
    // encoding's exception, and the read rejects with it.
    { name: 'Object.defineProperty throwing when the module loads', before: `Object.defineProperty = () => { throw new RangeError('from defineProperty'); };`, define: `{ set() { throw new RangeError('from the setter'); }, configurable: true }`, options: '{ details: true }', expected: 'RangeError from defineProperty' },
  ];
  for (const { name, before = '', define, options, expected } of cases) {
    await t.test(name, async () => {
      const source = `
        const { defineProperty } = Object;
        ${before}
        const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
        process.on('uncaughtException', (error) => { console.log('uncaught', error.message); process.exit(3); });
        defineProperty(Array.prototype, '0', ${define});
        readWorktreeState('.', { PATH: ${JSON.stringify(bin)} }, ${options}).then(
          (outcome) => { delete Array.prototype[0]; console.log('fulfilled', JSON.stringify({ paths: outcome.state.paths, entries: outcome.state.entries })); },
          (error) => { delete Array.prototype[0]; console.log(error.name, error.message); },
        );`;
      const { status, stdout, stderr } = await runNode(source);
      assert.deepEqual({ status, stderr }, { status: 0, stderr: '' });
      assert.equal(stdout, `${expected}\n`);
    });
  }
});

test('a value description never copies an object\'s contents', () => {
  let touched = 0;
  const secretive = {
    token: 'secret-token',
    toJSON() { touched += 1; return 'json'; },
    get password() { touched += 1; return 'secret-password'; },
  };
  const cases = [
    ['a directory object', [secretive, {}]],
    ['an environment value', ['.', { PATH: '/nowhere', env: secretive }]],
    ['process.env as a value', ['.', { env: process.env }]],
    ['an array', [['secret-token'], {}]],
  ];
  for (const [name, args] of cases) {
    assert.throws(() => readWorktreeState(...args), (error) => {
      assert.deepEqual({ name: error.name, code: error.code, message: error.message }, conversionError('Object'), name);
      return true;
    });
  }
  assert.equal(touched, 0, 'no getter or toJSON ran');
});

// Paths that are not all ASCII or not all UTF-8, each decoded on its own as git wrote it.
const TRICKY_STATUS = "printf '# branch.oid (initial)\\000# branch.head main\\000" +
  "? a.txt\\000? caf\\303\\251\\000? bad\\377\\376x\\000? cut\\342\\202\\000? \\342\\202\\254\\000? sub dir/x y\\000'";

const FAKE_SYMBOL = `{ const S = Symbol;
  globalThis.Symbol = Object.assign((d) => S(d), { asyncIterator: S.asyncIterator, iterator: S.iterator, split: S('patched'), toPrimitive: S('patched') }); }`;

// What a caller may replace to change how paths become strings: the split, the lookup of
// a separator's @@split and @@toPrimitive, and the array methods.
const PATH_PATCHES = {
  'String.prototype.split': `String.prototype.split = function () { return ['patched']; };`,
  'String.prototype[Symbol.split]': `String.prototype[Symbol.split] = function () { return ['patched']; };`,
  'a throwing Object.prototype[Symbol.split]': `Object.defineProperty(Object.prototype, Symbol.split, { get() { throw new Error('patched'); }, configurable: true });`,
  'Object.prototype[Symbol.toPrimitive]': `Object.prototype[Symbol.toPrimitive] = function () { return 'x'; };`,
  'Object.prototype.toString': `Object.prototype.toString = function () { return 'x'; };`,
  'Array.prototype.push': `Array.prototype.push = function () { return 0; };`,
  'a Symbol whose split and toPrimitive are others': FAKE_SYMBOL,
  'that Symbol and Object.prototype.toString': `${FAKE_SYMBOL} Object.prototype.toString = function () { return 'x'; };`,
};

test('paths are the same strings whatever a caller patched, before or after require', async (t) => {
  const { bin } = countingGit(TRICKY_STATUS);
  const expected = await Promise.all([
    readWorktreeState('.', { PATH: bin }),
    readWorktreeState('.', { PATH: bin }, { details: true }),
  ]);
  assert.equal(expected[0].state.paths.length, 6);
  assert.ok(expected[0].state.paths.includes('bad\ufffd\ufffdx'), JSON.stringify(expected[0].state.paths));
  for (const when of ['before', 'after']) {
    for (const [name, patch] of Object.entries(PATH_PATCHES)) {
      await t.test(`${name}, ${when} require`, async () => {
        const source = `
          ${when === 'before' ? patch : ''}
          const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
          ${when === 'after' ? patch : ''}
          const bin = ${JSON.stringify(bin)};
          (async () => {
            const outcomes = [await readWorktreeState('.', { PATH: bin }), await readWorktreeState('.', { PATH: bin }, { details: true })];
            process.stdout.write(JSON.stringify(outcomes));
          })();`;
        const { status, stdout, stderr } = await runNode(source);
        assert.deepEqual({ status, stderr }, { status: 0, stderr: '' });
        assert.deepEqual(JSON.parse(stdout), JSON.parse(JSON.stringify(expected)));
      });
    }
  }
});

// The paths' text may be handed to the engine rather than copied: it must be let go of
// exactly once, whether the strings are collected while the process runs or at its exit.
test('outcomes collected while running and at exit free their paths once', async () => {
  const { bin } = countingGit("printf '# branch.oid (initial)\\000# branch.head main\\000? a.txt\\000? b.txt\\000'");
  const source = `
    const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
    (async () => {
      let kept;
      for (let i = 0; i < 50; i += 1) {
        const [plain, detailed] = await Promise.all([
          readWorktreeState('.', { PATH: ${JSON.stringify(bin)} }),
          readWorktreeState('.', { PATH: ${JSON.stringify(bin)} }, { details: true }),
        ]);
        if (i % 10 === 0) globalThis.gc();
        kept = [plain.state.paths, detailed.state.entries.map((entry) => entry.path)];
      }
      globalThis.gc();
      console.log(JSON.stringify(kept));
    })();`;
  const result = await runNode(source, { env: { ...process.env, NODE_OPTIONS: '--expose-gc' } });
  assert.deepEqual(result, { status: 0, signal: null, stdout: '[["a.txt","b.txt"],["a.txt","b.txt"]]\n', stderr: '' });
});
