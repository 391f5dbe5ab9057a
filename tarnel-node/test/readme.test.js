'use strict';

// The README's usage snippets run as written, with the package installed as "tarnel".

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { PACKAGE_ROOT, tempDir } = require('../test-support/helpers');

const README = fs.readFileSync(path.join(PACKAGE_ROOT, 'README.md'), 'utf8');
const SNIPPETS = [...README.matchAll(/```js\n([\s\S]*?)```/g)].map((match) => match[1]);

// A project that depends on the package, as a user's would.
function project(source) {
  const dir = tempDir('readme');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(PACKAGE_ROOT, path.join(dir, 'node_modules', 'tarnel'));
  fs.writeFileSync(path.join(dir, 'main.js'), source);
  return dir;
}

function run(dir) {
  const { status, stdout, stderr } = spawnSync(process.execPath, ['main.js'], { cwd: dir, encoding: 'utf8' });
  return { status, stdout, stderr };
}

test('the usage snippet runs as written', () => {
  assert.ok(SNIPPETS.length >= 2, 'the README has its snippets');
  const result = run(project(SNIPPETS[0]));
  // /path/to/worktree does not exist: the snippet reports the read error.
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stderr, /^missing_worktree working directory no longer exists: \/path\/to\/worktree/);
});

test('the abort snippet runs as written and its function answers', () => {
  const dir = project(`${SNIPPETS[1]}
(async () => {
  const outcome = await readWithin(${JSON.stringify(PACKAGE_ROOT)}, 60000);
  console.log(outcome.state ? 'state' : outcome.error.kind);
  // Aborted before the read could finish, or finished first: either answer is right.
  const raced = await readWithin(${JSON.stringify(PACKAGE_ROOT)}, 0);
  console.log(raced === null || 'state' in raced);
})();`);
  const result = run(dir);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'state\ntrue\n');
});

test('every npm script names a script that exists', () => {
  const { scripts } = JSON.parse(fs.readFileSync(path.join(PACKAGE_ROOT, 'package.json'), 'utf8'));
  for (const [name, command] of Object.entries(scripts)) {
    for (const [, file] of command.matchAll(/\bbash (?!-)(\S+)/g)) {
      assert.ok(fs.existsSync(path.join(PACKAGE_ROOT, file)), `npm run ${name}: ${file} does not exist`);
    }
  }
  assert.ok(scripts.build, 'npm run build exists');
});

test('the status bar snippets run as written and their functions answer', { timeout: 120_000 }, () => {
  const { GIT_ENV, gitRepo } = require('../test-support/helpers');
  const sanitizerEnv = require('../test-support/git-and-proc').SANITIZER_ENV;
  const start = SNIPPETS.findIndex((snippet) => snippet.includes('async function aheadBehind('));
  assert.ok(start >= 0, 'the README has the status bar snippets');
  const [ahead, stash, counts, operation] = SNIPPETS.slice(start, start + 4);
  assert.match(operation, /function watchOperation\(/);
  const repo = gitRepo();
  const git = (...args) => require('node:child_process').execFileSync('git', ['-c', 'user.name=T', '-c', 'user.email=t@e', ...args], { cwd: repo, env: GIT_ENV });
  git('branch', 'up');
  git('branch', '-q', '--set-upstream-to=up');
  git('commit', '-q', '--allow-empty', '-m', 'ahead');
  fs.writeFileSync(path.join(repo, 'new'), 'x\n');
  git('stash', '-q', '-u');
  fs.writeFileSync(path.join(repo, 'a'), 'x\n');
  fs.writeFileSync(path.join(repo, 'b'), 'x\n');
  git('add', 'a');
  // Each snippet in a module of its own, exporting its function.
  const dir = project(`
const { aheadBehind } = require('./ahead.js');
const { stashes } = require('./stash.js');
const { counts } = require('./counts.js');
const { watchOperation } = require('./operation.js');
const { execFileSync } = require('node:child_process');
(async () => {
  const repo = ${JSON.stringify(repo)};
  console.log(JSON.stringify([await aheadBehind(repo), await stashes(repo), await counts(repo)]));
  const seen = [];
  const watcher = watchOperation(repo, (text) => {
    seen.push(text);
    if (seen.length === 1) execFileSync('git', ['bisect', 'start'], { cwd: repo });
    if (seen.length === 2) { console.log(JSON.stringify(seen)); watcher.close(); }
  });
})();`);
  const modules = { 'ahead.js': [ahead, 'aheadBehind'], 'stash.js': [stash, 'stashes'], 'counts.js': [counts, 'counts'], 'operation.js': [operation, 'watchOperation'] };
  for (const [file, [snippet, name]] of Object.entries(modules)) {
    fs.writeFileSync(path.join(dir, file), `${snippet}\nmodule.exports = { ${name} };\n`);
  }
  const { status, stdout, stderr } = spawnSync(process.execPath, ['main.js'], { cwd: dir, encoding: 'utf8', env: { ...GIT_ENV, ...sanitizerEnv }, timeout: 60_000 });
  assert.equal(status, 0, stderr);
  assert.equal(stdout, '["↑1",1,"+1 ?1"]\n["","BISECTING"]\n');
});
