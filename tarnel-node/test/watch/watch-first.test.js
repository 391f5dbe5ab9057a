'use strict';

// A watcher's first outcome comes from a read made beside its set-up, not after it: each
// test holds the set-up's ignore query (`ls-files --others`) in a fake git until the test
// lets it go, and shows what the watcher does meanwhile and afterwards. The held query
// gives up by itself after a while, so that a watcher that waits for it still ends.

const assert = require('node:assert/strict');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const { GIT_ENV, fakeGit, git, gitRepo, tempDir } = require('../support/helpers');
const { isAlive, waitFor } = require('../support/git-and-proc');
const { firstOutcome, recordedWatcher, untilWatcher } = require('../support/watching');

// The held query's own limit, in steps of 50 ms.
const HOLD_STEPS = 400;

// A git whose set-up query waits for open(), then makes `changeOnRelease` (a file name, in
// the worktree) if given; with `holdStatus`, every status waits for open() as well. Each
// start and end is logged with the git's pid.
function heldGit(dir, { changeOnRelease, holdStatus = false } = {}) {
  const state = tempDir('held');
  const gate = path.join(state, 'open');
  const log = path.join(state, 'log');
  const hold = `i=0; while [ ! -e '${gate}' ] && [ $i -lt ${HOLD_STEPS} ]; do /bin/sleep 0.05; i=$((i + 1)); done`;
  const change = changeOnRelease ? `echo made > '${path.join(dir, changeOnRelease)}'` : ':';
  const bin = fakeGit(`
case "$*" in
  *ls-files*--others*)
    echo "query start $$" >> '${log}'
    ${hold}
    ${change}
    echo "query end $$" >> '${log}'
    ;;
  *status*)
    echo "status start $$" >> '${log}'
    ${holdStatus ? hold : ':'}
    ;;
esac
exec /usr/bin/git "$@"`);
  const lines = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
  const has = (what) => lines().some((line) => line.startsWith(`${what} `));
  const pids = (what) => lines().filter((line) => line.startsWith(`${what} `)).map((line) => Number(line.split(' ').pop()));
  return {
    env: { ...GIT_ENV, PATH: bin },
    open: () => fs.writeFileSync(gate, ''),
    queryEnded: () => has('query end'),
    has,
    lines,
    pids,
  };
}

function repoWithFile() {
  const dir = gitRepo();
  fs.writeFileSync(path.join(dir, 'tracked.txt'), 'one\n');
  git(dir, 'add', 'tracked.txt');
  git(dir, 'commit', '-q', '-m', 'tracked');
  return dir;
}

const lists = (name) => (outcome) => Boolean(outcome?.state?.paths.includes(name));

test('the first outcome comes while the set-up still waits for git', async (t) => {
  const dir = repoWithFile();
  const held = heldGit(dir);
  const { watcher, record } = recordedWatcher(t, dir, held.env, { debounceMs: 10 });
  const first = await firstOutcome(watcher, { record });
  const queryEnded = held.queryEnded();
  held.open();
  assert.equal(queryEnded, false, 'the first outcome waited for the set-up');
  assert.deepEqual(first, await readWorktreeState(dir, GIT_ENV));
});

test('a change made while the set-up runs is delivered after it', async (t) => {
  const dir = repoWithFile();
  const held = heldGit(dir, { changeOnRelease: 'made-during-set-up.txt' });
  const { watcher, record } = recordedWatcher(t, dir, held.env, { debounceMs: 10 });
  const first = await firstOutcome(watcher, { record });
  assert.equal(held.queryEnded(), false, 'the first outcome waited for the set-up');
  assert.equal(lists('made-during-set-up.txt')(first), false);
  held.open();
  // Made before any watch of the worktree stood: no event reports it, the read after the
  // set-up does.
  await untilWatcher(watcher, () => lists('made-during-set-up.txt')(watcher.latest), 'the change', { record });
  assert.deepEqual(watcher.latest, await readWorktreeState(dir, GIT_ENV));
});

test('refresh() asked while the set-up runs sees every change made before it', async (t) => {
  const dir = repoWithFile();
  const held = heldGit(dir);
  const { watcher, record } = recordedWatcher(t, dir, held.env, { debounceMs: 10 });
  await firstOutcome(watcher, { record });
  assert.equal(held.queryEnded(), false, 'the first outcome waited for the set-up');
  fs.writeFileSync(path.join(dir, 'tracked.txt'), 'two\n');
  fs.writeFileSync(path.join(dir, 'asked.txt'), 'new\n');
  const refreshed = watcher.refresh();
  held.open();
  const outcome = await refreshed;
  assert.ok(lists('asked.txt')(outcome) && lists('tracked.txt')(outcome), JSON.stringify(outcome));
  assert.deepEqual(outcome, await readWorktreeState(dir, GIT_ENV));
  assert.deepEqual(watcher.latest, outcome, "emitted as 'change' first");
});

test('close() during the first read, while the set-up runs, ends both and emits nothing more', async (t) => {
  const dir = repoWithFile();
  const held = heldGit(dir, { holdStatus: true });
  const { watcher, record } = recordedWatcher(t, dir, held.env, { debounceMs: 10 });
  t.after(held.open);
  await waitFor(() => held.has('status start') && held.has('query start'), 'the first read beside the query');
  assert.equal(held.queryEnded(), false, `the first read waited for the set-up: ${held.lines()}`);
  const closed = once(watcher, 'close');
  await watcher.close();
  await closed;
  const gits = [...held.pids('status start'), ...held.pids('query start')];
  held.open();
  await waitFor(() => gits.every((pid) => !isAlive(pid)), 'every git of the watcher to end');
  assert.equal(record.changes.length, 0);
  assert.deepEqual(record.afterClose, []);
  assert.equal(record.closes, 1);
});
