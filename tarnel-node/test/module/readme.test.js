'use strict';

// Every code block of README.md, CONTRIBUTING.md and docs/*.md, as a reader would take it:
// each `js` block runs with the package installed as "tarnel" and its answer is checked; the
// `ts` blocks compile under tsc --strict and accept every value of the package's own types;
// the `cpp` blocks compile against the sources with the build's warnings as errors; every
// script, npm script, file and test binary a `sh` block names exists. Blocks without a
// language are diagrams.

const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { GIT_ENV, PACKAGE_ROOT, gitRepo, tempDir } = require('../support/helpers');
const { SANITIZER_ENV } = require('../support/git-and-proc');

const DOC_FILES = ['README.md', 'CONTRIBUTING.md', ...fs.readdirSync(path.join(PACKAGE_ROOT, 'docs'))
  .filter((name) => name.endsWith('.md')).map((name) => `docs/${name}`)]
  .filter((file) => fs.existsSync(path.join(PACKAGE_ROOT, file)));

const BLOCKS = DOC_FILES.flatMap((file) => {
  const text = fs.readFileSync(path.join(PACKAGE_ROOT, file), 'utf8');
  return [...text.matchAll(/^```(\w*)\n([\s\S]*?)^```$/gm)].map((match) => ({
    file,
    line: text.slice(0, match.index).split('\n').length,
    lang: match[1],
    code: match[2],
  }));
});
const where = (block) => `${block.file}:${block.line}`;
const ofLang = (...langs) => BLOCKS.filter((block) => langs.includes(block.lang));

// A project that depends on the package, as a user's would, with `files` beside main.js.
function project(files) {
  const dir = tempDir('readme');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(PACKAGE_ROOT, path.join(dir, 'node_modules', 'tarnel'));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

const CHILD_ENV = { ...GIT_ENV, ...SANITIZER_ENV };

// An ES module example, run as one: it imports rather than requires.
const isModule = (code) => /^import .* from '[\w:/-]+';$/m.test(code);

function run(dir, { cwd = dir, timeout = 60_000, main = 'main.js' } = {}) {
  const { status, stdout, stderr } = spawnSync(process.execPath, [path.join(dir, main)],
    { cwd, encoding: 'utf8', env: CHILD_ENV, timeout });
  return { status, stdout, stderr };
}

// Starts main.js, waits for its first line on stdout, then sends SIGINT; resolves with how
// it ended and what it printed.
function interruptAfterFirstLine(dir, cwd, main = 'main.js') {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(dir, main)], { cwd, env: CHILD_ENV });
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`no end within 60 s: ${stdout} ${stderr}`)); }, 60_000);
    child.stdout.on('data', (chunk) => {
      const first = !stdout.includes('\n');
      stdout += chunk;
      if (first && stdout.includes('\n')) child.kill('SIGINT');
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('close', (status, signal) => { clearTimeout(timer); resolve({ status, signal, stdout, stderr }); });
  });
}

function repoWithChanges() {
  const repo = gitRepo();
  const git = (...args) => execFileSync('git', ['-c', 'user.name=T', '-c', 'user.email=t@e', ...args], { cwd: repo, env: GIT_ENV });
  fs.writeFileSync(path.join(repo, 'tracked'), 'x\n');
  git('add', 'tracked');
  git('commit', '-q', '-m', 'tracked');
  fs.writeFileSync(path.join(repo, 'tracked'), 'y\n');
  fs.writeFileSync(path.join(repo, 'new'), 'x\n');
  return { repo, git };
}

