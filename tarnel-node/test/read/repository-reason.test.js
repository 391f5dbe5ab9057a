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

// A directory in no repository that becomes one while watched: git init makes the
// repository a file at a time, and a set-up between two of them finds a .git git does not
// take yet, as it finds one whose format git refuses. What makes it whole must be seen, and
// the repository watched from then on. Every wait gives up after 20 s, so that a watcher that
// never sees it fails the test, not the file.
const BECOMES_REPOSITORY = [
  { name: 'git init', finish: (dir) => git(dir, 'init', '-q', '-b', 'main') },
  {
    name: 'git init in an empty .git',
    before: (dir) => fs.mkdirSync(path.join(dir, '.git')),
    finish: (dir) => git(dir, 'init', '-q', '-b', 'main'),
  },
  {
    name: 'a repository whose format git refuses, mended',
    before: (dir) => {
      git(dir, 'init', '-q', '-b', 'main');
      git(dir, 'config', 'core.repositoryformatversion', '99');
    },
    // Written beside and renamed into place, as git writes its configuration.
    finish: (dir) => {
      fs.writeFileSync(path.join(dir, '.git', 'config.new'), '[core]\n\trepositoryformatversion = 0\n\tbare = false\n');
      fs.renameSync(path.join(dir, '.git', 'config.new'), path.join(dir, '.git', 'config'));
    },
  },
];

test('a watcher outside any repository reads the repository made there', { timeout: 120_000 }, async (t) => {
  for (const { name, before, finish } of BECOMES_REPOSITORY) {
    await t.test(name, async () => {
      const dir = tempDir('plain');
      before?.(dir);
      const watcher = watchWorktreeState(dir, GIT_ENV);
      try {
        const signal = AbortSignal.timeout(20_000);
        const [first] = await events.once(watcher, 'change', { signal });
        assert.ok(first.error, 'no repository yet');
        const changes = events.on(watcher, 'change', { signal });
        finish(dir);
        // A read between two of init's files may fail another way before the one that finds it whole.
        for await (const [outcome] of changes) {
          if (!outcome.state) continue;
          assert.equal(outcome.state.branch, 'main');
          break;
        }
        // Watched as a repository: a file made in it is seen.
        const later = events.on(watcher, 'change', { signal });
        fs.writeFileSync(path.join(dir, 'made.txt'), 'm\n');
        const { state } = await readWorktreeState(dir, GIT_ENV);
        for await (const [outcome] of later) {
          if (outcome.state?.statusFingerprint === state.statusFingerprint) break;
        }
      } finally {
        await watcher.close();
      }
    });
  }
});
