'use strict';

// Finds, checks and loads the native module. In order:
//   1. the file named by TARNEL_NATIVE_PATH, when set: an override is taken alone;
//   2. a source build (build/Release, what `bash scripts/setup.sh` makes in a clone), newer
//      than any prebuilt binary beside it;
//   3. the platform's own package (@tarnel/linux-x64-gnu and its siblings), which npm installs
//      as an optional dependency only where its os, cpu and libc match;
//   4. prebuilds/<platform>/ in the package root, where `npm run prebuilds` writes in a clone.
// Every file is checked before it is loaded: dlopen maps a truncated file and the process
// dies of SIGBUS on the first page past its end, with no message.

const fs = require('node:fs');
const path = require('node:path');

// Requiring the package must work whatever built-ins the caller replaced beforehand, so the
// path that loads a binary uses no prototype method and no path.join; only a failure's
// message is built with them.
const PACKAGE_ROOT = path.dirname(__dirname);
const OVERRIDE_VARIABLE = 'TARNEL_NATIVE_PATH';
const SCOPE = '@tarnel';
const PLATFORMS = [
  { name: 'linux-x64-gnu', platform: 'linux', arch: 'x64', libc: 'glibc' },
  { name: 'linux-arm64-gnu', platform: 'linux', arch: 'arm64', libc: 'glibc' },
  { name: 'linux-x64-musl', platform: 'linux', arch: 'x64', libc: 'musl' },
  { name: 'linux-arm64-musl', platform: 'linux', arch: 'arm64', libc: 'musl' },
];
const MUSL_MACHINE = { x64: 'x86_64', arm64: 'aarch64', arm: 'armhf', ia32: 'i386' };
// ELF e_machine of each architecture Node names, for the wrong-architecture message.
const ELF_MACHINES = {
  ia32: [3, 'x86'], x64: [62, 'x86-64'], arm: [40, 'ARM'], arm64: [183, 'AArch64'],
  ppc64: [21, 'PowerPC64'], s390x: [22, 's390x'], riscv64: [243, 'RISC-V'], loong64: [258, 'LoongArch'],
};

// The C library matters only on Linux, where glibc and musl binaries cannot stand in for
// each other. Where no musl loader exists the system is glibc's; only where one does (Alpine,
// or a glibc system with musl installed too) the process's own mappings tell whether that
// loader runs this process.
function detectLibc(platform = process.platform, arch = process.arch) {
  if (platform !== 'linux') return undefined;
  const machine = MUSL_MACHINE[arch] ?? arch;
  let loader;
  try {
    loader = fs.realpathSync(`/lib/ld-musl-${machine}.so.1`);
  } catch {
    return 'glibc';
  }
  let maps;
  try {
    maps = fs.readFileSync('/proc/self/maps', 'latin1');
  } catch {
    return process.report.getReport().header.glibcVersionRuntime ? 'glibc' : 'musl';
  }
  // The mappings name the file itself (Debian's musl package links the loader's name to
  // /usr/lib/<triplet>-musl/libc.so).
  return contains(maps, ` ${loader}\n`) ? 'musl' : 'glibc';
}

function contains(text, part) {
  for (let i = 0; i + part.length <= text.length; i += 1) {
    let j = 0;
    while (j < part.length && text[i + j] === part[j]) j += 1;
    if (j === part.length) return true;
  }
  return false;
}

function packageVersion(root) {
  try {
    return JSON.parse(fs.readFileSync(`${root}/package.json`, 'utf8')).version;
  } catch {
    return undefined;
  }
}

// Integers of the ELF header from bytes, without Buffer's or DataView's methods (see above).
function readUnsigned(bytes, offset, length, littleEndian) {
  let value = 0;
  for (let i = 0; i < length; i += 1) {
    const byte = bytes[littleEndian ? offset + length - 1 - i : offset + i];
    value = value * 256 + byte;
  }
  return value;
}

function readAt(fd, length, position) {
  const bytes = new Uint8Array(length);
  const got = fs.readSync(fd, bytes, 0, length, position);
  return got === length ? bytes : undefined;
}

