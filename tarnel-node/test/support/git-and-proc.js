'use strict';

// Fixtures shared by the stress, fault, hostile-input and differential tests: real git
// runs with an isolated configuration, child node processes, bounded polling and what
// /proc says about processes and descriptors. Requiring it requires helpers.js, which
// creates a temporary HOME for git and removes its temporary directories at exit.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

// The exact command line the module gives git.
const STATUS_ARGS = ['status', '--porcelain=v2', '--branch', '--untracked-files=all', '--no-ahead-behind', '-z'];

const helpers = require('./helpers');

const { FORCED_ENV, GIT_ENV, PACKAGE_ROOT, PORCELAIN_EMPTY, fakeGit, gitRepo, removeTree, tempDir } = helpers;

// The state that PORCELAIN_EMPTY's stream gives.
const PORCELAIN_EMPTY_STATE = {
  dirtyCount: 0,
  statusFingerprint: require('node:crypto')
    .createHash('sha256')
    .update('# branch.oid (initial)\0# branch.head main\0')
    .digest('hex'),
  paths: [],
  branch: 'main',
};

// Real git, isolated from the user's and the system's configuration.
function realGitEnv() {
  return { ...GIT_ENV };
}

// Like helpers.git, with the arguments as one array and git's stderr kept off the test
// output (some scenarios expect git to fail).
function git(cwd, args, options = {}) {
  return execFileSync('git', ['-c', 'user.name=Tarnel', '-c', 'user.email=tarnel@example.com', ...args], {
    cwd,
    env: realGitEnv(),
    stdio: ['ignore', 'pipe', 'pipe'],
    maxBuffer: 1 << 30,
    ...options,
  });
}

// What the module's git writes to stdout, produced by the test itself: the same command
// and the same environment as the module builds from `base` (which must hold none of the
// scrubbed names).
function statusOutput(cwd, base = realGitEnv()) {
  return execFileSync('git', STATUS_ARGS, {
    cwd,
    env: { ...base, ...FORCED_ENV },
    stdio: ['ignore', 'pipe', 'pipe'],
    maxBuffer: 1 << 30,
  });
}

// Child node processes -------------------------------------------------------------------

// Child nodes here run whole stress and fault scenarios: a longer limit than the default.
function runNode(source, options = {}) {
  return helpers.runNode(source, { timeoutMs: 120_000, ...options });
}

// Source text for child processes: bounded polling helpers.
const CHILD_PRELUDE = `
  const fs = require('fs');
  const until = (check, what, limitMs = 60000) => new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      if (check()) return resolve();
      if (Date.now() - started > limitMs) return reject(new Error('gave up waiting for ' + what));
      setTimeout(poll, 10);
    };
    poll();
  });
`;

// Bounded polling in this process.
async function waitFor(check, what, { limitMs = 60_000, intervalMs = 10 } = {}) {
  const started = Date.now();
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() - started > limitMs) throw new Error(`gave up after ${limitMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// What /proc says -------------------------------------------------------------------------

function fdCount() {
  return fs.readdirSync('/proc/self/fd').length - 1; // the directory listing's own descriptor
}

function threadCount() {
  return fs.readdirSync('/proc/self/task').length;
}

function openFdTargets() {
  const targets = [];
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    try {
      targets.push(`${fd} -> ${fs.readlinkSync(`/proc/self/fd/${fd}`)}`);
    } catch {
      // the listing's own descriptor, already closed
    }
  }
  return targets;
}

// Parses /proc/<pid>/stat; the command name is in parentheses and may hold anything.
function processStat(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null; // gone
  }
  const close = text.lastIndexOf(')');
  const rest = text.slice(close + 2).split(' ');
  return { pid: Number(pid), comm: text.slice(text.indexOf('(') + 1, close), state: rest[0], ppid: Number(rest[1]) };
}

function allPids() {
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name));
}

// Children of `ppid` (default: this process), zombies included.
function childrenOf(ppid = process.pid) {
  const children = [];
  for (const pid of allPids()) {
    const stat = processStat(pid);
    if (stat !== null && stat.ppid === ppid) children.push(stat);
  }
  return children;
}

// Processes anywhere on the machine whose environment holds `token`: gits that this test
// started and that may have been re-parented after their parent went away.
function processesWithToken(token) {
  const found = [];
  const needle = Buffer.from(token);
  for (const pid of allPids()) {
    if (Number(pid) === process.pid) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${pid}/environ`);
    } catch {
      continue;
    }
    if (environ.includes(needle)) {
      const stat = processStat(pid);
      if (stat !== null) found.push(stat);
    }
  }
  return found;
}

function isAlive(pid) {
  const stat = processStat(pid);
  return stat !== null && stat.state !== 'Z';
}

// A full collection, without needing --expose-gc on the command line.
let gcFunction = null;
function fullGc() {
  if (gcFunction === null) {
    v8.setFlagsFromString('--expose-gc');
    gcFunction = vm.runInNewContext('gc');
  }
  gcFunction();
  gcFunction();
}

// True when the module runs with AddressSanitizer preloaded (the sanitizer stage of CI),
// whose quarantine keeps freed memory resident on purpose.
const UNDER_ASAN = /libasan/.test(process.env.LD_PRELOAD ?? '');

// What a child node needs to run under the sanitizer this process runs under, if any: a
// child given an environment of its own otherwise starts without libasan first and stops.
const SANITIZER_ENV = Object.fromEntries(['LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS']
  .filter((name) => process.env[name] !== undefined).map((name) => [name, process.env[name]]));

// A git that records each run's arguments, then runs the real one: `env` puts it first on
// PATH, `runs()` gives the runs since the last call. The log is only appended to, so that a
// run that ends while runs() reads it is kept for the next call.
function recordingGit() {
  const realGit = execFileSync('/bin/sh', ['-c', 'command -v git'], { env: helpers.GIT_ENV, encoding: 'utf8' }).trim();
  const log = path.join(helpers.tempDir('argv'), 'argv');
  fs.writeFileSync(log, '');
  // NUL-separated arguments, one run per line.
  const recorder = helpers.fakeGit(`for a in "$@"; do printf '%s\\000' "$a" >> '${log}'; done; printf '\\n' >> '${log}'; exec '${realGit}' "$@"`);
  let taken = 0; // bytes of the log given out so far, up to a run's line end
  const runs = () => {
    const text = fs.readFileSync(log, 'latin1');
    const end = text.lastIndexOf('\n') + 1;
    const fresh = text.slice(taken, Math.max(taken, end));
    taken = Math.max(taken, end);
    const lines = fresh.split('\n').filter(Boolean);
    return lines.map((line) => Buffer.from(line, 'latin1').toString('utf8').split('\0').slice(0, -1));
  };
  return { env: { ...helpers.GIT_ENV, PATH: `${recorder}:${helpers.GIT_ENV.PATH}` }, runs };
}

module.exports = {
  CHILD_PRELUDE,
  FORCED_ENV,
  PACKAGE_ROOT,
  PORCELAIN_EMPTY,
  PORCELAIN_EMPTY_STATE,
  SANITIZER_ENV,
  STATUS_ARGS,
  UNDER_ASAN,
  childrenOf,
  fakeGit,
  fdCount,
  fullGc,
  git,
  gitRepo,
  isAlive,
  openFdTargets,
  processStat,
  processesWithToken,
  realGitEnv,
  recordingGit,
  removeTree,
  runNode,
  statusOutput,
  tempDir,
  threadCount,
  waitFor,
};
