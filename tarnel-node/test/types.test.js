'use strict';

// The package's types, checked the way a user's TypeScript project sees them: `tsc --strict`
// on a file that imports "tarnel" from node_modules. What must not compile is marked with
// @ts-expect-error, which itself fails the check when the line compiles.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { PACKAGE_ROOT, tempDir } = require('../test-support/helpers');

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
  const off = await readWorktreeState(dir, process.env, { counts: false });
  // @ts-expect-error false asks for nothing
  if (off.state) void off.state.counts;
  const watcher = watchWorktreeState(dir, process.env, { operation: true, debounceMs: 5 });
  watcher.on('change', (outcome) => {
    if (outcome.state?.operation) { const kind: 'merge' | 'rebase' | 'rebase-interactive' | 'am' | 'cherry-pick' | 'revert' | 'bisect' = outcome.state.operation.kind; void kind; }
    // @ts-expect-error counts were not asked for
    if (outcome.state) void outcome.state.counts;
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

test('the check fails on a type error, so the test above can fail', { skip: !HAVE_TSC && 'typescript is not installed (npm ci)' }, () => {
  const dir = project({ 'wrong.mts': `import { watchWorktreeState } from 'tarnel';
watchWorktreeState('.', process.env).on('change', (outcome) => { if (outcome.state) void outcome.state.entries; });
` });
  const { status, stdout } = tsc(dir, 'wrong.mts');
  assert.notEqual(status, 0);
  assert.match(stdout, /TS2339: Property 'entries' does not exist/);
});

test('@types/node is an optional peer dependency, and the development install has it', () => {
  const pkg = JSON.parse(fs.readFileSync(path.join(PACKAGE_ROOT, 'package.json'), 'utf8'));
  assert.ok(pkg.peerDependencies['@types/node'], 'peerDependencies names @types/node');
  assert.deepEqual(pkg.peerDependenciesMeta['@types/node'], { optional: true });
  assert.ok(pkg.devDependencies['@types/node'] && pkg.devDependencies.typescript);
  assert.match(fs.readFileSync(path.join(PACKAGE_ROOT, 'index.d.ts'), 'utf8'), /^\/\/\/ <reference types="node" \/>/);
});
