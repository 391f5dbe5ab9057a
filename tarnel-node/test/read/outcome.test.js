'use strict';

// The outcome object: which properties exist, their order, descriptors and types.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const {
  GIT_ENV, PACKAGE_ROOT, PORCELAIN_EMPTY, assertDataProperties, fakeGit, git, gitRepo, runNode, tempDir,
} = require('../support/helpers');

const STATE_TYPES = { dirtyCount: 'number', statusFingerprint: 'string', paths: 'array' };
const ERROR_TYPES = { kind: 'string', message: 'string', stderr: 'string' };

function assertState(outcome, optional) {
  assert.deepEqual(Object.keys(outcome), ['state']);
  assertDataProperties(outcome, { state: 'object' });
  assertDataProperties(outcome.state, { ...STATE_TYPES, ...optional });
  assert.match(outcome.state.statusFingerprint, /^[0-9a-f]{64}$/);
  return outcome.state;
}

function assertError(outcome, optional = {}) {
  assert.deepEqual(Object.keys(outcome), ['error']);
  assertDataProperties(outcome, { error: 'object' });
  assertDataProperties(outcome.error, { ...ERROR_TYPES, ...optional });
  return outcome.error;
}

test('state shapes follow the repository', async (t) => {
  const cases = [
    {
      name: 'clean branch with commits',
      setup: () => gitRepo(),
      optional: { head: 'string', branch: 'string' },
    },
    {
      name: 'branch without commits',
      setup: () => gitRepo({ commit: false }),
      optional: { branch: 'string' },
    },
    {
      name: 'detached HEAD',
      setup: () => {
        const dir = gitRepo();
        git(dir, 'checkout', '-q', '--detach');
        return dir;
      },
      optional: { head: 'string' },
    },
  ];
  for (const { name, setup, optional } of cases) {
    await t.test(name, async () => {
      const dir = setup();
      const state = assertState(await readWorktreeState(dir, GIT_ENV), optional);
      assert.equal(state.dirtyCount, 0);
      assert.deepEqual(state.paths, []);
      if ('head' in optional) assert.equal(state.head, git(dir, 'rev-parse', 'HEAD').trim());
      if ('branch' in optional) assert.equal(state.branch, 'main');
    });
  }
});

test('paths keep git order and duplicates; the fingerprint follows changes', async () => {
  const dir = gitRepo({ commit: false });
  fs.writeFileSync(path.join(dir, 'a'), 'one\n');
  git(dir, 'add', 'a');
  git(dir, 'commit', '-q', '-m', 'add a');
  const clean = assertState(await readWorktreeState(dir, GIT_ENV), { head: 'string', branch: 'string' });
  assert.equal(clean.statusFingerprint, (await readWorktreeState(dir, GIT_ENV)).state.statusFingerprint);

  // A staged rename a -> b and a new untracked a: the rename gives b then a, the
  // untracked entry a once more.
  git(dir, 'mv', 'a', 'b');
  fs.writeFileSync(path.join(dir, 'a'), 'two\n');
  const dirty = assertState(await readWorktreeState(dir, GIT_ENV), { head: 'string', branch: 'string' });
  assert.deepEqual(dirty.paths, ['b', 'a', 'a']);
  assert.equal(dirty.dirtyCount, 2);
  assert.notEqual(dirty.statusFingerprint, clean.statusFingerprint);
});

test('the fingerprint is the SHA-256 of the whole output; paths are UTF-8', async () => {
  const output = '# branch.oid (initial)\0# branch.head main\0? caf\u00e9 \u00fcber\0? x\0';
  const dataDir = tempDir('porcelain');
  fs.writeFileSync(path.join(dataDir, 'out'), output);
  const bin = fakeGit(`/bin/cat '${path.join(dataDir, 'out')}'`);
  const state = assertState(await readWorktreeState(dataDir, { PATH: bin }), { branch: 'string' });
  assert.equal(state.statusFingerprint, crypto.createHash('sha256').update(output).digest('hex'));
  assert.deepEqual(state.paths, ['caf\u00e9 \u00fcber', 'x']);
  assert.equal(state.dirtyCount, 2);
});

