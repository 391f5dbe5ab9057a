'use strict';

// watchWorktreeState on real repositories with real file-system events: what is
// emitted, refresh(), the removed worktree, closing, and the argument errors. Waits are
// for outcomes, with generous limits; nothing here asserts a time.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState, watchWorktreeState, WorktreeWatcher } = require('../../..');
const { GIT_ENV, git, gitRepo, tempDir } = require('../support/helpers');
const { recordingGit, waitFor } = require('../support/git-and-proc');
const {
  changeShows, firstOutcome, recordedWatcher: watch, untilLatestIs, untilWatcher,
} = require('../support/watching');

function closed(watcher) {
  return new Promise((resolve) => { watcher.once('close', resolve); });
}

test('the first change is what readWorktreeState gives', async (t) => {
  const dir = gitRepo();
  fs.writeFileSync(path.join(dir, 'file'), 'one\n');
  const { watcher, record } = watch(t, dir);
  assert.ok(watcher instanceof WorktreeWatcher);
  assert.equal(watcher.latest, undefined);
  assert.equal(watcher.mode, 'events');
  await firstOutcome(watcher, { record });
  assert.deepEqual(record.changes[0], await readWorktreeState(dir, GIT_ENV));
  assert.equal(watcher.latest, record.changes[0]);
  assert.deepEqual(record.modes, []);
});

test('details: true gives the same detailed state as readWorktreeState, at first and after a change', async (t) => {
  const dir = gitRepo();
  fs.writeFileSync(path.join(dir, 'staged'), 'one\n');
  git(dir, 'add', 'staged');
  const { watcher, record } = watch(t, dir, GIT_ENV, { debounceMs: 20, details: true });
  await firstOutcome(watcher, { record });
  assert.deepEqual(record.changes[0], await readWorktreeState(dir, GIT_ENV, { details: true }));
  assert.deepEqual(record.changes[0].state.entries.map((entry) => [entry.kind, entry.index, entry.path]), [['changed', 'A', 'staged']]);
  await changeShows(watcher, record, dir, () => fs.writeFileSync(path.join(dir, 'new'), 'two\n'), GIT_ENV, { details: true });
  assert.deepEqual(watcher.latest.state.entries.map((entry) => [entry.kind, entry.path]), [
    ['changed', 'staged'],
    ['untracked', 'new'],
  ]);
});

test('each step leads to a change equal to a fresh read', async (t) => {
  const dir = gitRepo();
  fs.writeFileSync(path.join(dir, 'tracked'), 'one\n');
  git(dir, 'add', 'tracked');
  git(dir, 'commit', '-q', '-m', 'tracked');
  const { watcher, record } = watch(t, dir);
  await firstOutcome(watcher, { record });
  const steps = [
    ['edit a tracked file', () => fs.appendFileSync(path.join(dir, 'tracked'), 'two\n')],
    ['create a file in a brand-new nested directory', () => {
      fs.mkdirSync(path.join(dir, 'a', 'b', 'c'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'a', 'b', 'c', 'new'), 'new\n');
    }],
    ['write a second file into the new directory', () => fs.writeFileSync(path.join(dir, 'a', 'b', 'c', 'second'), '2\n')],
    ['git add', () => git(dir, 'add', '-A')],
    ['commit', () => git(dir, 'commit', '-q', '-m', 'step')],
    ['delete a file', () => fs.rmSync(path.join(dir, 'a', 'b', 'c', 'new'))],
  ];
  for (const [name, step] of steps) {
    await t.test(name, () => changeShows(watcher, record, dir, step));
  }
});

