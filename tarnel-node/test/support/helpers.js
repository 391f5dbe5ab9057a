'use strict';

// Fixtures for the module's node tests: small git repositories, fake `git` scripts and
// child node processes. Kept outside test/ so that the test runner does not treat it
// as a test file.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const PACKAGE_ROOT = path.resolve(__dirname, '..', '..', '..');
const ADDON_PATH = path.join(PACKAGE_ROOT, 'build', 'Release', 'tarnel.node');

const createdDirs = [];
process.on('exit', () => {
  for (const dir of createdDirs) removeTree(dir);
});

// rm copes with paths longer than PATH_MAX, which node's recursive removal does not.
function removeTree(dir) {
  try {
    fs.rmSync(dir, { recursive: true, force: true });
  } catch {
    execFileSync('/bin/rm', ['-rf', dir]);
  }
}

function tempDir(label) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tarnel-${label}-`));
  createdDirs.push(dir);
  return dir;
}

// The variables the module always adds to git's environment.
const FORCED_ENV = { LC_ALL: 'C', GIT_PAGER: 'cat', PAGER: 'cat', GIT_TERMINAL_PROMPT: '0', GIT_OPTIONAL_LOCKS: '0' };

// An environment for git that ignores the user's and the system's configuration.
const HOME = tempDir('home');
const GIT_ENV = { PATH: process.env.PATH, HOME, GIT_CONFIG_NOSYSTEM: '1' };

function git(cwd, ...args) {
  return execFileSync('git', ['-c', 'user.name=Tarnel', '-c', 'user.email=tarnel@example.com', ...args], {
    cwd,
    env: GIT_ENV,
    encoding: 'utf8',
  });
}

// A fresh repository on branch main; `commit` adds one empty commit.
function gitRepo({ commit = true } = {}) {
  const dir = tempDir('repo');
  git(dir, 'init', '-q', '-b', 'main');
  if (commit) git(dir, 'commit', '-q', '--allow-empty', '-m', 'initial');
  return dir;
}

// Leaves `file` (committed already, or written here) in conflict in `dir`: branch "other"
// and main each change it, and merging "other" into main stops with "UU file".
function mergeConflict(dir, file) {
  if (!fs.existsSync(path.join(dir, file))) {
    fs.writeFileSync(path.join(dir, file), 'base\n');
    git(dir, 'add', file);
    git(dir, 'commit', '-q', '-m', 'base');
  }
  git(dir, 'checkout', '-q', '-b', 'other');
  fs.writeFileSync(path.join(dir, file), 'theirs\n');
  git(dir, 'commit', '-q', '-a', '-m', 'theirs');
  git(dir, 'checkout', '-q', 'main');
  fs.writeFileSync(path.join(dir, file), 'ours\n');
  git(dir, 'commit', '-q', '-a', '-m', 'ours');
  assert.throws(() => git(dir, 'merge', '-q', 'other'));
}

// A repository on main whose commit holds one submodule, "sub", cloned from a repository
// with one committed file, "file". Returns both directories.
function repoWithSubmodule() {
  const inner = gitRepo();
  fs.writeFileSync(path.join(inner, 'file'), 'x\n');
  git(inner, 'add', 'file');
  git(inner, 'commit', '-q', '-m', 'file');
  const dir = gitRepo();
  git(dir, '-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', inner, 'sub');
  git(dir, 'commit', '-q', '-m', 'add sub');
  return { dir, sub: path.join(dir, 'sub') };
}

// A directory holding an executable `git` made of `body`; pass { PATH: dir } to use it.
// Shell scripts use absolute paths for every tool, since PATH holds nothing else.
function fakeGit(body, { interpreter = '/bin/sh' } = {}) {
  const dir = tempDir('fake-git');
  fs.writeFileSync(path.join(dir, 'git'), `#!${interpreter}\n${body}\n`, { mode: 0o755 });
  return dir;
}

// Shell text that writes a minimal valid porcelain v2 stream for a branch without commits.
const PORCELAIN_EMPTY = "printf '# branch.oid (initial)\\000# branch.head main\\000'";

// A fake git that runs `body` (by default an empty branch's status) and counts its runs:
// pass { PATH: bin }; runs() is how many times it ran so far.
function countingGit(body = PORCELAIN_EMPTY) {
  const marker = path.join(tempDir('marker'), 'runs');
  fs.writeFileSync(marker, '');
  const runs = () => fs.readFileSync(marker, 'utf8').split('\n').length - 1;
  return { bin: fakeGit(`echo ran >> '${marker}'\n${body}`), runs };
}

