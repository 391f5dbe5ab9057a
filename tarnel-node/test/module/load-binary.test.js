'use strict';

// The loader's choice of binary, its check of a file before loading it, and its error where
// there is none, with the platform and the files given to it: every platform's outcome is
// tried on this one. Damaged files are loaded for real in child processes, where a miss
// would show as a signal rather than take the test runner down.

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { checkBinary, detectLibc, loadBinary, PLATFORMS } = require('../../../lib/load-binary.js');
const { ADDON_PATH, PACKAGE_ROOT, tempDir } = require('../support/helpers');
const { SANITIZER_ENV } = require('../support/git-and-proc');

const SOURCE_BUILD = path.join('build', 'Release', 'tarnel.node');
const prebuilt = (platform) => path.join('prebuilds', platform, 'tarnel.node');
const VERSION = JSON.parse(fs.readFileSync(path.join(PACKAGE_ROOT, 'package.json'), 'utf8')).version;
const ELF_MACHINE = { x64: 62, arm64: 183 };

// The smallest file the loader's check accepts: a 64-bit little-endian ELF header, one
// loadable segment covering the file and a section table at its end, for `machine`.
function tinyElf(machine = ELF_MACHINE[process.arch]) {
  const bytes = Buffer.alloc(64 + 56 + 2 * 64);
  bytes.write('\x7fELF', 0, 'latin1');
  bytes[4] = 2; // 64-bit
  bytes[5] = 1; // little-endian
  bytes[6] = 1;
  bytes.writeUInt16LE(3, 16); // ET_DYN
  bytes.writeUInt16LE(machine, 18);
  bytes.writeBigUInt64LE(64n, 32); // e_phoff
  bytes.writeBigUInt64LE(120n, 40); // e_shoff
  bytes.writeUInt16LE(64, 52);
  bytes.writeUInt16LE(56, 54);
  bytes.writeUInt16LE(1, 56);
  bytes.writeUInt16LE(64, 58);
  bytes.writeUInt16LE(2, 60);
  bytes.writeUInt32LE(1, 64); // PT_LOAD
  bytes.writeBigUInt64LE(0n, 64 + 8);
  bytes.writeBigUInt64LE(BigInt(bytes.length), 64 + 32);
  return bytes;
}

// A package folder holding the given files, each a well-formed ELF file for `arch` (loading
// itself is faked).
function packageWith(files, { name = 'tarnel', arch = process.arch } = {}) {
  const root = tempDir('loader');
  fs.writeFileSync(path.join(root, 'package.json'), JSON.stringify({ name, version: VERSION }));
  for (const file of files) {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), tinyElf(ELF_MACHINE[arch] ?? ELF_MACHINE.x64));
  }
  return root;
}

// Platform packages as npm installs them: node_modules/@tarnel/<name>/ with a binary.
function installPackages(root, names, arch = process.arch) {
  const contents = tinyElf(ELF_MACHINE[arch] ?? ELF_MACHINE.x64);
  for (const name of names) {
    const dir = path.join(root, 'node_modules', '@tarnel', name);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: `@tarnel/${name}`, version: VERSION }));
    fs.writeFileSync(path.join(dir, 'tarnel.node'), contents);
  }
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

const noEnv = { env: {}, execArgv: [] };