test('writes into an ignored directory start no git', async (t) => {
  const dir = gitRepo();
  fs.writeFileSync(path.join(dir, '.gitignore'), 'ignored/\n');
  fs.mkdirSync(path.join(dir, 'ignored'));
  git(dir, 'add', '.gitignore');
  git(dir, 'commit', '-q', '-m', 'ignore');
  const { env, runs } = recordingGit();
  const { watcher, record } = watch(t, dir, env);
  await firstOutcome(watcher, { record });
  // Let the set-up's own helper gits finish before counting.
  await watcher.refresh();
  runs();
  for (let i = 0; i < 200; i += 1) fs.writeFileSync(path.join(dir, 'ignored', `f${i}`), 'x');
  fs.mkdirSync(path.join(dir, 'ignored', 'deeper', 'still'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'ignored', 'deeper', 'still', 'f'), 'x');
  // Long enough for a debounced read to have started, were one due.
  await new Promise((resolve) => { setTimeout(resolve, 1000); });
  assert.deepEqual(runs(), []);
  // The watcher is still watching: a tracked change starts a read.
  await changeShows(watcher, record, dir, () => fs.writeFileSync(path.join(dir, 'seen'), 'x'), env);
  assert.ok(runs().length > 0);
});

test('refresh() resolves with a change made just before it', async (t) => {
  const dir = gitRepo();
  const { watcher, record } = watch(t, dir, GIT_ENV, { debounceMs: 60_000 });
  await firstOutcome(watcher, { record });
  fs.writeFileSync(path.join(dir, 'made-before'), 'x');
  const outcome = await watcher.refresh();
  assert.deepEqual(outcome.state.paths, ['made-before']);
  // The change is emitted too, before the promise settles.
  assert.deepEqual(watcher.latest, outcome);
  assert.equal(record.changes.length, 2);
  // Unchanged: resolves, emits nothing.
  assert.deepEqual(await watcher.refresh(), outcome);
  assert.equal(record.changes.length, 2);
});

test('a removed worktree is reported, and watched again once recreated', async (t) => {
  const parent = tempDir('parent');
  const dir = path.join(parent, 'tree');
  fs.mkdirSync(dir);
  git(dir, 'init', '-q', '-b', 'main');
  git(dir, 'commit', '-q', '--allow-empty', '-m', 'one');
  const { watcher, record } = watch(t, dir);
  await firstOutcome(watcher, { record });
  fs.rmSync(dir, { recursive: true, force: true });
  await untilWatcher(watcher, () => watcher.latest.error?.kind === 'missing_worktree', 'missing_worktree', { record });
  fs.mkdirSync(dir);
  git(dir, 'init', '-q', '-b', 'other');
  git(dir, 'commit', '-q', '--allow-empty', '-m', 'two');
  await untilWatcher(watcher, () => watcher.latest.state?.branch === 'other', 'the recreated worktree', { record });
  await changeShows(watcher, record, dir, () => fs.writeFileSync(path.join(dir, 'after'), 'x'));
});

test('close(): idempotent, one close event, nothing after it, refresh rejects', async (t) => {
  const dir = gitRepo();
  const { watcher, record } = watch(t, dir);
  await firstOutcome(watcher, { record });
  const pending = watcher.refresh();
  const done = closed(watcher);
  watcher.close();
  watcher.close();
  await assert.rejects(pending, { code: 'ERR_WATCHER_CLOSED' });
  await done;
  assert.equal(watcher.closed, true);
  fs.writeFileSync(path.join(dir, 'after-close'), 'x');
  await assert.rejects(watcher.refresh(), { code: 'ERR_WATCHER_CLOSED' });
  await new Promise((resolve) => { setTimeout(resolve, 300); });
  watcher.close();
  assert.equal(record.closes, 1);
  assert.deepEqual(record.afterClose, []);
  assert.equal(watcher.ref(), watcher);
  assert.equal(watcher.unref(), watcher);
});

test('for await yields the newest outcome not yet seen; leaving the loop closes', async () => {
  const dir = gitRepo();
  const watcher = watchWorktreeState(dir, GIT_ENV, { debounceMs: 20 });
  const seen = [];
  let lastClose = 0;
  watcher.on('close', () => { lastClose += 1; });
  for await (const outcome of watcher) {
    seen.push(outcome);
    if (seen.length === 1) {
      // Two changes while the consumer is busy: it gets the newer one only.
      fs.writeFileSync(path.join(dir, 'one'), 'x');
      await untilWatcher(watcher, () => watcher.latest?.state?.dirtyCount === 1, 'the first change');
      fs.writeFileSync(path.join(dir, 'two'), 'x');
      await untilWatcher(watcher, () => watcher.latest?.state?.dirtyCount === 2, 'the second change');
    } else {
      break;
    }
  }
  assert.equal(seen.length, 2);
  assert.deepEqual(seen[1].state.paths, ['one', 'two']);
  assert.equal(watcher.closed, true);
  assert.equal(lastClose, 1);
  // A new iteration of a closed watcher ends at once.
  const iterator = watcher[Symbol.asyncIterator]();
  assert.deepEqual(await iterator.next(), { value: undefined, done: true });
});

