'use strict';

// The loader's choice of binary and its error where there is none, with the platform and
// the files given to it: every platform's outcome is tried on this one.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { detectLibc, loadBinary } = require('../../lib/load-binary.js');
const { tempDir } = require('../test-support/helpers');

const SOURCE_BUILD = path.join('build', 'Release', 'tarnel.node');
const prebuilt = (platform) => path.join('prebuilds', platform, 'tarnel.node');

// A package folder holding the given files (their contents do not matter: loading is faked).
function packageWith(files) {
  const root = tempDir('loader');
  for (const file of files) {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), '');
  }
  return root;
}

// Records which files were loaded; files named in `failing` throw as a dlopen failure does.
function fakeLoad(root, failing = []) {
  const loaded = [];
  const load = (file) => {
    loaded.push(path.relative(root, file));
    if (failing.includes(path.relative(root, file))) {
      throw new Error(`${file}: version \`GLIBC_2.99' not found\nsecond line`);
    }
    return { from: path.relative(root, file) };
  };
  return { loaded, load };
}

test('the binary for the running platform, the source build first when there is one', async (t) => {
  const cases = [
    { name: 'linux-x64 prebuilt only', target: ['linux', 'x64', 'glibc'], files: [prebuilt('linux-x64'), prebuilt('linux-arm64')], from: prebuilt('linux-x64') },
    { name: 'linux-arm64 prebuilt only', target: ['linux', 'arm64', 'glibc'], files: [prebuilt('linux-x64'), prebuilt('linux-arm64')], from: prebuilt('linux-arm64') },
    { name: 'a source build beside the prebuilt one', target: ['linux', 'x64', 'glibc'], files: [SOURCE_BUILD, prebuilt('linux-x64')], from: SOURCE_BUILD },
    { name: 'a source build on musl', target: ['linux', 'x64', 'musl'], files: [SOURCE_BUILD, prebuilt('linux-x64')], from: SOURCE_BUILD },
    { name: 'a source build on another system', target: ['freebsd', 'x64', undefined], files: [SOURCE_BUILD], from: SOURCE_BUILD },
    { name: 'a source build that does not load', target: ['linux', 'arm64', 'glibc'], files: [SOURCE_BUILD, prebuilt('linux-arm64')], failing: [SOURCE_BUILD], from: prebuilt('linux-arm64') },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const root = packageWith(c.files);
      const { loaded, load } = fakeLoad(root, c.failing);
      const [platform, arch, libc] = c.target;
      assert.deepEqual(loadBinary({ platform, arch, libc, root, load }), { from: c.from });
      assert.equal(loaded.at(-1), c.from);
    });
  }
});

test('no binary for the platform: the error names it, what is supported and the source build', async (t) => {
  const all = [prebuilt('linux-x64'), prebuilt('linux-arm64')];
  const cases = [
    { name: 'musl on x64', target: ['linux', 'x64', 'musl'], files: all, names: 'linux-x64 (musl)' },
    { name: 'musl on arm64', target: ['linux', 'arm64', 'musl'], files: all, names: 'linux-arm64 (musl)' },
    { name: 'another architecture', target: ['linux', 'ppc64', 'glibc'], files: all, names: 'linux-ppc64 (glibc)' },
    { name: 'macOS', target: ['darwin', 'arm64', undefined], files: all, names: 'darwin-arm64' },
    { name: 'Windows', target: ['win32', 'x64', undefined], files: all, names: 'win32-x64' },
    { name: 'a package without its binaries', target: ['linux', 'x64', 'glibc'], files: [], names: 'linux-x64 (glibc)' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const root = packageWith(c.files);
      const { loaded, load } = fakeLoad(root);
      const [platform, arch, libc] = c.target;
      assert.throws(() => loadBinary({ platform, arch, libc, root, load }), (error) => {
        assert.equal(error.code, 'TARNEL_NO_NATIVE_MODULE');
        assert.equal(error.cause, undefined);
        const [first, ...rest] = error.message.split('\n');
        assert.equal(first, `tarnel: no native module for ${c.names}.`);
        assert.match(rest.join('\n'), /^Prebuilt binaries exist for linux-x64 and linux-arm64 with glibc 2\.28 or later; musl \(Alpine\) and other systems are not supported\.$/m);
        assert.match(rest.join('\n'), /`bash scripts\/setup\.sh` in a clone of the tarnel repository/);
        return true;
      });
      assert.deepEqual(loaded, []);
    });
  }
});

test('binaries that exist but do not load: each failure is in the error, the last is its cause', () => {
  const root = packageWith([SOURCE_BUILD, prebuilt('linux-x64')]);
  const { loaded, load } = fakeLoad(root, [SOURCE_BUILD, prebuilt('linux-x64')]);
  assert.throws(() => loadBinary({ platform: 'linux', arch: 'x64', libc: 'glibc', root, load }), (error) => {
    assert.equal(error.code, 'TARNEL_NO_NATIVE_MODULE');
    for (const file of [SOURCE_BUILD, prebuilt('linux-x64')]) {
      assert.ok(error.message.includes(`Loading ${path.join(root, file)} failed: ${path.join(root, file)}: version \`GLIBC_2.99' not found\n`), error.message);
    }
    assert.ok(!error.message.includes('second line'));
    assert.match(error.cause.message, /prebuilds/);
    return true;
  });
  assert.deepEqual(loaded, [SOURCE_BUILD, prebuilt('linux-x64')]);
});

test('the C library is detected on Linux only', () => {
  assert.equal(detectLibc('darwin', 'arm64'), undefined);
  assert.equal(detectLibc('win32', 'x64'), undefined);
  const here = process.report.getReport().header.glibcVersionRuntime ? 'glibc' : 'musl';
  assert.equal(detectLibc('linux', process.arch), here);
});

test('the package loads its binary through the loader', () => {
  const { readWorktreeState } = require('../..');
  assert.equal(typeof readWorktreeState, 'function');
});