// The error the argument conversion throws for a value that is not a string, `description`
// as describe_value writes it ("Number 42 ", "Undefined").
function conversionError(description) {
  const message = `Failed to convert JavaScript value \`${description}\` into text`;
  return { name: 'Error', code: 'StringExpected', message };
}

// Runs `source` in a fresh node process, started through `launcher` (a command and its
// arguments) when given; resolves with its exit status, signal and output.
function runNode(source, { env = process.env, launcher = [], timeoutMs = 60_000 } = {}) {
  return new Promise((resolve, reject) => {
    const command = [...launcher, process.execPath, '-e', source];
    const child = spawn(command[0], command.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`child node did not finish within ${timeoutMs} ms\nstdout: ${stdout}\nstderr: ${stderr}`));
    }, timeoutMs);
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

// Names of this process's threads, from /proc.
function threadNames() {
  return fs.readdirSync('/proc/self/task').map((task) => {
    try {
      return fs.readFileSync(`/proc/self/task/${task}/comm`, 'utf8').trim();
    } catch {
      return ''; // the thread ended while we looked
    }
  });
}

function assertDataProperties(object, expectedTypes) {
  assert.deepEqual(Object.keys(object), Object.keys(expectedTypes));
  for (const [name, type] of Object.entries(expectedTypes)) {
    const descriptor = Object.getOwnPropertyDescriptor(object, name);
    assert.deepEqual(
      { writable: descriptor.writable, enumerable: descriptor.enumerable, configurable: descriptor.configurable },
      { writable: true, enumerable: true, configurable: true },
      `descriptor of ${name}`,
    );
    assert.equal('get' in descriptor, false, `${name} is a data property`);
    if (type === 'array') assert.ok(Array.isArray(descriptor.value), `${name} is an array`);
    else assert.equal(typeof descriptor.value, type, `type of ${name}`);
  }
}

// The lines a child process writes to stdout, each through `parse`, as they come; `onLines`
// runs after each chunk.
function stdoutLines(child, { parse = (line) => line, onLines = () => {} } = {}) {
  const lines = [];
  let buffered = '';
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    const parts = buffered.split('\n');
    buffered = parts.pop();
    lines.push(...parts.map(parse));
    onLines();
  });
  return lines;
}

// Resolves once check() holds: asked now and after each piece of the child's output that
// stdoutLines took. Rejects after `limitMs`, or when the child's output ends first, with
// `lines` (what the child printed) in the message.
function untilLines(child, lines, check, what, { limitMs = 60_000 } = {}) {
  return new Promise((resolve, reject) => {
    if (check()) {
      resolve();
      return;
    }
    const stop = () => {
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.stdout.off('end', onEnd);
    };
    const giveUp = (why) => {
      stop();
      reject(new Error(`${why} waiting for ${what}; the lines printed: ${JSON.stringify(lines)}`));
    };
    const onData = () => {
      if (!check()) return;
      stop();
      resolve();
    };
    const onEnd = () => giveUp('the output ended');
    const timer = setTimeout(() => giveUp(`gave up after ${limitMs} ms`), limitMs);
    child.stdout.on('data', onData);
    child.stdout.on('end', onEnd);
  });
}

// bin/tarnel-status and the environment it runs with in the tests: the test's own, with
// git's configuration isolated (and with whatever a sanitizer run preloads).
const CLI = path.join(PACKAGE_ROOT, 'bin', 'tarnel-status');
const CLI_ENV = { ...process.env, ...GIT_ENV };

// Runs the command to its end: its exit status and both streams.
function runCli(args, { cwd } = {}) {
  return new Promise((resolve) => {
    const child = spawn(CLI, args, { env: CLI_ENV, cwd });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}

module.exports = {
  removeTree,
  CLI,
  CLI_ENV,
  ADDON_PATH,
  FORCED_ENV,
  GIT_ENV,
  PACKAGE_ROOT,
  PORCELAIN_EMPTY,
  assertDataProperties,
  conversionError,
  countingGit,
  fakeGit,
  git,
  gitRepo,
  mergeConflict,
  repoWithSubmodule,
  runCli,
  runNode,
  stdoutLines,
  tempDir,
  untilLines,
  threadNames,
};
