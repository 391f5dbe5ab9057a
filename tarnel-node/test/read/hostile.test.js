'use strict';

// Hostile input from the caller's side: an environment object that tries to point git at
// another repository or to inject configuration, and repositories whose file and branch
// names are anything git allows. The environment must have no effect at all; the
// repositories must read exactly as the same git command, run by the test, reports them.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const {
  FORCED_ENV,
  STATUS_ARGS,
  git,
  gitRepo,
  realGitEnv,
  removeTree,
  statusOutput,
  tempDir,
} = require('../support/git-and-proc');
const { assertSameOutcome, expectedOutcome, text } = require('../support/porcelain-reference');

const realGit = fs.realpathSync(
  process.env.PATH.split(':').map((dir) => path.join(dir, 'git')).find((file) => fs.existsSync(file)),
);

// Environment ------------------------------------------------------------------------------

// Every name that must never reach git, and the numbered configuration families.
const SCRUBBED = [
  'PAGER', 'LC_ALL', 'GIT_DIR', 'GIT_PAGER', 'GIT_PREFIX', 'GIT_CONFIG', 'GIT_WORK_TREE', 'GIT_NAMESPACE',
  'GIT_COMMON_DIR', 'GIT_INDEX_FILE', 'GIT_GRAFT_FILE', 'GIT_SUPER_PREFIX', 'GIT_SHALLOW_FILE', 'GIT_CONFIG_COUNT',
  'GIT_OPTIONAL_LOCKS', 'GIT_QUARANTINE_PATH', 'GIT_TERMINAL_PROMPT', 'GIT_OBJECT_DIRECTORY', 'GIT_REPLACE_REF_BASE',
  'GIT_CONFIG_PARAMETERS', 'GIT_IMPLICIT_WORK_TREE', 'GIT_NO_REPLACE_OBJECTS', 'GIT_CEILING_DIRECTORIES',
  'GIT_INTERNAL_SUPER_PREFIX', 'GIT_DISCOVERY_ACROSS_FILESYSTEM', 'GIT_ALTERNATE_OBJECT_DIRECTORIES',
];
const isScrubbedName = (name) =>
  SCRUBBED.includes(name.toUpperCase()) || /^GIT_CONFIG_(KEY|VALUE)_[0-9]+$/.test(name.toUpperCase());

const spellings = (name) => [
  name,
  name.toLowerCase(),
  name.toLowerCase().replace(/(^|_)([a-z])/g, (_, sep, letter) => sep + letter.toUpperCase()),
];

// A repository to read, another one to be redirected to, and a configuration hook that
// leaves a marker when git runs it.
function environmentFixture() {
  const repo = gitRepo();
  fs.writeFileSync(path.join(repo, 'tracked.txt'), 'one\n');
  git(repo, ['add', 'tracked.txt']);
  git(repo, ['commit', '-q', '-m', 'tracked']);
  fs.writeFileSync(path.join(repo, 'tracked.txt'), 'changed\n');
  const sub = path.join(repo, 'sub');
  fs.mkdirSync(sub);
  fs.writeFileSync(path.join(sub, 'untracked.txt'), 'new\n');

  const elsewhere = gitRepo();
  git(elsewhere, ['checkout', '-q', '-b', 'elsewhere']);
  fs.writeFileSync(path.join(elsewhere, 'other.txt'), 'other\n');
  fs.symlinkSync(path.join(elsewhere, '.git'), path.join(elsewhere, '.git=x'));

  const board = tempDir('hostile-board');
  const marker = path.join(board, 'marker');
  const hook = path.join(board, 'fsmonitor-hook');
  fs.writeFileSync(hook, `#!/bin/sh\n: > '${marker}'\nexit 1\n`, { mode: 0o755 });
  const emptyObjects = path.join(board, 'objects');
  fs.mkdirSync(emptyObjects);

  // git itself, behind a shim that records the environment it was given.
  const shim = tempDir('env-shim');
  fs.writeFileSync(
    path.join(shim, 'git'),
    `#!/bin/sh\n/bin/cat /proc/$$/environ > "$TARNEL_REL_DUMP/env.$$"\nexec '${realGit}' "$@"\n`,
    { mode: 0o755 },
  );
  return { repo, sub, elsewhere, marker, hook, emptyObjects, shim };
}

