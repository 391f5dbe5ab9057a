'use strict';

// A watcher open on a repository while a seeded random sequence of everyday operations runs
// on it (every kind is in OPERATIONS below). Whenever the tree has been quiet for a while,
// and after refresh(), the watcher's latest outcome must equal a fresh readWorktreeState
// (fingerprint, ahead and behind, stash count and operation in progress). The repository is
// a shallow clone with an upstream; HOME's excludes file and ~/.config/git are links into a
// dotfiles directory; half the seeds watch a relative path and change the working directory.
// Each seed is in its test's name; a failure shows the step, every operation so far and
// both outcomes. A failing seed replays the same operations (timing may still differ).
//
//   TARNEL_WATCH_SEED=n    run this one seed
//   TARNEL_WATCH_SEEDS=n   run n random seeds (default 2)
//   TARNEL_WATCH_STEPS=n   operations per seed (default 150)
//   TARNEL_WATCH_VERIFY=1  every read the watcher makes on git's caches is checked against
//                          plain reads just before and after it; a difference ends the
//                          process with both outcomes
//   TARNEL_WATCH_AS_ROOT=1 run as root every seed; otherwise, under root, every other seed
//                          (the first among them) runs in a child as user 65534 (setpriv),
//                          for whom a directory of mode 000 is unreadable
//   TARNEL_WATCH_REMOVE_PRIVATE=0  leaves out the operation that removes the files of the
//                          watcher's private directory (in its own TMPDIR), as a /tmp
//                          cleaner does

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { randomInt } = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState, watchWorktreeState } = require('../../..');
const { tempDir } = require('../support/helpers');

const QUIET_MS = 300; // no 'change' and no operation for this long: the tree counts as quiet
const SETTLE_LIMIT_MS = 15_000; // a quiet tree's outcome must reach the fresh read within this

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function positiveEnv(name, fallback) {
  const text = process.env[name];
  if (text === undefined || text === '') return fallback;
  const value = Number(text);
  if (!Number.isSafeInteger(value) || value < 0) throw new Error(`${name} must be a non-negative integer: ${text}`);
  return value;
}

const STEPS = positiveEnv('TARNEL_WATCH_STEPS', 150);
const SEEDS = process.env.TARNEL_WATCH_SEED
  ? [positiveEnv('TARNEL_WATCH_SEED', 0) >>> 0]
  : Array.from({ length: positiveEnv('TARNEL_WATCH_SEEDS', 2) }, () => randomInt(2 ** 32));

// Names chosen to trouble pathspecs and patterns as well as plain ones.
const NAMES = ['a', 'b', 'src', 'deep', 'lib', 'x y', ':', '*', '[ab]', '-dash', 'back\\slash', 'ü'];
// Names git's own path check refuses (core.protectNTFS, on by default): git add fails on
// them, a plain status lists them as untracked.
const REFUSED_NAMES = ['.GIT', '.Git', 'git~1', 'GIT~1', '.git.', '.git ', '.git:x', 'a\\.git'];
const REMOVE_PRIVATE = process.env.TARNEL_WATCH_REMOVE_PRIVATE !== '0';
// A component of a long path: several make paths past PATH_MAX (4,096 bytes) now and then.
const LONG_NAME = 'l'.repeat(240);
const PATTERNS = ['build/', 'vendor/', '*.log', '/foo/', 'out/', 'alpha/deep/', '*.tmp', 'nest*/', '!keep.log', 'src/lib/', 'b', '[ab]/'];
// Directories that the starting .gitignore ignores (later edits may change that).
const IGNORED_DIRS = ['build', 'vendor', 'vendor/other', 'foo', 'out'];
const BRANCHES = ['main', 'alpha', 'beta'];

// One repository, its isolated git configuration and the operations' helpers.
class Tree {
  constructor(rnd) {
    this.rnd = rnd;
    this.home = tempDir('random-home');
    this.dots = tempDir('random-dots');
    this.source = tempDir('random-upstream');
    this.dir = path.join(tempDir('random-repo'), 'repo');
    // The watcher's private directory is made here, where an operation can find it.
    this.tmp = tempDir('random-tmp');
    this.env = { PATH: process.env.PATH, HOME: this.home, GIT_CONFIG_NOSYSTEM: '1', TMPDIR: this.tmp };
    this.locked = new Set(); // directories whose mode is 000 now
    this.counter = 0;
  }