test('the binary for the running platform, the source build first when there is one', async (t) => {
  const cases = [
    { name: 'linux-x64 prebuilt only', target: ['linux', 'x64', 'glibc'], files: [prebuilt('linux-x64-gnu'), prebuilt('linux-arm64-gnu')], from: prebuilt('linux-x64-gnu') },
    { name: 'linux-arm64 prebuilt only', target: ['linux', 'arm64', 'glibc'], files: [prebuilt('linux-x64-gnu'), prebuilt('linux-arm64-gnu')], from: prebuilt('linux-arm64-gnu') },
    { name: 'linux-x64 musl prebuilt', target: ['linux', 'x64', 'musl'], files: [prebuilt('linux-x64-gnu'), prebuilt('linux-x64-musl')], from: prebuilt('linux-x64-musl') },
    { name: 'linux-arm64 musl prebuilt', target: ['linux', 'arm64', 'musl'], files: [prebuilt('linux-arm64-gnu'), prebuilt('linux-arm64-musl')], from: prebuilt('linux-arm64-musl') },
    { name: 'a source build beside the prebuilt one', target: ['linux', 'x64', 'glibc'], files: [SOURCE_BUILD, prebuilt('linux-x64-gnu')], from: SOURCE_BUILD },
    { name: 'a source build on musl', target: ['linux', 'x64', 'musl'], files: [SOURCE_BUILD, prebuilt('linux-x64-gnu')], from: SOURCE_BUILD },
    { name: 'a source build on another system', target: ['freebsd', 'x64', undefined], files: [SOURCE_BUILD], from: SOURCE_BUILD },
    { name: 'a source build that does not load', target: ['linux', 'arm64', 'glibc'], files: [SOURCE_BUILD, prebuilt('linux-arm64-gnu')], failing: [SOURCE_BUILD], from: prebuilt('linux-arm64-gnu') },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const [platform, arch, libc] = c.target;
      const root = packageWith(c.files, { arch });
      const { loaded, load } = fakeLoad(root, c.failing);
      assert.deepEqual(loadBinary({ platform, arch, libc, root, load, ...noEnv }), { from: c.from });
      assert.equal(loaded.at(-1), c.from);
    });
  }
});

test('the platform package npm installed, before prebuilds/ and after a source build', async (t) => {
  const pkg = (name) => path.join('node_modules', '@tarnel', name, 'tarnel.node');
  const cases = [
    { name: 'glibc x64', target: ['linux', 'x64', 'glibc'], installed: ['linux-x64-gnu'], files: [prebuilt('linux-x64-gnu')], from: pkg('linux-x64-gnu') },
    { name: 'musl arm64 beside a glibc one', target: ['linux', 'arm64', 'musl'], installed: ['linux-arm64-gnu', 'linux-arm64-musl'], files: [], from: pkg('linux-arm64-musl') },
    { name: 'a source build wins', target: ['linux', 'x64', 'musl'], installed: ['linux-x64-musl'], files: [SOURCE_BUILD], from: SOURCE_BUILD },
    { name: 'a package that does not load', target: ['linux', 'x64', 'glibc'], installed: ['linux-x64-gnu'], files: [prebuilt('linux-x64-gnu')], failing: [pkg('linux-x64-gnu')], from: prebuilt('linux-x64-gnu') },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const [platform, arch, libc] = c.target;
      const root = packageWith(c.files, { arch });
      installPackages(root, c.installed, arch);
      const { loaded, load } = fakeLoad(root, c.failing);
      assert.deepEqual(loadBinary({ platform, arch, libc, root, load, ...noEnv }), { from: c.from });
      assert.equal(loaded.at(-1), c.from);
    });
  }
});

