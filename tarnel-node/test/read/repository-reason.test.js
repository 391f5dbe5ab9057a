'use strict';

// A failed read's `reason`: a directory outside any repository, a repository without a work
// tree, and every other failure of git's left without one, decided without git's text.

const assert = require('node:assert/strict');
const events = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState, watchWorktreeState } = require('../../..');
const { GIT_ENV, fakeGit, git, gitRepo, tempDir } = require('../support/helpers');

const IS_ROOT = process.getuid?.() === 0;

const CASES = [
  { name: 'a directory outside any repository', reason: 'not_repository', setup: () => tempDir('plain') },
  {
    name: 'a directory below one outside any repository',
    reason: 'not_repository',
    setup: () => {
      const dir = path.join(tempDir('plain'), 'a', 'b');
      fs.mkdirSync(dir, { recursive: true });
      return dir;
    },
  },
  {
    name: 'outside any repository, with GIT_DIR naming one (removed from git\'s environment)',
    reason: 'not_repository',
    setup: () => tempDir('plain'),
    env: () => ({ ...GIT_ENV, GIT_DIR: path.join(gitRepo(), '.git') }),
  },
  {
    name: 'a bare repository',
    reason: 'bare_repository',
    setup: () => {
      const dir = path.join(tempDir('bare'), 'r.git');
      git(path.dirname(dir), 'init', '-q', '--bare', dir);
      return dir;
    },
  },
  { name: 'a repository\'s git directory', reason: 'bare_repository', setup: () => path.join(gitRepo(), '.git') },
  {
    name: 'a work tree whose repository says core.bare',
    reason: 'bare_repository',
    setup: () => {
      const dir = gitRepo();
      git(dir, 'config', 'core.bare', 'true');
      return dir;
    },
  },
  {
    name: 'a .git file that is not a gitfile',
    reason: undefined,
    setup: () => {
      const dir = tempDir('gitfile');
      fs.writeFileSync(path.join(dir, '.git'), 'not a gitfile\n');
      return dir;
    },
  },
  {
    name: 'a repository refused by safe.directory (owned by another user)',
    reason: undefined,
    skip: !IS_ROOT && 'needs root to give the repository away',
    setup: () => {
      const dir = gitRepo();
      for (const entry of fs.readdirSync(dir, { recursive: true })) fs.chownSync(path.join(dir, entry), 65534, 65534);
      fs.chownSync(dir, 65534, 65534);
      return dir;
    },
  },
  {
    name: 'a bare repository refused by safe.directory',
    reason: undefined,
    skip: !IS_ROOT && 'needs root to give the repository away',
    setup: () => {
      const dir = path.join(tempDir('bare'), 'r.git');
      git(path.dirname(dir), 'init', '-q', '--bare', dir);
      for (const entry of fs.readdirSync(dir, { recursive: true })) fs.chownSync(path.join(dir, entry), 65534, 65534);
      fs.chownSync(dir, 65534, 65534);
      return dir;
    },
  },
  {
    name: 'a git that exits 1 outside any repository (not git\'s fatal exit)',
    reason: undefined,
    setup: () => tempDir('plain'),
    env: () => ({ PATH: fakeGit("echo 'fatal: not a git repository' >&2; exit 1") }),
  },
  {
    name: 'a git that exits 128 in a repository whose rev-parse says it has a work tree',
    reason: undefined,
    setup: () => gitRepo(),
    env: () => ({
      PATH: fakeGit([
        'if [ "$1" = rev-parse ]; then echo true; exit 0; fi',
        "echo 'fatal: index file corrupt' >&2; exit 128",
      ].join('\n')),
    }),
  },
];

test('a failed read says why when the directory explains it', async (t) => {
  for (const { name, reason, setup, env, skip } of CASES) {
    await t.test(name, { skip }, async () => {
      const dir = setup();
      const { error, state } = await readWorktreeState(dir, env ? env() : GIT_ENV);
      assert.equal(state, undefined);
      assert.equal(error.kind, 'failed');
      assert.equal(error.exitCode, reason === undefined ? error.exitCode : 128);
      if (reason === undefined) {
        assert.equal('reason' in error, false, `no reason, got ${error.reason}`);
        assert.deepEqual(Object.keys(error), ['kind', 'message', 'stderr', 'exitCode']);
      } else {
        assert.equal(error.reason, reason);
        assert.deepEqual(Object.keys(error), ['kind', 'message', 'stderr', 'exitCode', 'reason']);
      }
    });
  }
});

test('a repository has no reason to give: its read succeeds', async () => {
  const { state } = await readWorktreeState(gitRepo(), GIT_ENV);
  assert.equal(typeof state.statusFingerprint, 'string');
});

test('a watcher outside any repository says so', async () => {
  const dir = tempDir('plain');
  const watcher = watchWorktreeState(dir, GIT_ENV);
  try {
    const [first] = await events.once(watcher, 'change');
    assert.equal(first.error.reason, 'not_repository');
  } finally {
    await watcher.close();
  }
});

// A blind spot found here and not mended yet: git init makes the repository a file at a
// time, and a set-up that runs between two of them finds no repository, so the files git
// writes into the new .git later reach no watch and the watcher keeps the failure it read.
// The test stays so that it shows when the mend lands.
test('a watcher outside any repository reads the repository made there', {
  todo: 'a set-up in the middle of git init watches nothing of the new .git',
}, async () => {
  const dir = tempDir('plain');
  const watcher = watchWorktreeState(dir, GIT_ENV);
  try {
    await events.once(watcher, 'change');
    const changes = events.on(watcher, 'change', { signal: AbortSignal.timeout(20_000) });
    git(dir, 'init', '-q', '-b', 'main');
    // A read between two of init's files may fail another way before the one that finds it whole.
    for await (const [outcome] of changes) {
      if (!outcome.state) continue;
      assert.equal(outcome.state.branch, 'main');
      break;
    }
  } finally {
    await watcher.close();
  }
});
