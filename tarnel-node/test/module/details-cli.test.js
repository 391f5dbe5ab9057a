'use strict';

// bin/tarnel-status --short: git's own short format, from the entries of a read with details.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { GIT_ENV, git, gitRepo, mergeConflict, repoWithSubmodule, runCli, tempDir } = require('../support/helpers');

// git's own rendering, with non-ASCII shown as it is (the tool does the same for UTF-8).
function gitShort(dir) {
  return execFileSync('git', ['-c', 'core.quotePath=false', 'status', '--short', '--branch', '--no-ahead-behind', '--untracked-files=all'], {
    cwd: dir,
    env: GIT_ENV,
    encoding: 'utf8',
  });
}

// git sorts its short lines by path; the tool keeps the order of git's porcelain output.
const sorted = (text) => text.split('\n').filter(Boolean).sort();

test('--short prints what git status --short --branch prints', async (t) => {
  const remote = tempDir('remote');
  git(remote, 'init', '-q', '--bare', '-b', 'main');
  const dir = gitRepo();
  for (const name of ['kept.txt', 'moved.txt', 'edited.txt', 'both.txt']) fs.writeFileSync(path.join(dir, name), `${name}\n`.repeat(20));
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'files');
  git(dir, 'remote', 'add', 'origin', remote);
  git(dir, 'push', '-q', '-u', 'origin', 'main');

  const steps = [
    { name: 'clean and in sync', change: () => {}, first: '## main...origin/main' },
    {
      name: 'entries of each kind',
      change: () => {
        fs.writeFileSync(path.join(dir, 'added.txt'), 'a\n');
        git(dir, 'add', 'added.txt');
        git(dir, 'mv', 'moved.txt', 'renamed.txt');
        fs.appendFileSync(path.join(dir, 'edited.txt'), 'more\n');
        fs.appendFileSync(path.join(dir, 'both.txt'), 'staged\n');
        git(dir, 'add', 'both.txt');
        fs.appendFileSync(path.join(dir, 'both.txt'), 'and not\n');
        fs.rmSync(path.join(dir, 'kept.txt'));
        fs.writeFileSync(path.join(dir, 'new \u00e9 file.txt'), 'u\n');
      },
      first: '## main...origin/main',
    },
    {
      name: 'ahead of the upstream',
      change: () => git(dir, 'commit', '-q', '-m', 'local'),
      first: '## main...origin/main [different]',
    },
    {
      name: 'upstream gone',
      change: () => {
        git(remote, 'branch', '-q', '-m', 'main', 'elsewhere');
        git(dir, 'fetch', '-q', '--prune', 'origin');
      },
      first: '## main...origin/main [gone]',
    },
    {
      name: 'detached',
      change: () => git(dir, 'checkout', '-q', '--detach'),
      first: '## HEAD (no branch)',
    },
  ];
  for (const { name, change, first } of steps) {
    await t.test(name, async () => {
      change();
      const result = await runCli(['--short', dir]);
      assert.deepEqual({ status: result.status, stderr: result.stderr }, { status: 0, stderr: '' });
      const expected = gitShort(dir);
      assert.equal(result.stdout.split('\n')[0], first);
      assert.equal(expected.split('\n')[0], first, 'git agrees on the branch line');
      assert.deepEqual(sorted(result.stdout), sorted(expected));
    });
  }
});

test('--short: a branch without commits, submodule letters, unmerged entries and quoted names', async (t) => {
  await t.test('no commits yet', async () => {
    const dir = gitRepo({ commit: false });
    const result = await runCli(['--short', dir]);
    assert.equal(result.stdout, '## No commits yet on main\n');
    assert.equal(result.stdout, gitShort(dir));
  });

  await t.test('a submodule: new commits M, modified content m, untracked content ?', async () => {
    const { dir, sub } = repoWithSubmodule();
    for (const [change, line] of [
      [() => fs.writeFileSync(path.join(sub, 'loose'), 'u\n'), ' ? sub'],
      [() => fs.appendFileSync(path.join(sub, 'file'), 'y\n'), ' m sub'],
      [() => git(sub, 'commit', '-q', '-a', '-m', 'new'), ' M sub'],
    ]) {
      change();
      const result = await runCli(['--short', dir]);
      assert.equal(result.stdout, `## main\n${line}\n`);
      assert.equal(result.stdout, gitShort(dir));
    }
  });

  await t.test('a conflict', async () => {
    const dir = gitRepo();
    mergeConflict(dir, 'f');
    const result = await runCli(['--short', dir]);
    assert.equal(result.stdout, '## main\nUU f\n');
    assert.equal(result.stdout, gitShort(dir));
  });

  await t.test('names with control characters, quotes and bytes that are not UTF-8', async () => {
    const dir = gitRepo();
    const dirBytes = Buffer.from(`${dir}/`);
    fs.writeFileSync(path.join(dir, 'tab\there'), '');
    fs.writeFileSync(path.join(dir, 'esc\u001b[31mred'), '');
    fs.writeFileSync(path.join(dir, 'say "hi"'), '');
    fs.writeFileSync(Buffer.concat([dirBytes, Buffer.from('caf\xe9', 'latin1')]), '');
    const result = await runCli(['--short', dir]);
    assert.equal(result.status, 0);
    assert.deepEqual(sorted(result.stdout), sorted([
      '## main',
      '?? "caf\\351"',
      '?? "esc\\033[31mred"',
      '?? "say \\"hi\\""',
      '?? "tab\\there"',
    ].join('\n')));
    // git's own quoting, which the tool follows for these.
    const expected = execFileSync('git', ['status', '--short', '--branch'], { cwd: dir, env: GIT_ENV, encoding: 'latin1' });
    assert.deepEqual(sorted(result.stdout), sorted(expected));
  });
});

test('--short: a read error goes to standard error with exit code 1; --watch does not combine', async () => {
  const missing = path.join(tempDir('gone'), 'missing');
  const failed = await runCli(['--short', missing]);
  assert.deepEqual(failed, {
    status: 1,
    stdout: '',
    stderr: `tarnel-status: working directory no longer exists: ${missing} (missing_worktree)\n`,
  });

  // Outside a work tree: one line, and a status of its own.
  const notRepo = tempDir('not-a-repo');
  const outside = await runCli(['--short', notRepo]);
  assert.deepEqual(outside, { status: 3, stdout: '', stderr: `tarnel-status: not in a git repository: ${notRepo}\n` });

  // Any other failure of git's: its message, then its standard error.
  const broken = tempDir('broken-gitfile');
  fs.writeFileSync(path.join(broken, '.git'), 'not a gitfile\n');
  const fromGit = await runCli(['--short', broken]);
  assert.equal(fromGit.status, 1);
  assert.equal(fromGit.stdout, '');
  assert.match(fromGit.stderr, /^tarnel-status: fatal: invalid gitfile format.*\(failed\)\nfatal: invalid gitfile format/);

  const usage = await runCli(['--short', '--watch', notRepo]);
  assert.equal(usage.status, 2);
  assert.equal(usage.stdout, '');
  assert.equal(usage.stderr, 'tarnel-status: --short and --watch do not go together (tarnel-status --help shows the usage)\n');

  // Without --short, the JSON stays the default, errors included.
  const json = await runCli([missing]);
  assert.equal(json.status, 1);
  assert.equal(JSON.parse(json.stdout).error.kind, 'missing_worktree');
});
