'use strict';

// Finds and loads the native module. A source build (build/Release, what `bash
// scripts/setup.sh` makes in a clone) comes first when there is one, as it is newer than any
// prebuilt binary beside it; the published package holds only prebuilds/<platform>-<arch>/.

const fs = require('node:fs');
const path = require('node:path');

// Requiring the package must work whatever built-ins the caller replaced beforehand, so the
// path that loads a binary uses no prototype method and no path.join; only a failure's
// message is built with them.
const PACKAGE_ROOT = path.dirname(__dirname);
const PREBUILT = [
  { platform: 'linux', arch: 'x64', libc: 'glibc' },
  { platform: 'linux', arch: 'arm64', libc: 'glibc' },
];
const MUSL_MACHINE = { x64: 'x86_64', arm64: 'aarch64', arm: 'armhf', ia32: 'i386' };

// The C library matters only on Linux, where glibc and musl binaries cannot stand in for
// each other. Where no musl loader exists the system is glibc's; only where one does (Alpine,
// or a glibc system with musl installed too) the process report, which takes milliseconds,
// tells which of the two runs this process.
function detectLibc(platform = process.platform, arch = process.arch) {
  if (platform !== 'linux') return undefined;
  const machine = MUSL_MACHINE[arch] ?? arch;
  if (!fs.existsSync(`/lib/ld-musl-${machine}.so.1`)) return 'glibc';
  return process.report.getReport().header.glibcVersionRuntime ? 'glibc' : 'musl';
}

function platformName({ platform, arch, libc }) {
  return libc === undefined ? `${platform}-${arch}` : `${platform}-${arch} (${libc})`;
}

function unsupportedMessage(target, attempts) {
  const supported = PREBUILT.map((p) => `${p.platform}-${p.arch}`).join(' and ');
  const lines = [
    `tarnel: no native module for ${platformName(target)}.`,
    `Prebuilt binaries exist for ${supported} with glibc 2.28 or later;` +
      ' musl (Alpine) and other systems are not supported.',
  ];
  for (const { file, error } of attempts) {
    lines.push(`Loading ${file} failed: ${error.message.split('\n')[0]}`);
  }
  lines.push(
    'To build it from source, run `bash scripts/setup.sh` in a clone of the tarnel repository' +
      ' (Debian 12 or similar: g++ 12, CMake 3.25, OpenSSL and Asio headers); it makes' +
      ' build/Release/tarnel.node, which this loader then uses.',
  );
  return lines.join('\n');
}

// The inputs are the running process's unless given, so that every platform's outcome can
// be tried anywhere.
function loadBinary({
  platform = process.platform,
  arch = process.arch,
  libc = detectLibc(platform, arch),
  root = PACKAGE_ROOT,
  load = require,
} = {}) {
  const candidates = [`${root}/build/Release/tarnel.node`];
  for (let i = 0; i < PREBUILT.length; i += 1) {
    const p = PREBUILT[i];
    if (p.platform === platform && p.arch === arch && p.libc === libc) {
      candidates[candidates.length] = `${root}/prebuilds/${platform}-${arch}/tarnel.node`;
    }
  }
  const attempts = [];
  for (let i = 0; i < candidates.length; i += 1) {
    const file = candidates[i];
    if (!fs.existsSync(file)) continue;
    try {
      return load(file);
    } catch (error) {
      attempts[attempts.length] = { file, error };
    }
  }
  const error = new Error(unsupportedMessage({ platform, arch, libc }, attempts));
  error.code = 'TARNEL_NO_NATIVE_MODULE';
  if (attempts.length > 0) error.cause = attempts[attempts.length - 1].error;
  throw error;
}

module.exports = { loadBinary, detectLibc };
