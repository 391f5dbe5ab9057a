'use strict';

// The package's types, checked the way a user's TypeScript project sees them: `tsc --strict`
// on a file that imports "tarnel" from node_modules. What must not compile is marked with
// @ts-expect-error, which itself fails the check when the line compiles.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { PACKAGE_ROOT, tempDir } = require('../support/helpers');

const TSC = path.join(PACKAGE_ROOT, 'node_modules', 'typescript', 'bin', 'tsc');
const HAVE_TSC = fs.existsSync(TSC);

function project(files) {
  const dir = tempDir('types');
  fs.mkdirSync(path.join(dir, 'node_modules', '@types'), { recursive: true });
  fs.symlinkSync(PACKAGE_ROOT, path.join(dir, 'node_modules', 'tarnel'));
  fs.symlinkSync(path.join(PACKAGE_ROOT, 'node_modules', '@types', 'node'), path.join(dir, 'node_modules', '@types', 'node'));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

// No DOM library: AbortSignal and Buffer must come from Node's types.
function tsc(dir, file, extra = []) {
  const args = [TSC, '--strict', '--noEmit', '--lib', 'es2022', '--target', 'es2022', '--module', 'node16',
    '--moduleResolution', 'node16', '--types', 'node', ...extra, file];
  return spawnSync(process.execPath, args, { cwd: dir, encoding: 'utf8' });
}

const USES = `
import { readWorktreeState, watchWorktreeState, type DetailedReadOutcome, type ReadOutcome, type StatusEntry, type WorktreeWatcher } from 'tarnel';

async function reads(dir: string): Promise<void> {
  const plain = await readWorktreeState(dir, process.env, { signal: AbortSignal.timeout(1000) });
  if (plain.state) {
    const count: number = plain.state.dirtyCount;
    // @ts-expect-error a read without details has no entries
    plain.state.entries;
    void count;
  } else {
    const kind: string = plain.error.kind;
    void kind;
  }
  const detailed = await readWorktreeState(dir, process.env, { details: true });
  if (detailed.state) {
    const entries: StatusEntry[] = detailed.state.entries;
    for (const entry of entries) {
      if (entry.kind === 'renamed') { const from: string = entry.from; void from; }
      const bytes: Buffer | undefined = entry.pathBytes;
      void bytes;
    }
  }
}

function watches(dir: string): void {
  const detailed = watchWorktreeState(dir, process.env, { details: true, debounceMs: 10 });
  const typed: WorktreeWatcher<DetailedReadOutcome> = detailed;
  detailed.on('change', (outcome) => {
    if (outcome.state) { const entries: StatusEntry[] = outcome.state.entries; void entries; }
  });
  void detailed.refresh().then((outcome) => outcome.state?.entries.length);
  const last = detailed.latest;
  if (last?.state) { const n: number = last.state.entries.length; void n; }
  void (async () => {
    for await (const outcome of detailed) { if (outcome.state) void outcome.state.entries; break; }
  })();
  const plain = watchWorktreeState(dir, process.env);
  plain.on('change', (outcome: ReadOutcome) => {
    // @ts-expect-error a watcher without details gives plain states
    if (outcome.state) void outcome.state.entries;
  });
  plain.on('mode', (mode) => { const m: 'events' | 'poll' = mode; void m; });
  // @ts-expect-error no such event
  plain.on('changed', () => {});
  // @ts-expect-error details is a boolean
  watchWorktreeState(dir, process.env, { details: 1 });
  typed.close();
  plain.close();
}

async function statusBar(dir: string): Promise<void> {
  const counted = await readWorktreeState(dir, process.env, { counts: true });
  if (counted.state) {
    const staged: number = counted.state.counts.staged;
    void staged;
    // @ts-expect-error stash was not asked for
    void counted.state.stashCount;
    // @ts-expect-error nor details
    void counted.state.entries;
  }
  const all = await readWorktreeState(dir, process.env, { aheadBehind: true, stash: true, counts: true, operation: true, details: true });
  if (all.state) {
    const parts: [number | undefined, number | undefined, number, number, string | undefined, number] = [
      all.state.ahead, all.state.behind, all.state.stashCount, all.state.counts.untracked, all.state.operation?.kind,
      all.state.entries.length];
    void parts;
  }
  const ahead = await readWorktreeState(dir, process.env, { aheadBehind: true, signal: AbortSignal.timeout(10) });
  if (ahead.state) {
    void ahead.state.ahead;
    // @ts-expect-error counts were not asked for
    void ahead.state.counts;
  }
  const fewer = await readWorktreeState(dir, process.env, { untrackedFiles: 'no', ignoreSubmodules: 'all', counts: true });
  if (fewer.state) void fewer.state.counts.untracked;
  const fewerWatched = watchWorktreeState(dir, process.env, { untrackedFiles: 'normal', ignoreSubmodules: 'dirty' });
  fewerWatched.close();
  // @ts-expect-error not one of git's values
  void readWorktreeState(dir, process.env, { untrackedFiles: 'none' });
  // @ts-expect-error not one of git's values
  void watchWorktreeState(dir, process.env, { ignoreSubmodules: 'always' });
  const failed = await readWorktreeState(dir, process.env);
  if (failed.error) {
    const reason: 'not_repository' | 'bare_repository' | undefined = failed.error.reason;
    void reason;
    // @ts-expect-error not one of the reasons
    if (failed.error.reason === 'unsafe_repository') void failed;
  }
  const off = await readWorktreeState(dir, process.env, { counts: false });
  // @ts-expect-error false asks for nothing
  if (off.state) void off.state.counts;
  const watcher = watchWorktreeState(dir, process.env, { operation: true, debounceMs: 5, fastReads: true });
  const path: 'fast' | 'pending' | 'off' | 'git_too_old' | 'split_index' | 'own_fsmonitor' | 'submodules'
    | 'file_system' | 'unreadable_index' | 'private_state' | 'configured_hook'
    | 'untracked_files' = watcher.readPath;
  void path;
  // @ts-expect-error readPath is read-only
  watcher.readPath = 'fast';
  // @ts-expect-error fastReads is a boolean
  void watchWorktreeState(dir, process.env, { fastReads: 'yes' });
  watcher.on('change', (outcome) => {
    if (outcome.state?.operation) { const kind: 'merge' | 'rebase' | 'rebase-interactive' | 'am' | 'cherry-pick' | 'revert' | 'bisect' = outcome.state.operation.kind; void kind; }
    // @ts-expect-error counts were not asked for
    if (outcome.state) void outcome.state.counts;
  });
  watcher.on('change', (outcome, changes) => {
    const paths: readonly string[] = changes.paths;
    if (changes.everything) { const none: readonly [] = changes.paths; void none; }
    // @ts-expect-error the changes are read-only
    changes.paths.push('x');
    void outcome;
    void paths;
  });
  watcher.close();
  // @ts-expect-error counts is a boolean
  void readWorktreeState(dir, process.env, { counts: 1 });
}

void reads;
void watches;
void statusBar;
`;

test('the types compile under tsc --strict, with details typed for reads and watchers', { skip: !HAVE_TSC && 'typescript is not installed (npm ci)' }, () => {
  const dir = project({ 'uses.mts': USES });
  const { status, stdout, stderr } = tsc(dir, 'uses.mts');
  assert.equal(status, 0, stdout + stderr);
});

// Node's own helpers take a watcher as they take any EventEmitter; its events, close() and
// non-literal options keep their types.
const ECOSYSTEM = `
import { EventEmitter, once, on } from 'node:events';
import { inspect } from 'node:util';
import { readWorktreeState, watchWorktreeState, type ReadOptions, type StatusCounts, type WorktreeWatcher } from 'tarnel';

async function emitter(dir: string): Promise<void> {
  const watcher = watchWorktreeState(dir, process.env);
  const plain: EventEmitter = watcher;
  const [first] = await once(watcher, 'change');
  for await (const [outcome] of on(watcher, 'change')) { void outcome; break; }
  watcher.once('mode', (mode) => { const m: 'events' | 'poll' = mode; void m; });
  watcher.prependListener('error', (error) => { const message: string = error.message; void message; });
  watcher.off('close', () => {});
  // @ts-expect-error a 'change' listener gets an outcome
  watcher.on('change', (outcome: number) => { void outcome; });
  // @ts-expect-error no such event
  watcher.once('closed', () => {});
  const stopped: Promise<void> = watcher.close();
  await stopped;
  // @ts-expect-error close() settles with nothing
  const nothing: number = await watcher.close();
  const shown: string = inspect(watcher);
  const custom: string = watcher[inspect.custom](2, { ...inspect.defaultOptions, stylize: (text) => text }, inspect);
  void plain, first, nothing, shown, custom;
}

async function nonLiteral(dir: string, asked: boolean, given: ReadOptions): Promise<void> {
  const opts = { counts: true, stash: asked };
  const read = await readWorktreeState(dir, process.env, opts);
  if (read.state) {
    const counts: StatusCounts | undefined = read.state.counts;
    const stashes: number | undefined = read.state.stashCount;
    // @ts-expect-error counts typed boolean may be false: the field may be absent
    void read.state.counts.staged;
    // @ts-expect-error not asked for at all
    void read.state.operation;
    void counts, stashes;
  }
  const any = await readWorktreeState(dir, process.env, given);
  if (any.state) void [any.state.entries?.length, any.state.counts?.staged, any.state.ahead, any.state.operation?.kind];
  const watcher: WorktreeWatcher<any> = watchWorktreeState(dir, process.env, { details: asked });
  watcher.on('change', (outcome) => { if (outcome.state) void outcome.state.entries?.length; });
  void watcher.close();
}

void emitter;
void nonLiteral;
`;

test('a watcher is an EventEmitter for events.once and events.on, close() is a promise, and non-literal options keep their fields', { skip: !HAVE_TSC && 'typescript is not installed (npm ci)' }, () => {
  const dir = project({ 'ecosystem.mts': ECOSYSTEM });
  const { status, stdout, stderr } = tsc(dir, 'ecosystem.mts');
  assert.equal(status, 0, stdout + stderr);
});

// Each control must fail, with the error the passing cases above would give if the types
// regressed; they run in one tsc call, each error reported against its own file.
const CONTROLS = [
  ['entries.mts', 'TS2339', `import { watchWorktreeState } from 'tarnel';
watchWorktreeState('.', process.env).on('change', (outcome) => { if (outcome.state) void outcome.state.entries; });`],
  ['listener.mts', 'TS2345', `import { watchWorktreeState } from 'tarnel';
watchWorktreeState('.', process.env).on('change', (outcome: number) => { void outcome; });`],
  ['not-a-stream.mts', 'TS2740', `import type { Readable } from 'node:stream';
import { watchWorktreeState } from 'tarnel';
const stream: Readable = watchWorktreeState('.', process.env);
void stream;`],
  ['close.mts', 'TS2322', `import { watchWorktreeState } from 'tarnel';
const closed: Promise<number> = watchWorktreeState('.', process.env).close();
void closed;`],
  ['optional.mts', 'TS18048', `import { readWorktreeState } from 'tarnel';
const opts = { counts: true };
void readWorktreeState('.', process.env, opts).then((read) => read.state && read.state.counts.staged);`],
];

test('each control fails with its error, so the checks above can fail', { skip: !HAVE_TSC && 'typescript is not installed (npm ci)' }, () => {
  const dir = project(Object.fromEntries(CONTROLS.map(([file, , text]) => [file, text])));
  const { status, stdout } = tsc(dir, CONTROLS[0][0], CONTROLS.slice(1).map(([file]) => file));
  assert.notEqual(status, 0);
  for (const [file, code] of CONTROLS) {
    assert.match(stdout, new RegExp(`^${file.replace('.', '\\.')}\\(\\d+,\\d+\\): error ${code}:`, 'm'), `${file}: ${stdout}`);
  }
});

test('each overload has one JSDoc block of its own', () => {
  const text = fs.readFileSync(path.join(PACKAGE_ROOT, 'index.d.ts'), 'utf8');
  // Two blocks in a row show the wrong one on hover: TypeScript takes the last.
  assert.doesNotMatch(text, /\*\/\s*\/\*\*/, 'two JSDoc blocks stand together');
  const overloads = [...text.matchAll(/^export function (\w+)/gm)];
  assert.ok(overloads.length >= 4, 'both functions have their overloads');
  for (const { index, 1: name } of overloads) {
    assert.match(text.slice(0, index), /\*\/\s*$/, `an overload of ${name} has no JSDoc block`);
  }
});

// The types take Buffer and AbortSignal from Node's: index.d.ts references them, and a user
// without @types/node is told to add it rather than failed at install.
test('index.d.ts references Node\'s types, which the package asks for as an optional peer', () => {
  assert.match(fs.readFileSync(path.join(PACKAGE_ROOT, 'index.d.ts'), 'utf8'), /^\/\/\/ <reference types="node" \/>/);
  const pkg = JSON.parse(fs.readFileSync(path.join(PACKAGE_ROOT, 'package.json'), 'utf8'));
  assert.deepEqual(pkg.peerDependenciesMeta?.['@types/node'], { optional: true });
  assert.equal(typeof pkg.peerDependencies?.['@types/node'], 'string');
});