// The status bar programs (ESM, and TypeScript compiled to it): a line per change, which
// Ctrl-C ends with the watcher closed and status 0; outside a work tree, an empty line.
async function checkStatusBarProgram(dir, main) {
  const { repo } = repoWithChanges();
  const inRepo = await interruptAfterFirstLine(dir, repo, main);
  assert.deepEqual({ status: inRepo.status, signal: inRepo.signal }, { status: 0, signal: null }, inRepo.stderr);
  assert.equal(inRepo.stdout, 'main +0 !1 ?1\n');
  const outside = await interruptAfterFirstLine(dir, tempDir('not-a-repo'), main);
  assert.deepEqual({ status: outside.status, stdout: outside.stdout }, { status: 0, stdout: '\n' }, outside.stderr);
}

// How each js block is run and what it must answer, found by what the block defines. A
// block that none of these knows fails the test below: a new example comes with its check.
const JS_CHECKS = [
  {
    name: 'the read of a path that does not exist',
    matches: (code) => code.includes("readWorktreeState('/path/to/worktree'"),
    async check(code) {
      const result = run(project({ 'main.js': code }));
      assert.equal(result.status, 0, result.stderr);
      assert.match(result.stderr, /^missing_worktree working directory no longer exists: \/path\/to\/worktree/);
    },
  },
  {
    name: 'the read of the current directory',
    matches: (code) => code.includes('readWorktreeState(process.cwd()'),
    async check(code) {
      const dir = project({ 'main.js': code });
      const { repo } = repoWithChanges();
      const inRepo = run(dir, { cwd: repo });
      assert.equal(inRepo.status, 0, inRepo.stderr);
      assert.match(inRepo.stdout, /^main: 2 dirty, [0-9a-f]{12}\n$/);
      const outside = run(dir, { cwd: tempDir('not-a-repo') });
      assert.match(outside.stderr, /^failed: fatal: not a git repository/);
    },
  },
  {
    name: 'the abort example',
    matches: (code) => code.includes('async function readWithin('),
    async check(code) {
      const result = run(project({ 'main.js': `${code}
(async () => {
  const outcome = await readWithin(${JSON.stringify(PACKAGE_ROOT)}, 60000);
  console.log(outcome.state ? 'state' : outcome.error.kind);
  // Aborted before the read could finish, or finished first: either answer is right.
  const raced = await readWithin(${JSON.stringify(PACKAGE_ROOT)}, 0);
  console.log(raced === null || 'state' in raced);
})();` }));
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, 'state\ntrue\n');
    },
  },
  {
    name: 'the prompt segment that says nothing outside a work tree',
    matches: (code) => code.includes('async function promptSegment('),
    async check(code) {
      const result = run(project({ 'main.js': code }));
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, '""\n');
      const inRepo = run(project({ 'main.js': code.replace("require('node:os').tmpdir()", JSON.stringify(gitRepo())) }));
      assert.equal(inRepo.stdout, '"main"\n', inRepo.stderr);
    },
  },
  {
    name: 'the entry list',
    matches: (code) => code.includes('async function listEntries('),
    async check(code) {
      const { repo, git } = repoWithChanges();
      fs.writeFileSync(path.join(repo, 'staged'), 'x\n');
      git('add', 'staged');
      const result = run(project({ 'main.js': `${code}
listEntries(${JSON.stringify(repo)}).then((lines) => console.log(JSON.stringify(lines)));` }));
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, '["changed A. staged","changed .M tracked","untracked new"]\n');
    },
  },
  {
    name: 'a watcher printing until Ctrl-C',
    matches: (code) => code.includes('until Ctrl-C') && code.includes('watchWorktreeState(process.cwd()'),
    async check(code) {
      const { repo } = repoWithChanges();
      const { status, signal, stdout, stderr } = await interruptAfterFirstLine(project({ 'main.js': code }), repo);
      // Ctrl-C closes the watcher, and then nothing holds the process.
      assert.deepEqual({ status, signal }, { status: 0, signal: null }, stderr);
      assert.match(stdout, /^main (2 dirty|\+0 !1 \?1)\n$/);
    },
  },
  {
    name: 'the ES module status bar',
    matches: (code) => isModule(code) && code.includes("on(watcher, 'change', { signal })"),
    async check(code) {
      await checkStatusBarProgram(project({ 'main.mjs': code }), 'main.mjs');
    },
  },
  {
    name: 'the status bar functions',
    matches: (code) => /function (aheadBehind|stashes|counts|watchOperation)\(/.test(code),
    // Run together, once per file, as one status bar would use them.
    group: (code) => /function (aheadBehind|stashes|counts|watchOperation)\(/.exec(code)[1],
    async checkGroup(snippets) {
      assert.deepEqual(Object.keys(snippets).sort(), ['aheadBehind', 'counts', 'stashes', 'watchOperation']);
      const repo = gitRepo();
      const git = (...args) => execFileSync('git', ['-c', 'user.name=T', '-c', 'user.email=t@e', ...args], { cwd: repo, env: GIT_ENV });
      git('branch', 'up');
      git('branch', '-q', '--set-upstream-to=up');
      git('commit', '-q', '--allow-empty', '-m', 'ahead');
      fs.writeFileSync(path.join(repo, 'new'), 'x\n');
      git('stash', '-q', '-u');
      fs.writeFileSync(path.join(repo, 'a'), 'x\n');
      fs.writeFileSync(path.join(repo, 'b'), 'x\n');
      git('add', 'a');
      const files = { 'main.js': `
const { aheadBehind } = require('./aheadBehind.js');
const { stashes } = require('./stashes.js');
const { counts } = require('./counts.js');
const { watchOperation } = require('./watchOperation.js');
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
})();` };
      for (const [name, snippet] of Object.entries(snippets)) files[`${name}.js`] = `${snippet}\nmodule.exports = { ${name} };\n`;
      const result = run(project(files));
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, '["↑1",1,"+1 ?1"]\n["","BISECTING"]\n');
    },
  },
];

