'use strict';

// Argument conversion: the synchronous errors, and the environment object becoming
// git's whole environment.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const { ADDON_PATH, FORCED_ENV: FORCED, conversionError, countingGit, fakeGit, gitRepo, tempDir } = require('../support/helpers');

// A fake git that copies the environment it was started with to `dump`. It reads
// /proc rather than process.env, which hides names such as "0".
function dumpingGit() {
  const dump = path.join(tempDir('dump'), 'environ');
  const bin = fakeGit(
    `const fs = require('fs');
     fs.writeFileSync(${JSON.stringify(dump)}, fs.readFileSync('/proc/self/environ'));
     process.stdout.write('# branch.oid (initial)\\0# branch.head main\\0');`,
    { interpreter: process.execPath },
  );
  return { bin, read: () => parseEnviron(fs.readFileSync(dump, 'utf8')) };
}

function parseEnviron(text) {
  const env = {};
  for (const entry of text.split('\0').filter(Boolean)) {
    const separator = entry.indexOf('=');
    env[entry.slice(0, separator)] = entry.slice(separator + 1);
  }
  return env;
}

test('wrong arguments throw synchronously and start no git', () => {
  const { bin, runs } = countingGit();
  const getterError = new RangeError('from the getter');
  const throwingGetter = { PATH: bin, get BROKEN() { throw getterError; } };
  const cases = [
    { name: 'number directory', args: [42, { PATH: bin }], expected: conversionError('Number 42 ') },
    { name: 'boolean directory', args: [true, { PATH: bin }], expected: conversionError('Boolean true ') },
    { name: 'bigint directory', args: [10n, { PATH: bin }], expected: conversionError('BigInt 10 ') },
    { name: 'undefined directory', args: [undefined, { PATH: bin }], expected: conversionError('Undefined') },
    { name: 'null directory', args: [null, { PATH: bin }], expected: conversionError('Null') },
    { name: 'symbol directory', args: [Symbol('dir'), { PATH: bin }], expected: conversionError('Symbol') },
    { name: 'object directory', args: [{ a: [1, 'x'] }, { PATH: bin }], expected: conversionError('Object') },
    { name: 'function directory', args: [function named() {}, { PATH: bin }], expected: conversionError('function named(..) ') },
    { name: 'no arguments', args: [], expected: conversionError('Undefined') },
    { name: 'missing environment', args: ['.'], expected: (error) => error instanceof TypeError && !('code' in error) },
    { name: 'null environment', args: ['.', null], expected: (error) => error instanceof TypeError && !('code' in error) },
    { name: 'null value', args: ['.', { PATH: bin, A: null }], expected: conversionError('Null') },
    { name: 'number value', args: ['.', { PATH: bin, A: 5 }], expected: conversionError('Number 5 ') },
    { name: 'object value', args: ['.', { PATH: bin, A: {} }], expected: conversionError('Object') },
    { name: 'inherited number value', args: ['.', Object.create({ A: 1.5 })], expected: conversionError('Number 1.5 ') },
    { name: 'throwing getter', args: ['.', throwingGetter], expected: (error) => error === getterError },
  ];
  for (const { name, args, expected } of cases) {
    let returned;
    assert.throws(() => { returned = readWorktreeState(...args); }, expected, name);
    assert.equal(returned, undefined, name);
  }
  assert.equal(runs(), 0);
});

test('a call that converts fine runs git once', async () => {
  const { bin, runs } = countingGit();
  const outcome = await readWorktreeState(tempDir('work'), { PATH: bin });
  assert.ok(outcome.state, JSON.stringify(outcome));
  assert.equal(runs(), 1);
});

// The package and the native module share one conversion; both must give git the same
// environment.
const ENTRY_POINTS = [
  ['the package', readWorktreeState],
  ['the native module', require(ADDON_PATH).readWorktreeState],
];

test('the environment object is git\'s whole environment, less scrubbed names', async (t) => {
  for (const [entry, read] of ENTRY_POINTS) {
    await t.test(entry, async () => {
      const { bin, read: received } = dumpingGit();
      const proto = { INHERITED: 'from the prototype', get VIA_GETTER() { return 'got'; } };
      const env = Object.assign(Object.create(proto), {
        PATH: bin,
        KEEP: 'a=b c\u00e9',
        0: 'index key',
        LEFT_OUT: undefined,
        GIT_DIR: '/elsewhere',
        Git_Work_Tree: '/elsewhere',
        GIT_CONFIG_KEY_12: 'core.pager',
        GIT_CONFIG_VALUE_3: 'x',
        GIT_CONFIG_KEY_X: 'not a numbered family',
        GIT_CONFIG_GLOBAL: '/dev/null',
        LC_ALL: 'de_DE.UTF-8',
        pager: 'less',
        EMPTY: '',
        // The value is read under the name as given, then the name is converted.
        'LONE_\uD800': 'under a lone surrogate',
        [Symbol('symbol keys are skipped')]: 'no',
      });
      Object.defineProperty(env, 'HIDDEN', { value: 'not enumerable', enumerable: false });

      const outcome = await read(tempDir('work'), env);
      assert.ok(outcome.state, JSON.stringify(outcome));
      assert.deepEqual(received(), {
        0: 'index key',
        PATH: bin,
        KEEP: 'a=b c\u00e9',
        GIT_CONFIG_KEY_X: 'not a numbered family',
        GIT_CONFIG_GLOBAL: '/dev/null',
        EMPTY: '',
        INHERITED: 'from the prototype',
        VIA_GETTER: 'got',
        'LONE_\uFFFD': 'under a lone surrogate',
        ...FORCED,
      });
    });
  }
});