test('TARNEL_NATIVE_PATH is taken alone, before any other binary', async (t) => {
  const root = packageWith([SOURCE_BUILD, prebuilt('linux-x64-gnu')], { arch: 'x64' });
  installPackages(root, ['linux-x64-gnu'], 'x64');
  const elsewhere = path.join(tempDir('override'), 'my.node');
  fs.writeFileSync(elsewhere, tinyElf(ELF_MACHINE.x64));
  await t.test('a file that loads', () => {
    const { loaded, load } = fakeLoad(root);
    const got = loadBinary({ platform: 'linux', arch: 'x64', libc: 'glibc', root, load, env: { TARNEL_NATIVE_PATH: elsewhere }, execArgv: [] });
    assert.deepEqual(got, { from: path.relative(root, elsewhere) });
    assert.deepEqual(loaded, [path.relative(root, elsewhere)]);
  });
  const cases = [
    { name: 'a missing file', file: path.join(path.dirname(elsewhere), 'absent.node'), reason: /cannot be opened \(ENOENT\)/ },
    { name: 'a file that does not load', file: elsewhere, failing: true, reason: /GLIBC_2\.99/ },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { loaded, load } = fakeLoad(root, c.failing ? [path.relative(root, c.file)] : []);
      assert.throws(() => loadBinary({ platform: 'linux', arch: 'x64', libc: 'glibc', root, load, env: { TARNEL_NATIVE_PATH: c.file }, execArgv: [] }), (error) => {
        assert.equal(error.code, 'TARNEL_NO_NATIVE_MODULE');
        const lines = error.message.split('\n');
        assert.equal(lines[0], `tarnel: TARNEL_NATIVE_PATH names ${c.file}, which cannot be loaded.`);
        assert.match(lines[2], c.reason);
        return true;
      });
      assert.deepEqual(loaded, c.failing ? [path.relative(root, c.file)] : []);
    });
  }
});

// The first line says what is wrong; the rest what to run.
test('no binary for the platform: the error\'s first line gives the reason, then what to do', async (t) => {
  const all = PLATFORMS.map((p) => prebuilt(p.name));
  const cases = [
    { name: 'musl without its package', target: ['linux', 'x64', 'musl'], first: 'tarnel: the native module\'s package for linux-x64 (musl), @tarnel/linux-x64-musl, is not installed.', then: `Install it: npm install @tarnel/linux-x64-musl@${VERSION}` },
    { name: 'musl with only the glibc package', target: ['linux', 'arm64', 'musl'], installed: ['linux-arm64-gnu'], first: 'tarnel: this process runs on linux-arm64 (musl), but only @tarnel/linux-arm64-gnu is installed (node_modules installed on another system, or with --libc, --cpu or --os).', then: `npm install @tarnel/linux-arm64-musl@${VERSION}` },
    { name: 'glibc without its package', target: ['linux', 'x64', 'glibc'], first: 'tarnel: the native module\'s package for linux-x64 (glibc), @tarnel/linux-x64-gnu, is not installed.', then: '--omit=optional' },
    { name: 'another architecture', target: ['linux', 'ppc64', 'glibc'], files: all, first: 'tarnel: no native module for linux-ppc64 (glibc).', then: 'Prebuilt binaries exist for linux-x64-gnu, linux-arm64-gnu, linux-x64-musl, linux-arm64-musl' },
    { name: 'macOS', target: ['darwin', 'arm64', undefined], files: all, first: 'tarnel: no native module for darwin-arm64.', then: 'other systems are not supported' },
    { name: 'Windows', target: ['win32', 'x64', undefined], files: all, first: 'tarnel: no native module for win32-x64.', then: 'other systems are not supported' },
    { name: 'a bundle', target: ['linux', 'x64', 'glibc'], filename: '/app/dist/main.js', first: 'tarnel: this code runs from a bundle (esbuild, webpack, rollup and the like), which left the native module behind.', then: 'esbuild --external:tarnel' },
    { name: 'another package\'s folder', target: ['linux', 'x64', 'glibc'], packageName: 'my-app', first: 'tarnel: this code runs from a bundle (esbuild, webpack, rollup and the like), which left the native module behind.', then: 'webpack\'s externals' },
    { name: 'add-ons disabled on the command line', target: ['linux', 'x64', 'glibc'], execArgv: ['--no-addons'], first: 'tarnel: native add-ons are disabled in this process (node --no-addons, or --no-addons in NODE_OPTIONS); tarnel is a native add-on and cannot work without them.', then: 'Run node without --no-addons.', closing: false },
    { name: 'add-ons disabled in NODE_OPTIONS', target: ['linux', 'x64', 'glibc'], env: { NODE_OPTIONS: '--max-old-space-size=100 --no-addons' }, first: 'tarnel: native add-ons are disabled in this process (node --no-addons, or --no-addons in NODE_OPTIONS); tarnel is a native add-on and cannot work without them.', then: 'Run node without --no-addons.', closing: false },
    // A clone before its first build: the build script, not a package of the registry.
    { name: 'an unbuilt clone', target: ['linux', 'x64', 'glibc'], files: ['scripts/setup.sh', 'CMakeLists.txt'], first: (root) => `tarnel: this clone of the tarnel repository (${root}) has no build of its native module yet.`, then: 'Build it: run `bash scripts/setup.sh` there', closing: false, noInstall: true },
    { name: 'an unbuilt clone on another architecture', target: ['linux', 'ppc64', 'glibc'], files: ['scripts/setup.sh', 'CMakeLists.txt'], first: (root) => `tarnel: this clone of the tarnel repository (${root}) has no build of its native module yet.`, then: 'Build it: run `bash scripts/setup.sh` there', closing: false, noInstall: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const [platform, arch, libc] = c.target;
      const root = packageWith(c.files ?? [], { name: c.packageName, arch });
      installPackages(root, c.installed ?? [], arch);
      const { loaded, load } = fakeLoad(root);
      const options = { platform, arch, libc, root, load, env: c.env ?? {}, execArgv: c.execArgv ?? [], ...(c.filename && { filename: c.filename }) };
      assert.throws(() => loadBinary(options), (error) => {
        assert.equal(error.code, 'TARNEL_NO_NATIVE_MODULE');
        assert.equal(error.cause, undefined);
        const [first, ...rest] = error.message.split('\n');
        assert.equal(first, typeof c.first === 'function' ? c.first(root) : c.first);
        assert.ok(rest.join('\n').includes(c.then), error.message);
        if (c.noInstall) assert.doesNotMatch(error.message, /npm install/);
        if (c.closing === false) assert.doesNotMatch(error.message, /To build from source|TARNEL_NATIVE_PATH/);
        else assert.match(rest.at(-1), /set TARNEL_NATIVE_PATH to its path\. To build from source, run `bash scripts\/setup\.sh` in a clone of the tarnel repository/);
        return true;
      });
      assert.deepEqual(loaded, []);
    });
  }
});

