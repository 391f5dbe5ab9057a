'use strict';

// untrackedFiles and ignoreSubmodules: each adds only its own argument to git's command,
// every value gives what git itself gives with that argument, and wrong values throw in both
// functions; watchers pass them to their reads.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState, watchWorktreeState } = require('../../..');
const { GIT_ENV, git, repoWithSubmodule, tempDir } = require('../support/helpers');
const { STATUS_ARGS, recordingGit } = require('../support/git-and-proc');
const { firstOutcome, untilLatestIs } = require('../support/watching');

const UNTRACKED = [undefined, 'all', 'normal', 'no'];
const SUBMODULES = [undefined, 'none', 'untracked', 'dirty', 'all'];

// The status arguments git is given for these options: --untracked-files in place, and
// --ignore-submodules right after it when given.
function statusArgs(untrackedFiles, ignoreSubmodules) {
  return STATUS_ARGS.flatMap((arg) => {
    if (arg !== '--untracked-files=all') return [arg];
    return [`--untracked-files=${untrackedFiles ?? 'all'}`, ...(ignoreSubmodules ? [`--ignore-submodules=${ignoreSubmodules}`] : [])];
  });
}

function optionsOf(untrackedFiles, ignoreSubmodules) {
  const options = {};
  if (untrackedFiles !== undefined) options.untrackedFiles = untrackedFiles;
  if (ignoreSubmodules !== undefined) options.ignoreSubmodules = ignoreSubmodules;
  return options;
}

function write(dir, file, text = 'x\n') {
  fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
  fs.writeFileSync(path.join(dir, file), text);
}

// A repository where every value differs from some other: a submodule with new commits,
// modified and untracked content; untracked files at the top, in a directory and deeper;
// an empty directory; an ignored directory; a modified tracked file.
function busyRepo() {
  const { dir, sub } = repoWithSubmodule();
  write(dir, '.gitignore', 'build/\n');
  write(dir, 'tracked.txt');
  git(dir, 'add', '.gitignore', 'tracked.txt');
  git(dir, 'commit', '-q', '-m', 'files');
  write(dir, 'tracked.txt', 'changed\n');
  write(dir, 'top.txt');
  write(dir, 'new/a.txt');
  write(dir, 'new/deeper/b.txt');
  fs.mkdirSync(path.join(dir, 'empty'));
  write(dir, 'build/out.o');
  return { dir, sub };
}

test('each value adds only its own argument; not given, the command is today\'s', async () => {
  const { dir } = busyRepo();
  const { env, runs } = recordingGit();
  for (const untrackedFiles of UNTRACKED) {
    for (const ignoreSubmodules of SUBMODULES) {
      const options = optionsOf(untrackedFiles, ignoreSubmodules);
      await readWorktreeState(dir, env, options);
      assert.deepEqual(runs(), [statusArgs(untrackedFiles, ignoreSubmodules)], JSON.stringify(options));
    }
  }
  await readWorktreeState(dir, env, { untrackedFiles: 'all' });
  assert.deepEqual(runs(), [STATUS_ARGS], '"all" is the read without the option');
  await readWorktreeState(dir, env, { untrackedFiles: 'no', ignoreSubmodules: 'dirty', stash: true, aheadBehind: true });
  assert.deepEqual(runs(), [['status', '--porcelain=v2', '--branch', '--show-stash', '--untracked-files=no', '--ignore-submodules=dirty', '-z']]);
});

test('every value gives what git gives with its argument', async (t) => {
  const { dir, sub } = busyRepo();
  write(sub, 'file', 'modified\n');
  write(sub, 'loose/u.txt');
  const fingerprints = new Set();
  for (const untrackedFiles of UNTRACKED) {
    for (const ignoreSubmodules of SUBMODULES) {
      const options = optionsOf(untrackedFiles, ignoreSubmodules);
      await t.test(JSON.stringify(options), async () => {
        const output = execFileSync('git', statusArgs(untrackedFiles, ignoreSubmodules), { cwd: dir, env: GIT_ENV });
        const { state, error } = await readWorktreeState(dir, GIT_ENV, { ...options, details: true });
        assert.equal(error, undefined, error?.message);
        assert.equal(state.statusFingerprint, crypto.createHash('sha256').update(output).digest('hex'));
        const listed = output.toString('utf8').split('\0').filter((record) => /^[12u?] /.test(record));
        assert.equal(state.dirtyCount, listed.length);
        fingerprints.add(state.statusFingerprint);
      });
    }
  }
  // The fixture tells the values apart: normal from all, no from normal, each submodule value.
  const of = (u, s) => fingerprints.has(crypto.createHash('sha256')
    .update(execFileSync('git', statusArgs(u, s), { cwd: dir, env: GIT_ENV })).digest('hex'));
  assert.ok(of('all') && of('normal') && of('no') && of('all', 'dirty'));
  assert.ok(fingerprints.size >= 6, `${fingerprints.size} different outcomes`);
  const normal = await readWorktreeState(dir, GIT_ENV, { untrackedFiles: 'normal' });
  assert.deepEqual(normal.state.paths.filter((p) => p.startsWith('new')), ['new/']);
  const none = await readWorktreeState(dir, GIT_ENV, { untrackedFiles: 'no' });
  assert.deepEqual(none.state.paths, ['sub', 'tracked.txt']);
});