test('each environment getter runs once', async () => {
  const { bin } = dumpingGit();
  let reads = 0;
  const env = { PATH: bin, get COUNTED() { reads += 1; return 'x'; } };
  const outcome = await readWorktreeState(tempDir('work'), env);
  assert.ok(outcome.state, JSON.stringify(outcome));
  assert.equal(reads, 1);
});

test('process.env passes the process environment', async (t) => {
  const { bin, read } = dumpingGit();
  const saved = { ...process.env };
  t.after(() => {
    for (const name of Object.keys(process.env)) delete process.env[name];
    Object.assign(process.env, saved);
  });
  for (const name of Object.keys(process.env)) delete process.env[name];
  Object.assign(process.env, { PATH: bin, TARNEL_SENTINEL: 'inherited', GIT_DIR: '/elsewhere', PAGER: 'less' });

  const outcome = await readWorktreeState(tempDir('work'), process.env);
  assert.ok(outcome.state, JSON.stringify(outcome));
  assert.deepEqual(read(), { PATH: bin, TARNEL_SENTINEL: 'inherited', ...FORCED });
});

test('an empty object gives git only the forced variables', async () => {
  // Without PATH the real git is found on the default search path; the repository's
  // fsmonitor hook then shows what git was given.
  const dump = path.join(tempDir('dump'), 'environ');
  const hook = path.join(tempDir('hook'), 'fsmonitor');
  const copy = `const fs = require('fs'); fs.writeFileSync(${JSON.stringify(dump)}, fs.readFileSync('/proc/self/environ'));`;
  fs.writeFileSync(hook, `#!${process.execPath}\n${copy}\nprocess.exit(1);\n`, { mode: 0o755 });
  const dir = gitRepo();
  fs.appendFileSync(path.join(dir, '.git', 'config'), `[core]\n\tfsmonitor = ${hook}\n`);

  const outcome = await readWorktreeState(dir, {});
  assert.ok(outcome.state, JSON.stringify(outcome));
  const seen = parseEnviron(fs.readFileSync(dump, 'utf8'));
  // git itself adds these before it runs a hook.
  const addedByGit = ['GIT_EXEC_PATH', 'GIT_PREFIX', 'PATH'];
  for (const name of Object.keys(seen)) {
    assert.ok(name in FORCED || addedByGit.includes(name), `unexpected variable ${name}`);
  }
  for (const [name, value] of Object.entries(FORCED)) assert.equal(seen[name], value, name);
  assert.ok(!('HOME' in seen) && Object.keys(process.env).length > Object.keys(seen).length);
});

test('a property put on Object.prototype is no option: defaults come from a null-prototype object', async (t) => {
  const { GIT_ENV } = require('../support/helpers');
  const { watchWorktreeState } = require('../../..');
  const dir = gitRepo();
  // The environment takes inherited keys as well (as child_process does): one without a
  // prototype keeps the polluting property out of it, so that only the options can see it.
  const env = { __proto__: null, ...GIT_ENV };
  const baseline = await readWorktreeState(dir, env);
  const live = new AbortController().signal;
  // Each value either throws when read as an option or changes what the call does.
  const statusBar = ['details', 'aheadBehind', 'stash', 'counts', 'operation'].flatMap((name) => [[name, 'yes'], [name, true]]);
  const signals = [['signal', 'x'], ['signal', AbortSignal.abort()]];
  const rows = [
    ...[...signals, ...statusBar].map(([name, value]) => ({ fn: 'read', name, value })),
    ...[
      ...signals, ...statusBar,
      ['debounceMs', 'x'], ['debounceMs', -1], ['pollMs', 'x'], ['pollMs', 1], ['persistent', 'yes'], ['persistent', false],
      ['fastReads', 'yes'], ['fastReads', false],
      // The native start's own settings, which no caller passes.
      ['aborted', () => true], ['readBits', -1], ['onEvent', 'x'],
    ].map(([name, value]) => ({ fn: 'watch', name, value })),
  ];
  // No options, options that are not an object, and an own signal: addEventListener's
  // options must not inherit one either.
  const calls = [[], [undefined], [5], [null], [{ signal: live }]];
  for (const { fn, name, value } of rows) {
    const shown = { object: 'an aborted signal', function: 'a function' }[typeof value] ?? JSON.stringify(value);
    await t.test(`${fn}: Object.prototype.${name} = ${shown}`, async () => {
      for (const extra of calls) {
        // An own signal already covers 'signal' itself.
        if (extra[0]?.signal !== undefined && name !== 'signal') continue;
        let result;
        Object.prototype[name] = value;
        try {
          result = fn === 'read' ? readWorktreeState(dir, env, ...extra) : watchWorktreeState(dir, env, ...extra);
        } finally {
          delete Object.prototype[name];
        }
        if (fn === 'read') {
          assert.deepEqual(await result, baseline);
          continue;
        }
        const watcher = result;
        try {
          assert.equal(watcher.mode, 'events');
          assert.equal(watcher.closed, false);
          const first = await new Promise((resolve) => {
            watcher.once('change', resolve);
            watcher.once('close', () => resolve('closed before its first change'));
          });
          assert.deepEqual(first, baseline);
          // The first outcome may come before the read path is decided; a refresh comes after.
          await watcher.refresh();
          assert.equal(watcher.readPath, 'fast', 'fastReads came from Object.prototype');
        } finally {
          watcher.close();
        }
      }
    });
  }
});
