'use strict';

// The status bar's options against real git: ahead/behind, stash count, counts by category
// and the operation in progress, read and watched; and, without them, exactly today's read.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState, watchWorktreeState } = require('../../..');
const { GIT_ENV, fakeGit, gitRepo, stdoutLines, tempDir, untilLines } = require('../support/helpers');
const { STATUS_ARGS, recordingGit } = require('../support/git-and-proc');
const { firstOutcome, untilWatcher } = require('../support/watching');

const OPTIONS = ['aheadBehind', 'stash', 'counts', 'operation'];
const FIELDS = ['ahead', 'behind', 'stashCount', 'counts', 'operation'];

// git with an identity, editors that accept what they are given, and `env` on top.
function git(cwd, args, env = {}) {
  return execFileSync('git', ['-c', 'user.name=Tarnel', '-c', 'user.email=tarnel@example.com', ...args], {
    cwd,
    env: { ...GIT_ENV, GIT_EDITOR: 'true', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
    encoding: 'utf8',
  });
}

function gitFails(cwd, args, env) {
  assert.throws(() => git(cwd, args, env));
}

function write(dir, file, text) {
  fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
  fs.writeFileSync(path.join(dir, file), text);
}

function commitFile(dir, file, text, message = file) {
  write(dir, file, text);
  git(dir, ['add', file]);
  git(dir, ['commit', '-q', '-m', message]);
}

async function stateOf(dir, options) {
  const { state, error } = await readWorktreeState(dir, GIT_ENV, options);
  assert.equal(error, undefined, error && error.message);
  return state;
}

test('without the options the read is today\'s: same argv, same state, same properties', async () => {
  const { env, runs } = recordingGit();
  const dir = gitRepo();
  write(dir, 'a.txt', 'a\n');
  const plain = await readWorktreeState(dir, env);
  assert.deepEqual(runs(), [STATUS_ARGS]);
  const off = Object.fromEntries(OPTIONS.map((name) => [name, false]));
  for (const options of [{}, off, { details: false }, { ...off, signal: new AbortController().signal }]) {
    const outcome = await readWorktreeState(dir, env, options);
    assert.deepEqual(runs(), [STATUS_ARGS], JSON.stringify(options));
    assert.deepEqual(outcome, plain);
    assert.deepEqual(Object.keys(outcome.state), ['dirtyCount', 'statusFingerprint', 'paths', 'head', 'branch']);
  }
  const withAll = await readWorktreeState(dir, env, Object.fromEntries(OPTIONS.map((name) => [name, true])));
  assert.deepEqual(runs(), [
    ['status', '--porcelain=v2', '--branch', '--show-stash', '--untracked-files=all', '-z'],
    ['rev-parse', '--absolute-git-dir'],
  ]);
  // The fields common to both are the same; git's output differs only in its headers.
  for (const key of ['dirtyCount', 'paths', 'head', 'branch']) assert.deepEqual(withAll.state[key], plain.state[key]);
  const cases = [
    ['aheadBehind', ['status', '--porcelain=v2', '--branch', '--untracked-files=all', '-z']],
    ['stash', ['status', '--porcelain=v2', '--branch', '--show-stash', '--untracked-files=all', '--no-ahead-behind', '-z']],
    ['counts', STATUS_ARGS],
  ];
  for (const [name, args] of cases) {
    await readWorktreeState(dir, env, { [name]: true });
    assert.deepEqual(runs(), [args], name);
  }
  await readWorktreeState(dir, env, { operation: true });
  assert.deepEqual(runs(), [STATUS_ARGS, ['rev-parse', '--absolute-git-dir']]);
});

test('each option is checked like details, in both functions', async () => {
  const dir = gitRepo();
  for (const name of OPTIONS) {
    for (const value of [1, 'true', null, {}]) {
      assert.throws(() => readWorktreeState(dir, GIT_ENV, { [name]: value }), { code: 'ERR_INVALID_ARG_TYPE', message: new RegExp(`"options.${name}"`) });
      assert.throws(() => watchWorktreeState(dir, GIT_ENV, { [name]: value }), { code: 'ERR_INVALID_ARG_TYPE', message: new RegExp(`"options.${name}"`) });
    }
    const state = await stateOf(dir, { [name]: undefined });
    for (const field of FIELDS) assert.equal(field in state, false);
  }
});

test('ahead and behind: equal, ahead only, behind only, diverged, gone, no upstream', async () => {
  const dir = gitRepo();
  const read = async () => {
    const state = await stateOf(dir, { aheadBehind: true });
    return 'ahead' in state ? [state.ahead, state.behind] : undefined;
  };
  assert.equal(await read(), undefined, 'no upstream');
  git(dir, ['branch', 'up']);
  git(dir, ['branch', '-q', '--set-upstream-to=up']);
  assert.deepEqual(await read(), [0, 0]);
  git(dir, ['commit', '-q', '--allow-empty', '-m', 'a1']);
  git(dir, ['commit', '-q', '--allow-empty', '-m', 'a2']);
  assert.deepEqual(await read(), [2, 0]);
  git(dir, ['reset', '-q', '--hard', 'up']);
  git(dir, ['commit', '-q', '--allow-empty', '-m', 'u1'], {});
  git(dir, ['branch', '-q', '-f', 'up', 'HEAD']);
  git(dir, ['reset', '-q', '--hard', 'HEAD~1']);
  assert.deepEqual(await read(), [0, 1]);
  git(dir, ['commit', '-q', '--allow-empty', '-m', 'a3']);
  assert.deepEqual(await read(), [1, 1]);
  git(dir, ['branch', '-q', '-D', 'up']);
  const gone = await stateOf(dir, { aheadBehind: true, details: true });
  assert.equal(gone.upstream, 'up');
  assert.equal('ahead' in gone || 'behind' in gone, false, 'gone');
});

test('stash count: 0, 1 and 3', async () => {
  const dir = gitRepo();
  commitFile(dir, 'f', 'base\n');
  assert.equal((await stateOf(dir, { stash: true })).stashCount, 0);
  for (const expected of [1, 2, 3]) {
    write(dir, 'f', `change ${expected}\n`);
    git(dir, ['stash', '-q']);
    if (expected !== 2) assert.equal((await stateOf(dir, { stash: true })).stashCount, expected);
  }
  assert.equal('stashCount' in (await stateOf(dir, {})), false);
  // Watched: dropping an entry below the newest changes only the reflog's contents.
  const watcher = watchWorktreeState(dir, GIT_ENV, { stash: true, debounceMs: 10 });
  try {
    await untilWatcher(watcher, () => watcher.latest?.state?.stashCount === 3, 'the watcher\'s first count');
    git(dir, ['stash', 'drop', '-q', 'stash@{1}']);
    await untilWatcher(watcher, () => watcher.latest.state?.stashCount === 2, 'the count after a drop of an older entry');
    git(dir, ['stash', 'clear']);
    await untilWatcher(watcher, () => watcher.latest.state?.stashCount === 0, 'the count after a clear');
  } finally {
    watcher.close();
  }
});

// Counts as the letters define them, computed from git's own porcelain v2 output.
function countsFromGit(dir) {
  const out = execFileSync('git', ['status', '--porcelain=v2', '--untracked-files=all', '-z'], {
    cwd: dir,
    env: { ...GIT_ENV, LC_ALL: 'C', GIT_OPTIONAL_LOCKS: '0' },
    encoding: 'latin1',
  });
  const counts = { staged: 0, modified: 0, deleted: 0, renamed: 0, copied: 0, typeChanged: 0, conflicted: 0, untracked: 0, submodules: 0 };
  const seen = new Set();
  const records = out.split('\0');
  for (let i = 0; i < records.length; i += 1) {
    const record = records[i];
    const type = record[0];
    if (type === '?') counts.untracked += 1;
    if (type !== '1' && type !== '2' && type !== 'u') continue;
    if (type === '2') i += 1; // the source path
    const [, xy, sub, , , , , , score] = record.split(' ');
    seen.add(`${type}${xy}`);
    if (sub.startsWith('S')) counts.submodules += 1;
    if (type === 'u') {
      counts.conflicted += 1;
      continue;
    }
    const has = (letter) => xy[0] === letter || xy[1] === letter;
    if (xy[0] !== '.') counts.staged += 1;
    if (xy[1] === 'M') counts.modified += 1;
    if (has('D')) counts.deleted += 1;
    if (type === '2' && score[0] === 'R') counts.renamed += 1;
    if (type === '2' && score[0] === 'C') counts.copied += 1;
    if (has('T')) counts.typeChanged += 1;
  }
  return { counts, seen };
}

test('counts on a tree with every status letter combination git produces', async () => {
  const dir = gitRepo();
  git(dir, ['config', 'status.renames', 'copies']);
  const names = ['uu', 'ud', 'du', 'rr', 'aa-base'];
  const tracked = ['m_', 'd_', 't_', 'mm', 'md', 'mt', 'st', 'del', 'ren', 'renm', 'rend', 'cpy', 'tm', 'td'];
  for (const name of [...names, ...tracked]) write(dir, name, `${name}\n${'line\n'.repeat(20)}`);
  git(dir, ['add', '.']);
  git(dir, ['commit', '-q', '-m', 'base']);
  // Conflicts first: a merge needs a clean index. UU, AA, UD, DU, and DD/AU/UA from a
  // rename on both sides.
  git(dir, ['checkout', '-q', '-b', 'other']);
  write(dir, 'uu', 'theirs\n');
  write(dir, 'du', 'theirs\n');
  write(dir, 'aa', 'theirs\n');
  git(dir, ['rm', '-q', 'ud']);
  git(dir, ['mv', 'rr', 'rr-theirs']);
  git(dir, ['add', '-A']);
  git(dir, ['commit', '-q', '-m', 'theirs']);
  git(dir, ['checkout', '-q', 'main']);
  write(dir, 'uu', 'ours\n');
  write(dir, 'ud', 'ours\n');
  write(dir, 'aa', 'ours\n');
  git(dir, ['rm', '-q', 'du']);
  git(dir, ['mv', 'rr', 'rr-ours']);
  git(dir, ['add', '-A']);
  git(dir, ['commit', '-q', '-m', 'ours']);
  gitFails(dir, ['merge', '-q', 'other']);

  // A submodule with new content.
  const inner = gitRepo();
  commitFile(inner, 'file', 'x\n');
  git(dir, ['-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', inner, 'sub']);
  write(dir, 'sub/file', 'changed\n');

  // The other combinations, on files the merge left alone.
  const stage = (name, text = 'staged\n') => {
    write(dir, name, text);
    git(dir, ['add', name]);
  };
  const remove = (name) => fs.rmSync(path.join(dir, name));
  // A symbolic link in place of the file: a type change.
  const relink = (name, target = 'm_') => {
    remove(name);
    fs.symlinkSync(target, path.join(dir, name));
  };
  stage('m_'); // M.
  stage('mm');
  write(dir, 'mm', 'and more\n'); // MM
  stage('md');
  remove('md'); // MD
  stage('mt');
  relink('mt'); // MT
  write(dir, 'd_', 'worktree\n'); // .M
  remove('del'); // .D
  relink('t_'); // .T
  relink('st');
  git(dir, ['add', 'st']); // T.
  relink('tm');
  git(dir, ['add', 'tm']);
  relink('tm', 'mm'); // TM
  relink('td');
  git(dir, ['add', 'td']);
  remove('td'); // TD
  stage('new'); // A.
  stage('newm');
  write(dir, 'newm', 'newer\n'); // AM
  stage('newd');
  remove('newd'); // AD
  stage('newt');
  relink('newt'); // AT
  git(dir, ['rm', '-q', '--cached', 'aa-base']); // D. (and untracked)
  git(dir, ['mv', 'ren', 'ren2']); // R.
  git(dir, ['mv', 'renm', 'renm2']);
  write(dir, 'renm2', `renm\n${'line\n'.repeat(20)}more\n`); // RM
  git(dir, ['mv', 'rend', 'rend2']);
  fs.rmSync(path.join(dir, 'rend2')); // RD
  write(dir, 'cpy', `cpy\n${'line\n'.repeat(19)}changed\n`);
  fs.copyFileSync(path.join(dir, 'cpy'), path.join(dir, 'cpy2'));
  git(dir, ['add', 'cpy', 'cpy2']); // C. (with cpy M.)
  write(dir, 'ita', 'intent\n');
  git(dir, ['add', '-N', 'ita']); // .A
  write(dir, 'untracked/one', '1\n');
  write(dir, 'untracked/two', '2\n');
  write(dir, '.gitignore', 'ignored*\n');
  write(dir, 'ignored.log', 'x\n');

  const { counts, seen } = countsFromGit(dir);
  const wanted = ['1.M', '1.D', '1.T', '1M.', '1MM', '1MD', '1MT', '1T.', '1TM', '1TD', '1A.', '1AM', '1AD', '1AT',
    '1D.', '1.A', '2R.', '2RM', '2RD', '2C.', 'uUU', 'uAA', 'uUD', 'uDU', 'uDD', 'uAU', 'uUA'];
  for (const xy of wanted) assert.ok(seen.has(xy), `the tree has no ${xy} record: ${[...seen].join(' ')}`);
  assert.ok(counts.submodules >= 1);

  const state = await stateOf(dir, { counts: true });
  assert.deepEqual(state.counts, counts);
  // With details too, the counts agree with the entries.
  const detailed = await stateOf(dir, { counts: true, details: true });
  assert.deepEqual(detailed.counts, counts);
  assert.equal(detailed.entries.filter((e) => e.kind === 'unmerged').length, counts.conflicted);
  assert.equal(detailed.entries.filter((e) => e.kind === 'untracked').length, counts.untracked);
});

// The operation as a read gives it and as a watcher delivers it, at each step of `steps`:
// [what to do, the operation expected afterwards (undefined: none)]. The watcher knows the
// git directory from its own set-up, so its reads after the first (made beside the set-up)
// run no rev-parse of their own.
async function followOperation(dir, steps) {
  const { env, runs } = recordingGit();
  const watcher = watchWorktreeState(dir, env, { operation: true, debounceMs: 10 });
  try {
    await firstOutcome(watcher);
    for (const [what, act, expected] of steps) {
      act();
      const state = await stateOf(dir, { operation: true });
      assert.deepEqual(state.operation, expected, `read after ${what}`);
      await untilWatcher(watcher, () => {
        const latest = watcher.latest.state;
        return latest !== undefined && JSON.stringify(latest.operation) === JSON.stringify(expected);
      }, `the watcher's operation after ${what}: ${JSON.stringify(expected)}`);
    }
    const watcherRuns = runs();
    // A watcher's reads on git's caches give `-c key=value` pairs before the subcommand.
    const subcommand = (args) => args[args.findIndex((arg, i) => arg !== '-c' && (i === 0 || args[i - 1] !== '-c'))];
    assert.ok(watcherRuns.filter((args) => subcommand(args) === 'status').length >= steps.length, 'the watcher read at every step');
    assert.ok(watcherRuns.filter((args) => args.join(' ') === 'rev-parse --absolute-git-dir').length <= 1);
  } finally {
    watcher.close();
  }
}

// Two commits on main that each conflict with one on `up`.
function conflictingHistory() {
  const dir = gitRepo();
  commitFile(dir, 'f', 'base\n');
  commitFile(dir, 'g', 'base\n');
  git(dir, ['branch', 'up']);
  commitFile(dir, 'f', 'main\n', 'main f');
  commitFile(dir, 'g', 'main\n', 'main g');
  git(dir, ['checkout', '-q', 'up']);
  commitFile(dir, 'f', 'up\n', 'up f');
  commitFile(dir, 'g', 'up\n', 'up g');
  git(dir, ['checkout', '-q', 'main']);
  return dir;
}

// Resolves whatever conflicts there are by taking the worktree's text as it is.
function resolveAll(dir) {
  for (const file of ['f', 'g']) write(dir, file, 'resolved\n');
  git(dir, ['add', 'f', 'g']);
}

test('operations: merge, cherry-pick, revert, bisect started and ended, read and watched', async () => {
  const dir = conflictingHistory();
  await followOperation(dir, [
    ['nothing', () => {}, undefined],
    ['a merge stops', () => gitFails(dir, ['merge', '-q', 'up']), { kind: 'merge' }],
    ['the merge aborted', () => git(dir, ['merge', '--abort']), undefined],
    ['a cherry-pick stops', () => gitFails(dir, ['cherry-pick', 'up']), { kind: 'cherry-pick' }],
    ['the cherry-pick aborted', () => git(dir, ['cherry-pick', '--abort']), undefined],
    ['a revert stops', () => {
      // Reverting "main f" conflicts once f has changed again.
      commitFile(dir, 'f', 'later\n', 'later f');
      gitFails(dir, ['revert', '--no-edit', 'HEAD~2']);
    }, { kind: 'revert' }],
    ['the revert aborted', () => git(dir, ['revert', '--abort']), undefined],
    ['a bisect starts', () => git(dir, ['bisect', 'start']), { kind: 'bisect' }],
    ['the bisect reset', () => git(dir, ['bisect', 'reset']), undefined],
  ]);
});

test('operations: rebases and am started, advanced and ended, read and watched', async () => {
  const dir = conflictingHistory();
  const patches = tempDir('patches');
  git(dir, ['format-patch', '-q', '-o', patches, 'HEAD~2']);
  const patchFiles = fs.readdirSync(patches).sort().map((name) => path.join(patches, name));
  // Every todo line becomes "edit": the rebase stops after each commit.
  const editAll = { GIT_SEQUENCE_EDITOR: "sed -i -e 's/^pick/edit/'" };
  await followOperation(dir, [
    ['nothing', () => {}, undefined],
    ['a rebase stops', () => gitFails(dir, ['rebase', 'up']), { kind: 'rebase-interactive', step: 1, total: 2 }],
    ['it goes on', () => { resolveAll(dir); gitFails(dir, ['rebase', '--continue']); }, { kind: 'rebase-interactive', step: 2, total: 2 }],
    ['it is aborted', () => git(dir, ['rebase', '--abort']), undefined],
    ['an interactive rebase stops', () => git(dir, ['rebase', '-q', '-i', 'HEAD~2'], editAll), { kind: 'rebase-interactive', step: 1, total: 2 }],
    ['it goes on', () => git(dir, ['rebase', '--continue']), { kind: 'rebase-interactive', step: 2, total: 2 }],
    ['it ends', () => git(dir, ['rebase', '--continue']), undefined],
    // A break stops with nothing but the step files changed since the pick before it.
    ['a rebase stops at a break', () => git(dir, ['rebase', '-q', '-i', 'HEAD~2'], { GIT_SEQUENCE_EDITOR: "sed -i -e '1a break'" }),
      { kind: 'rebase-interactive', step: 2, total: 3 }],
    ['it ends after the break', () => git(dir, ['rebase', '--continue']), undefined],
    ['an apply rebase stops', () => gitFails(dir, ['rebase', '--apply', 'up']), { kind: 'rebase', step: 1, total: 2 }],
    ['it goes on', () => { resolveAll(dir); gitFails(dir, ['rebase', '--continue']); }, { kind: 'rebase', step: 2, total: 2 }],
    ['it is aborted', () => git(dir, ['rebase', '--abort']), undefined],
    ['am stops', () => { git(dir, ['reset', '-q', '--hard', 'up']); gitFails(dir, ['am', '-q', ...patchFiles]); }, { kind: 'am', step: 1, total: 2 }],
    ['it skips one', () => gitFails(dir, ['am', '--skip']), { kind: 'am', step: 2, total: 2 }],
    ['it is aborted', () => git(dir, ['am', '--abort']), undefined],
  ]);
});

const CLI = path.join(__dirname, '..', '..', '..', 'bin', 'tarnel-status');
const { SANITIZER_ENV } = require('../support/git-and-proc');
const CHILD_ENV = { ...GIT_ENV, ...SANITIZER_ENV };

test('tarnel-status --prompt: one line with each part that is not zero', () => {
  const dir = conflictingHistory();
  git(dir, ['branch', '-q', '--set-upstream-to=up']);
  git(dir, ['stash', 'store', '-m', 'kept', git(dir, ['commit-tree', '-p', 'HEAD', '-m', 's', 'HEAD^{tree}']).trim()]);
  gitFails(dir, ['merge', '-q', 'up']);
  write(dir, 'new', 'x\n');
  const prompt = (args) => execFileSync(process.execPath, [CLI, ...args], { env: CHILD_ENV, encoding: 'utf8' });
  assert.equal(prompt(['--prompt', dir]), 'main ↑2 ↓2 =2 ?1 $1 |MERGING\n');
  git(dir, ['merge', '--abort']);
  git(dir, ['checkout', '-q', '--detach', 'HEAD']);
  const head = git(dir, ['rev-parse', 'HEAD']).trim();
  assert.equal(prompt(['--prompt', dir]), `@${head.slice(0, 7)} ?1 $1\n`);
  assert.throws(() => prompt(['--prompt', '--short', dir]), (error) => error.status === 2);
  const missing = path.join(dir, 'missing');
  // A read error is for the person reading the terminal: standard output stays empty.
  assert.throws(() => prompt(['--prompt', missing]),
    (error) => error.status === 1 && error.stdout === '' && error.stderr.startsWith('(missing_worktree)\ntarnel-status: '));
});

test('tarnel-status --prompt --watch: a line per change, operations included', { timeout: 120_000 }, async (t) => {
  const dir = gitRepo();
  const child = spawn(process.execPath, [CLI, '--prompt', '--watch', dir], { env: CHILD_ENV });
  t.after(() => child.kill('SIGKILL'));
  const lines = stdoutLines(child);
  await untilLines(child, lines, () => lines.length >= 1, 'the first line');
  assert.equal(lines[0], 'main');
  write(dir, 'a', 'x\n');
  await untilLines(child, lines, () => lines.at(-1) === 'main ?1', 'the untracked file');
  git(dir, ['bisect', 'start']);
  await untilLines(child, lines, () => lines.at(-1) === 'main ?1 |BISECTING', 'the bisect');
  git(dir, ['bisect', 'reset']);
  await untilLines(child, lines, () => lines.at(-1) === 'main ?1', 'the bisect ended');
});