test('an AbortSignal closes the watcher; an aborted one gives a closed watcher', async (t) => {
  const dir = gitRepo();
  const controller = new AbortController();
  const { watcher, record } = watch(t, dir, GIT_ENV, { signal: controller.signal, debounceMs: 20 });
  await firstOutcome(watcher, { record });
  const done = closed(watcher);
  controller.abort();
  await done;
  assert.equal(record.closes, 1);

  const { env, runs } = recordingGit();
  const early = watchWorktreeState(dir, env, { signal: AbortSignal.abort() });
  assert.equal(early.closed, false);
  const events = [];
  early.on('change', () => events.push('change'));
  await closed(early);
  assert.equal(early.closed, true);
  assert.equal(early.latest, undefined);
  await assert.rejects(early.refresh(), { code: 'ERR_WATCHER_CLOSED' });
  assert.deepEqual(await early[Symbol.asyncIterator]().next(), { value: undefined, done: true });
  assert.deepEqual(events, []);
  assert.deepEqual(runs(), []);
});

test('a signal aborted while the environment is converted gives a closed watcher that started nothing', async () => {
  const dir = gitRepo();
  const { env, runs } = recordingGit();
  const controller = new AbortController();
  const aborting = { ...env, get ABORTING() { controller.abort(); return 'x'; } };
  const watcher = watchWorktreeState(dir, aborting, { signal: controller.signal, debounceMs: 20 });
  const events = [];
  watcher.on('change', () => events.push('change'));
  watcher.on('close', () => events.push('close'));
  if (!watcher.closed) await closed(watcher);
  assert.equal(watcher.latest, undefined);
  await assert.rejects(watcher.refresh(), { code: 'ERR_WATCHER_CLOSED' });
  assert.deepEqual(events, ['close']);
  assert.deepEqual(runs(), []);
});

test('pollMs polls: mode "poll", and changes are still seen', async (t) => {
  const dir = gitRepo();
  const { watcher, record } = watch(t, dir, GIT_ENV, { pollMs: 50 });
  assert.equal(watcher.mode, 'poll');
  await firstOutcome(watcher, { record });
  await changeShows(watcher, record, dir, () => fs.writeFileSync(path.join(dir, 'polled'), 'x'));
  assert.deepEqual(record.modes, []);
});

test('a read error is an outcome, as for readWorktreeState', async (t) => {
  const dir = tempDir('not-a-repo');
  const { watcher, record } = watch(t, dir);
  await firstOutcome(watcher, { record });
  assert.deepEqual(record.changes[0], await readWorktreeState(dir, GIT_ENV));
  assert.ok(record.changes[0].error);
});