test('a value that is not one of git\'s throws, in both functions', () => {
  const dir = tempDir('unused');
  const cases = [
    ['untrackedFiles', 1, 'ERR_INVALID_ARG_TYPE', /"options.untrackedFiles" property must be of type string. Received type number/],
    ['untrackedFiles', true, 'ERR_INVALID_ARG_TYPE', /must be of type string/],
    ['untrackedFiles', null, 'ERR_INVALID_ARG_TYPE', /Received null/],
    ['untrackedFiles', 'ALL', 'ERR_INVALID_ARG_VALUE', /"options.untrackedFiles" property must be one of 'all', 'normal', 'no'. Received type string/],
    ['untrackedFiles', 'toString', 'ERR_INVALID_ARG_VALUE', /must be one of/],
    ['untrackedFiles', '', 'ERR_INVALID_ARG_VALUE', /must be one of/],
    ['ignoreSubmodules', 'yes', 'ERR_INVALID_ARG_VALUE', /"options.ignoreSubmodules" property must be one of 'none', 'untracked', 'dirty', 'all'/],
    ['ignoreSubmodules', '__proto__', 'ERR_INVALID_ARG_VALUE', /must be one of/],
    ['ignoreSubmodules', {}, 'ERR_INVALID_ARG_TYPE', /Received type object/],
  ];
  for (const [name, value, code, message] of cases) {
    for (const start of [readWorktreeState, watchWorktreeState]) {
      assert.throws(() => start(dir, GIT_ENV, { [name]: value }), (error) => {
        assert.equal(error.code, code, `${name}: ${String(value)}`);
        assert.equal(error.name, 'TypeError');
        assert.match(error.message, message);
        return true;
      });
    }
  }
});

test('a watcher\'s reads take the options: its outcomes are the reads\' with them', { timeout: 120_000 }, async (t) => {
  for (const options of [{ untrackedFiles: 'normal' }, { untrackedFiles: 'no' }, { ignoreSubmodules: 'all' }, { untrackedFiles: 'no', ignoreSubmodules: 'none' }]) {
    await t.test(JSON.stringify(options), async () => {
      const { dir, sub } = busyRepo();
      const watcher = watchWorktreeState(dir, { ...GIT_ENV, TMPDIR: tempDir('private') }, { ...options, debounceMs: 20 });
      try {
        const read = () => readWorktreeState(dir, GIT_ENV, options);
        await firstOutcome(watcher);
        assert.deepEqual(watcher.latest, await read());
        // The first outcome may come before the read path is decided; a refresh comes after.
        await watcher.refresh();
        assert.equal(watcher.readPath, options.untrackedFiles ? 'untracked_files' : 'submodules');
        for (const change of [() => write(dir, 'new/deeper/c.txt'), () => write(sub, 'loose/u.txt'), () => write(dir, 'tracked.txt', 'again\n')]) {
          change();
          const expected = await read();
          assert.deepEqual(await watcher.refresh(), expected);
        }
      } finally {
        await watcher.close();
      }
    });
  }
});

// A git that records each start, then runs the real one; private state in a directory of
// the test's own.
function countingGit() {
  const { env, runs } = recordingGit();
  return { env: { ...env, TMPDIR: tempDir('private') }, runs };
}

test('untrackedFiles: \'no\' leaves untracked directories unwatched until the index gains a file there', { timeout: 120_000 }, async () => {
  const { dir } = busyRepo();
  const { env, runs } = countingGit();
  const options = { untrackedFiles: 'no' };
  const watcher = watchWorktreeState(dir, env, { ...options, debounceMs: 20 });
  const read = () => readWorktreeState(dir, GIT_ENV, options);
  const shows = async (what, change) => {
    const before = watcher.latest;
    change();
    const expected = await read();
    assert.notDeepEqual(expected, before, `${what} changes the status`);
    await untilLatestIs(watcher, expected, what);
  };
  try {
    await firstOutcome(watcher);
    await watcher.refresh();
    runs();
    for (let i = 0; i < 50; i += 1) write(dir, `new/f${i}.txt`);
    write(dir, 'new/deeper/still/g.txt');
    write(dir, 'build/more.o');
    // Long enough for a debounced read to have started, were one due.
    await new Promise((resolve) => { setTimeout(resolve, 1000); });
    assert.deepEqual(runs(), [], 'writes in untracked directories start no git');
    await shows('git add in an untracked directory', () => git(dir, 'add', 'new/deeper/b.txt'));
    await shows('an edit of the file added there', () => write(dir, 'new/deeper/b.txt', 'edited\n'));
    await shows('its removal', () => fs.rmSync(path.join(dir, 'new/deeper/b.txt')));
    await shows('a tracked file at the top removed', () => fs.rmSync(path.join(dir, 'tracked.txt')));
  } finally {
    await watcher.close();
  }
});

test('untrackedFiles: \'normal\' lists untracked directories as dir/, which an idle watcher does not take for repositories, and watches inside', { timeout: 120_000 }, async () => {
  const { dir } = busyRepo();
  write(dir, 'u/deep/f.txt');
  const options = { untrackedFiles: 'normal' };
  const { env, runs } = countingGit();
  const watcher = watchWorktreeState(dir, env, { ...options, debounceMs: 20 });
  const shows = async (what, change) => {
    const before = watcher.latest;
    change();
    const expected = await readWorktreeState(dir, GIT_ENV, options);
    assert.notDeepEqual(expected, before, `${what} changes the status`);
    await untilLatestIs(watcher, expected, what);
  };
  try {
    await firstOutcome(watcher);
    assert.ok(watcher.latest.state.paths.includes('u/'));
    await watcher.refresh();
    runs();
    // Long enough for a debounced read to have started, were one due.
    await new Promise((resolve) => { setTimeout(resolve, 1000); });
    assert.deepEqual(runs(), [], 'an idle watcher starts no git');
    // Emptied from inside, the directory leaves git's list: only events from within show it.
    await shows('the last file of an untracked directory removed', () => fs.rmSync(path.join(dir, 'u/deep/f.txt')));
    await shows('a file made in it again', () => write(dir, 'u/deep/g.txt'));
  } finally {
    await watcher.close();
  }
});