// Attempts, by upper-case name; `effective` ones are first shown to change what git does
// when they do reach it.
function attempts({ repo, elsewhere, hook, emptyObjects }) {
  const fsmonitor = `'core.fsmonitor'='${hook}'`;
  const rows = [
    { names: { GIT_DIR: `${elsewhere}/.git` }, effective: true },
    { names: { GIT_WORK_TREE: elsewhere }, effective: true },
    { names: { GIT_INDEX_FILE: `${elsewhere}/.git/index` }, effective: true },
    { names: { GIT_OBJECT_DIRECTORY: emptyObjects }, effective: true },
    { names: { GIT_CONFIG_PARAMETERS: fsmonitor }, effective: true },
    { names: { GIT_CONFIG_COUNT: '1', GIT_CONFIG_KEY_0: 'core.fsmonitor', GIT_CONFIG_VALUE_0: hook }, effective: true },
    { names: { GIT_CEILING_DIRECTORIES: repo }, effective: true },
    { names: { GIT_COMMON_DIR: `${elsewhere}/.git` }, effective: false },
    { names: { GIT_IMPLICIT_WORK_TREE: '0' }, effective: false },
    { names: { GIT_CONFIG_COUNT: '8', GIT_CONFIG_KEY_7: 'core.fsmonitor', GIT_CONFIG_VALUE_7: hook, GIT_CONFIG_KEY_12: 'x' }, effective: false },
    { names: { GIT_CONFIG_KEY_007: 'core.fsmonitor', GIT_CONFIG_VALUE_007: hook }, effective: false },
    { names: { LC_ALL: 'de_DE.UTF-8', PAGER: 'less', GIT_PAGER: 'less', GIT_TERMINAL_PROMPT: '1', GIT_OPTIONAL_LOCKS: '1' }, effective: false },
  ];
  const covered = new Set(rows.flatMap((row) => Object.keys(row.names)).filter((name) => SCRUBBED.includes(name)));
  for (const name of SCRUBBED) {
    if (!covered.has(name)) rows.push({ names: { [name]: `${elsewhere}/.git` }, effective: false });
  }
  return rows;
}

function environmentOf(dumpDir) {
  const dumps = fs.readdirSync(dumpDir);
  assert.equal(dumps.length, 1, 'one git ran');
  const entries = fs.readFileSync(path.join(dumpDir, dumps[0])).toString('utf8').split('\0');
  assert.equal(entries.pop(), '');
  return entries.sort();
}

const entriesOf = (env) => Object.entries(env).map(([name, value]) => `${name}=${value}`).sort();

