'use strict';

// bin/tarnel-status: the outcome as JSON, exit codes, and watch mode.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { CLI, CLI_ENV, gitRepo, runCli, stdoutLines, tempDir } = require('../support/helpers');

test('one read prints the outcome; the exit code tells state from error', async (t) => {
  const repo = gitRepo();
  const missing = path.join(tempDir('gone'), 'missing');
  const cases = [
    { name: 'a repository', args: [repo], status: 0, check: (o) => assert.equal(o.state.branch, 'main') },
    { name: 'the current directory by default', args: [], cwd: repo, status: 0, check: (o) => assert.equal(o.state.dirtyCount, 0) },
    { name: 'a missing directory', args: [missing], status: 1, check: (o) => assert.equal(o.error.kind, 'missing_worktree') },
  ];
  for (const { name, args, cwd, status, check } of cases) {
    await t.test(name, async () => {
      const result = await runCli(args, { cwd });
      assert.equal(result.status, status, result.stderr);
      check(JSON.parse(result.stdout));
    });
  }
});

test('bad usage exits with 2 and prints one line that says how to get the usage', async () => {
  const missing = path.join(tempDir('gone'), 'missing');
  const cases = [
    { args: ['--bogus'], says: /unknown option: --bogus/ },
    { args: ['a', 'b'], says: /at most one directory/ },
    { args: ['--watch', '0'], says: /invalid interval: 0/ },
    { args: ['--watch', '1.5'], says: /invalid interval: 1\.5/ },
    { args: ['--watch', '10ms'], says: /invalid interval: 10ms/ },
    { args: ['--watch', 'abc'], says: /not a directory: abc/ },
    { args: ['--watch', '20', missing], says: /not a directory: / },
  ];
  for (const { args, says } of cases) {
    const result = await runCli(args);
    assert.equal(result.status, 2, args.join(' '));
    assert.equal(result.stdout, '');
    assert.match(result.stderr, /^tarnel-status: [^\n]*\(tarnel-status --help shows the usage\)\n$/, args.join(' '));
    assert.match(result.stderr, says);
  }
  const help = await runCli(['--help']);
  assert.equal(help.status, 0);
  assert.match(help.stdout, /usage: tarnel-status/);
});

test('outside a work tree: --prompt prints nothing, --short and JSON one line, all exit 3', async (t) => {
  const plain = tempDir('plain');
  const bare = path.join(tempDir('bare'), 'r.git');
  require('../support/helpers').git(path.dirname(bare), 'init', '-q', '--bare', bare);
  const cases = [
    { name: '--prompt', args: ['--prompt', plain], stdout: '', stderr: '' },
    { name: '--prompt in a bare repository', args: ['--prompt', bare], stdout: '', stderr: '' },
    { name: '--short', args: ['--short', plain], stdout: '', stderr: `tarnel-status: not in a git repository: ${plain}\n` },
    {
      name: '--short in a bare repository',
      args: ['--short', bare],
      stdout: '',
      stderr: `tarnel-status: a repository without a work tree: ${bare}\n`,
    },
    { name: 'JSON', args: [plain], stdout: /^\{"error":\{[^\n]*"reason":"not_repository"\}\}\n$/, stderr: '' },
  ];
  for (const { name, args, stdout, stderr } of cases) {
    await t.test(name, async () => {
      const result = await runCli(args);
      assert.equal(result.status, 3, result.stderr);
      if (typeof stdout === 'string') assert.equal(result.stdout, stdout);
      else assert.match(result.stdout, stdout);
      assert.equal(result.stderr, stderr);
    });
  }
});

test('--watch --prompt outside a work tree prints an empty line, then the prompt once there is one', { timeout: 60_000 }, async (t) => {
  const dir = tempDir('plain');
  const child = spawn(CLI, ['--watch', '--prompt', dir], { env: CLI_ENV });
  t.after(() => child.kill('SIGKILL'));
  let onLine = () => {};
  const lines = stdoutLines(child, { onLines: () => onLine() });
  const lineCount = (count) => new Promise((resolve) => {
    onLine = () => { if (lines.length >= count) resolve(); };
    onLine();
  });
  await lineCount(1);
  assert.equal(lines[0], '');
  require('../support/helpers').git(dir, 'init', '-q', '-b', 'main');
  await lineCount(2);
  assert.equal(lines[1], 'main');
});

