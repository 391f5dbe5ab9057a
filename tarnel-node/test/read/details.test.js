'use strict';

// readWorktreeState(dir, env, { details: true }): the entries, the upstream and whether it is
// in sync, against real git; the option's validation; outcomes without it as they were.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const {
  ADDON_PATH, GIT_ENV, PACKAGE_ROOT, PORCELAIN_EMPTY, assertDataProperties, fakeGit, git, gitRepo, mergeConflict,
  repoWithSubmodule, runNode, tempDir,
} = require('../support/helpers');
const { statusOutput } = require('../support/git-and-proc');

const DETAILS = { details: true };
const PLAIN_KEYS = ['dirtyCount', 'statusFingerprint', 'paths', 'head', 'branch'];

// The entry's property types in the order they must appear; optional ones only when given.
function entryTypes(entry) {
  const types = { kind: 'string', path: 'string' };
  if (entry.kind === 'renamed' || entry.kind === 'copied') Object.assign(types, { from: 'string', score: 'number' });
  if (entry.kind !== 'untracked' && entry.kind !== 'ignored') Object.assign(types, { index: 'string', worktree: 'string' });
  if ('submodule' in entry) types.submodule = 'object';
  if ('pathBytes' in entry) types.pathBytes = 'object';
  if ('fromBytes' in entry) types.fromBytes = 'object';
  return types;
}

// A detailed state's shape: today's properties first, then upstream?, upstreamInSync?, entries.
function assertDetailed(outcome, { upstream = false, inSync = false } = {}) {
  assert.deepEqual(Object.keys(outcome), ['state'], JSON.stringify(outcome));
  const { state } = outcome;
  const types = { dirtyCount: 'number', statusFingerprint: 'string', paths: 'array' };
  if ('head' in state) types.head = 'string';
  if ('branch' in state) types.branch = 'string';
  if (upstream) types.upstream = 'string';
  if (inSync) types.upstreamInSync = 'boolean';
  types.entries = 'array';
  assertDataProperties(state, types);
  for (const entry of state.entries) {
    assertDataProperties(entry, entryTypes(entry));
    if (entry.submodule) {
      assertDataProperties(entry.submodule, { commitChanged: 'boolean', trackedChanges: 'boolean', untrackedChanges: 'boolean' });
    }
  }
  // Entries account for every counted path, in order.
  const counted = state.entries.filter((entry) => entry.kind !== 'ignored');
  assert.equal(counted.length, state.dirtyCount);
  assert.deepEqual(counted.flatMap((entry) => ('from' in entry ? [entry.path, entry.from] : [entry.path])), state.paths);
  return state;
}

// Entries without the properties a test does not pin down.
const summary = (entries) => entries.map(({ kind, path: p, from, score, index, worktree, submodule }) => ({
  kind, path: p, ...(from === undefined ? {} : { from, score }), ...(index === undefined ? {} : { index, worktree }),
  ...(submodule === undefined ? {} : { submodule: { ...submodule } }),
}));

// The same state without its details is what a read without the option gives.
async function assertPlainMatches(dir, env, state) {
  const plain = (await readWorktreeState(dir, env)).state;
  assert.deepEqual(Object.keys(plain), PLAIN_KEYS.filter((key) => key in plain));
  const { upstream, upstreamInSync, entries, ...rest } = state;
  assert.deepEqual(rest, plain);
}

// Renames and copies: the score git printed for the entry whose new path is `target`.
function gitScore(dir, target) {
  const records = statusOutput(dir).toString('latin1').split('\0');
  const record = records.find((r) => /^2 /.test(r) && r.endsWith(` ${target}`));
  return Number(record.split(' ')[8].slice(1));
}