// Installed from a release tarball, before the packages are on the registry: `npm install
// @tarnel/...` would fail (E404), so the step is the standalone tarball beside the one used.
test('the install step follows where npm took tarnel from, as its hidden lock file says', async (t) => {
  const cases = [
    { name: 'a tarball, its platform package left out', resolved: 'file:vendor/tarnel-0.1.0.tgz', installed: [], standalone: true },
    { name: 'a tarball, only another platform\'s package there', resolved: 'file:../release/tarnel-0.1.0.tgz', installed: ['linux-x64-musl'], standalone: true },
    { name: 'the registry', resolved: 'https://registry.npmjs.org/tarnel/-/tarnel-0.1.0.tgz', installed: [], standalone: false },
    { name: 'no hidden lock file', resolved: undefined, installed: [], standalone: false },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const project = tempDir('project');
      const root = path.join(project, 'node_modules', 'tarnel');
      fs.mkdirSync(root, { recursive: true });
      fs.writeFileSync(path.join(root, 'package.json'), JSON.stringify({ name: 'tarnel', version: VERSION }));
      if (c.resolved !== undefined) {
        const lock = { name: 'project', lockfileVersion: 3, packages: { 'node_modules/tarnel': { version: VERSION, resolved: c.resolved } } };
        fs.writeFileSync(path.join(project, 'node_modules', '.package-lock.json'), JSON.stringify(lock));
      }
      const resolvePackage = (name) => (c.installed.some((p) => name === `@tarnel/${p}`) ? path.join(project, 'node_modules', name) : undefined);
      const { load } = fakeLoad(root);
      assert.throws(() => loadBinary({ platform: 'linux', arch: 'x64', libc: 'glibc', root, load, env: {}, execArgv: [], resolvePackage }), (error) => {
        const tarball = c.resolved?.startsWith('file:') ? path.resolve(project, c.resolved.slice(5)) : undefined;
        if (c.standalone) {
          assert.ok(error.message.includes(`npm install ${path.join(path.dirname(tarball), `tarnel-${VERSION}-standalone.tgz`)} (tarnel came from ${tarball}`), error.message);
          assert.doesNotMatch(error.message, /npm install @tarnel\//);
        } else {
          assert.ok(error.message.includes(`npm install @tarnel/linux-x64-gnu@${VERSION}`), error.message);
        }
        return true;
      });
    });
  }
});