test('argument errors are thrown at once', async (t) => {
  const dir = gitRepo();
  const thrownBy = (fn) => {
    try {
      fn();
    } catch (error) {
      return error;
    }
    assert.fail('expected a throw');
  };
  // dir and env: exactly readWorktreeState's errors, and they come before any option's.
  for (const [name, args] of [
    ['dir not a string', [42, GIT_ENV]],
    ['env null', [dir, null]],
    ['env value not a string', [dir, { PATH: 1 }]],
  ]) {
    await t.test(name, () => {
      const expected = thrownBy(() => readWorktreeState(...args));
      for (const options of [undefined, { debounceMs: -1 }, { signal: 'no' }]) {
        const actual = thrownBy(() => watchWorktreeState(...args, options));
        assert.equal(actual.constructor, expected.constructor);
        assert.equal(actual.message, expected.message);
        assert.equal(actual.code, expected.code);
      }
    });
  }
  const cases = [
    [{ signal: null }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.signal/],
    [{ signal: {} }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.signal/],
    [{ debounceMs: '50' }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.debounceMs/],
    [{ debounceMs: -1 }, RangeError, 'ERR_OUT_OF_RANGE', /options\.debounceMs.*>= 0 && <= 60000/],
    [{ debounceMs: 60001 }, RangeError, 'ERR_OUT_OF_RANGE', /options\.debounceMs/],
    [{ debounceMs: 1.5 }, RangeError, 'ERR_OUT_OF_RANGE', /options\.debounceMs/],
    [{ debounceMs: NaN }, RangeError, 'ERR_OUT_OF_RANGE', /options\.debounceMs/],
    [{ pollMs: 0 }, RangeError, 'ERR_OUT_OF_RANGE', /options\.pollMs/],
    [{ pollMs: 2 ** 31 }, RangeError, 'ERR_OUT_OF_RANGE', /options\.pollMs/],
    [{ pollMs: null }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.pollMs/],
    [{ persistent: 1 }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.persistent/],
    [{ details: 'yes' }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.details/],
  ];
  for (const [options, type, code, message] of cases) {
    await t.test(JSON.stringify(options, (key, value) => (Number.isNaN(value) ? 'NaN' : value)), () => {
      const error = thrownBy(() => watchWorktreeState(dir, GIT_ENV, options));
      assert.ok(error instanceof type, `${error}`);
      assert.equal(error.code, code);
      assert.match(error.message, message);
    });
  }
  await t.test('a wrong value is described by its type only, never its contents', () => {
    const secret = 'S3CR3T-token';
    const rows = [
      ['debounceMs', secret, 'number', 'type string'],
      ['pollMs', { secret }, 'number', 'type object'],
      ['debounceMs', () => secret, 'number', 'type function'],
      ['pollMs', 12345678901234567890n, 'number', 'type bigint'],
      ['persistent', secret, 'boolean', 'type string'],
      ['persistent', Symbol(secret), 'boolean', 'type symbol'],
      ['details', [secret], 'boolean', 'type object'],
      ['details', 5, 'boolean', 'type number'],
      ['details', null, 'boolean', 'null'],
    ];
    for (const [name, value, expected, received] of rows) {
      const error = thrownBy(() => watchWorktreeState(dir, GIT_ENV, { [name]: value }));
      assert.equal(error.message, `The "options.${name}" property must be of type ${expected}. Received ${received}`);
      assert.equal(error.code, 'ERR_INVALID_ARG_TYPE');
    }
  });
  await t.test('an option both functions take gives the same error in both', () => {
    const rows = [
      { details: 5 }, { details: 'S3CR3T' }, { details: null }, { details: {} },
      { signal: null }, { signal: 'S3CR3T' }, { signal: {} }, { signal: 5 }, { signal: new EventTarget() },
    ];
    for (const options of rows) {
      const read = thrownBy(() => readWorktreeState(dir, GIT_ENV, options));
      const watched = thrownBy(() => watchWorktreeState(dir, GIT_ENV, options));
      assert.deepEqual(
        { type: watched.constructor, code: watched.code, message: watched.message },
        { type: read.constructor, code: read.code, message: read.message },
      );
    }
  });
  await t.test('a non-object third argument is ignored', async () => {
    for (const options of [5, 'x', null, true]) {
      const watcher = watchWorktreeState(dir, GIT_ENV, options);
      const first = new Promise((resolve) => { watcher.once('change', resolve); });
      assert.ok((await first).state);
      const done = closed(watcher);
      watcher.close();
      await done;
    }
  });
  await t.test('the class is not constructed directly', () => {
    assert.throws(() => new WorktreeWatcher(), { code: 'ERR_ILLEGAL_CONSTRUCTOR' });
  });
});