test('thousands of paths arrive whole, in order, duplicates and replacement characters kept', async () => {
  const names = [];
  for (let i = 0; i < 3000; i++) {
    names.push(i % 7 === 0 ? `dir ${i}/caf\u00e9 \u{1F600}` : `d${i % 13}/file ${i}.txt`);
  }
  names.push(names[5], '# not a header', 'x'.repeat(4000));
  const bytes = Buffer.concat([
    Buffer.from('# branch.oid (initial)\0# branch.head main\0'),
    ...names.map((name) => Buffer.from(`? ${name}\0`)),
    Buffer.from([0x3f, 0x20, 0x61, 0xff, 0x62, 0x00]), // "? a\xFFb": the byte becomes U+FFFD
  ]);
  const expected = [...names, 'a\ufffdb'];
  const dataDir = tempDir('many-paths');
  fs.writeFileSync(path.join(dataDir, 'out'), bytes);
  const env = { PATH: fakeGit(`/bin/cat '${path.join(dataDir, 'out')}'`) };

  const state = assertState(await readWorktreeState(dataDir, env), { branch: 'string' });
  assert.equal(state.dirtyCount, expected.length);
  assert.deepEqual(state.paths, expected);
  assert.equal(state.statusFingerprint, crypto.createHash('sha256').update(bytes).digest('hex'));
});

test('replacing Array.prototype.push after loading changes no outcome', async () => {
  const env = { PATH: fakeGit(`${PORCELAIN_EMPTY}; printf '? a\\000? b\\000'`) };
  // In a child process, so that the test runner never sees the replaced method.
  const source = `
    const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
    Array.prototype.push = function () { throw new Error('replaced push was called'); };
    readWorktreeState(${JSON.stringify(tempDir('push'))}, ${JSON.stringify(env)}).then(
      (outcome) => process.stdout.write(JSON.stringify(outcome.state.paths)),
      (error) => process.stdout.write('rejected: ' + error.message));
  `;
  const { status, stdout, stderr } = await runNode(source);
  assert.equal(stderr, '');
  assert.equal(status, 0);
  assert.deepEqual(JSON.parse(stdout), ['a', 'b']);
});

test('failures fulfil with an error object', async (t) => {
  const cases = [
    {
      name: 'missing directory',
      directory: path.join(tempDir('gone'), 'missing'),
      env: GIT_ENV,
      expected: (dir) => ({ kind: 'missing_worktree', message: `working directory no longer exists: ${dir}`, stderr: '' }),
    },
    {
      name: 'git exits with a code; stderr is whole, NULs included',
      script: "printf '\\n  fatal: broken\\r\\nsecond\\000line\\n' >&2; exit 3",
      expected: () => ({ kind: 'failed', message: 'fatal: broken', stderr: '\n  fatal: broken\r\nsecond\0line\n', exitCode: 3 }),
    },
    {
      name: 'git ended by a signal has no exit code',
      script: 'kill -9 $$',
      expected: () => ({ kind: 'failed', message: 'git status failed: signal: 9 (SIGKILL)', stderr: '' }),
    },
    {
      name: 'unparsable output carries exit code 0',
      script: "printf 'warning\\n' >&2; printf 'garbage'",
      check: (error) => {
        assert.equal(error.kind, 'invalid_output');
        assert.match(error.message, /^invalid git status output: /);
        assert.equal(error.stderr, 'warning\n');
        assert.equal(error.exitCode, 0);
      },
      optional: { exitCode: 'number' },
    },
    {
      name: 'no git on PATH',
      env: { PATH: tempDir('empty-path') },
      expected: () => ({ kind: 'missing_git', message: 'git executable not found in PATH', stderr: '' }),
    },
  ];
  for (const { name, directory, env, script, expected, check, optional } of cases) {
    await t.test(name, async () => {
      const dir = directory ?? tempDir('work');
      const outcome = await readWorktreeState(dir, env ?? { PATH: fakeGit(script) });
      const want = expected?.(dir);
      const error = assertError(outcome, optional ?? (want && 'exitCode' in want ? { exitCode: 'number' } : {}));
      if (want) assert.deepEqual({ ...error }, want);
      check?.(error);
    });
  }
});

test('concurrent calls on one directory each get their own outcome', async () => {
  const dir = gitRepo();
  const outcomes = await Promise.all([readWorktreeState(dir, GIT_ENV), readWorktreeState(dir, GIT_ENV)]);
  assert.notEqual(outcomes[0], outcomes[1]);
  assert.notEqual(outcomes[0].state.paths, outcomes[1].state.paths);
  assert.deepEqual(outcomes[0], outcomes[1]);
});