test('binaries that exist but do not load: each failure is in the error, the last is its cause', () => {
  const root = packageWith([SOURCE_BUILD, prebuilt('linux-x64-gnu')], { arch: 'x64' });
  const { loaded, load } = fakeLoad(root, [SOURCE_BUILD, prebuilt('linux-x64-gnu')]);
  assert.throws(() => loadBinary({ platform: 'linux', arch: 'x64', libc: 'glibc', root, load, ...noEnv }), (error) => {
    assert.equal(error.code, 'TARNEL_NO_NATIVE_MODULE');
    for (const file of [SOURCE_BUILD, prebuilt('linux-x64-gnu')]) {
      assert.ok(error.message.includes(`Tried ${path.join(root, file)}: ${path.join(root, file)}: version \`GLIBC_2.99' not found\n`), error.message);
    }
    assert.ok(!error.message.includes('second line'));
    assert.match(error.cause.message, /prebuilds/);
    return true;
  });
  assert.deepEqual(loaded, [SOURCE_BUILD, prebuilt('linux-x64-gnu')]);
});

// Damaged copies of the real binary. Each must be refused before dlopen maps it.
function damagedFiles() {
  const real = fs.readFileSync(ADDON_PATH);
  const other = process.arch === 'x64' ? 'arm64' : 'x64';
  const random = (n) => crypto.randomBytes(n);
  const files = [
    ...[1, 4, 16, 63, 64, 200, 1024, 4096, 65536, 1 << 20, real.length >> 1, real.length - 4096, real.length - 1]
      .filter((n) => n < real.length)
      .map((n) => ({ name: `truncated to ${n} bytes`, bytes: real.subarray(0, n), reason: n < 4 ? /is not an ELF shared object/ : /is truncated: /, manifestReason: /but its manifest .* says/ })),
    { name: 'zero-length', bytes: Buffer.alloc(0), reason: /is empty \(0 bytes\)/ },
    { name: 'random bytes, 4 kB', bytes: random(4096), reason: /is not an ELF shared object/ },
    { name: 'random bytes, as long as the binary', bytes: random(real.length), reason: /is not an ELF shared object/, manifestReason: /is not an ELF shared object/ },
    { name: `built for ${other}`, bytes: tinyElf(ELF_MACHINE[other]), reason: new RegExp(`is built for ${other === 'x64' ? 'x86-64' : 'AArch64'}, not for this process's`) },
  ];
  return { real, files };
}

// Loads the package from `root` with the real require in a child process; returns its outcome.
function requireIn(root, env = {}) {
  const source = `
    try {
      require(${JSON.stringify(root)});
      console.log('loaded');
    } catch (error) {
      console.log(JSON.stringify({ code: error.code, message: error.message }));
    }`;
  const { status, signal, stdout, stderr } = spawnSync(process.execPath, ['-e', source], {
    encoding: 'utf8', env: { PATH: process.env.PATH, ...SANITIZER_ENV, ...env },
  });
  assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' }, stdout);
  return stdout === 'loaded\n' ? 'loaded' : JSON.parse(stdout);
}