test('a listener\'s exception reaches uncaughtException, or ends the process, as with fs.watch', async (t) => {
  const { PACKAGE_ROOT, runNode } = require('../support/helpers');
  const dir = gitRepo();
  // `throwing`: the event whose listener throws. The watcher is closed after the first
  // change, so that 'close' follows.
  const source = (throwing, handled) => `
    const { watchWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
    ${handled ? `process.on('uncaughtException', (error) => { console.log('caught ' + error.message); });` : ''}
    const watcher = watchWorktreeState(${JSON.stringify(dir)}, ${JSON.stringify(GIT_ENV)});
    watcher.on('change', () => {
      watcher.close();
      if (${JSON.stringify(throwing)} === 'change') throw new Error('boom from change');
    });
    watcher.on('close', () => {
      console.log('closed');
      if (${JSON.stringify(throwing)} === 'close') throw new Error('boom from close');
    });`;
  for (const throwing of ['change', 'close']) {
    await t.test(`'${throwing}', with a handler`, async () => {
      const { status, signal, stdout, stderr } = await runNode(source(throwing, true));
      assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' });
      const lines = stdout.split('\n').filter(Boolean);
      assert.deepEqual(lines.sort(), ['caught boom from ' + throwing, 'closed'].sort());
    });
    await t.test(`'${throwing}', unhandled`, async () => {
      const { status, stderr } = await runNode(source(throwing, false));
      assert.notEqual(status, 0);
      // Node writes "Error: boom", bun "error: boom".
      assert.match(stderr, new RegExp(`[Ee]rror: boom from ${throwing}`));
      assert.doesNotMatch(stderr, /DEP0168/);
    });
  }
});

test('util.inspect shows the directory, the mode and whether the watcher is closed', async (t) => {
  const { inspect } = require('node:util');
  const dir = gitRepo();
  const cases = [
    { name: 'events', options: undefined, mode: 'events' },
    { name: 'poll', options: { pollMs: 50 }, mode: 'poll' },
    { name: 'an aborted signal: closed from the start', options: { signal: AbortSignal.abort() }, mode: 'events', abortedAtStart: true },
  ];
  for (const { name, options, mode, abortedAtStart } of cases) {
    await t.test(name, async () => {
      const watcher = watchWorktreeState(dir, GIT_ENV, options);
      t.after(() => watcher.close());
      if (!abortedAtStart) {
        assert.equal(inspect(watcher), `WorktreeWatcher { directory: ${inspect(dir)}, mode: '${mode}', closed: false }`);
      }
      await watcher.close();
      assert.equal(inspect(watcher), `WorktreeWatcher { directory: ${inspect(dir)}, mode: '${mode}', closed: true }`);
      assert.equal(inspect({ watcher }, { depth: 0 }), '{ watcher: [WorktreeWatcher] }');
    });
  }
  await t.test('"." and "./" name the process\'s directory itself', async () => {
    const cwd = process.cwd();
    process.chdir(dir);
    try {
      // Closed however the assertions end: an open watcher keeps the test process alive.
      const watchers = ['.', './', '././.', './sub/../x'].map((given) => {
        const watcher = watchWorktreeState(given, GIT_ENV);
        t.after(() => watcher.close());
        return watcher;
      });
      const shown = (watcher) => inspect(watcher, { breakLength: Infinity });
      for (const watcher of watchers.slice(0, 3)) {
        assert.equal(shown(watcher), `WorktreeWatcher { directory: ${inspect(dir)}, mode: 'events', closed: false }`);
      }
      assert.equal(shown(watchers[3]), `WorktreeWatcher { directory: ${inspect(`${dir}/sub/../x`)}, mode: 'events', closed: false }`);
    } finally {
      process.chdir(cwd);
    }
  });
  await t.test('a relative directory is shown absolute, as it was when the watcher started', async () => {
    const cwd = process.cwd();
    process.chdir(path.dirname(dir));
    let watcher;
    try {
      watcher = watchWorktreeState(path.basename(dir), GIT_ENV);
      watcher.on('change', () => {});
    } finally {
      process.chdir(cwd);
    }
    try {
      assert.equal(inspect(watcher), `WorktreeWatcher { directory: ${inspect(dir)}, mode: 'events', closed: false }`);
      const [outcome] = await require('node:events').once(watcher, 'change');
      assert.equal(outcome.state.branch, 'main');
    } finally {
      await watcher.close();
    }
  });
});

