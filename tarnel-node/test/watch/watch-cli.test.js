'use strict';

// bin/tarnel-status --watch without an interval: the watcher in events mode prints one
// line per change and nothing while the tree is untouched.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { PACKAGE_ROOT, gitRepo, stdoutLines, untilLines } = require('../support/helpers');
const { recordingGit, waitFor } = require('../support/git-and-proc');

const CLI = path.join(PACKAGE_ROOT, 'bin', 'tarnel-status');

test('--watch prints a line per change and starts no git while nothing changes', { timeout: 120_000 }, async (t) => {
  const repo = gitRepo();
  const { env, runs } = recordingGit();
  const child = spawn(process.execPath, [CLI, '--watch', repo], { env: { ...process.env, ...env } });
  t.after(() => child.kill('SIGKILL'));
  const lines = stdoutLines(child, { parse: JSON.parse });
  const exited = new Promise((resolve) => child.on('close', resolve));

  await untilLines(child, lines, () => lines.length >= 1, 'the first line');
  assert.deepEqual(lines[0].state.paths, []);
  // The first line may come before the set-up; the status after it ends the watcher's gits.
  let statuses = 0;
  await waitFor(() => {
    statuses += runs().filter((args) => args.includes('status')).length;
    return statuses >= 2;
  }, 'the status after the set-up');
  // An untouched tree: no git and no line.
  await new Promise((resolve) => { setTimeout(resolve, 1500); });
  assert.deepEqual({ starts: runs(), lines: lines.length }, { starts: [], lines: 1 });

  fs.writeFileSync(path.join(repo, 'new-file'), 'x');
  await untilLines(child, lines, () => lines.length >= 2, 'the line of the change');
  assert.deepEqual(lines[1].state.paths, ['new-file']);

  child.kill('SIGTERM');
  assert.equal(await exited, 0);
});