test('a damaged binary gives TARNEL_NO_NATIVE_MODULE naming the file, never a crash', async (t) => {
  const { files } = damagedFiles();
  const dir = tempDir('damaged');
  for (const [i, c] of files.entries()) {
    await t.test(`through TARNEL_NATIVE_PATH: ${c.name}`, () => {
      const file = path.join(dir, `${i}.node`);
      fs.writeFileSync(file, c.bytes);
      const outcome = requireIn(PACKAGE_ROOT, { TARNEL_NATIVE_PATH: file });
      assert.equal(outcome.code, 'TARNEL_NO_NATIVE_MODULE');
      const lines = outcome.message.split('\n');
      assert.equal(lines[0], `tarnel: TARNEL_NATIVE_PATH names ${file}, which cannot be loaded.`);
      assert.match(lines[2], new RegExp(`^Tried ${file}: `));
      assert.match(lines[2], c.reason);
    });
  }
});

// The package as installed: its JavaScript, and the platform package holding the binary with
// the manifest `npm run prebuilds` wrote.
function installedCopy(bytes, manifestOf) {
  const root = tempDir('installed');
  fs.cpSync(path.join(PACKAGE_ROOT, 'lib'), path.join(root, 'lib'), { recursive: true });
  fs.copyFileSync(path.join(PACKAGE_ROOT, 'index.js'), path.join(root, 'index.js'));
  fs.copyFileSync(path.join(PACKAGE_ROOT, 'package.json'), path.join(root, 'package.json'));
  const match = PLATFORMS.find((p) => p.arch === process.arch && p.libc === detectLibc());
  const dir = path.join(root, 'node_modules', '@tarnel', match.name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: `@tarnel/${match.name}`, version: VERSION }));
  fs.writeFileSync(path.join(dir, 'tarnel.node'), bytes);
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({
    file: 'tarnel.node', size: manifestOf.length, sha256: crypto.createHash('sha256').update(manifestOf).digest('hex'),
  }));
  return { root, file: path.join(dir, 'tarnel.node'), name: `@tarnel/${match.name}` };
}

test('a platform package whose binary does not match its manifest says so and how to reinstall', async (t) => {
  const { real, files } = damagedFiles();
  await t.test('the intact binary loads', () => {
    assert.equal(requireIn(installedCopy(real, real).root), 'loaded');
  });
  for (const c of files.filter((f) => f.manifestReason)) {
    await t.test(c.name, () => {
      const { root, file, name } = installedCopy(c.bytes, real);
      const outcome = requireIn(root);
      assert.equal(outcome.code, 'TARNEL_NO_NATIVE_MODULE');
      const [first, second] = outcome.message.split('\n');
      assert.ok(first.startsWith(`tarnel: the native module ${file} `), first);
      assert.match(first, c.manifestReason);
      assert.equal(second, `Reinstall it: npm install ${name}@${VERSION} (or delete node_modules and run npm install again).`);
    });
  }
});

test('add-ons disabled: the real require says so first', async (t) => {
  const cases = [
    { name: 'node --no-addons', args: ['--no-addons'], env: {} },
    { name: 'NODE_OPTIONS', args: [], env: { NODE_OPTIONS: '--no-addons' } },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const source = `try { require(${JSON.stringify(PACKAGE_ROOT)}); } catch (error) { console.log(JSON.stringify([error.code, error.message])); }`;
      const { stdout, stderr } = spawnSync(process.execPath, [...c.args, '-e', source], { encoding: 'utf8', env: { PATH: process.env.PATH, ...SANITIZER_ENV, ...c.env } });
      const [code, message] = JSON.parse(stdout || JSON.stringify([null, stderr]));
      assert.equal(code, 'TARNEL_NO_NATIVE_MODULE');
      assert.match(message.split('\n')[0], /^tarnel: native add-ons are disabled in this process/);
      assert.match(message, /Cannot load native addon because loading addons is disabled/);
    });
  }
});