// A watcher's reads run on git's own caches (a private copy of the index in the temporary
// directory, the untracked cache, an fsmonitor hook) where that is sound, and say so.
test('readPath: fast where sound, off when not asked for or polling, and why not otherwise', async (t) => {
  const readPathOf = async (dir, options) => {
    const watcher = watchWorktreeState(dir, { ...GIT_ENV, TMPDIR: tempDir('private') }, options);
    try {
      await firstOutcome(watcher);
      // The first outcome may come before the read path is decided; a refresh comes after.
      await watcher.refresh();
      return watcher.readPath;
    } finally {
      await watcher.close();
    }
  };
  const plainRepo = () => {
    const dir = gitRepo();
    fs.writeFileSync(path.join(dir, 'a.txt'), 'a\n');
    git(dir, 'add', '-A');
    git(dir, 'commit', '-q', '-m', 'a');
    return dir;
  };
  const cases = [
    ['a repository on a local file system', plainRepo, {}, 'fast'],
    ['fastReads: false', plainRepo, { fastReads: false }, 'off'],
    ['polling', plainRepo, { pollMs: 50 }, 'off'],
    ['a split index', () => { const dir = plainRepo(); git(dir, 'config', 'core.splitIndex', 'true'); return dir; }, {}, 'split_index'],
    ['its own core.fsmonitor', () => { const dir = plainRepo(); git(dir, 'config', 'core.fsmonitor', 'true'); return dir; }, {}, 'own_fsmonitor'],
    ["untrackedFiles: 'all'", plainRepo, { untrackedFiles: 'all' }, 'fast'],
    ["untrackedFiles: 'normal'", plainRepo, { untrackedFiles: 'normal' }, 'untracked_files'],
    ["untrackedFiles: 'no'", plainRepo, { untrackedFiles: 'no' }, 'untracked_files'],
    ["ignoreSubmodules: 'all' (no submodule in the index)", plainRepo, { ignoreSubmodules: 'all' }, 'fast'],
  ];
  for (const [what, make, options, expected] of cases) {
    await t.test(what, async () => {
      assert.equal(await readPathOf(make(), options), expected);
    });
  }
  const watcher = watchWorktreeState(plainRepo(), GIT_ENV);
  assert.equal(watcher.readPath, 'pending', 'before the first read');
  await watcher.close();
});