  // Points the link at `linkPath` to `target` at once, as `ln -sfn` and `mv -T` do.
  retarget(target, linkPath) {
    const fresh = `${linkPath}.new-${this.unique()}`;
    fs.symlinkSync(target, fresh);
    fs.renameSync(fresh, linkPath);
  }

  git(cwd, ...args) {
    try {
      execFileSync('git', ['-c', 'user.name=Tarnel', '-c', 'user.email=tarnel@example.com', '-c', 'gc.auto=0',
        '-c', 'maintenance.auto=false', ...args], { cwd, env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
      return 'ok';
    } catch (error) {
      return `git failed (${error.status})`;
    }
  }

  gitOut(...args) {
    return execFileSync('git', args, { cwd: this.dir, env: this.env, stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  }

  abs(rel) {
    return rel === '' ? this.dir : path.join(this.dir, rel);
  }

  write(rel, text = `${this.unique()}\n`) {
    fs.mkdirSync(path.dirname(this.abs(rel)), { recursive: true });
    fs.writeFileSync(this.abs(rel), text);
  }

  unique() {
    this.counter += 1;
    return `n${this.counter}`;
  }

  pick(list) {
    return list.length === 0 ? undefined : list[Math.floor(this.rnd() * list.length)];
  }

  chance(p) {
    return this.rnd() < p;
  }

  subset(list) {
    return list.filter(() => this.chance(0.35));
  }

  // Files and directories of the worktree, nested repositories' contents included, git
  // directories left out; sorted, so that a seed picks the same paths every time.
  walk() {
    const files = [];
    const dirs = [];
    const visit = (rel) => {
      let entries;
      try {
        entries = fs.readdirSync(this.abs(rel), { withFileTypes: true });
      } catch {
        return;
      }
      entries.sort((x, y) => (x.name < y.name ? -1 : x.name > y.name ? 1 : 0));
      for (const entry of entries) {
        if (entry.name === '.git') continue;
        const child = rel === '' ? entry.name : `${rel}/${entry.name}`;
        if (entry.isDirectory()) {
          dirs.push(child);
          visit(child);
        } else {
          files.push(child);
        }
      }
    };
    visit('');
    return { files, dirs };
  }

  file() {
    return this.pick(this.walk().files);
  }

  tracked() {
    return this.gitOut('ls-files', '-z').split('\0').filter(Boolean);
  }

  dirOrRoot() {
    return this.pick(['', ...this.walk().dirs]);
  }

  nestedRepos() {
    return this.walk().dirs.filter((rel) => fs.existsSync(path.join(this.abs(rel), '.git')));
  }

  // A new path of `depth` fresh directories under an existing one.
  freshDirs(depth) {
    let rel = this.dirOrRoot();
    for (let i = 0; i < depth; i += 1) rel = rel === '' ? this.pick(NAMES) : `${rel}/${this.pick(NAMES)}`;
    return `${rel === '' ? '' : `${rel}/`}d-${this.unique()}`;
  }

  ignoreText() {
    return this.subset(PATTERNS).join('\n') + '\n';
  }

  // Directories and a file made one `cd` at a time below `base` (relative): node takes paths
  // whole, which the kernel refuses past PATH_MAX.
  writeDeep(base, dirs, name) {
    const script = 'cd -- "$1" || exit 1; shift; f=$1; shift; for d; do mkdir -p -- "$d" && cd -- "$d" || exit 1; done; printf "%s\\n" "$f" > "$f"';
    execFileSync('/bin/sh', ['-c', script, 'sh', this.abs(base), name, ...dirs], { stdio: ['ignore', 'pipe', 'pipe'] });
  }

  // Gives every directory made unreadable its mode back, wherever it was moved since (as
  // its owner: removing the tree needs them readable).
  unlockAll() {
    this.locked.clear();
    try {
      execFileSync('chmod', ['-R', 'u+rwx', this.dir], { stdio: ['ignore', 'pipe', 'pipe'] });
    } catch {
      // a link left dangling, or a path chmod could not reach: the removal says so
    }
  }

  // Moves `from` to `to` (relative); refuses a move into itself.
  move(from, to) {
    if (to === from || to.startsWith(`${from}/`)) return 'skipped: into itself';
    fs.mkdirSync(path.dirname(this.abs(to)), { recursive: true });
    fs.renameSync(this.abs(from), this.abs(to));
    return 'ok';
  }

  // The starting repository: three branches that differ in directories (beta holds a file
  // forced into the ignored vendor/), ignored directories with content, a directory ":".
  setUp() {
    const { dir } = this;
    // An upstream with history, cloned shallow: fetches move where history is cut.
    this.git(this.source, 'init', '-q', '-b', 'main');
    for (let i = 0; i < 4; i += 1) {
      fs.writeFileSync(path.join(this.source, 'upstream.txt'), `${i}\n`);
      this.git(this.source, 'add', '-A');
      this.git(this.source, 'commit', '-q', '-m', `upstream ${i}`);
    }
    this.git(path.dirname(dir), 'clone', '-q', '--depth', '2', `file://${this.source}`, dir);
    // Dotfiles: the global excludes file and ~/.config/git are links into them.
    for (const name of ['ignore-a', 'ignore-b']) fs.writeFileSync(path.join(this.dots, name), this.ignoreText());
    for (const name of ['git-a', 'git-b']) {
      fs.mkdirSync(path.join(this.dots, name));
      fs.writeFileSync(path.join(this.dots, name, 'ignore'), this.ignoreText());
    }
    fs.symlinkSync(path.join(this.dots, 'ignore-a'), path.join(this.home, '.gitignore_global'));
    fs.mkdirSync(path.join(this.home, '.config'));
    fs.symlinkSync(path.join(this.dots, 'git-a'), path.join(this.home, '.config', 'git'));
    this.write('.gitignore', 'build/\nvendor/\n*.log\n/foo/\nout/\n');
    this.write('src/app.js');
    this.write('src/lib/util.js');
    this.write('docs/readme.md');
    this.write('run.sh');
    this.git(dir, 'add', '-A');
    this.git(dir, 'commit', '-q', '-m', 'main');
    this.git(dir, 'checkout', '-q', '-b', 'alpha');
    this.write('alpha/deep/one.txt');
    this.write('alpha/deep/er/two.txt');
    fs.rmSync(this.abs('docs'), { recursive: true });
    this.git(dir, 'add', '-A');
    this.git(dir, 'commit', '-q', '-m', 'alpha');
    // A second commit for sequenced picks; run.sh is what random writes make conflict.
    this.write('run.sh');
    this.git(dir, 'commit', '-q', '-am', 'alpha two');
    this.git(dir, 'checkout', '-q', 'main');
    this.git(dir, 'checkout', '-q', '-b', 'beta');
    this.write('vendor/lib/a.c');
    this.write('beta/x.txt');
    this.git(dir, 'add', '-f', 'vendor/lib/a.c');
    this.git(dir, 'add', '-A');
    this.git(dir, 'commit', '-q', '-m', 'beta');
    this.git(dir, 'checkout', '-q', 'main');
    this.write('build/out.o');
    this.write('vendor/other/b.c');
    this.write(':/foo/f');
    this.write('foo/ignored');
  }
}

// [name, weight, run(tree) -> what it did]. Each run tolerates a failing git (logged) and
// a path that a previous operation removed.
const OPERATIONS = [
  ['write a file', 10, (t) => {
    // Tracked files half the time: some of them sit in ignored directories.
    const rel = (t.chance(0.5) ? t.pick(t.tracked().filter((f) => fs.existsSync(t.abs(f)))) : t.file()) ?? `new-${t.unique()}`;
    if (t.chance(0.5)) fs.appendFileSync(t.abs(rel), `${t.unique()}\n`);
    else t.write(rel);
    return rel;
  }],
  ['create a file in new nested directories', 6, (t) => {
    const rel = `${t.freshDirs(Math.floor(t.rnd() * 3))}/${t.pick(NAMES)}-${t.unique()}`;
    t.write(rel);
    return rel;
  }],
  ['delete a file', 5, (t) => {
    const rel = t.file();
    if (rel === undefined) return 'nothing to delete';
    fs.rmSync(t.abs(rel));
    return rel;
  }],
  ['delete a directory', 2, (t) => {
    const rel = t.pick(t.walk().dirs);
    if (rel === undefined) return 'nothing to delete';
    fs.rmSync(t.abs(rel), { recursive: true });
    return rel;
  }],
  ['rename into an ignored directory', 3, (t) => {
    const { files, dirs } = t.walk();
    const from = t.pick([...files, ...dirs]);
    if (from === undefined) return 'nothing to move';
    const to = `${t.pick(IGNORED_DIRS)}/${path.basename(from)}-${t.unique()}`;
    return `${from} -> ${to}: ${t.move(from, to)}`;
  }],
  ['rename out of an ignored directory', 3, (t) => {
    const { files, dirs } = t.walk();
    const inside = [...files, ...dirs].filter((rel) => IGNORED_DIRS.some((d) => rel.startsWith(`${d}/`)));
    const from = t.pick(inside);
    if (from === undefined) return 'nothing ignored to move';
    const base = t.dirOrRoot();
    const to = `${base === '' ? '' : `${base}/`}out-of-${t.unique()}`;
    return `${from} -> ${to}: ${t.move(from, to)}`;
  }],
  ['chmod', 3, (t) => {
    const rel = t.file();
    if (rel === undefined) return 'no file';
    const mode = (fs.statSync(t.abs(rel)).mode & 0o111) === 0 ? 0o755 : 0o644;
    fs.chmodSync(t.abs(rel), mode);
    return `${rel} ${mode.toString(8)}`;
  }],
  ['git add', 4, (t) => {
    if (t.chance(0.4)) return `-A: ${t.git(t.dir, 'add', '-A')}`;
    const rel = t.file();
    if (rel === undefined) return 'no file';
    return `${rel}: ${t.git(t.dir, 'add', '--', rel)}`;
  }],
  ['git add -f into an ignored directory', 3, (t) => {
    const rel = `${t.pick(IGNORED_DIRS)}/${t.chance(0.5) ? `${t.pick(NAMES)}/` : ''}forced-${t.unique()}.c`;
    t.write(rel);
    return `${rel}: ${t.git(t.dir, 'add', '-f', '--', rel)}`;
  }],
  ['git rm --cached', 2, (t) => {
    const rel = t.pick(t.tracked());
    if (rel === undefined) return 'nothing tracked';
    return `${rel}: ${t.git(t.dir, 'rm', '-q', '--cached', '--', rel)}`;
  }],
  ['commit', 3, (t) => {
    const args = ['commit', '-q', '--allow-empty', '--no-verify', '-m', `step ${t.unique()}`];
    if (t.chance(0.3)) args.push('-a');
    return `${args.join(' ')}: ${t.git(t.dir, ...args)}`;
  }],
  ['switch branch', 3, (t) => {
    const branch = t.pick(BRANCHES);
    return `${branch}: ${t.git(t.dir, 'checkout', '-q', '-f', branch)}`;
  }],
  ['stash', 2, (t) => {
    const args = t.chance(0.5) ? ['stash', 'push', '-q', '-u'] : ['stash', 'push', '-q'];
    return `${args.join(' ')}: ${t.git(t.dir, ...args)}`;
  }],
  ['stash pop', 2, (t) => t.git(t.dir, 'stash', 'pop', '-q')],
  ['reset', 2, (t) => {
    const args = t.pick([['reset', '-q'], ['reset', '-q', '--hard'], ['reset', '-q', '--soft', 'HEAD~1'], ['reset', '-q', 'HEAD~1']]);
    return `${args.join(' ')}: ${t.git(t.dir, ...args)}`;
  }],
  ['edit a .gitignore', 3, (t) => {
    const base = t.chance(0.6) ? '' : t.dirOrRoot();
    const rel = base === '' ? '.gitignore' : `${base}/.gitignore`;
    if (t.chance(0.15)) {
      fs.rmSync(t.abs(rel), { force: true });
      return `removed ${rel}`;
    }
    const text = t.ignoreText();
    t.write(rel, text);
    return `${rel}: ${JSON.stringify(text)}`;
  }],
  ['edit info/exclude', 2, (t) => {
    const text = t.ignoreText();
    fs.mkdirSync(path.join(t.dir, '.git', 'info'), { recursive: true });
    fs.writeFileSync(path.join(t.dir, '.git', 'info', 'exclude'), text);
    return JSON.stringify(text);
  }],
  ['set core.excludesFile', 2, (t) => {
    const choice = t.pick([
      ['--unset', 'core.excludesFile'],
      ['--global', '--unset', 'core.excludesFile'],
      ['core.excludesFile', path.join(t.dir, '.myignore')],
      ['--global', 'core.excludesFile', '~/.gitignore_global'],
      ['core.excludesFile', '~/.gitignore_global'],
    ]);
    return `git config ${choice.join(' ')}: ${t.git(t.dir, 'config', ...choice)}`;
  }],
  ['edit the excludes file in the worktree', 2, (t) => {
    const text = t.ignoreText();
    t.write('.myignore', text);
    return JSON.stringify(text);
  }],
  ['edit the excludes file in HOME', 2, (t) => {
    const text = t.ignoreText();
    fs.writeFileSync(path.join(t.home, '.gitignore_global'), text);
    return JSON.stringify(text);
  }],
  ['create a nested repository', 2, (t) => {
    const base = t.dirOrRoot();
    const rel = `${base === '' ? '' : `${base}/`}nest-${t.unique()}`;
    fs.mkdirSync(t.abs(rel), { recursive: true });
    const result = t.git(t.abs(rel), 'init', '-q', '-b', 'main');
    if (t.chance(0.5)) t.write(`${rel}/inner.txt`);
    return `${rel}: ${result}`;
  }],
  ['fill a nested repository', 2, (t) => {
    const rel = t.pick(t.nestedRepos());
    if (rel === undefined) return 'no nested repository';
    t.write(`${rel}/${t.pick(NAMES)}/filled-${t.unique()}`);
    if (!t.chance(0.5)) return `${rel}: written`;
    t.git(t.abs(rel), 'add', '-A');
    return `${rel}: committed ${t.git(t.abs(rel), 'commit', '-q', '--allow-empty', '-m', 'inner')}`;
  }],
  ['remove a nested repository', 1, (t) => {
    const rel = t.pick(t.nestedRepos());
    if (rel === undefined) return 'no nested repository';
    fs.rmSync(t.abs(rel), { recursive: true });
    return rel;
  }],
  ["remove a nested repository's .git", 1, (t) => {
    const rel = t.pick(t.nestedRepos());
    if (rel === undefined) return 'no nested repository';
    fs.rmSync(path.join(t.abs(rel), '.git'), { recursive: true });
    return rel;
  }],
  ['replace a directory by a file', 2, (t) => {
    const rel = t.pick([...IGNORED_DIRS.filter((d) => fs.existsSync(t.abs(d))), ...t.walk().dirs]);
    if (rel === undefined) return 'no directory';
    fs.rmSync(t.abs(rel), { recursive: true });
    fs.writeFileSync(t.abs(rel), `${t.unique()}\n`);
    return rel;
  }],
  ['replace a file by a directory', 2, (t) => {
    const rel = t.file();
    if (rel === undefined) return 'no file';
    fs.rmSync(t.abs(rel));
    t.write(`${rel}/${t.pick(NAMES)}`);
    return rel;
  }],
  ['retarget a link in HOME or ~/.config', 2, (t) => {
    if (t.chance(0.5)) {
      const target = path.join(t.dots, t.pick(['ignore-a', 'ignore-b']));
      t.retarget(target, path.join(t.home, '.gitignore_global'));
      return `~/.gitignore_global -> ${path.basename(target)}`;
    }
    const target = path.join(t.dots, t.pick(['git-a', 'git-b']));
    t.retarget(target, path.join(t.home, '.config', 'git'));
    return `~/.config/git -> ${path.basename(target)}`;
  }],
  ['edit a dotfile through its target', 2, (t) => {
    const rel = t.pick(['ignore-a', 'ignore-b', 'git-a/ignore', 'git-b/ignore']);
    const text = t.ignoreText();
    fs.writeFileSync(path.join(t.dots, rel), text);
    return `${rel}: ${JSON.stringify(text)}`;
  }],
  ['expire or delete stash reflog entries', 2, (t) => {
    const args = t.pick([['reflog', 'delete', 'stash@{1}'], ['reflog', 'delete', 'stash@{0}'],
      ['reflog', 'expire', '--expire=now', 'refs/stash'], ['stash', 'drop', '-q', 'stash@{1}']]);
    return `${args.join(' ')}: ${t.git(t.dir, ...args)}`;
  }],
  ['move where history is cut', 2, (t) => {
    if (t.chance(0.4)) {
      fs.appendFileSync(path.join(t.source, 'upstream.txt'), `${t.unique()}\n`);
      t.git(t.source, 'commit', '-q', '-am', `upstream ${t.unique()}`);
    }
    const args = t.pick([['fetch', '-q', '--unshallow'], ['fetch', '-q', '--depth', '1'], ['fetch', '-q', '--deepen', '1'],
      ['fetch', '-q']]);
    return `${args.join(' ')}: ${t.git(t.dir, ...args)}`;
  }],
  ['cherry-pick or revert several commits', 2, (t) => {
    const args = t.chance(0.7) ? ['cherry-pick', 'alpha~1', 'alpha'] : ['revert', '--no-edit', 'HEAD~1', 'HEAD'];
    return `${args.join(' ')}: ${t.git(t.dir, ...args)}`;
  }],
  ['go on with a stopped sequence', 2, (t) => {
    const choice = t.pick(['commit', 'continue', 'quit', 'abort', 'skip']);
    if (choice === 'commit') {
      t.git(t.dir, 'add', '-A');
      return `commit: ${t.git(t.dir, 'commit', '-q', '--no-edit')}`;
    }
    const command = fs.existsSync(path.join(t.dir, '.git', 'REVERT_HEAD')) ? 'revert' : 'cherry-pick';
    if (choice === 'continue') t.git(t.dir, 'add', '-A');
    return `${command} --${choice}: ${t.git(t.dir, command, `--${choice}`)}`;
  }],
  ['change the working directory', 1, (t) => {
    const to = t.pick([os.tmpdir(), t.home, t.dots, path.dirname(t.dir)]);
    process.chdir(to);
    return to;
  }],
  ['burst', 2, (t) => {
    const { files, dirs } = t.walk();
    const count = 20 + Math.floor(t.rnd() * 60);
    for (let i = 0; i < count; i += 1) {
      const roll = t.rnd();
      if (roll < 0.5) {
        const base = t.pick(['', ...dirs]);
        try {
          t.write(`${base === '' ? '' : `${base}/`}burst-${t.unique()}`);
        } catch {
          // the directory went in this burst
        }
      } else if (roll < 0.75) {
        const rel = t.pick(files);
        if (rel !== undefined) fs.rmSync(t.abs(rel), { force: true });
      } else {
        const rel = t.pick(files);
        try {
          if (rel !== undefined) fs.appendFileSync(t.abs(rel), 'burst\n');
        } catch {
          // gone, or its directory became a file
        }
      }
    }
    return `${count} writes and deletes`;
  }],
];

// Operations added later, drawn from a stream of their own (and run on it), so that a seed
// replayed without them (REGRESSIONS) takes exactly the steps it took when it was found.
const LATER_OPERATIONS = [
  ['create a file git refuses to track', 2, (t) => {
    // In place (no side name renamed), in a directory the watcher has listed.
    const base = t.dirOrRoot();
    const name = t.pick(REFUSED_NAMES);
    const rel = `${base === '' ? '' : `${base}/`}${t.chance(0.25) ? `${name}/inner-${t.unique()}` : name}`;
    t.write(rel);
    return rel;
  }],
  ['create a file on a long path', 2, (t) => {
    const base = t.dirOrRoot();
    const room = 4500 - t.abs(base).length;
    const count = Math.max(1, Math.floor((room - Math.floor(t.rnd() * 1500)) / (LONG_NAME.length + 1)));
    const dirs = Array.from({ length: count }, (_, i) => `${LONG_NAME}${i}`);
    const name = `f-${t.unique()}`;
    try {
      t.writeDeep(base, dirs, name);
    } catch (error) {
      return `failed: ${error.status}`;
    }
    return `${base}/${count} × ${LONG_NAME.length + 1} bytes/${name} (${t.abs(base).length + count * (LONG_NAME.length + 1) + name.length + 1} bytes)`;
  }],
  ['make a directory unreadable, or readable again', 2, (t) => {
    if (t.locked.size > 0 && t.chance(0.6)) {
      const rel = t.pick([...t.locked]);
      t.locked.delete(rel);
      try {
        fs.chmodSync(t.abs(rel), 0o755);
      } catch (error) {
        return `${rel} 755: ${error.code}`;
      }
      return `${rel} 755`;
    }
    const rel = t.pick(t.walk().dirs);
    if (rel === undefined) return 'no directory';
    fs.chmodSync(t.abs(rel), 0);
    t.locked.add(rel);
    return `${rel} 000`;
  }],
  ["remove the files of the watcher's private directory", REMOVE_PRIVATE ? 1 : 0, (t) => {
    const removed = [];
    for (const dir of fs.readdirSync(t.tmp).filter((name) => name.startsWith('tarnel-watch-'))) {
      for (const file of fs.readdirSync(path.join(t.tmp, dir))) {
        fs.rmSync(path.join(t.tmp, dir, file), { recursive: true, force: true });
        removed.push(`${dir}/${file}`);
      }
    }
    return removed.length === 0 ? 'no private files' : removed.join(', ');
  }],
];

const weightOf = (operations) => operations.reduce((sum, [, weight]) => sum + weight, 0);
const TOTAL_WEIGHT = weightOf(OPERATIONS);
const LATER_SHARE = weightOf(LATER_OPERATIONS) / (TOTAL_WEIGHT + weightOf(LATER_OPERATIONS));

function pickFrom(operations, rnd) {
  let roll = rnd() * weightOf(operations);
  for (const operation of operations) {
    roll -= operation[1];
    if (roll < 0) return operation;
  }
  return operations[operations.length - 1];
}

function pickOperation(rnd) {
  return pickFrom(OPERATIONS, rnd);
}

// What two outcomes are compared by: the fingerprint of a state (it covers ahead, behind
// and the stash count) with the operation in progress, the kind and message of an error.
function keyOf(outcome) {
  if (outcome === undefined) return 'no outcome yet';
  if (outcome.state) return `state ${outcome.state.statusFingerprint} ${JSON.stringify(outcome.state.operation ?? null)}`;
  return `error ${outcome.error.kind}: ${outcome.error.message}`;
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

async function runSeed(seed, steps, withLater) {
  const rnd = mulberry32(seed);
  const laterRnd = mulberry32(seed ^ 0x5bd1e995);
  const tree = new Tree(rnd);
  tree.setUp();
  const log = [];
  if (process.env.DBG_LOG) { const fsx = require('fs'); const orig = log.push.bind(log); log.push = (...a) => { for (const x of a) fsx.appendFileSync(process.env.DBG_LOG, x + '\n'); return orig(...a); }; }
  const modes = { aheadBehind: true, stash: true, operation: true };
  // Half the seeds watch a relative path: the working directory changes under them.
  const relative = rnd() < 0.5;
  const startedIn = process.cwd();
  if (relative) process.chdir(path.dirname(tree.dir));
  const options = { debounceMs: 20, ...modes };
  if (process.env.TARNEL_WATCH_VERIFY === '1') options[Symbol.for('tarnel.test.verifyFastReads')] = true;
  const watcher = watchWorktreeState(relative ? path.basename(tree.dir) : tree.dir, tree.env, options);
  log.push(`  watching ${relative ? 'a relative path' : 'an absolute path'}`);
  let lastChange = Date.now();
  let changes = 0;
  watcher.on('change', () => {
    lastChange = Date.now();
    changes += 1;
  });
  watcher.on('mode', (mode) => log.push(`  mode ${mode}`));
  let lastOperation = Date.now();

  const mismatch = (step, what, latest, fresh) => {
    let status = '';
    try {
      status = tree.gitOut('status', '--porcelain=v2', '--branch', '--untracked-files=all', '--ignored');
    } catch (error) {
      status = `git status failed: ${error.message}`;
    }
    return [
      `seed ${seed} (TARNEL_WATCH_SEED=${seed}), step ${step}: ${what}`,
      `worktree ${tree.dir}, mode ${watcher.mode}, ${changes} changes emitted`,
      'operations:',
      ...log,
      `latest: ${JSON.stringify(latest, null, 1)}`,
      `fresh read: ${JSON.stringify(fresh, null, 1)}`,
      `git status --ignored now:\n${status}`,
    ].join('\n');
  };

  // Waits for a quiet tree, then for the watcher to hold what a fresh read gives.
  const checkQuiet = async (step) => {
    while (Date.now() - Math.max(lastChange, lastOperation) < QUIET_MS) await sleep(50);
    const fresh = await readWorktreeState(tree.dir, tree.env, modes);
    const started = Date.now();
    while (keyOf(watcher.latest) !== keyOf(fresh)) {
      if (Date.now() - started > SETTLE_LIMIT_MS) {
        assert.fail(mismatch(step, `still different ${SETTLE_LIMIT_MS} ms after the tree went quiet`, watcher.latest, fresh));
      }
      await sleep(50);
    }
    log.push(`  quiet: equal (${keyOf(fresh)})`);
  };

  const checkRefresh = async (step) => {
    const refreshed = await watcher.refresh();
    const fresh = await readWorktreeState(tree.dir, tree.env, modes);
    if (keyOf(refreshed) !== keyOf(fresh)) {
      assert.fail(mismatch(step, 'refresh() resolved with another outcome than a fresh read', refreshed, fresh));
    }
    if (keyOf(watcher.latest) !== keyOf(refreshed)) {
      assert.fail(mismatch(step, 'latest differs from what refresh() resolved with', watcher.latest, refreshed));
    }
    log.push(`  refresh: equal (${keyOf(fresh)})`);
  };

  try {
    await checkQuiet(0);
    for (let step = 1; step <= steps; step += 1) {
      const later = withLater && laterRnd() < LATER_SHARE;
      const [name, , run] = later ? pickFrom(LATER_OPERATIONS, laterRnd) : pickOperation(rnd);
      let done;
      const ownRnd = tree.rnd;
      if (later) tree.rnd = laterRnd;
      try {
        done = run(tree);
      } catch (error) {
        done = `failed: ${error.code ?? error.message}`;
      } finally {
        tree.rnd = ownRnd;
      }
      lastOperation = Date.now();
      log.push(`${step} ${name}: ${done}`);
      const pause = tree.pick([0, 0, 0, 2, 10, 60]);
      if (pause > 0) await sleep(pause);
      if (tree.chance(0.25)) await checkQuiet(step);
      if (tree.chance(0.04)) await checkRefresh(step);
    }
    await checkQuiet(steps);
    await checkRefresh(steps);
  } finally {
    tree.unlockAll();
    const closed = new Promise((resolve) => { watcher.once('close', resolve); });
    watcher.close();
    await closed;
    process.chdir(startedIn);
  }
}

// Seeds that found a fault, replayed as far as the step that showed it, whenever no seed
// is named, with the operations there were then: 3788642744 step 129, a refresh right after
// a nested repository lost its `.git` (a read told that everything changed took the nested
// repository from the untracked cache).
const REGRESSIONS = process.env.TARNEL_WATCH_SEED ? [] : [[3788642744, 135, false]];

// Root reads a directory whatever its mode: a seed run by root never has an unreadable one.
// The child is this file run by node itself (bun runs test files its own way).
const SETPRIV = ['/usr/bin/setpriv', '/bin/setpriv'].find((file) => fs.existsSync(file));
const UNPRIVILEGED = process.getuid?.() === 0 && process.env.TARNEL_WATCH_AS_ROOT !== '1' && SETPRIV !== undefined &&
  process.versions.bun === undefined;

// The seed run by this file again, in a child as user 65534; its output is the failure's.
function runSeedUnprivileged(seed, steps) {
  const env = { ...process.env, TARNEL_WATCH_SEED: String(seed), TARNEL_WATCH_STEPS: String(steps), TARNEL_WATCH_AS_ROOT: '1' };
  // Else the child reports to this runner in its own protocol, not as text.
  delete env.NODE_TEST_CONTEXT;
  try {
    execFileSync(SETPRIV, ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, __filename],
      { cwd: os.tmpdir(), env, stdio: ['ignore', 'pipe', 'pipe'], timeout: 590_000, maxBuffer: 1 << 28 });
  } catch (error) {
    assert.fail(`as user 65534: ${error.stdout ?? ''}${error.stderr ?? ''}${error.message}`);
  }
}

const RUNS = [...REGRESSIONS, ...SEEDS.map((seed, i) => [seed, STEPS, true, UNPRIVILEGED && i % 2 === 0])];
for (const [seed, steps, withLater, unprivileged] of RUNS) {
  const as = unprivileged ? ', as user 65534' : '';
  test(`random operations under a watcher: seed ${seed}, ${steps} steps${as}`, { timeout: 600_000 }, async (t) => {
    t.diagnostic(`TARNEL_WATCH_SEED=${seed} TARNEL_WATCH_STEPS=${steps}${unprivileged ? '' : ' TARNEL_WATCH_AS_ROOT=1'}`);
    if (unprivileged) runSeedUnprivileged(seed, steps);
    else await runSeed(seed, steps, withLater);
  });
}
