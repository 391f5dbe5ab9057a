'use strict';

// bin/tarnel-status prints names that came from a repository: no control character and
// no bidirectional control of theirs reaches the terminal raw, in any output.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { git, gitRepo, runCli, tempDir } = require('../support/helpers');
const { escapeText, quoteC, terminalJson } = require('../../../lib/terminal-text.js');

function range(from, to) {
  let text = '';
  for (let code = from; code <= to; code += 1) text += String.fromCodePoint(code);
  return text;
}

const C0 = range(0x01, 0x1f); // NUL cannot stand in a file name
const C1 = range(0x80, 0x9f);
const BIDI = range(0x202a, 0x202e) + range(0x2066, 0x2069);
// Anything a terminal could act on, but the newlines that end lines.
const RAW = /[\x00-\x09\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]/u;

function assertNoneRaw(text, what) {
  const found = RAW.exec(text);
  assert.equal(found, null, `${what} holds U+${found?.[0].codePointAt(0).toString(16).padStart(4, '0')} raw`);
}

// A repository on a branch whose name holds every C1 control and bidirectional control
// (git refuses C0 controls and DEL in a ref name), tracking an upstream named alike, with a
// modified tracked file and an untracked one whose names hold every C0 and C1 control.
function hostileRepo() {
  const repo = gitRepo();
  const tracked = `t${C0}\x7f${C1}${BIDI}.txt`;
  const untracked = `u${C1}${C0}.txt`;
  const branch = `b${C1}${BIDI}x`;
  const upstream = `up${C1}`;
  fs.writeFileSync(path.join(repo, tracked), 'one\n');
  git(repo, 'add', '--', tracked);
  git(repo, 'commit', '-q', '-m', 'tracked');
  git(repo, 'branch', upstream);
  git(repo, 'checkout', '-q', '-b', branch);
  git(repo, 'branch', '-q', `--set-upstream-to=${upstream}`);
  fs.writeFileSync(path.join(repo, tracked), 'two\n');
  fs.writeFileSync(path.join(repo, untracked), '');
  return { repo, tracked, untracked, branch, upstream };
}

test('no output of tarnel-status prints a control character of a path or branch raw', async (t) => {
  const { repo, tracked, untracked, branch, upstream } = hostileRepo();
  await t.test('--short', async () => {
    const { status, stdout, stderr } = await runCli(['--short', repo]);
    assert.equal(status, 0, stderr);
    assertNoneRaw(stdout, '--short');
    const lines = stdout.split('\n');
    assert.equal(lines[0], `## ${quoteC(branch)}...${quoteC(upstream)}`);
    assert.ok(lines.includes(` M ${quoteC(tracked, { quoteSpace: true })}`), stdout);
    assert.ok(lines.includes(`?? ${quoteC(untracked, { quoteSpace: true })}`), stdout);
  });
  await t.test('--prompt', async () => {
    const { status, stdout, stderr } = await runCli(['--prompt', repo]);
    assert.equal(status, 0, stderr);
    assertNoneRaw(stdout, '--prompt');
    assert.ok(stdout.startsWith(`${quoteC(branch)} `), stdout);
  });
  await t.test('JSON keeps the exact values', async () => {
    const { status, stdout, stderr } = await runCli([repo]);
    assert.equal(status, 0, stderr);
    assertNoneRaw(stdout, 'the JSON output');
    assert.equal(JSON.parse(stdout).state.branch, branch);
  });
  await t.test('an error naming a missing directory', async () => {
    const missing = path.join(tempDir('gone'), `m${C0}${C1}${BIDI}`);
    for (const args of [['--short', missing], ['--prompt', missing], [missing]]) {
      const { status, stdout, stderr } = await runCli(args);
      assert.equal(status, 1, stderr);
      assertNoneRaw(stdout, `${args[0]}: standard output`);
      assertNoneRaw(stderr, `${args[0]}: standard error`);
    }
  });
  await t.test('an unknown option', async () => {
    const { status, stderr } = await runCli([`--x${C1}`]);
    assert.equal(status, 2);
    assertNoneRaw(stderr, 'the usage error');
  });
});

test('names are quoted as git quotes them', () => {
  const cases = [
    { text: 'plain.txt', quoted: 'plain.txt' },
    { text: 'é ü.txt', quoted: '"é ü.txt"', quoteSpace: true },
    { text: 'é ü.txt', quoted: 'é ü.txt' },
    { text: 'a"b\\c', quoted: '"a\\"b\\\\c"' },
    { text: 'tab\there\nand\r\x07\x08\x0b\x0c', quoted: '"tab\\there\\nand\\r\\a\\b\\v\\f"' },
    { text: '\x01\x1b[2J\x7f', quoted: '"\\001\\033[2J\\177"' },
    // U+009B (CSI) and U+009D (OSC) as the octal of their UTF-8 bytes, as git's core.quotePath does.
    { text: 'x\u009b2J\u009d0;pwned\u009c.txt', quoted: '"x\\302\\2332J\\302\\2350;pwned\\302\\234.txt"' },
    { text: 'evil\u202egnp.exe', quoted: '"evil\\342\\200\\256gnp.exe"' },
    { text: '\u2066\u2069', quoted: '"\\342\\201\\246\\342\\201\\251"' },
    { text: 'bytes', bytes: Buffer.from([0x61, 0xff, 0x1b, 0x22]), quoted: '"a\\377\\033\\""' },
  ];
  for (const { text, quoted, quoteSpace, bytes } of cases) {
    assert.equal(quoteC(text, { quoteSpace, bytes }), quoted, JSON.stringify(text));
  }
  assert.equal(escapeText('line\u009b\none\x1b'), 'line\\302\\233\\none\\033');
  assert.equal(escapeText('line\u009b\none\x1b', { keepNewlines: true }), 'line\\302\\233\none\\033');
  const value = { text: `${C0}\x7f${C1}${BIDI}é` };
  const json = terminalJson(value, 2);
  assertNoneRaw(json, 'terminalJson');
  assert.deepEqual(JSON.parse(json), value);
  assert.match(terminalJson('\u009b'), /^"\\u009b"$/);
});