test('the docs have the code blocks these tests read', () => {
  assert.ok(DOC_FILES.includes('README.md') && DOC_FILES.includes('docs/api.md'));
  assert.ok(ofLang('js').filter((block) => block.file === 'README.md').length >= 2, 'the README has an example of each function');
  for (const block of BLOCKS) {
    assert.ok(['js', 'ts', 'cpp', 'sh', ''].includes(block.lang), `${where(block)}: a block in ${block.lang}, which no test runs`);
  }
});

// Named by file and check, not by line, so that the lists of tests left out on other hosts
// (scripts/configs/musl-module-tests.sh, scripts/configs/portability-test.sh) survive an edit of the docs.
const jsNames = new Map();
for (const block of ofLang('js')) {
  const checks = JS_CHECKS.filter((check) => check.matches(block.code));
  if (checks.length === 1 && checks[0].checkGroup !== undefined) continue;
  let name = `${block.file}: ${checks[0]?.name ?? `the block at line ${block.line}`} runs as written and answers`;
  jsNames.set(name, (jsNames.get(name) ?? 0) + 1);
  if (jsNames.get(name) > 1) name += ` (${jsNames.get(name)})`;
  test(name, { timeout: 120_000 }, async () => {
    assert.equal(checks.length, 1, `${where(block)}: ${checks.length} checks know this block; give it one in JS_CHECKS`);
    await checks[0].check(block.code);
  });
}

for (const check of JS_CHECKS.filter((c) => c.checkGroup !== undefined)) {
  for (const file of DOC_FILES) {
    const blocks = ofLang('js').filter((block) => block.file === file && check.matches(block.code));
    if (blocks.length === 0) continue;
    test(`${file}: ${check.name} run as written and answer`, { timeout: 120_000 }, async () => {
      await check.checkGroup(Object.fromEntries(blocks.map((block) => [check.group(block.code), block.code])));
    });
  }
}