// What is wrong with the file, or undefined. A few hundred bytes are read, not the whole file:
// its size against the manifest beside it, then the ELF header, and that every loadable
// segment and the section table lie inside the file. A truncated shared object fails the
// last test at any length, as the section table is written last; hashing all 5 MB at every
// require would cost milliseconds (the SHA-256 in the manifest is for the release checks).
function checkBinary(file, arch) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
  } catch (error) {
    return `cannot be opened (${error.code ?? error.message})`;
  }
  try {
    const { size } = fs.fstatSync(fd);
    const manifest = readManifest(file);
    if (manifest !== undefined && typeof manifest.size !== 'number') {
      return `has a damaged manifest beside it (${manifest.file})`;
    }
    if (manifest !== undefined && manifest.size !== size) {
      return `is ${size} bytes, but its manifest (${manifest.file}) says ${manifest.size}: it is truncated or damaged, as an interrupted install or copy leaves it`;
    }
    if (size === 0) return 'is empty (0 bytes), as an interrupted install or copy leaves it';
    const header = readAt(fd, size < 64 ? size : 64, 0);
    if (header === undefined || size < 4 || header[0] !== 0x7f || header[1] !== 0x45 || header[2] !== 0x4c || header[3] !== 0x46) {
      return 'is not an ELF shared object (damaged, or not a native module at all)';
    }
    const wide = header[4] === 2;
    const little = header[5] === 1;
    if (size < (wide ? 64 : 52)) {
      return `is truncated: ${size} bytes, shorter than its ELF header, as an interrupted install or copy leaves it`;
    }
    const u16 = (bytes, at) => readUnsigned(bytes, at, 2, little);
    const word = (bytes, at) => readUnsigned(bytes, at, wide ? 8 : 4, little);
    const machine = u16(header, 18);
    const expected = ELF_MACHINES[arch];
    if (expected !== undefined && machine !== expected[0]) {
      let built = `machine ${machine}`;
      for (const key in ELF_MACHINES) if (ELF_MACHINES[key][0] === machine) built = ELF_MACHINES[key][1];
      return `is built for ${built}, not for this process's ${expected[1]} (${arch})`;
    }
    const phoff = word(header, wide ? 32 : 28);
    const shoff = word(header, wide ? 40 : 32);
    const phentsize = u16(header, wide ? 54 : 42);
    const phnum = u16(header, wide ? 56 : 44);
    const shentsize = u16(header, wide ? 58 : 46);
    const shnum = u16(header, wide ? 60 : 48);
    let end = Math.max(phoff + phentsize * phnum, shoff === 0 ? 0 : shoff + shentsize * shnum);
    const table = end <= size ? readAt(fd, phentsize * phnum, phoff) : undefined;
    for (let i = 0; table !== undefined && i < phnum; i += 1) {
      const at = i * phentsize;
      // PT_LOAD: p_offset and p_filesz sit at 8 and 32 (64-bit) or 4 and 16 (32-bit).
      if (readUnsigned(table, at, 4, little) !== 1) continue;
      const offset = word(table, at + (wide ? 8 : 4));
      const length = word(table, at + (wide ? 32 : 16));
      end = Math.max(end, offset + length);
    }
    if (end > size) {
      return `is truncated: ${size} bytes, but its contents reach to byte ${end}, as an interrupted install or copy leaves it`;
    }
    return undefined;
  } finally {
    fs.closeSync(fd);
  }
}

// The manifest that `npm run prebuilds` writes beside each binary: { file, size, sha256 }.
function readManifest(file) {
  const manifestFile = `${path.dirname(file)}/manifest.json`;
  let text;
  try {
    text = fs.readFileSync(manifestFile, 'utf8');
  } catch {
    return undefined;
  }
  try {
    return { file: manifestFile, size: JSON.parse(text).size };
  } catch {
    return { file: manifestFile, size: undefined };
  }
}

function platformName({ platform, arch, libc }) {
  return libc === undefined ? `${platform}-${arch}` : `${platform}-${arch} (${libc})`;
}

function addonsDisabled(attempts, execArgv, nodeOptions) {
  for (const { error } of attempts) if (error !== undefined && error.code === 'ERR_DLOPEN_DISABLED') return true;
  return /(^|\s)--no-addons(\s|=|$)/.test(`${execArgv.join(' ')} ${nodeOptions ?? ''}`);
}