test('no environment entry can redirect or reconfigure git', async (t) => {
  const fixture = environmentFixture();
  const { sub, marker, shim } = fixture;
  const base = (dumpDir) => ({ ...realGitEnv(), PATH: `${shim}:${process.env.PATH}`, TARNEL_REL_DUMP: dumpDir });
  const clean = expectedOutcome(statusOutput(sub));
  assert.equal(clean.state?.branch, 'main', JSON.stringify(clean));
  assert.deepEqual(clean.state.paths, ['tracked.txt', 'sub/untracked.txt']);

  // The module's own reading with a clean environment, and the environment git got.
  const cleanDump = tempDir('dump');
  assertSameOutcome(await readWorktreeState(sub, base(cleanDump)), clean);
  assert.deepEqual(environmentOf(cleanDump), entriesOf({ ...base(cleanDump), ...FORCED_ENV }));

  const run = async (names, label) => {
    fs.rmSync(marker, { force: true });
    const dumpDir = tempDir('dump');
    const outcome = await readWorktreeState(sub, { ...base(dumpDir), ...names });
    assertSameOutcome(outcome, clean, label);
    assert.equal(fs.existsSync(marker), false, `${label}: the configuration hook ran`);
    const kept = Object.fromEntries(Object.entries(names).filter(([name]) => !isScrubbedName(name) && !name.includes('=') && name !== ''));
    assert.deepEqual(environmentOf(dumpDir), entriesOf({ ...base(dumpDir), ...kept, ...FORCED_ENV }), `${label}: git's environment`);
  };

  for (const { names, effective } of attempts(fixture)) {
    const label = Object.keys(names).join(' ');
    await t.test(label, async () => {
      if (effective) {
        // Given to git directly, the attempt does change what git does.
        fs.rmSync(marker, { force: true });
        let direct;
        try {
          direct = execFileSync(realGit, STATUS_ARGS, { cwd: sub, env: { ...realGitEnv(), ...FORCED_ENV, ...names }, stdio: ['ignore', 'pipe', 'ignore'] });
        } catch {
          direct = null; // git refused to run
        }
        const changed = direct === null || !direct.equals(statusOutput(sub)) || fs.existsSync(marker);
        assert.ok(changed, `${label} has an effect on git`);
      }
      for (let spelling = 0; spelling < 3; spelling += 1) {
        const spelled = Object.fromEntries(Object.entries(names).map(([name, value]) => [spellings(name)[spelling], value]));
        await run(spelled, Object.keys(spelled).join(' '));
      }
    });
  }

  await t.test('names holding "=" or empty', async () => {
    // A name "GIT_DIR=<path>" would reach git as GIT_DIR set to "<path>=<value>".
    const smuggled = { GIT_DIR: `${fixture.elsewhere}/.git=x` };
    const direct = execFileSync(realGit, STATUS_ARGS, { cwd: sub, env: { ...realGitEnv(), ...FORCED_ENV, ...smuggled } });
    assert.ok(!direct.equals(statusOutput(sub)), 'the smuggled GIT_DIR has an effect on git');
    await run({ [`GIT_DIR=${fixture.elsewhere}/.git`]: 'x' }, 'GIT_DIR=<elsewhere>');
    await run({ 'git_work_tree=': fixture.elsewhere, '=': 'x', '': 'empty' }, 'git_work_tree= = and the empty name');
    await run({ 'LC_ALL=de_DE.UTF-8 GIT': 'x', TARNEL_REL_KEEP: 'a=b' }, 'LC_ALL= and a value with "="');
  });

  await t.test('names and values holding NUL', async () => {
    // A NUL cannot reach the operating system: the read fails before any git starts,
    // rather than cutting the entry short into something else.
    const refused = { error: { kind: 'io', message: 'could not start git: nul byte found in provided data', stderr: '' } };
    for (const names of [{ 'TARNEL\0GIT_DIR': 'x' }, { 'GIT_DIR\0': `${fixture.elsewhere}/.git` }, { TARNEL_REL_X: `a\0GIT_DIR=${fixture.elsewhere}/.git` }]) {
      const dumpDir = tempDir('dump');
      assertSameOutcome(await readWorktreeState(sub, { ...base(dumpDir), ...names }), refused, JSON.stringify(names));
      assert.deepEqual(fs.readdirSync(dumpDir), [], 'no git ran');
    }
    // A scrubbed name is dropped whatever its value holds.
    await run({ GIT_DIR: 'a\0b', git_work_tree: `\0${fixture.elsewhere}` }, 'scrubbed names with NUL values');
  });
});

// Repositories --------------------------------------------------------------------------------

const b = (...parts) => Buffer.concat(parts.map((part) => (typeof part === 'string' ? Buffer.from(part) : Buffer.from(part))));

// File names that a careless reader gets wrong: separators and record markers inside
// names, and bytes that are not UTF-8 (lone continuation, truncated and overlong
// sequences, surrogates, code points past U+10FFFF, a leading byte-order mark).
const HOSTILE_NAMES = [
  b('line\nbreak.txt'),
  b('  spaced  name  '),
  b('# branch.head evil'),
  b('# not a header'),
  b('? not untracked'),
  b('1 .M N... 100644 100644 100644 looks tracked'),
  b('tab\there'),
  b('carriage\rreturn'),
  b('\uFEFFbom'),
  b('日本語 ファイル'),
  b('emoji 😀'),
  b([0xff], 'ff'),
  b('lone', [0x80], 'continuation'),
  b('open', [0xc3, 0x28]),
  b('truncated', [0xe2, 0x82]),
  b('surrogate', [0xed, 0xa0, 0x80]),
  b('overlong', [0xc0, 0xaf]),
  b('too big', [0xf4, 0x90, 0x80, 0x80]),
  b('mixed ', [0xe2, 0x82, 0xac], ' and ', [0xe2, 0x82]),
];
const HOSTILE_DIR = b('dir\nwith # ', [0xfe], ' stuff');