test('a conflict, a staged add, a rename and a copy with their scores', async () => {
  const dir = gitRepo();
  git(dir, 'config', 'status.renames', 'copies');
  const lines = (from, to) => Array.from({ length: to - from }, (_, i) => `line ${from + i}\n`).join('');
  fs.writeFileSync(path.join(dir, 'a.txt'), lines(0, 200));
  fs.writeFileSync(path.join(dir, 'b.txt'), lines(300, 400));
  fs.writeFileSync(path.join(dir, 'conflict.txt'), 'base\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'base');
  mergeConflict(dir, 'conflict.txt');
  fs.writeFileSync(path.join(dir, 'g.txt'), 'new\n');
  git(dir, 'add', 'g.txt');
  // A rename with an edit, so that its score is below 100; a copy of a.txt, which shows as
  // one because a.txt changes in the same index.
  git(dir, 'mv', 'b.txt', 'c.txt');
  fs.appendFileSync(path.join(dir, 'c.txt'), 'one more line\n');
  fs.copyFileSync(path.join(dir, 'a.txt'), path.join(dir, 'd.txt'));
  fs.appendFileSync(path.join(dir, 'a.txt'), 'appended\n');
  git(dir, 'add', 'a.txt', 'c.txt', 'd.txt');
  fs.writeFileSync(path.join(dir, 'untracked.txt'), 'u\n');

  const state = assertDetailed(await readWorktreeState(dir, GIT_ENV, DETAILS));
  const renameScore = gitScore(dir, 'c.txt');
  assert.ok(renameScore > 50 && renameScore < 100, String(renameScore));
  assert.deepEqual(summary(state.entries), [
    { kind: 'changed', path: 'a.txt', index: 'M', worktree: '.' },
    { kind: 'renamed', path: 'c.txt', from: 'b.txt', score: renameScore, index: 'R', worktree: '.' },
    { kind: 'copied', path: 'd.txt', from: 'a.txt', score: gitScore(dir, 'd.txt'), index: 'C', worktree: '.' },
    { kind: 'changed', path: 'g.txt', index: 'A', worktree: '.' },
    { kind: 'unmerged', path: 'conflict.txt', index: 'U', worktree: 'U' },
    { kind: 'untracked', path: 'untracked.txt' },
  ]);
  assert.equal(state.entries[2].score, 100);
  await assertPlainMatches(dir, GIT_ENV, state);
});

test('a submodule with a new commit and with untracked files inside', async () => {
  const { dir, sub } = repoWithSubmodule();

  const cases = [
    { change: () => {}, flags: null },
    { change: () => git(sub, 'commit', '-q', '--allow-empty', '-m', 'new'), flags: { commitChanged: true, trackedChanges: false, untrackedChanges: false } },
    { change: () => fs.writeFileSync(path.join(sub, 'loose'), 'u\n'), flags: { commitChanged: true, trackedChanges: false, untrackedChanges: true } },
    { change: () => fs.appendFileSync(path.join(sub, 'file'), 'y\n'), flags: { commitChanged: true, trackedChanges: true, untrackedChanges: true } },
  ];
  for (const { change, flags } of cases) {
    change();
    const state = assertDetailed(await readWorktreeState(dir, GIT_ENV, DETAILS));
    if (flags === null) {
      assert.deepEqual(state.entries, []);
      continue;
    }
    assert.deepEqual(summary(state.entries), [{ kind: 'changed', path: 'sub', index: '.', worktree: 'M', submodule: flags }]);
  }
  // A plain file next to it has no submodule property at all.
  fs.writeFileSync(path.join(dir, '.gitmodules'), '# changed\n', { flag: 'a' });
  const state = assertDetailed(await readWorktreeState(dir, GIT_ENV, DETAILS));
  assert.equal('submodule' in state.entries.find((entry) => entry.path === '.gitmodules'), false);
});

test('paths that are not UTF-8 come with their bytes, and open through them', async () => {
  const dir = gitRepo();
  const dirBytes = Buffer.from(`${dir}/`);
  const name = (text) => Buffer.from(text, 'latin1');
  // A tracked file with a Latin-1 name, renamed to a UTF-8 one; an untracked one with an
  // invalid byte; a valid UTF-8 name, which has no bytes property.
  fs.writeFileSync(Buffer.concat([dirBytes, name('old-\xe9.txt')]), 'renamed\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'latin-1 name');
  fs.renameSync(Buffer.concat([dirBytes, name('old-\xe9.txt')]), path.join(dir, 'new-\u00e9.txt'));
  git(dir, 'add', '-A');
  fs.writeFileSync(Buffer.concat([dirBytes, name('b\xff.txt')]), 'invalid byte\n');
  fs.writeFileSync(path.join(dir, 'caf\u00e9.txt'), 'valid\n');

  const state = assertDetailed(await readWorktreeState(dir, GIT_ENV, DETAILS));
  const byPath = Object.fromEntries(state.entries.map((entry) => [entry.path, entry]));
  assert.deepEqual(Object.keys(byPath).sort(), ['b\ufffd.txt', 'caf\u00e9.txt', 'new-\u00e9.txt']);

  const renamed = byPath['new-\u00e9.txt'];
  assert.equal(renamed.from, 'old-\ufffd.txt');
  assert.equal('pathBytes' in renamed, false);
  assert.ok(Buffer.isBuffer(renamed.fromBytes));
  assert.deepEqual(renamed.fromBytes, name('old-\xe9.txt'));

  const invalid = byPath['b\ufffd.txt'];
  assert.ok(Buffer.isBuffer(invalid.pathBytes));
  assert.deepEqual(invalid.pathBytes, name('b\xff.txt'));
  assert.equal('fromBytes' in invalid, false);
  assert.equal(fs.existsSync(path.join(dir, invalid.path)), false, 'the lossy path names no file');
  const fd = fs.openSync(Buffer.concat([dirBytes, invalid.pathBytes]), 'r');
  try {
    assert.equal(fs.readFileSync(fd, 'utf8'), 'invalid byte\n');
  } finally {
    fs.closeSync(fd);
  }
  assert.equal('pathBytes' in byPath['caf\u00e9.txt'], false);
});

test('upstream and whether HEAD is in sync with it: equal, diverged, gone, none', async () => {
  const remote = tempDir('remote');
  git(remote, 'init', '-q', '--bare', '-b', 'main');
  const dir = gitRepo();
  git(dir, 'remote', 'add', 'origin', remote);

  const cases = [
    { name: 'no upstream', change: () => {}, expected: {} },
    {
      name: 'equal',
      change: () => git(dir, 'push', '-q', '-u', 'origin', 'main'),
      expected: { upstream: 'origin/main', upstreamInSync: true },
    },
    {
      name: 'ahead',
      change: () => git(dir, 'commit', '-q', '--allow-empty', '-m', 'local'),
      expected: { upstream: 'origin/main', upstreamInSync: false },
    },
    {
      name: 'diverged',
      change: () => {
        const clone = path.join(tempDir('clone'), 'c');
        git(path.dirname(clone), 'clone', '-q', remote, clone);
        git(clone, 'commit', '-q', '--allow-empty', '-m', 'remote');
        git(clone, 'push', '-q', 'origin', 'main');
        git(dir, 'fetch', '-q', 'origin');
      },
      expected: { upstream: 'origin/main', upstreamInSync: false },
    },
    {
      name: 'in sync again',
      change: () => git(dir, 'reset', '-q', '--hard', 'origin/main'),
      expected: { upstream: 'origin/main', upstreamInSync: true },
    },
    {
      // git names the configured upstream, but prints no ahead/behind header.
      name: 'gone',
      change: () => {
        git(remote, 'branch', '-q', '-m', 'main', 'renamed');
        git(dir, 'fetch', '-q', '--prune', 'origin');
      },
      expected: { upstream: 'origin/main' },
    },
  ];
  for (const { name, change, expected } of cases) {
    change();
    const state = assertDetailed(await readWorktreeState(dir, GIT_ENV, DETAILS), {
      upstream: 'upstream' in expected,
      inSync: 'upstreamInSync' in expected,
    });
    const { upstream, upstreamInSync } = state;
    assert.deepEqual(
      { ...(upstream === undefined ? {} : { upstream }), ...(upstreamInSync === undefined ? {} : { upstreamInSync }) },
      expected,
      name,
    );
    await assertPlainMatches(dir, GIT_ENV, state);
  }
});

// A stream of every kind of record, long enough for many chunks, with renames across
// the chunks' boundaries: what the entries must say is known from how it was written.
function syntheticStatus(count) {
  const oid = 'a'.repeat(40);
  const records = ['# branch.oid (initial)', '# branch.head main', '# branch.upstream origin/main', '# branch.ab +0 -0'];
  const expected = [];
  for (let i = 0; i < count; i += 1) {
    const p = `dir ${i % 9}/file ${i}`;
    switch (i % 7) {
      case 0:
        records.push(`1 .M N... 100644 100644 100644 ${oid} ${oid} ${p}`);
        expected.push({ kind: 'changed', path: p, index: '.', worktree: 'M' });
        break;
      case 1:
      case 5:
        records.push(`2 R. N... 100644 100644 100644 ${oid} ${oid} R${i % 101} ${p}`, `${p}.old`);
        expected.push({ kind: 'renamed', path: p, from: `${p}.old`, score: i % 101, index: 'R', worktree: '.' });
        break;
      case 2:
        records.push(`2 CM N... 100644 100644 100644 ${oid} ${oid} C${i % 100} ${p}`, `${p}.src`);
        expected.push({ kind: 'copied', path: p, from: `${p}.src`, score: i % 100, index: 'C', worktree: 'M' });
        break;
      case 3:
        records.push(`u AA N... 100644 100644 100644 100644 ${oid} ${oid} ${oid} ${p}`);
        expected.push({ kind: 'unmerged', path: p, index: 'A', worktree: 'A' });
        break;
      case 4:
        records.push(`! ${p}`);
        expected.push({ kind: 'ignored', path: p });
        break;
      default:
        records.push(`? ${p}`);
        expected.push({ kind: 'untracked', path: p });
    }
  }
  return { bytes: Buffer.from(`${records.join('\0')}\0`), expected };
}

test('thousands of entries of every kind arrive whole and in order', async () => {
  const { bytes, expected } = syntheticStatus(3001);
  const dataDir = tempDir('many-entries');
  fs.writeFileSync(path.join(dataDir, 'out'), bytes);
  const env = { PATH: fakeGit(`/bin/cat '${path.join(dataDir, 'out')}'`) };
  const state = assertDetailed(await readWorktreeState(dataDir, env, DETAILS), { upstream: true, inSync: true });
  assert.deepEqual(state.entries, expected);
  assert.equal(state.upstream, 'origin/main');
  assert.equal(state.upstreamInSync, true);
  assert.equal(state.dirtyCount, expected.filter((entry) => entry.kind !== 'ignored').length);
  await assertPlainMatches(dataDir, env, state);
});

test('without the option, or with details false, the state is as it always was', async (t) => {
  const dir = gitRepo();
  fs.writeFileSync(path.join(dir, 'u'), 'u\n');
  const detailed = assertDetailed(await readWorktreeState(dir, GIT_ENV, DETAILS));
  const ways = [
    ['no options', () => readWorktreeState(dir, GIT_ENV)],
    ['details false', () => readWorktreeState(dir, GIT_ENV, { details: false })],
    ['details undefined', () => readWorktreeState(dir, GIT_ENV, { details: undefined })],
    ['a third argument that is not an object', () => readWorktreeState(dir, GIT_ENV, 'details')],
    ['a signal without details', () => readWorktreeState(dir, GIT_ENV, { signal: new AbortController().signal })],
    ['the native module itself', () => require(ADDON_PATH).readWorktreeState(dir, GIT_ENV)],
  ];
  for (const [name, read] of ways) {
    await t.test(name, async () => {
      const { state } = await read();
      assert.deepEqual(Object.keys(state), PLAIN_KEYS);
      assertDataProperties(state, { dirtyCount: 'number', statusFingerprint: 'string', paths: 'array', head: 'string', branch: 'string' });
      const { entries, ...rest } = detailed;
      assert.deepEqual(state, rest);
    });
  }
  await t.test('details with a signal', async () => {
    const state = assertDetailed(await readWorktreeState(dir, GIT_ENV, { details: true, signal: new AbortController().signal }));
    assert.deepEqual(state, detailed);
  });
});

test('options.details must be a boolean; the directory and environment are checked first', () => {
  const marker = path.join(tempDir('marker'), 'runs');
  fs.writeFileSync(marker, '');
  const bin = fakeGit(`echo ran >> '${marker}'\n${PORCELAIN_EMPTY}`);
  const env = { PATH: bin };
  const invalid = (received) => ({
    name: 'TypeError',
    code: 'ERR_INVALID_ARG_TYPE',
    message: `The "options.details" property must be of type boolean. Received ${received}`,
  });
  const cases = [
    { details: null, expected: invalid('null') },
    { details: 1, expected: invalid('type number') },
    { details: 'true', expected: invalid('type string') },
    { details: { secret: 'token' }, expected: invalid('type object') },
    { details: [true], expected: invalid('type object') },
    { details: () => true, expected: invalid('type function') },
    { details: 1n, expected: invalid('type bigint') },
    { details: new Boolean(true), expected: invalid('type object') }, // eslint-disable-line no-new-wrappers
    // The directory's and the environment's errors win, as does an invalid signal.
    { dir: 42, details: 'x', expected: { code: 'StringExpected' } },
    { env: { PATH: 5 }, details: 'x', expected: { code: 'StringExpected' } },
    { signal: 'no', details: 'x', expected: { code: 'ERR_INVALID_ARG_TYPE', message: /"options.signal"/ } },
  ];
  for (const { dir = tempDir('work'), env: caseEnv = env, signal, details, expected } of cases) {
    const options = signal === undefined ? { details } : { signal, details };
    let returned;
    assert.throws(() => { returned = readWorktreeState(dir, caseEnv, options); }, expected, String(details));
    assert.equal(returned, undefined);
  }
  assert.equal(fs.readFileSync(marker, 'utf8'), '', 'no git ran');
});

test('each option is read once, signal before details', async () => {
  const order = [];
  const options = {
    get signal() { order.push('signal'); return undefined; },
    get details() { order.push('details'); return true; },
    get unknown() { order.push('unknown'); return 1; },
  };
  const outcome = await readWorktreeState(tempDir('work'), { PATH: fakeGit(PORCELAIN_EMPTY) }, options);
  assert.deepEqual(order, ['signal', 'details']);
  assert.deepEqual(outcome.state.entries, []);
});

test('callers\' setters and replaced built-ins never see or change the entries', async () => {
  const status = "printf '# branch.oid (initial)\\000# branch.head main\\000# branch.upstream o/m\\000" +
    "2 R. N... 100644 100644 100644 0000000000000000000000000000000000000000 " +
    "0000000000000000000000000000000000000000 R50 new\\000old\\000? a\\377\\000'";
  const env = { PATH: fakeGit(status) };
  // In a child process, so that the test runner never sees the replaced built-ins.
  const source = `
    const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
    // Node's own code assigns some of these names too: the setters let it, and record
    // every assignment, so that none of the entries' values may appear among them.
    const seen = [];
    const { defineProperty } = Object;
    for (const name of ['kind', 'path', 'from', 'score', 'index', 'worktree', 'pathBytes', 'entries', 'upstream']) {
      defineProperty(Object.prototype, name, {
        set(value) {
          seen[seen.length] = name + '=' + String(value);
          defineProperty(this, name, { value, writable: true, enumerable: true, configurable: true });
        },
        configurable: true,
      });
    }
    Array.prototype.push = function () { throw new Error('replaced push was called'); };
    Object.defineProperty = () => { throw new Error('replaced defineProperty was called'); };
    globalThis.Object = null;
    globalThis.Array = null;
    readWorktreeState(${JSON.stringify(tempDir('hostile'))}, ${JSON.stringify(env)}, { details: true }).then(
      (outcome) => process.stdout.write(JSON.stringify({ seen, state: outcome.state,
        bytes: [...outcome.state.entries[1].pathBytes] })),
      (error) => process.stdout.write('rejected: ' + error.message));
  `;
  const { status: code, stdout, stderr } = await runNode(source);
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
  const { seen, state, bytes } = JSON.parse(stdout);
  const values = ['kind=renamed', 'kind=untracked', 'path=new', 'from=old', 'score=50', 'index=R', 'worktree=.',
    'path=a\ufffd', 'upstream=o/m'];
  assert.deepEqual(seen.filter((assignment) => values.includes(assignment) || /^(entries|pathBytes)=/.test(assignment)), []);
  assert.equal(state.upstream, 'o/m');
  assert.deepEqual(state.entries, [
    { kind: 'renamed', path: 'new', from: 'old', score: 50, index: 'R', worktree: '.' },
    { kind: 'untracked', path: 'a\ufffd', pathBytes: { type: 'Buffer', data: [0x61, 0xff] } },
  ]);
  assert.deepEqual(bytes, [0x61, 0xff]);
});

test('details in worker threads, and without the original push captured at load', async (t) => {
  const { bytes, expected } = syntheticStatus(1500);
  const dataDir = tempDir('workers');
  fs.writeFileSync(path.join(dataDir, 'out'), bytes);
  const env = { PATH: fakeGit(`/bin/cat '${path.join(dataDir, 'out')}'`) };
  const read = `(async () => {
      const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
      const first = await readWorktreeState(${JSON.stringify(dataDir)}, ${JSON.stringify(env)}, { details: true });
      const second = await readWorktreeState(${JSON.stringify(dataDir)}, ${JSON.stringify(env)}, { details: true });
      return JSON.stringify([first.state.entries, second.state.paths.length]);
    })()`;
  const want = JSON.stringify([expected, expected.reduce((n, e) => n + (e.kind === 'ignored' ? 0 : 'from' in e ? 2 : 1), 0)]);

  await t.test('each worker compiles its own builder; the main thread reads on after they end', async () => {
    const source = `
      const { Worker } = require('worker_threads');
      const work = ${JSON.stringify(`${read}.then((text) => require('worker_threads').parentPort.postMessage(text))`)};
      const inWorker = () => new Promise((resolve, reject) => {
        const worker = new Worker(work, { eval: true });
        worker.once('message', (text) => { resolve(text); worker.terminate(); });
        worker.once('error', reject);
      });
      (async () => {
        const answers = await Promise.all([inWorker(), inWorker()]);
        answers.push(await ${read});
        process.stdout.write(JSON.stringify(answers));
      })();`;
    const { status, stdout, stderr } = await runNode(source);
    assert.deepEqual({ status, stderr }, { status: 0, stderr: '' });
    assert.deepEqual(JSON.parse(stdout), [want, want, want]);
  });

  await t.test('Array.prototype.push unreadable when the module loads', async () => {
    const source = `
      const descriptor = Object.getOwnPropertyDescriptor(Array.prototype, 'push');
      Object.defineProperty(Array.prototype, 'push', { get() { throw new Error('unreadable'); }, configurable: true });
      const loaded = require(${JSON.stringify(PACKAGE_ROOT)});
      Object.defineProperty(Array.prototype, 'push', descriptor);
      ${read}.then((text) => process.stdout.write(text));`;
    const { status, stdout, stderr } = await runNode(source);
    assert.deepEqual({ status, stderr }, { status: 0, stderr: '' });
    assert.equal(stdout, want);
  });
});