// The code runs from somewhere other than lib/ of a tarnel package folder: a bundler copied
// it and left the binaries behind.
function isBundled(filename, root) {
  if (path.basename(filename) !== 'load-binary.js' || path.basename(path.dirname(filename)) !== 'lib') return true;
  try {
    return JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).name !== 'tarnel';
  } catch {
    return true;
  }
}

// A clone of the repository, which npm never installs: its build script is there.
// Where npm took the package from, as the project's hidden lock file
// (node_modules/.package-lock.json) records it: a registry URL, or "file:" and a path relative
// to the project for a tarball. Undefined when no lock file says.
function installedFrom(root) {
  for (let dir = path.dirname(root); dir !== path.dirname(dir); dir = path.dirname(dir)) {
    if (path.basename(dir) !== 'node_modules') continue;
    let lock;
    try {
      lock = JSON.parse(fs.readFileSync(path.join(dir, '.package-lock.json'), 'utf8'));
    } catch {
      continue;
    }
    const project = path.dirname(dir);
    const entry = lock?.packages?.[path.relative(project, root)];
    const resolved = entry?.resolved;
    if (typeof resolved !== 'string') return undefined;
    return resolved.startsWith('file:') ? { file: path.resolve(project, resolved.slice(5)) } : { registry: resolved };
  }
  return undefined;
}

// The step that installs a binary for this platform: from the registry, or, for a package
// installed from a release tarball (the packages are not on the registry yet), the standalone
// tarball that `npm run release` writes beside it, which carries every platform's binary.
function installStep(root, pkg, version) {
  const from = installedFrom(root);
  if (from?.file === undefined) return `npm install ${pkg}${version ? `@${version}` : ''}`;
  const standalone = path.join(path.dirname(from.file), `tarnel-${version}-standalone.tgz`);
  return `npm install ${standalone} (tarnel came from ${from.file}, not the registry: that tarball carries every platform's binary; npm run release makes it)`;
}

function isUnbuiltClone(root) {
  return fs.existsSync(path.join(root, 'scripts', 'setup.sh')) && fs.existsSync(path.join(root, 'CMakeLists.txt'));
}

function failureMessage(context, attempts) {
  const { target, match, installed, version, execArgv, nodeOptions, filename, root, override } = context;
  const name = platformName(target);
  const pkg = match && `${SCOPE}/${match.name}`;
  const install = pkg && installStep(root, pkg, version);
  const lines = [];
  const broken = attempts.filter((a) => a.problem !== undefined);
  // The attempt whose problem the first line states, not repeated below it.
  let stated;
  // Whether the closing line, on other binaries and a source build, is of any use here.
  let closing = override === undefined;
  if (addonsDisabled(attempts, execArgv, nodeOptions)) {
    closing = false;
    lines.push(
      'tarnel: native add-ons are disabled in this process (node --no-addons, or --no-addons in NODE_OPTIONS);' +
        ' tarnel is a native add-on and cannot work without them.',
      'Run node without --no-addons.',
    );
  } else if (override !== undefined) {
    lines.push(`tarnel: ${OVERRIDE_VARIABLE} names ${override}, which cannot be loaded.`,
      `Point ${OVERRIDE_VARIABLE} at a tarnel.node built for ${name}, or unset it to use the installed one.`);
  } else if (broken.length > 0) {
    stated = broken[0];
    lines.push(`tarnel: the native module ${broken[0].file} ${broken[0].problem}.`,
      pkg && broken[0].file.includes(match.name)
        ? `Reinstall it: ${install} (or delete node_modules and run npm install again).`
        : 'Rebuild or reinstall it (delete node_modules and run npm install again, or `bash scripts/setup.sh` in a clone).');
  } else if (isBundled(filename, root)) {
    lines.push(
      'tarnel: this code runs from a bundle (esbuild, webpack, rollup and the like), which left the' +
        ' native module behind.',
      'Keep tarnel out of the bundle so that it is required from node_modules at run time' +
        ' (esbuild --external:tarnel, webpack\'s externals, rollup\'s external).',
    );
  } else if (isUnbuiltClone(root)) {
    closing = false;
    lines.push(`tarnel: this clone of the tarnel repository (${root}) has no build of its native module yet.`,
      'Build it: run `bash scripts/setup.sh` there (Debian 12 or similar: g++ 12, CMake 3.25, OpenSSL and Asio' +
        ' headers); the loader then uses its build/Release/tarnel.node.');
  } else if (match === undefined) {
    const supported = PLATFORMS.map((p) => p.name).join(', ');
    lines.push(`tarnel: no native module for ${name}.`,
      `Prebuilt binaries exist for ${supported} (gnu: glibc 2.28 or later); other systems are not supported.`);
  } else if (installed.length > 0) {
    lines.push(
      `tarnel: this process runs on ${name}, but only ${installed.map((p) => `${SCOPE}/${p.name}`).join(' and ')} is installed` +
        ' (node_modules installed on another system, or with --libc, --cpu or --os).',
      `Install the package for this system: ${install}`,
    );
  } else {
    lines.push(`tarnel: the native module's package for ${name}, ${pkg}, is not installed.`,
      `npm installs it as an optional dependency; it was left out (--omit=optional, --no-optional, or a lock file made on another system). Install it: ${install}`);
  }
  for (const { file, error, problem } of attempts) {
    if (stated !== undefined && file === stated.file) continue;
    const reason = problem ?? error.message.split('\n')[0];
    lines.push(`Tried ${file}: ${reason}`);
  }
  if (closing) {
    lines.push(`To use a binary elsewhere, set ${OVERRIDE_VARIABLE} to its path. To build from source, run` +
      ' `bash scripts/setup.sh` in a clone of the tarnel repository (Debian 12 or similar: g++ 12,' +
      ' CMake 3.25, OpenSSL and Asio headers); the loader then uses its build/Release/tarnel.node.');
  }
  return lines.filter(Boolean).join('\n');
}