// The watcher's private state lives in the temporary directory that its environment names
// (made after the set-up, which the first outcome may come before; a refresh comes after):
// gone once close() settles, gone at process exit, and a dead process's is removed by the
// next watcher that starts. The repository is left exactly as it was.
test('the private directory goes with the watcher, and nothing of the repository is written', async (t) => {
  const { PACKAGE_ROOT, runNode } = require('../support/helpers');
  const dir = gitRepo();
  fs.writeFileSync(path.join(dir, 'a.txt'), 'a\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'a');
  const snapshot = () => {
    const entries = [];
    const visit = (rel) => {
      for (const entry of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
        const child = rel === '' ? entry.name : `${rel}/${entry.name}`;
        const stat = fs.lstatSync(path.join(dir, child));
        entries.push(`${child} ${stat.size} ${stat.mtimeMs} ${stat.ino}`);
        if (entry.isDirectory()) visit(child);
      }
    };
    visit('');
    return entries.sort().join('\n');
  };
  const privateDirs = (tmp) => fs.readdirSync(tmp).filter((name) => name.startsWith('tarnel-watch-'));

  await t.test('close()', async () => {
    const tmp = tempDir('private');
    const watcher = watchWorktreeState(dir, { ...GIT_ENV, TMPDIR: tmp }, { debounceMs: 10 });
    await firstOutcome(watcher);
    await watcher.refresh();
    assert.equal(watcher.readPath, 'fast');
    const before = snapshot().split('\n').filter((line) => !line.startsWith('a.txt ') && !line.startsWith('new.txt ')).join('\n');
    for (let i = 0; i < 3; i += 1) {
      fs.writeFileSync(path.join(dir, 'a.txt'), `edit ${i}\n`);
      fs.writeFileSync(path.join(dir, 'new.txt'), `new ${i}\n`);
      await untilWatcher(watcher, () => watcher.latest?.state?.paths.includes('new.txt') && watcher.latest.state.dirtyCount === 2,
        `the edits seen (${i})`);
    }
    assert.equal(privateDirs(tmp).length, 1, 'one private directory while it runs');
    await watcher.close();
    assert.deepEqual(privateDirs(tmp), [], 'the private directory outlived close()');
    const after = snapshot().split('\n').filter((line) => !line.startsWith('a.txt ') && !line.startsWith('new.txt ')).join('\n');
    assert.equal(after, before, 'the git directory or the worktree changed');
  });

  const childWatching = (tmp, then) => `
    const { watchWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
    const watcher = watchWorktreeState(${JSON.stringify(dir)}, ${JSON.stringify({ ...GIT_ENV, TMPDIR: tmp })});
    watcher.once('change', () => watcher.refresh().then(() => { console.log(watcher.readPath); ${then} }));`;

  // Each watcher's start removes what dead processes left in the temporary directory. Under
  // an emulator that answers a process's own /proc entries itself, the start time a watcher
  // wrote into its name was not the one other processes read there: their watchers took it
  // for dead and removed it, and a read under way then ran on no index at all.
  await t.test('another process\'s watcher leaves a live watcher\'s directory, and its reads, alone', async () => {
    const tmp = tempDir('private');
    const watcher = watchWorktreeState(dir, { ...GIT_ENV, TMPDIR: tmp }, { debounceMs: 10 });
    try {
      await firstOutcome(watcher);
      await watcher.refresh();
      const mine = privateDirs(tmp);
      assert.equal(mine.length, 1);
      const { status, stdout, stderr } = await runNode(childWatching(tmp, 'watcher.close().then(() => process.exit(0));'));
      assert.equal(status, 0, stderr);
      assert.equal(stdout.trim(), 'fast');
      assert.deepEqual(privateDirs(tmp), mine, 'another process removed the directory of a live watcher');
      fs.writeFileSync(path.join(dir, 'other.txt'), 'other\n');
      const expected = await readWorktreeState(dir, GIT_ENV);
      await untilLatestIs(watcher, expected, 'the change');
      assert.equal(watcher.readPath, 'fast');
    } finally {
      await watcher.close();
      fs.rmSync(path.join(dir, 'other.txt'), { force: true });
    }
  });

  // Node runs the module's exit handler, which removes it; a runtime that ends the process
  // without one (bun) leaves it to the next watcher's start.
  await t.test('process.exit(): gone, at the latest once the next watcher starts', async () => {
    const tmp = tempDir('private');
    const { status, stdout } = await runNode(childWatching(tmp, 'process.exit(0);'));
    assert.equal(status, 0);
    assert.equal(stdout.trim(), 'fast');
    const watcher = watchWorktreeState(dir, { ...GIT_ENV, TMPDIR: tmp });
    await firstOutcome(watcher);
    await watcher.refresh();
    await watcher.close();
    assert.deepEqual(privateDirs(tmp), []);
    if (process.versions.bun === undefined) {
      const again = await runNode(childWatching(tmp, 'process.exit(0);'));
      assert.equal(again.status, 0);
      assert.deepEqual(privateDirs(tmp), [], 'node ran no exit handler');
    }
  });

  // No exit handler runs in a process ended by a signal: its reaper, which sees the process
  // gone, removes the directory with no other watcher starting.
  for (const killedBy of ['SIGKILL', 'SIGTERM']) {
    await t.test(`a process ended by ${killedBy}: its reaper removes what it left`, async () => {
      const tmp = tempDir('private');
      const { signal, stdout } = await runNode(childWatching(tmp, `process.kill(process.pid, '${killedBy}');`));
      assert.equal(signal, killedBy);
      assert.equal(stdout.trim(), 'fast');
      await waitFor(() => privateDirs(tmp).length === 0, 'the killed process\'s directory gone', { limitMs: 10_000 });
      assert.deepEqual(fs.readdirSync(tmp), []);
    });
  }
});