test('watch mode prints a line only when the fingerprint or the outcome kind changes', { timeout: 60_000 }, async (t) => {
  const repo = gitRepo();
  const child = spawn(CLI, ['--watch', '20', repo], { env: CLI_ENV });
  // A failed assertion must not leave the watcher running: it would keep the test alive.
  t.after(() => child.kill('SIGKILL'));
  let onLine = () => {};
  const lines = stdoutLines(child, { parse: JSON.parse, onLines: () => onLine() });
  const lineWhere = (wanted) => new Promise((resolve) => {
    onLine = () => { if (lines.some(wanted)) resolve(); };
    onLine();
  });
  const lineCount = (count) => lineWhere((_, index) => index === count - 1);
  const exited = new Promise((resolve) => child.on('close', resolve));

  await lineCount(1);
  assert.deepEqual(lines[0].state.paths, []);
  // Several more reads of the unchanged tree print nothing.
  await new Promise((resolve) => { setTimeout(resolve, 300); });
  assert.equal(lines.length, 1);

  fs.writeFileSync(path.join(repo, 'new-file'), 'x');
  await lineCount(2);
  assert.deepEqual(lines[1].state.paths, ['new-file']);
  assert.notEqual(lines[1].state.statusFingerprint, lines[0].state.statusFingerprint);

  // A change of outcome kind prints too, and the last outcome gives the exit code. A read
  // that was running while the tree went away may report another error first. The tree
  // goes in one rename: a read during a recursive removal sees a half-removed repository,
  // which git may still report as a state (an unborn branch, files gone).
  fs.renameSync(repo, path.join(tempDir('moved'), 'repo'));
  const missing = (line) => line.error !== undefined && line.error.kind === 'missing_worktree';
  await lineWhere(missing);
  for (const line of lines.slice(2)) assert.ok(line.error, JSON.stringify(line));

  child.kill('SIGTERM');
  assert.equal(await exited, 1);
  assert.ok(missing(lines[lines.length - 1]), 'nothing is printed while the outcome stays the same');
});

test('Ctrl-C during a read ends it promptly with 130 and leaves no git', { timeout: 60_000 }, async (t) => {
  const { PORCELAIN_EMPTY, fakeGit } = require('../support/helpers');
  const { isAlive, waitFor } = require('../support/git-and-proc');
  for (const mode of [[], ['--watch', '20']]) {
    await t.test(mode.length ? 'watch mode' : 'one read', async () => {
      const started = path.join(tempDir('started'), 'pid');
      const bin = fakeGit(`echo $$ > '${started}.tmp'; /bin/mv '${started}.tmp' '${started}'; /bin/sleep 30; ${PORCELAIN_EMPTY}`);
      // node by its path: the PATH given holds only the fake git.
      const child = spawn(process.execPath, [CLI, ...mode, tempDir('work')], { env: { ...process.env, PATH: bin } });
      t.after(() => child.kill('SIGKILL'));
      let stdout = '';
      child.stdout.on('data', (chunk) => { stdout += chunk; });
      const exited = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal })));
      const pid = await waitFor(() => fs.existsSync(started) && Number(fs.readFileSync(started, 'utf8')), 'git to start');
      child.kill('SIGINT');
      // Well before git's 30 s would be up.
      const ended = await Promise.race([exited, new Promise((resolve) => { setTimeout(() => resolve('still running'), 20_000); })]);
      assert.deepEqual(ended, { status: 130, signal: null });
      assert.equal(stdout, '');
      assert.equal(isAlive(pid), false, 'git is gone');
    });
  }
});

test('--version prints the package\'s version', async () => {
  const { version } = require('../../../package.json');
  const result = await runCli(['--version']);
  assert.deepEqual(result, { status: 0, stdout: `${version}\n`, stderr: '' });
  assert.match((await runCli(['--help'])).stdout, /--version/);
});
