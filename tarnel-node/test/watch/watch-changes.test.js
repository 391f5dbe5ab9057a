'use strict';

// The second argument of 'change': what changed since the last 'change', against the
// difference of the two outcomes' records as git prints them, computed here on its own.
// Waits are for outcomes, with generous limits; nothing here asserts a time.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { isDeepStrictEqual } = require('node:util');

const { readWorktreeState, watchWorktreeState } = require('../../..');
const { GIT_ENV, PACKAGE_ROOT, git, gitRepo, runNode } = require('../support/helpers');
const { firstOutcome, untilWatcher } = require('../support/watching');

// Long enough that a step of a few quick file operations or one git command is done before
// the read it starts.
const DEBOUNCE_MS = 300;

// Every record of the read's own command as [path, record] pairs: a rename or copy gives
// both of its paths its whole record (source included), so that any field that differs counts.
function records(dir) {
  const output = execFileSync('git', ['status', '--porcelain=v2', '--branch', '--untracked-files=all',
    '--no-ahead-behind', '-z'], { cwd: dir, env: { ...GIT_ENV, GIT_OPTIONAL_LOCKS: '0' }, encoding: 'utf8' });
  const parts = output.split('\0');
  const pairs = [];
  for (let i = 0; i < parts.length; i += 1) {
    const record = parts[i];
    const fields = record.split(' ');
    if (record[0] === '1') pairs.push([fields.slice(8).join(' '), record]);
    else if (record[0] === 'u') pairs.push([fields.slice(10).join(' '), record]);
    else if (record[0] === '?') pairs.push([record.slice(2), record]);
    else if (record[0] === '2') {
      const source = parts[i + 1];
      i += 1;
      const whole = `${record}\0${source}`;
      pairs.push([fields.slice(9).join(' '), whole], [source, whole]);
    }
  }
  return pairs;
}

// The paths of the pairs in one list and not the other, once each, in byte order.
function changedPaths(before, after) {
  const key = ([file, record]) => `${file}\0\0${record}`;
  const had = new Set(before.map(key));
  const has = new Set(after.map(key));
  const paths = new Set();
  for (const pair of before) if (!has.has(key(pair))) paths.add(pair[0]);
  for (const pair of after) if (!had.has(key(pair))) paths.add(pair[0]);
  return [...paths].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
}

function changesWatcher(t, dir, options = {}) {
  const watcher = watchWorktreeState(dir, GIT_ENV, { debounceMs: DEBOUNCE_MS, ...options });
  const seen = [];
  watcher.on('change', (outcome, changes) => seen.push({ outcome, changes, copy: structuredClone(outcome) }));
  t.after(() => watcher.close());
  return { watcher, seen };
}

const write = (dir, file, text) => fs.writeFileSync(path.join(dir, file), text);

// Each step runs on the tree the steps before it left.
const STEPS = [
  ['a new file', (dir) => write(dir, 'new.txt', 'new\n')],
  ['an edit of a tracked file', (dir) => write(dir, 'a.txt', 'a changed\n')],
  ['a staged add', (dir) => git(dir, 'add', 'new.txt')],
  ['the staged file staged again with other content (only its object id changes)', (dir) => {
    write(dir, 'new.txt', 'newer\n');
    git(dir, 'add', 'new.txt');
  }],
  ['a mode change of an edited file (only its worktree mode changes)', (dir) => {
    fs.chmodSync(path.join(dir, 'a.txt'), 0o755);
  }],
  ['a staged rename', (dir) => git(dir, 'mv', 'b.txt', 'c.txt')],
  ['a deletion', (dir) => fs.rmSync(path.join(dir, 'd.txt'))],
  ['an edit reverted to the committed state', (dir) => {
    fs.chmodSync(path.join(dir, 'a.txt'), 0o644);
    write(dir, 'a.txt', 'a\n');
  }],
  ['files in a new directory', (dir) => {
    fs.mkdirSync(path.join(dir, 'sub dir'));
    write(dir, 'sub dir/x', 'x\n');
    write(dir, 'sub dir/y', 'y\n');
  }],
];

for (const details of [false, true]) {
  test(`what changed, step by step, is the difference of the records${details ? ', with details' : ''}`,
    async (t) => {
      const dir = gitRepo({ commit: false });
      for (const file of ['a.txt', 'b.txt', 'd.txt']) write(dir, file, `${file[0]}\n`);
      git(dir, 'add', '.');
      git(dir, 'commit', '-q', '-m', 'files');
      const { watcher, seen } = changesWatcher(t, dir, { details });
      await firstOutcome(watcher);
      let before = records(dir);
      for (const [what, step] of STEPS) {
        const emitted = seen.length;
        step(dir);
        const after = records(dir);
        const expected = await readWorktreeState(dir, GIT_ENV, { details });
        await untilWatcher(watcher, () => seen.length > emitted && isDeepStrictEqual(watcher.latest, expected), what);
        // One outcome for the step: its changes are those of the whole step.
        assert.equal(seen.length, emitted + 1, `${what}: one 'change'`);
        const { changes } = seen[emitted];
        assert.equal(changes.everything, false, what);
        assert.deepEqual(changes.paths, changedPaths(before, after), what);
        assert.ok(changes.paths.length > 0, what);
        before = after;
      }
      // Every outcome handed out is as it was when it was emitted.
      for (const { outcome, copy } of seen) assert.deepEqual(outcome, copy);
    });
}