// A type a ts block declares, and the package's type whose every value it must accept.
const TS_TARGETS = {
  Outcome: 'ReadOutcome',
  DetailedState: 'Omit<DetailedWorktreeState, keyof WorktreeState>',
  Entry: 'StatusEntry',
};
const TSC = path.join(PACKAGE_ROOT, 'node_modules', 'typescript', 'bin', 'tsc');

test('the ts blocks compile under tsc --strict and describe the package\'s own types', { skip: !fs.existsSync(TSC) && 'typescript is not installed (npm ci)', timeout: 120_000 }, () => {
  const blocks = ofLang('ts').filter((block) => !isModule(block.code));
  assert.ok(blocks.length >= 2, 'the outcome shapes are written as types');
  const files = {};
  blocks.forEach((block, i) => {
    const declared = [...block.code.matchAll(/^type (\w+)/gm)].map((match) => match[1]);
    assert.ok(declared.length > 0, `${where(block)}: a ts block declares a type`);
    const checks = declared.map((name) => {
      assert.ok(TS_TARGETS[name], `${where(block)}: type ${name} has no counterpart in TS_TARGETS`);
      return `declare const ${name}_value: ${TS_TARGETS[name]};\nexport const ${name}_check: ${name} = ${name}_value;\n`;
    });
    files[`block${i}.mts`] = `// ${where(block)}\nimport type { FailureKind, FailureReason, ReadOutcome, DetailedWorktreeState, WorktreeState, StatusEntry } from 'tarnel';\n` +
      `${block.code}\n${checks.join('')}`;
  });
  const dir = project(files);
  fs.mkdirSync(path.join(dir, 'node_modules', '@types'));
  fs.symlinkSync(path.join(PACKAGE_ROOT, 'node_modules', '@types', 'node'), path.join(dir, 'node_modules', '@types', 'node'));
  const result = spawnSync(process.execPath, [TSC, '--strict', '--noEmit', '--lib', 'es2022', '--target', 'es2022',
    '--module', 'node16', '--moduleResolution', 'node16', '--types', 'node', '--noUnusedLocals', 'false', ...Object.keys(files)],
  { cwd: dir, encoding: 'utf8' });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});

// A ts block that imports is a program: it compiles under tsc --strict as an ES module and,
// compiled, answers as its js counterpart does.
test('the ts programs compile under tsc --strict and run', { skip: !fs.existsSync(TSC) && 'typescript is not installed (npm ci)', timeout: 120_000 }, async () => {
  const programs = ofLang('ts').filter((block) => isModule(block.code));
  assert.ok(programs.length >= 1, 'a TypeScript example');
  for (const block of programs) {
    assert.ok(block.code.includes("on(watcher, 'change', { signal })"), `${where(block)}: a program no check knows`);
    const dir = project({ 'main.mts': block.code });
    fs.mkdirSync(path.join(dir, 'node_modules', '@types'));
    fs.symlinkSync(path.join(PACKAGE_ROOT, 'node_modules', '@types', 'node'), path.join(dir, 'node_modules', '@types', 'node'));
    const result = spawnSync(process.execPath, [TSC, '--strict', '--lib', 'es2022', '--target', 'es2022', '--module', 'nodenext',
      '--moduleResolution', 'nodenext', '--types', 'node', 'main.mts'], { cwd: dir, encoding: 'utf8' });
    assert.equal(result.status, 0, `${where(block)}: ${result.stdout}${result.stderr}`);
    await checkStatusBarProgram(dir, 'main.mjs');
  }
});

const HAVE_GXX = spawnSync('g++', ['--version']).status === 0;

// A copy of the package made for another build's tests has no sources to compile against.
const HAVE_SOURCES = fs.existsSync(path.join(PACKAGE_ROOT, 'tarnel-core', 'include'));