test('the check reads the file\'s layout, not the name', () => {
  const dir = tempDir('check');
  const file = path.join(dir, 'ok.node');
  fs.writeFileSync(file, tinyElf());
  assert.equal(checkBinary(file, process.arch), undefined);
  assert.equal(checkBinary(ADDON_PATH, process.arch), undefined);
  // A section table past the end, with every segment inside.
  const short = tinyElf().subarray(0, 200);
  fs.writeFileSync(file, short);
  assert.equal(checkBinary(file, process.arch), 'is truncated: 200 bytes, but its contents reach to byte 248, as an interrupted install or copy leaves it');
  fs.writeFileSync(path.join(dir, 'manifest.json'), '{"size":');
  fs.writeFileSync(file, tinyElf());
  assert.equal(checkBinary(file, process.arch), `has a damaged manifest beside it (${path.join(dir, 'manifest.json')})`);
});

test('the C library is detected on Linux only', () => {
  assert.equal(detectLibc('darwin', 'arm64'), undefined);
  assert.equal(detectLibc('win32', 'x64'), undefined);
  // The program interpreter of the executable running this test names the C library (read
  // from the file: under qemu-user /proc/self/exe is qemu).
  const interpreter = execFileSync('readelf', ['-l', process.execPath], { encoding: 'utf8' });
  const here = /Requesting program interpreter: \S*ld-musl-/.test(interpreter) ? 'musl' : 'glibc';
  assert.match(interpreter, /Requesting program interpreter: /);
  assert.equal(detectLibc('linux', process.arch), here);
});

test('the package loads its binary through the loader', () => {
  const { readWorktreeState } = require('../../..');
  assert.equal(typeof readWorktreeState, 'function');
});

const HAVE_ESBUILD = fs.existsSync(path.join(PACKAGE_ROOT, 'node_modules', 'esbuild'));

// A real bundle: esbuild puts the package's JavaScript into one file, which runs from wherever
// it is deployed. Beside the project's node_modules it still finds the platform package (here
// a source build through TARNEL_NATIVE_PATH stands in for it); deployed alone it must say that
// the package has to stay out of the bundle.
test('an esbuild bundle says it left the native module behind, and loads with TARNEL_NATIVE_PATH', { skip: !HAVE_ESBUILD && 'esbuild is not installed (npm ci)' }, async (t) => {
  const esbuild = require('esbuild');
  const app = tempDir('bundle');
  fs.mkdirSync(path.join(app, 'node_modules'));
  fs.symlinkSync(PACKAGE_ROOT, path.join(app, 'node_modules', 'tarnel'));
  fs.writeFileSync(path.join(app, 'main.js'), `
    try {
      const { readWorktreeState } = require('tarnel');
      console.log(typeof readWorktreeState);
    } catch (error) {
      console.log(error.code + '\\n' + error.message);
    }`);
  const deployed = path.join(tempDir('deployed'), 'dist');
  fs.mkdirSync(deployed);
  await esbuild.build({ entryPoints: [path.join(app, 'main.js')], bundle: true, platform: 'node', outfile: path.join(deployed, 'app.js'), logLevel: 'silent' });
  const run = (env) => spawnSync(process.execPath, [path.join(deployed, 'app.js')], { encoding: 'utf8', env: { PATH: process.env.PATH, ...SANITIZER_ENV, ...env } });
  await t.test('deployed alone', () => {
    const { status, stdout, stderr } = run({});
    assert.equal(status, 0, stderr);
    const [code, first, second] = stdout.split('\n');
    assert.equal(code, 'TARNEL_NO_NATIVE_MODULE');
    assert.equal(first, 'tarnel: this code runs from a bundle (esbuild, webpack, rollup and the like), which left the native module behind.');
    assert.match(second, /esbuild --external:tarnel/);
  });
  await t.test('with TARNEL_NATIVE_PATH', () => {
    const { status, stdout, stderr } = run({ TARNEL_NATIVE_PATH: ADDON_PATH });
    assert.equal(status, 0, stderr);
    assert.equal(stdout, 'function\n');
  });
});