test('the first outcome says everything, and its changes are frozen', async (t) => {
  const dir = gitRepo();
  write(dir, 'file', 'one\n');
  const { watcher, seen } = changesWatcher(t, dir, { debounceMs: 20 });
  await firstOutcome(watcher);
  const { changes } = seen[0];
  assert.deepEqual(Object.keys(changes), ['everything', 'paths']);
  assert.equal(changes.everything, true);
  assert.deepEqual(changes.paths, []);
  assert.ok(Object.isFrozen(changes));
  assert.ok(Object.isFrozen(changes.paths));
  write(dir, 'other', 'two\n');
  await untilWatcher(watcher, () => seen.length > 1, 'the second outcome');
  assert.deepEqual(seen[1].changes, { everything: false, paths: ['other'] });
  assert.ok(Object.isFrozen(seen[1].changes) && Object.isFrozen(seen[1].changes.paths));
});

test('an error outcome says everything, and so does the state after it', async (t) => {
  const parent = gitRepo({ commit: false });
  const dir = path.join(parent, 'tree');
  fs.mkdirSync(dir);
  git(dir, 'init', '-q', '-b', 'main');
  write(dir, 'file', 'one\n');
  const { watcher, seen } = changesWatcher(t, dir, { debounceMs: 20 });
  await firstOutcome(watcher);
  fs.rmSync(dir, { recursive: true, force: true });
  await untilWatcher(watcher, () => watcher.latest.error?.kind === 'missing_worktree', 'missing_worktree');
  assert.deepEqual(seen.at(-1).changes, { everything: true, paths: [] });
  const errors = seen.length;
  fs.mkdirSync(dir);
  git(dir, 'init', '-q', '-b', 'main');
  write(dir, 'file', 'one\n');
  await untilWatcher(watcher, () => seen.length > errors && watcher.latest.state !== undefined, 'the state again');
  assert.deepEqual(seen.at(-1).changes, { everything: true, paths: [] });
});

// A later outcome takes the strings of the records that did not change from the watcher's own
// copy of the last one's paths: what a caller does to an outcome it was given reaches no other.
for (const details of [false, true]) {
  test(`a caller's changes to an outcome's paths reach no later outcome${details ? ', with details' : ''}`,
    async (t) => {
      const dir = gitRepo();
      for (const file of ['a', 'b', 'c', 'd']) write(dir, file, `${file}\n`);
      const { watcher, seen } = changesWatcher(t, dir, { debounceMs: 20, details });
      await firstOutcome(watcher);
      for (const [what, step, expected] of [
        ['a new file after the others', (d) => write(d, 'e', 'e\n'), ['a', 'b', 'c', 'd', 'e']],
        ['one before the others', (d) => write(d, '0', '0\n'), ['0', 'a', 'b', 'c', 'd', 'e']],
        ['one gone in the middle', (d) => fs.rmSync(path.join(d, 'c')), ['0', 'a', 'b', 'd', 'e']],
      ]) {
        const { paths } = watcher.latest.state;
        paths.reverse();
        paths[0] = 'spoiled';
        paths.push('more');
        const emitted = seen.length;
        step(dir);
        await untilWatcher(watcher, () => seen.length > emitted, what);
        assert.deepEqual(watcher.latest.state.paths, expected, what);
        assert.deepEqual(watcher.latest, await readWorktreeState(dir, GIT_ENV, { details }), what);
      }
    });
}

// The strings of unchanged records are stored into fresh arrays by index, which would meet
// an accessor a caller put at an index of Array.prototype: they are defined instead.
test('an accessor at an index of Array.prototype sees no path a later outcome takes from the last, and a replaced Object.freeze changes nothing', async () => {
  const dir = gitRepo();
  write(dir, 'a', 'a\n');
  const source = `
    const fs = require('node:fs');
    const { defineProperty } = Object;
    const { watchWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
    // Taken when the module loads: a later replacement changes nothing.
    const { isFrozen } = Object;
    Object.freeze = () => { throw new Error('patched'); };
    const ours = new Set(['a', 'b', '0']);
    let seen = 0;
    for (const index of ['0', '1', '2']) {
      defineProperty(Array.prototype, index, {
        set(value) {
          if (ours.has(value)) seen += 1;
          defineProperty(this, index, { value, writable: true, enumerable: true, configurable: true });
        },
        configurable: true,
      });
    }
    const dir = ${JSON.stringify(dir)};
    const watcher = watchWorktreeState(dir, ${JSON.stringify(GIT_ENV)}, { debounceMs: 20 });
    const steps = [() => fs.writeFileSync(dir + '/b', 'b'), () => fs.writeFileSync(dir + '/0', '0')];
    const shown = [];
    watcher.on('change', (outcome, changes) => {
      shown.push([outcome.state.paths.join(','), changes.paths.join(','), isFrozen(changes) && isFrozen(changes.paths)]);
      const step = steps.shift();
      if (step === undefined) watcher.close(); else step();
    });
    watcher.on('close', () => console.log(JSON.stringify({ seen, shown })));
  `;
  const { status, stdout, stderr } = await runNode(source);
  assert.equal(status, 0, stderr);
  assert.deepEqual(JSON.parse(stdout), { seen: 0, shown: [['a', '', true], ['a,b', 'b', true], ['0,a,b', '0', true]] });
});

test('the async iterator yields outcomes alone', async (t) => {
  const dir = gitRepo();
  const watcher = watchWorktreeState(dir, GIT_ENV, { debounceMs: 20 });
  t.after(() => watcher.close());
  for await (const outcome of watcher) {
    assert.ok(outcome.state !== undefined);
    break;
  }
});