const inRepo = (repo, ...parts) => Buffer.concat([Buffer.from(`${repo}/`), ...parts.flatMap((part, i) => (i ? [Buffer.from('/'), part] : [part]))]);

function writeHostileFiles(repo, names, label) {
  names.forEach((name, i) => fs.writeFileSync(inRepo(repo, name), `${label} ${i}\n${'content that stays the same\n'.repeat(8)}`));
}

// Tracked, modified, renamed, deleted, added and untracked entries, every one named
// with a hostile name.
function namesRepo() {
  const repo = gitRepo();
  fs.mkdirSync(inRepo(repo, HOSTILE_DIR));
  writeHostileFiles(repo, HOSTILE_NAMES, 'tracked');
  writeHostileFiles(repo, HOSTILE_NAMES.map((name) => Buffer.concat([HOSTILE_DIR, Buffer.from('/'), name])), 'nested');
  git(repo, ['add', '-A']);
  git(repo, ['commit', '-q', '-m', 'hostile names']);

  const [renamed, deleted, ...rest] = HOSTILE_NAMES;
  fs.renameSync(inRepo(repo, renamed), inRepo(repo, b('renamed\n# ', [0xff])));
  fs.rmSync(inRepo(repo, deleted));
  fs.writeFileSync(inRepo(repo, b('added ', [0xe2, 0x82])), 'added\n');
  git(repo, ['add', '-A']);
  for (const name of rest.filter((_, i) => i % 2 === 0)) fs.appendFileSync(inRepo(repo, name), 'modified\n');
  for (const name of HOSTILE_NAMES.filter((_, i) => i % 2 === 1)) fs.appendFileSync(inRepo(repo, HOSTILE_DIR, name), 'modified\n');
  writeHostileFiles(repo, HOSTILE_NAMES.map((name) => Buffer.concat([Buffer.from('new '), name])), 'untracked');
  return repo;
}

// Unmerged entries with hostile names.
function conflictRepo() {
  const repo = gitRepo();
  const names = [b('conflict\n# ', [0xff]), b('? conflict')];
  writeHostileFiles(repo, names, 'base');
  git(repo, ['add', '-A']);
  git(repo, ['commit', '-q', '-m', 'base']);
  git(repo, ['checkout', '-q', '-b', 'side']);
  writeHostileFiles(repo, names, 'side');
  git(repo, ['commit', '-q', '-am', 'side']);
  git(repo, ['checkout', '-q', 'main']);
  writeHostileFiles(repo, names, 'main');
  git(repo, ['commit', '-q', '-am', 'main']);
  assert.throws(() => git(repo, ['merge', '-q', 'side']), 'the merge conflicts');
  return repo;
}

// A branch without commits whose name is not UTF-8.
function oddBranchRepo() {
  const repo = gitRepo({ commit: false });
  fs.writeFileSync(path.join(repo, '.git', 'HEAD'), b('ref: refs/heads/', [0xff, 0xfe], '-weird', [0xc3], '\n'));
  writeHostileFiles(repo, HOSTILE_NAMES.slice(0, 4), 'untracked');
  return repo;
}

function detachedRepo() {
  const repo = gitRepo();
  fs.writeFileSync(path.join(repo, 'file'), 'one\n');
  git(repo, ['add', 'file']);
  git(repo, ['commit', '-q', '-m', 'file']);
  git(repo, ['checkout', '-q', '--detach']);
  fs.writeFileSync(path.join(repo, 'file'), 'two\n');
  return repo;
}