function resolvePackageDir(name, root) {
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
  } catch {
    return undefined;
  }
}

// Without a prototype, so that a property put on Object.prototype is not taken for an input.
const NO_INPUTS = Object.freeze({ __proto__: null });

// The inputs are the running process's unless given, so that every platform's outcome can
// be tried anywhere.
function loadBinary({
  platform = process.platform,
  arch = process.arch,
  libc = detectLibc(platform, arch),
  root = PACKAGE_ROOT,
  load = require,
  env = process.env,
  resolvePackage = resolvePackageDir,
  execArgv = process.execArgv,
  filename = __filename,
} = NO_INPUTS) {
  const target = { platform, arch, libc };
  let match;
  const installed = [];
  for (let i = 0; i < PLATFORMS.length; i += 1) {
    const p = PLATFORMS[i];
    if (p.platform === platform && p.arch === arch && p.libc === libc) match = p;
    else if (resolvePackage(`${SCOPE}/${p.name}`, root) !== undefined) installed[installed.length] = p;
  }
  const override = env[OVERRIDE_VARIABLE] ? path.resolve(env[OVERRIDE_VARIABLE]) : undefined;
  const candidates = [];
  if (override !== undefined) {
    candidates[0] = override;
  } else {
    candidates[0] = `${root}/build/Release/tarnel.node`;
    if (match !== undefined) {
      const dir = resolvePackage(`${SCOPE}/${match.name}`, root);
      if (dir !== undefined) candidates[candidates.length] = `${dir}/tarnel.node`;
      candidates[candidates.length] = `${root}/prebuilds/${match.name}/tarnel.node`;
    }
  }
  const attempts = [];
  for (let i = 0; i < candidates.length; i += 1) {
    const file = candidates[i];
    if (override === undefined && !fs.existsSync(file)) continue;
    const problem = checkBinary(file, arch);
    if (problem !== undefined) {
      attempts[attempts.length] = { file, problem };
      continue;
    }
    try {
      return load(file);
    } catch (error) {
      attempts[attempts.length] = { file, error };
    }
  }
  const context = {
    target, match, installed, version: packageVersion(root), execArgv, nodeOptions: env.NODE_OPTIONS,
    filename, root, override,
  };
  const error = new Error(failureMessage(context, attempts));
  error.code = 'TARNEL_NO_NATIVE_MODULE';
  const last = attempts[attempts.length - 1];
  if (last !== undefined && last.error !== undefined) error.cause = last.error;
  throw error;
}

module.exports = { loadBinary, detectLibc, checkBinary, PLATFORMS, OVERRIDE_VARIABLE };
