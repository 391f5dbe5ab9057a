'use strict';

// Changes that the watcher once never saw, and the exit that once crashed the process. Each
// change is made with a watcher open; the test then waits, with a generous limit, for the
// watcher's latest outcome to equal a fresh readWorktreeState, which must differ from what
// it held before. Nothing here asserts a time.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState, watchWorktreeState } = require('../../..');
const { GIT_ENV, PACKAGE_ROOT, fakeGit, runNode, tempDir } = require('../support/helpers');
const { recordingGit, waitFor } = require('../support/git-and-proc');
const { recordedWatcher, untilWatcher } = require('../support/watching');

// How long a quiet tree may take to show a change: far beyond a debounce and a read.
const LIMIT_MS = 20_000;

function gitWith(env, cwd, ...args) {
  return execFileSync('git', ['-c', 'user.name=Tarnel', '-c', 'user.email=tarnel@example.com',
    '-c', 'protocol.file.allow=always', ...args], { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

// A fresh repository on main with one commit; `files` (relative path -> text) are written,
// and those under `commit` committed with it.
function repoWith(env, { files = {}, commit = [] } = {}) {
  const dir = tempDir('faults');
  gitWith(env, dir, 'init', '-q', '-b', 'main');
  for (const [rel, text] of Object.entries(files)) write(dir, rel, text);
  if (commit.length > 0) gitWith(env, dir, 'add', '-f', '--', ...commit);
  gitWith(env, dir, 'commit', '-q', '--allow-empty', '-m', 'initial');
  return dir;
}

function write(dir, rel, text = `${rel}\n`) {
  fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
  fs.writeFileSync(path.join(dir, rel), text);
}

function keyOf(outcome) {
  if (outcome === undefined) return 'no outcome yet';
  if (outcome.state) return `state ${outcome.state.statusFingerprint}`;
  return `error ${outcome.error.kind}`;
}

function open(t, dir, env) {
  return recordedWatcher(t, dir, env).watcher;
}

// Waits until the watcher holds what a fresh read of `dir` gives now.
async function settled(watcher, dir, env, what) {
  const fresh = await readWorktreeState(dir, env);
  try {
    await untilWatcher(watcher, () => keyOf(watcher.latest) === keyOf(fresh), what, { limitMs: LIMIT_MS });
  } catch (error) {
    error.message += `\nfresh read: ${JSON.stringify(fresh)}`;
    throw error;
  }
  return fresh;
}

// Runs `change`, checks that it changed the status (and, with `expect`, how), and waits
// for the watcher to show it.
async function shows(watcher, dir, env, what, change, expect) {
  await settled(watcher, dir, env, `the state before: ${what}`);
  const before = watcher.latest;
  change();
  const fresh = await readWorktreeState(dir, env);
  assert.notEqual(keyOf(fresh), keyOf(before), `${what} changes the status`);
  if (expect) expect(fresh);
  return settled(watcher, dir, env, what);
}

const pathsAre = (paths) => (outcome) => assert.deepEqual(outcome.state.paths, paths);

// The watcher's own state: no program of the repository runs, its files never reach the
// status, and its writes start no reads.

// A post-index-change hook that leaves a marker: git runs it after any write of an index,
// which a watcher's read on its private copy may make.
for (const where of ['.git/hooks', 'core.hooksPath']) {
  test(`a post-index-change hook in ${where} never runs on the watcher's reads`, async (t) => {
    const env = GIT_ENV;
    const dir = repoWith(env, { files: { 'a.txt': 'a\n' }, commit: ['a.txt'] });
    const marker = path.join(tempDir('marker'), 'ran');
    let hooks = path.join(dir, '.git', 'hooks');
    if (where === 'core.hooksPath') {
      hooks = tempDir('their-hooks');
      gitWith(env, dir, 'config', 'core.hooksPath', hooks);
    }
    fs.mkdirSync(hooks, { recursive: true });
    fs.writeFileSync(path.join(hooks, 'post-index-change'), `#!/bin/sh\n: > '${marker}'\n`, { mode: 0o755 });
    // A refresh writes the index only when an entry changed, which depends on the clock.
    gitWith(env, dir, 'update-index', '--force-write-index');
    assert.ok(fs.existsSync(marker), "the fixture: git's own write runs the hook");
    fs.rmSync(marker);
    const watcher = open(t, dir, env);
    await settled(watcher, dir, env, 'the first outcome');
    for (let i = 0; i < 3; i += 1) {
      await shows(watcher, dir, env, `new file ${i}`, () => write(dir, `new-${i}/f`));
      await shows(watcher, dir, env, `a file beside ${i}`, () => write(dir, `new-0/g${i}`));
    }
    assert.equal(watcher.readPath, 'fast');
    assert.equal(fs.existsSync(marker), false, 'a hook of the repository ran');
  });
}

// git 2.54 also runs hooks the configuration names, which core.hooksPath does not turn off.
test('a hook the configuration names for post-index-change makes the reads plain, and says so', async (t) => {
  const env = { ...GIT_ENV, HOME: tempDir('home') };
  const dir = repoWith(env, { files: { 'a.txt': 'a\n' }, commit: ['a.txt'] });
  gitWith(env, dir, 'config', '--global', 'hook.their-linter.event', 'post-index-change');
  gitWith(env, dir, 'config', '--global', 'hook.their-linter.command', 'touch ran');
  const watcher = open(t, dir, env);
  await settled(watcher, dir, env, 'the first outcome');
  // The first outcome may come before the read path is decided; a refresh comes after.
  await watcher.refresh();
  assert.equal(watcher.readPath, 'configured_hook');
  await shows(watcher, dir, env, 'a new file', () => write(dir, 'new.txt'), pathsAre(['new.txt']));
  gitWith(env, dir, 'config', '--global', '--unset', 'hook.their-linter.event');
  await shows(watcher, dir, env, 'a new file after the hook went', () => write(dir, 'new2.txt'), pathsAre(['new.txt', 'new2.txt']));
  await waitFor(() => watcher.readPath === 'fast', 'the fast path back', { limitMs: LIMIT_MS });
});

test('TMPDIR inside the worktree: the status never lists the private files, and an idle tree starts no git', async (t) => {
  const { env: recording, runs } = recordingGit();
  const dir = repoWith(GIT_ENV, { files: { 'a.txt': 'a\n' }, commit: ['a.txt'] });
  const inside = path.join(dir, 'tmp');
  fs.mkdirSync(inside);
  const env = { ...recording, TMPDIR: inside };
  const watcher = open(t, dir, env);
  await settled(watcher, dir, env, 'the first outcome');
  // The first outcome may come before the set-up; an edit made during it is read after it,
  // and its events may ask for one more read: the edit waits for the set-up.
  await watcher.refresh();
  await shows(watcher, dir, env, 'a new file', () => write(dir, 'new.txt'), pathsAre(['new.txt']));
  assert.equal(watcher.readPath, 'fast');
  assert.deepEqual(fs.readdirSync(inside), []);
  runs();
  // Quiet for a while: nothing may start a git in it.
  await new Promise((resolve) => { setTimeout(resolve, 3000); });
  assert.deepEqual(runs(), [], 'an idle tree started gits');
  pathsAre(['new.txt'])(watcher.latest);
});

test('a private copy taken away while git reads it: that outcome is read again without the caches', async (t) => {
  // The first read on the caches finds its index gone, as when a temporary-file cleaner
  // removes it between the watcher's check and git's start.
  const marker = path.join(tempDir('taken'), 'taken');
  const bin = fakeGit(`if [ -n "$GIT_INDEX_FILE" ] && [ ! -e '${marker}' ]; then rm -f "$GIT_INDEX_FILE"; : > '${marker}'; fi
exec /usr/bin/git "$@"`);
  const dir = repoWith(GIT_ENV, { files: { 'a.txt': 'a\n' }, commit: ['a.txt'] });
  const env = { ...GIT_ENV, PATH: `${bin}:${GIT_ENV.PATH}` };
  const watcher = open(t, dir, env);
  const [first] = await once(watcher, 'change');
  // The first outcome may come before the set-up; a refresh is answered after it.
  await watcher.refresh();
  assert.ok(fs.existsSync(marker), 'no read on the caches ran');
  assert.deepEqual(first, await readWorktreeState(dir, GIT_ENV));
  await shows(watcher, dir, env, 'a new file', () => write(dir, 'new.txt'), pathsAre(['new.txt']));
  assert.equal(watcher.readPath, 'fast');
});

// The mode that ends the process when a read on the caches differs from plain reads around
// it, given a read that is no difference: one whose outcome is dropped, or one that saw a
// change undone before the second plain read.
for (const { name, fastGit } of [
  {
    name: 'the copy taken away before git reads it (that outcome is read again without the caches)',
    fastGit: (marker) => `if [ -n "$GIT_INDEX_FILE" ] && [ ! -e '${marker}' ]; then rm -f "$GIT_INDEX_FILE"; : > '${marker}'; fi
exec /usr/bin/git "$@"`,
  },
  {
    name: 'a commit made and undone while the read on the caches runs',
    fastGit: (marker) => `case "$*" in *status*) ;; *) exec /usr/bin/git "$@" ;; esac
if [ -n "$GIT_INDEX_FILE" ] && [ ! -e '${marker}' ]; then
  : > '${marker}'
  old=$(/usr/bin/git rev-parse HEAD)
  new=$(/usr/bin/git commit-tree -p "$old" -m undone "$old^{tree}")
  /usr/bin/git update-ref refs/heads/main "$new"
  /usr/bin/git "$@"; code=$?
  /usr/bin/git update-ref refs/heads/main "$old"
  exit $code
fi
exec /usr/bin/git "$@"`,
  },
]) {
  test(`the verification mode sees no difference in ${name}`, async () => {
    const marker = path.join(tempDir('verified'), 'marker');
    const bin = fakeGit(fastGit(marker));
    const dir = repoWith(GIT_ENV, { files: { 'a.txt': 'a\n' }, commit: ['a.txt'] });
    const env = { ...GIT_ENV, PATH: `${bin}:${GIT_ENV.PATH}`, GIT_AUTHOR_NAME: 'T', GIT_AUTHOR_EMAIL: 't@example.com',
      GIT_COMMITTER_NAME: 'T', GIT_COMMITTER_EMAIL: 't@example.com' };
    const source = `
      const { once } = require('node:events');
      const { readWorktreeState, watchWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
      const env = ${JSON.stringify(env)};
      const watcher = watchWorktreeState(${JSON.stringify(dir)}, env,
        { debounceMs: 20, [Symbol.for('tarnel.test.verifyFastReads')]: true });
      (async () => {
        const expected = await readWorktreeState(${JSON.stringify(dir)}, env);
        // The first outcome may have come while the read above ran.
        while (watcher.latest?.state?.statusFingerprint !== expected.state.statusFingerprint) await once(watcher, 'change');
        // The first outcome may come before the set-up; a refresh is answered after it.
        await watcher.refresh();
        console.log(JSON.stringify({ readPath: watcher.readPath }));
        watcher.close();
      })();`;
    const { status, signal, stdout, stderr } = await runNode(source);
    assert.equal(signal, null, stderr);
    assert.equal(status, 0, stderr);
    assert.ok(fs.existsSync(marker), 'no read on the caches ran');
    assert.deepEqual(JSON.parse(stdout), { readPath: 'fast' });
  });
}

test('a file force-added into an ignored directory is watched from then on', async (t) => {
  const env = GIT_ENV;
  const dir = repoWith(env, { files: { '.gitignore': 'vendor/\n', 'vendor/lib/a.c': 'one\n' }, commit: ['.gitignore'] });
  const watcher = open(t, dir, env);
  await shows(watcher, dir, env, 'git add -f', () => gitWith(env, dir, 'add', '-f', 'vendor/lib/a.c'), pathsAre(['vendor/lib/a.c']));
  await shows(watcher, dir, env, 'an edit of the force-added file', () => fs.appendFileSync(path.join(dir, 'vendor/lib/a.c'), 'two\n'));
  await shows(watcher, dir, env, 'its removal', () => fs.rmSync(path.join(dir, 'vendor/lib/a.c')));
});

test('a checkout that brings tracked files into an ignored directory watches them', async (t) => {
  const env = GIT_ENV;
  const dir = repoWith(env, { files: { '.gitignore': 'vendor/\n' }, commit: ['.gitignore'] });
  gitWith(env, dir, 'checkout', '-q', '-b', 'forced');
  write(dir, 'vendor/lib/a.c', 'one\n');
  gitWith(env, dir, 'add', '-f', 'vendor/lib/a.c');
  gitWith(env, dir, 'commit', '-q', '-m', 'vendored');
  gitWith(env, dir, 'checkout', '-q', 'main');
  // vendor/ stays, with ignored content only, so that it is skipped from the start.
  write(dir, 'vendor/other/b.c');
  const watcher = open(t, dir, env);
  await shows(watcher, dir, env, 'the checkout', () => gitWith(env, dir, 'checkout', '-q', 'forced'));
  await shows(watcher, dir, env, 'an edit of the checked-out file', () => fs.appendFileSync(path.join(dir, 'vendor/lib/a.c'), 'two\n'),
    pathsAre(['vendor/lib/a.c']));
});

// A directory skipped at the start (a nested repository, an ignored directory), then
// changed by an event named after it in the watched parent; `later` changes what it left.
const SKIPPED = [
  {
    name: 'an untracked nested repository deleted',
    setUp: (env, dir) => {
      gitWith(env, dir, 'init', '-q', '-b', 'main', 'nest');
      write(dir, 'nest/inner');
    },
    before: ['nest/'],
    change: (dir) => fs.rmSync(path.join(dir, 'nest'), { recursive: true }),
    after: [],
    later: (dir) => write(dir, 'nest/again'),
    last: ['nest/again'],
  },
  {
    name: 'an ignored directory replaced by a file of its name',
    setUp: (env, dir) => {
      write(dir, '.gitignore', 'build/\n');
      write(dir, 'build/out.o');
    },
    before: ['.gitignore'],
    change: (dir) => {
      fs.rmSync(path.join(dir, 'build'), { recursive: true });
      write(dir, 'build', 'x\n');
    },
    after: ['.gitignore', 'build'],
    later: (dir) => fs.rmSync(path.join(dir, 'build')),
    last: ['.gitignore'],
  },
  // git takes a directory for a repository while its `.git` holds HEAD, objects/ and refs/;
  // removing the `.git` takes those first, one at a time.
  ...['HEAD', 'objects', 'refs'].map((part) => ({
    name: `a nested repository whose .git loses ${part}`,
    setUp: (env, dir) => {
      gitWith(env, dir, 'init', '-q', '-b', 'main', 'nest');
      write(dir, 'nest/inner');
    },
    before: ['nest/'],
    change: (dir) => fs.rmSync(path.join(dir, 'nest', '.git', part), { recursive: true }),
    after: ['nest/inner'],
    later: (dir) => write(dir, 'nest/new'),
    last: ['nest/inner', 'nest/new'],
  })),
  {
    name: 'a nested repository losing its .git',
    setUp: (env, dir) => {
      gitWith(env, dir, 'init', '-q', '-b', 'main', 'nest');
      write(dir, 'nest/inner');
      write(dir, 'nest/deeper/file');
    },
    before: ['nest/'],
    change: (dir) => fs.rmSync(path.join(dir, 'nest', '.git'), { recursive: true }),
    after: ['nest/deeper/file', 'nest/inner'],
    later: (dir) => write(dir, 'nest/deeper/new'),
    last: ['nest/deeper/file', 'nest/deeper/new', 'nest/inner'],
  },
];

for (const { name, setUp, before, change, after, later, last } of SKIPPED) {
  test(`${name} is seen, and what it leaves is watched`, async (t) => {
    const env = GIT_ENV;
    const dir = repoWith(env);
    setUp(env, dir);
    const watcher = open(t, dir, env);
    pathsAre(before)(await settled(watcher, dir, env, 'the first outcome'));
    await shows(watcher, dir, env, name, () => change(dir), pathsAre(after));
    await shows(watcher, dir, env, 'a change where the skipped directory was', () => later(dir), pathsAre(last));
  });
}

// The ignore query of one cycle said build/ was ignored and that cycle's read no longer did
// (an excludes file edited back meanwhile): the nested repository below lost its watches
// with build/'s, and the next walk of build/ passed it by as still skipped. Its `.git` went
// unseen, and a read on the caches kept listing it. The fake git gives that answer to the
// ignore queries while the flag is there; the status is git's own throughout.
test('a nested repository below a directory ignored for one query still has its .git watched', async (t) => {
  const scratch = tempDir('ignored-once');
  const flag = path.join(scratch, 'build-ignored');
  const queries = path.join(scratch, 'queries');
  fs.writeFileSync(queries, '');
  const bin = fakeGit(`case "$*" in
  *ls-files*--ignored*)
    if [ -e '${flag}' ]; then echo said >> '${queries}'; printf 'build/\\000'; exit 0; fi
    echo asked >> '${queries}' ;;
  *check-ignore*) if [ -e '${flag}' ]; then printf './build/\\n'; exit 0; fi ;;
esac
exec /usr/bin/git "$@"`);
  const env = { ...GIT_ENV, PATH: `${bin}:${GIT_ENV.PATH}` };
  const dir = repoWith(GIT_ENV, { files: { 'a.txt': 'a\n' }, commit: ['a.txt'] });
  gitWith(GIT_ENV, dir, 'init', '-q', '-b', 'main', 'build/src/nest');
  write(dir, 'build/src/nest/inner');
  const watcher = open(t, dir, env);
  pathsAre(['build/src/nest/'])(await settled(watcher, dir, env, 'the first outcome'));
  for (const [answer, text] of [['said', '# build/ ignored for a moment\n'], ['asked', '# no longer\n']]) {
    const before = fs.readFileSync(queries, 'utf8').split('\n').filter((line) => line === answer).length;
    if (answer === 'said') fs.writeFileSync(flag, '');
    else fs.rmSync(flag);
    // Any edit of a .gitignore asks the ignore queries again.
    write(dir, '.gitignore', text);
    await waitFor(() => fs.readFileSync(queries, 'utf8').split('\n').filter((line) => line === answer).length > before,
      `an ignore query that ${answer === 'said' ? 'says build/ is ignored' : 'asks git'}`);
    // What that cycle found is watched once a read asked for after it is done.
    pathsAre(['.gitignore', 'build/src/nest/'])(await watcher.refresh());
  }
  await shows(watcher, dir, env, "the nested repository's .git removed",
    () => fs.rmSync(path.join(dir, 'build/src/nest/.git'), { recursive: true }), pathsAre(['.gitignore', 'build/src/nest/inner']));
  await shows(watcher, dir, env, 'a file beside it', () => write(dir, 'build/src/nest/more'),
    pathsAre(['.gitignore', 'build/src/nest/inner', 'build/src/nest/more']));
});

// core.excludesFile where people put it: in the worktree, and in HOME (written as "~/").
const EXCLUDES_FILES = [
  {
    name: 'in the worktree',
    configure: (env, dir) => {
      gitWith(env, dir, 'config', 'core.excludesFile', path.join(dir, '.myignore'));
      return path.join(dir, '.myignore');
    },
  },
  {
    name: 'in HOME',
    configure: (env, dir) => {
      gitWith(env, dir, 'config', '--global', 'core.excludesFile', '~/.gitignore_global');
      return path.join(env.HOME, '.gitignore_global');
    },
  },
];

for (const { name, configure } of EXCLUDES_FILES) {
  test(`core.excludesFile ${name}: its edits are seen, and a directory it stops ignoring is watched`, async (t) => {
    const env = { ...GIT_ENV, HOME: tempDir('home') };
    const dir = repoWith(env, { files: { 'junk/a': 'a\n' } });
    const excludes = configure(env, dir);
    fs.writeFileSync(excludes, 'junk/\n.myignore\n');
    const watcher = open(t, dir, env);
    pathsAre([])(await settled(watcher, dir, env, 'the first outcome'));
    await shows(watcher, dir, env, 'junk/ no longer excluded', () => fs.writeFileSync(excludes, '.myignore\n'), pathsAre(['junk/a']));
    await shows(watcher, dir, env, 'a new file in junk/', () => write(dir, 'junk/b'), pathsAre(['junk/a', 'junk/b']));
    await shows(watcher, dir, env, 'junk/ excluded again', () => fs.writeFileSync(excludes, '.myignore\njunk/\n'), pathsAre([]));
  });
}

// The top's configuration names its own excludes file; a submodule reads the global one,
// which decides whether the submodule has untracked files.
test("core.excludesFile a submodule reads, other than the top's: its edits are seen", async (t) => {
  const env = { ...GIT_ENV, HOME: tempDir('home') };
  const dir = repoWith(env);
  gitWith(env, dir, 'config', 'core.excludesFile', path.join(dir, '.myignore'));
  gitWith(env, dir, 'config', '--global', 'core.excludesFile', '~/.gitignore_global');
  fs.writeFileSync(path.join(dir, '.myignore'), '.myignore\n');
  const global = path.join(env.HOME, '.gitignore_global');
  fs.writeFileSync(global, '# nothing yet\n');
  gitWith(env, dir, 'init', '-q', '-b', 'main', 'sub');
  write(dir, 'sub/file');
  gitWith(env, path.join(dir, 'sub'), 'add', 'file');
  gitWith(env, path.join(dir, 'sub'), 'commit', '-q', '-m', 'inside');
  gitWith(env, dir, 'add', 'sub');
  write(dir, 'sub/junk');
  const watcher = open(t, dir, env);
  const untracked = await settled(watcher, dir, env, 'the first outcome');
  await shows(watcher, dir, env, 'junk excluded for the submodule', () => fs.writeFileSync(global, 'junk\n'),
    (fresh) => assert.notEqual(fresh.state.statusFingerprint, untracked.state.statusFingerprint));
  await shows(watcher, dir, env, 'junk no longer excluded', () => fs.writeFileSync(global, '# nothing\n'));
});

// A submodule whose git directory appears while the watcher runs; the .git file is
// written in two steps, so this races: each way runs many times.
const SUBMODULE_RUNS = 30;
const SUBMODULE_WAYS = [
  {
    name: 'git submodule update --init',
    prepare: (env, origin) => {
      const dir = path.join(tempDir('clone'), 'clone');
      gitWith(env, path.dirname(dir), 'clone', '-q', origin, dir);
      return dir;
    },
    // The status stays clean: only the commit inside shows.
    create: (env, dir) => gitWith(env, dir, 'submodule', 'update', '-q', '--init'),
    changesStatus: false,
  },
  {
    name: 'git submodule add',
    prepare: () => repoWith(GIT_ENV),
    create: (env, dir, inner) => gitWith(env, dir, 'submodule', 'add', '-q', inner, 'sub'),
    changesStatus: true,
  },
];

for (const { name, prepare, create, changesStatus } of SUBMODULE_WAYS) {
  test(`a submodule's git directory made by ${name} while watching is watched (${SUBMODULE_RUNS} runs)`, { timeout: 600_000 }, async (t) => {
    const env = GIT_ENV;
    const inner = repoWith(env, { files: { file: 'x\n' }, commit: ['file'] });
    const origin = repoWith(env);
    gitWith(env, origin, 'submodule', 'add', '-q', inner, 'sub');
    gitWith(env, origin, 'commit', '-q', '-m', 'sub');
    for (let run = 1; run <= SUBMODULE_RUNS; run += 1) {
      const dir = prepare(env, origin);
      const watcher = open(t, dir, env);
      await settled(watcher, dir, env, `run ${run}: the first outcome`);
      if (changesStatus) {
        await shows(watcher, dir, env, `run ${run}: ${name}`, () => create(env, dir, inner));
      } else {
        create(env, dir, inner);
        await settled(watcher, dir, env, `run ${run}: ${name}`);
      }
      await shows(watcher, dir, env, `run ${run}: a commit inside the submodule`, () => {
        gitWith(env, path.join(dir, 'sub'), 'commit', '-q', '--allow-empty', '-m', 'inside');
      }, (fresh) => assert.ok(fresh.state.paths.includes('sub'), JSON.stringify(fresh)));
      await new Promise((resolve) => { watcher.once('close', resolve); watcher.close(); });
    }
  });
}

test('a watched subdirectory follows .git moved away and back', async (t) => {
  const env = GIT_ENV;
  const dir = repoWith(env, { files: { 'sub/file': 'x\n' }, commit: ['sub/file'] });
  const sub = path.join(dir, 'sub');
  const watcher = open(t, sub, env);
  await settled(watcher, sub, env, 'the first outcome');
  await shows(watcher, sub, env, '.git moved away', () => fs.renameSync(path.join(dir, '.git'), path.join(dir, 'git-away')),
    (fresh) => assert.ok(fresh.error, JSON.stringify(fresh)));
  await shows(watcher, sub, env, '.git moved back', () => fs.renameSync(path.join(dir, 'git-away'), path.join(dir, '.git')),
    pathsAre([]));
  await shows(watcher, sub, env, 'a change after', () => write(sub, 'new'), pathsAre(['sub/new']));
});

// git before 2.31 has no --path-format: rev-parse prints the unknown option back as a line
// of its own. The watcher must find the repository with what older gits know, from the top
// and from a subdirectory (where the common directory comes back relative).
test('a git without --path-format (before 2.31): the watcher still finds the repository', async (t) => {
  const realGit = execFileSync('/bin/sh', ['-c', 'command -v git'], { env: GIT_ENV, encoding: 'utf8' }).trim();
  const oldGit = fakeGit(`if [ "$1" = rev-parse ]; then
  for a in "$@"; do case "$a" in --path-format=*) printf '%s\\n' "$a" ;; esac; done
fi
exec '${realGit}' "$@"`);
  const env = { ...GIT_ENV, PATH: `${oldGit}:${GIT_ENV.PATH}` };
  const dir = repoWith(GIT_ENV, { files: { 'sub/file': 'x\n' }, commit: ['sub/file'] });
  for (const watched of [dir, path.join(dir, 'sub')]) {
    const watcher = open(t, watched, env);
    await settled(watcher, watched, env, `the first outcome of ${watched}`);
    await shows(watcher, watched, env, `a new file, watching ${watched}`, () => write(dir, `sub/new-${path.basename(watched)}`));
    await shows(watcher, watched, env, `a commit, watching ${watched}`, () => {
      gitWith(GIT_ENV, dir, 'add', '-A');
      gitWith(GIT_ENV, dir, 'commit', '-q', '-m', 'more');
    });
  }
});

// A rev-parse that gives no answer (it could not start, was killed, or ran past its budget,
// as a start that hangs before its exec does under an emulator) says nothing of where the
// repository is. Taken for "no repository", the set-up watched only the directories above
// for a `.git`: the first outcome was right, and no later change was ever seen. It is asked
// again at once; while it still has no answer the watcher polls, and says so.
for (const [killed, modes] of [[1, []], [3, ['poll', 'events']]]) {
  test(`a set-up whose rev-parse is killed ${killed} time(s) still watches the worktree`, async (t) => {
    const realGit = execFileSync('/bin/sh', ['-c', 'command -v git'], { env: GIT_ENV, encoding: 'utf8' }).trim();
    const counter = path.join(tempDir('rev-parse-count'), 'count');
    fs.writeFileSync(counter, '0');
    const killingGit = fakeGit(`if [ "$1 $2 $3 $4" = 'rev-parse --show-toplevel --absolute-git-dir --git-common-dir' ]; then
  n=$(cat '${counter}'); echo $((n + 1)) > '${counter}'
  if [ "$n" -lt ${killed} ]; then kill -KILL $$; fi
fi
exec '${realGit}' "$@"`);
    const env = { ...GIT_ENV, PATH: `${killingGit}:${GIT_ENV.PATH}` };
    const dir = repoWith(GIT_ENV, { files: { staged: 'one\n' } });
    gitWith(GIT_ENV, dir, 'add', 'staged');
    const watcher = open(t, dir, env);
    const seenModes = [];
    watcher.on('mode', (mode) => seenModes.push(mode));
    await settled(watcher, dir, env, 'the first outcome');
    await shows(watcher, dir, env, 'a new file', () => write(dir, 'new'), pathsAre(['staged', 'new']));
    await waitFor(() => watcher.mode === 'events', 'events again', { limitMs: LIMIT_MS });
    assert.deepEqual(seenModes, modes);
    assert.ok(Number(fs.readFileSync(counter, 'utf8')) > killed);
  });
}

// Names that mean something to git when read as pathspecs or patterns, each a directory
// holding only ignored files (so that the watcher asks git whether the directory itself is
// ignored) beside an ignored name that the wrong reading would match.
const NAMES = [':/foo', '*', '[ab]', 'back\\slash', '-dash', ':(top)foo', ':!keep'];
const NAME_IGNORES = '/foo/\n*.log\na/\nb/\n';

for (const name of NAMES) {
  for (const when of ['present at the start', 'created while watching']) {
    test(`a directory named ${JSON.stringify(name)} ${when} is watched`, async (t) => {
      const env = GIT_ENV;
      const dir = repoWith(env, { files: { '.gitignore': NAME_IGNORES, keep: 'k\n' }, commit: ['.gitignore', 'keep'] });
      // A tracked file beside it keeps a parent such as ":" from being all ignored.
      const parent = path.dirname(name);
      if (parent !== '.') {
        write(dir, `${parent}/kept`);
        gitWith(env, dir, 'add', '--', `:(literal)${parent}/kept`);
        gitWith(env, dir, 'commit', '-q', '-m', 'kept');
      }
      const makeDir = () => write(dir, `${name}/only.log`);
      if (when === 'present at the start') makeDir();
      const watcher = open(t, dir, env);
      await settled(watcher, dir, env, 'the first outcome');
      if (when === 'created while watching') {
        makeDir();
        await settled(watcher, dir, env, 'the directory created');
      }
      await shows(watcher, dir, env, `a new file in ${name}`, () => write(dir, `${name}/new.txt`), pathsAre([`${name}/new.txt`]));
    });
  }
}

test('close() then process.exit(0) at once on a tree of 1,200 directories exits cleanly (20 runs)', { timeout: 600_000 }, async () => {
  const dir = repoWith(GIT_ENV);
  for (let i = 0; i < 40; i += 1) {
    for (let j = 0; j < 30; j += 1) fs.mkdirSync(path.join(dir, `d${i}`, `e${j}`), { recursive: true });
  }
  const source = `
    const { watchWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
    const watcher = watchWorktreeState(${JSON.stringify(dir)}, ${JSON.stringify(GIT_ENV)}, { debounceMs: 20 });
    watcher.once('change', () => {
      watcher.close();
      process.exit(0);
    });`;
  const RUNS = 20;
  const PARALLEL = 4;
  const results = [];
  for (let start = 0; start < RUNS; start += PARALLEL) {
    results.push(...await Promise.all(Array.from({ length: Math.min(PARALLEL, RUNS - start) }, () => runNode(source))));
  }
  const bad = results.filter(({ status, signal }) => status !== 0 || signal !== null);
  assert.deepEqual(bad.map(({ status, signal, stderr }) => ({ status, signal, stderr: stderr.slice(0, 400) })), []);
});