// Paths of exactly 4,000 bytes below the repository (the absolute path is longer than
// PATH_MAX, so the tree is built one directory at a time).
const DEEP_PATH_BYTES = 4000;
function deepRepo() {
  const repo = gitRepo();
  // Sixteen directories of 239 bytes, each with its slash, and a 160-byte file name.
  const components = Array.from({ length: 16 }, (_, i) => `${String(i).padStart(2, '0')}${'d'.repeat(237)}`);
  const length = components.length * 240;
  const tracked = 't'.repeat(DEEP_PATH_BYTES - length);
  const untracked = 'u'.repeat(DEEP_PATH_BYTES - length);
  const home = process.cwd();
  try {
    process.chdir(repo);
    for (const component of components) {
      fs.mkdirSync(component);
      process.chdir(component);
    }
    fs.writeFileSync(tracked, 'one\n');
  } finally {
    process.chdir(home);
  }
  git(repo, ['add', '-A']);
  git(repo, ['commit', '-q', '-m', 'deep']);
  try {
    process.chdir(repo);
    for (const component of components) process.chdir(component);
    fs.writeFileSync(tracked, 'two\n');
    fs.writeFileSync(untracked, 'new\n');
  } finally {
    process.chdir(home);
  }
  return repo;
}

const CROWD_DIRS = 400;
const CROWD_FILES_PER_DIR = 500;
function crowdRepo() {
  const repo = gitRepo();
  for (let i = 0; i < CROWD_DIRS; i += 1) {
    const dir = path.join(repo, `dir ${i}`);
    fs.mkdirSync(dir);
    // Hard links make the files far faster than creating each one.
    const first = path.join(dir, 'file 0');
    fs.writeFileSync(first, '');
    for (let j = 1; j < CROWD_FILES_PER_DIR; j += 1) fs.linkSync(first, path.join(dir, `file ${j}`));
  }
  return repo;
}

const repositories = [
  {
    name: 'file names with newlines, spaces, "# ", record letters and invalid UTF-8',
    make: namesRepo,
    check: (state) => {
      assert.ok(state.paths.includes('line\nbreak.txt'));
      assert.ok(state.paths.includes('renamed\n# \uFFFD'), 'a rename with a hostile name');
      assert.ok(state.paths.includes('new overlong\uFFFD\uFFFD'));
      assert.ok(state.paths.includes('new \uFEFFbom'), 'a leading byte-order mark is kept');
      assert.ok(state.paths.includes('dir\nwith # \uFFFD stuff/  spaced  name  '));
    },
  },
  {
    name: 'unmerged entries with hostile names',
    make: conflictRepo,
    check: (state) => assert.deepEqual([...state.paths].sort(), ['? conflict', 'conflict\n# \uFFFD']),
  },
  {
    name: 'a branch name that is not UTF-8',
    make: oddBranchRepo,
    check: (state) => assert.equal(state.branch, '\uFFFD\uFFFD-weird\uFFFD'),
  },
  { name: 'a detached HEAD', make: detachedRepo, check: (state) => assert.equal('branch' in state, false) },
  {
    name: '4,000-byte paths',
    make: deepRepo,
    check: (state) => assert.deepEqual(state.paths.map((p) => Buffer.byteLength(p)), [DEEP_PATH_BYTES, DEEP_PATH_BYTES]),
  },
  {
    name: '200,000 untracked files',
    make: crowdRepo,
    check: (state) => assert.equal(state.dirtyCount, CROWD_DIRS * CROWD_FILES_PER_DIR),
  },
];

test('hostile repositories read exactly as git reports them', { timeout: 180_000 }, async (t) => {
  for (const { name, make, check } of repositories) {
    await t.test(name, async () => {
      const repo = make();
      try {
        const expected = expectedOutcome(statusOutput(repo));
        assert.ok(expected.state, `git's own output parses: ${JSON.stringify(expected).slice(0, 300)}`);
        check(expected.state);
        assertSameOutcome(await readWorktreeState(repo, realGitEnv()), expected);
      } finally {
        removeTree(repo);
      }
    });
  }
});

// The invalid UTF-8 rule of the reference is the one the module must follow; make sure
// the decoder used for it really substitutes maximal subparts.
test('the reference decoder replaces each maximal ill-formed subsequence once', () => {
  assert.equal(text(b([0x66, 0xff, 0x0a])), 'f\uFFFD\n');
  assert.equal(text(b([0xe2, 0x82], 'x')), '\uFFFDx');
  assert.equal(text(b([0xed, 0xa0, 0x80])), '\uFFFD\uFFFD\uFFFD');
  assert.equal(text(b([0xf4, 0x90, 0x80, 0x80])), '\uFFFD\uFFFD\uFFFD\uFFFD');
  assert.equal(text(b([0xef, 0xbb, 0xbf], 'a')), '\uFEFFa');
});