test('the cpp blocks compile against the sources, warnings as errors', {
  skip: (!HAVE_GXX && 'no g++') || (!HAVE_SOURCES && 'a copy of the package without its sources'), timeout: 120_000,
}, () => {
  const blocks = ofLang('cpp');
  assert.ok(blocks.length >= 1, 'the architecture has its smallest example');
  for (const block of blocks) {
    const dir = tempDir('cpp');
    const file = path.join(dir, 'block.cpp');
    fs.writeFileSync(file, block.code);
    // The examples include the binding as a file of tarnel-node/src/<function>/ would.
    const result = spawnSync('g++', ['-std=c++23', '-fsyntax-only', '-DASIO_STANDALONE', '-DASIO_NO_DEPRECATED', '-DNAPI_VERSION=8',
      '-I', path.join(PACKAGE_ROOT, 'tarnel-core', 'include'), '-isystem', path.join(PACKAGE_ROOT, 'node_modules', 'node-api-headers', 'include'),
      '-iquote', path.join(PACKAGE_ROOT, 'tarnel-node', 'src'),
      '-Wall', '-Wextra', '-Wpedantic', '-Wshadow', '-Wconversion', '-Wsign-conversion', '-Wold-style-cast', '-Werror', file],
    { encoding: 'utf8', env: { PATH: process.env.PATH } });
    assert.equal(result.status, 0, `${where(block)}:\n${result.stderr}`);
  }
});

test('every script, npm script and file that a sh block names exists', () => {
  const { scripts } = JSON.parse(fs.readFileSync(path.join(PACKAGE_ROOT, 'package.json'), 'utf8'));
  const blocks = ofLang('sh');
  assert.ok(blocks.some((block) => /^bash scripts\/run\.sh$/m.test(block.code) && block.file === 'README.md'), 'the README sets up and runs with bash scripts/run.sh');
  assert.ok(blocks.some((block) => /^bash scripts\/test\.sh$/m.test(block.code) && block.file === 'README.md'), 'the README runs every test with bash scripts/test.sh');
  for (const block of blocks) {
    for (const line of block.code.split('\n')) {
      if (line.trim().startsWith('#')) continue;
      for (const [, file] of line.matchAll(/\b(?:bash|node|cat)\s+([\w./-]+\.(?:sh|js|md))/g)) {
        assert.ok(fs.existsSync(path.join(PACKAGE_ROOT, file)), `${where(block)}: ${file} does not exist`);
      }
      for (const [, name] of line.matchAll(/\bnpm run (?:--silent )?([\w:-]+)/g)) {
        assert.ok(scripts[name], `${where(block)}: npm run ${name} is not a script`);
      }
      if (/\bnpm test\b/.test(line)) assert.ok(scripts.test, `${where(block)}: npm test has no script`);
      for (const [, binary] of HAVE_SOURCES ? line.matchAll(/(build\/[\w./-]+_test)\b/g) : []) {
        assert.ok(fs.existsSync(path.join(PACKAGE_ROOT, binary)), `${where(block)}: ${binary} is not built`);
      }
    }
  }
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

test('every link between the docs leads to a file and a heading that exist', () => {
  const anchor = (heading) => heading.trim().toLowerCase().replace(/[^\w\- ]/g, '').replace(/ /g, '-');
  for (const file of DOC_FILES) {
    const text = fs.readFileSync(path.join(PACKAGE_ROOT, file), 'utf8');
    for (const [, target, hash] of text.matchAll(/\]\(([\w./-]*\.md|)(?:#([\w-]+))?\)/g)) {
      const linked = target === '' ? file : path.normalize(path.join(path.dirname(file), target));
      assert.ok(fs.existsSync(path.join(PACKAGE_ROOT, linked)), `${file}: a link to ${linked}, which does not exist`);
      if (hash === undefined) continue;
      const headings = [...fs.readFileSync(path.join(PACKAGE_ROOT, linked), 'utf8').matchAll(/^#+ (.*)$/gm)].map((m) => anchor(m[1]));
      assert.ok(headings.includes(hash), `${file}: a link to ${linked}#${hash}, which has no such heading`);
    }
  }
});
