'use strict';

// `npm run release`: the npm packages as they are published, packed into build/release/:
//   tarnel-<version>.tgz                 JavaScript, types, the command-line tool, licences,
//                                        with an optional dependency on each platform package;
//   tarnel-linux-<arch>-<libc>-<v>.tgz   @tarnel/linux-<arch>-<libc>: one binary and its
//                                        manifest, with os, cpu and libc set so that npm
//                                        installs only the one that matches.
//   tarnel-<version>-standalone.tgz      for installing before the packages are on the registry:
//                                        the main package with every platform's binary in
//                                        prebuilds/<platform>/ (where the loader looks) and no
//                                        optional dependency, so that a project installs it from
//                                        a file and `npm ci` finds everything in its lock file.
//   SHA256SUMS                           the SHA-256 of every tarball and every binary (as
//                                        packages/<platform>/tarnel.node), in sha256sum's format:
//                                        `cd build/release && sha256sum -c SHA256SUMS`;
//   <tarball>.cdx.json, <tarball>.spdx.json  each package's SBOM as `npm sbom` writes it,
//                                        CycloneDX 1.5 and SPDX 2.3.
// Each binary must match its manifest (size and SHA-256) and pass scripts/release/check-binary.sh
// first. The platforms are the loader's own table, so the two cannot disagree.

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { PLATFORMS } = require('../../lib/load-binary.js');

const ROOT = path.resolve(__dirname, '..', '..');
const OUT = path.join(ROOT, 'build', 'release');
const root = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));
const SCOPE = '@tarnel';

function fail(message) {
  console.error(`release: ${message}`);
  process.exit(1);
}

function copy(from, to) {
  fs.cpSync(path.join(ROOT, from), to, { recursive: true });
}

function pack(dir) {
  const [{ filename, size, unpackedSize }] = JSON.parse(
    execFileSync('npm', ['pack', '--json', '--pack-destination', OUT], { cwd: dir, encoding: 'utf8' }),
  );
  console.error(`release: ${filename}: ${size} bytes, ${unpackedSize} unpacked`);
  return filename;
}

// The fields every package shares with the main one.
const common = {
  version: root.version,
  license: root.license,
  repository: root.repository,
  homepage: root.homepage,
  engines: root.engines,
};

fs.rmSync(OUT, { recursive: true, force: true });
fs.mkdirSync(path.join(OUT, 'packages'), { recursive: true });

const tarballs = [];
for (const platform of PLATFORMS) {
  const from = path.join(ROOT, 'prebuilds', platform.name);
  const binary = path.join(from, 'tarnel.node');
  if (!fs.existsSync(binary)) fail(`${path.relative(ROOT, binary)} is missing: run \`npm run prebuilds\` first`);
  const manifest = JSON.parse(fs.readFileSync(path.join(from, 'manifest.json'), 'utf8'));
  const bytes = fs.readFileSync(binary);
  const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
  if (manifest.size !== bytes.length || manifest.sha256 !== sha256) {
    fail(`${path.relative(ROOT, binary)} does not match its manifest (${bytes.length} bytes, sha256 ${sha256})`);
  }
  const check = platform.libc === 'musl' ? ['--musl'] : ['--glibc-floor', '2.28'];
  execFileSync('bash', [path.join(ROOT, 'scripts', 'release', 'check-binary.sh'), '--platform', platform.name, ...check, binary], { stdio: 'inherit' });

  const dir = path.join(OUT, 'packages', platform.name);
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(binary, path.join(dir, 'tarnel.node'));
  fs.copyFileSync(path.join(from, 'manifest.json'), path.join(dir, 'manifest.json'));
  copy('LICENSE', path.join(dir, 'LICENSE'));
  copy('licenses', path.join(dir, 'licenses'));
  const libc = platform.libc === 'glibc' ? 'glibc 2.28 or later' : 'musl';
  fs.writeFileSync(path.join(dir, 'README.md'),
    `# ${SCOPE}/${platform.name}\n\nThe native module of [tarnel](${root.homepage}) for ${platform.platform}-${platform.arch} with ${libc}.\n` +
    'npm installs it as an optional dependency of `tarnel` where it matches; install `tarnel`, not this package.\n');
  fs.writeFileSync(path.join(dir, 'package.json'), `${JSON.stringify({
    name: `${SCOPE}/${platform.name}`,
    ...common,
    description: `tarnel's native module for ${platform.platform}-${platform.arch} (${platform.libc})`,
    os: [platform.platform],
    cpu: [platform.arch],
    libc: [platform.libc],
    files: ['tarnel.node', 'manifest.json', 'licenses/'],
  }, null, 2)}\n`);
  tarballs.push(pack(dir));
}

// The main package: what `files` names, with the platform packages as optional dependencies
// and nothing of the development set-up.
const main = path.join(OUT, 'packages', 'tarnel');
fs.mkdirSync(main, { recursive: true });
for (const entry of [...root.files, 'README.md', 'LICENSE']) copy(entry, path.join(main, entry));
const { scripts, devDependencies, ...published } = root;
published.optionalDependencies = Object.fromEntries(PLATFORMS.map((p) => [`${SCOPE}/${p.name}`, root.version]));
fs.writeFileSync(path.join(main, 'package.json'), `${JSON.stringify(published, null, 2)}\n`);
tarballs.unshift(pack(main));

// npm pack names it after the package, as the main one: it is packed apart and renamed.
const standalone = path.join(OUT, 'packages', 'standalone');
fs.cpSync(main, standalone, { recursive: true });
for (const platform of PLATFORMS) {
  const dir = path.join(standalone, 'prebuilds', platform.name);
  fs.mkdirSync(dir, { recursive: true });
  for (const file of ['tarnel.node', 'manifest.json']) fs.copyFileSync(path.join(ROOT, 'prebuilds', platform.name, file), path.join(dir, file));
}
const { optionalDependencies, ...alone } = published;
alone.files = [...root.files, 'prebuilds/'];
fs.writeFileSync(path.join(standalone, 'package.json'), `${JSON.stringify(alone, null, 2)}\n`);
const standaloneOut = path.join(OUT, 'standalone');
fs.mkdirSync(standaloneOut);
const [{ filename: packed }] = JSON.parse(
  execFileSync('npm', ['pack', '--json', '--pack-destination', standaloneOut], { cwd: standalone, encoding: 'utf8' }),
);
const standaloneName = `tarnel-${root.version}-standalone.tgz`;
fs.renameSync(path.join(standaloneOut, packed), path.join(OUT, standaloneName));
fs.rmSync(standaloneOut, { recursive: true });
console.error(`release: ${standaloneName}: ${fs.statSync(path.join(OUT, standaloneName)).size} bytes`);

fs.writeFileSync(path.join(OUT, 'tarballs.txt'), `${tarballs.join('\n')}\n`);

const sha256Of = (file) => crypto.createHash('sha256').update(fs.readFileSync(path.join(OUT, file))).digest('hex');
const shipped = [...tarballs, standaloneName, ...PLATFORMS.map((p) => `packages/${p.name}/tarnel.node`)];
fs.writeFileSync(path.join(OUT, 'SHA256SUMS'), shipped.map((file) => `${sha256Of(file)}  ${file}\n`).join(''));

// Each tarball and the package directory it was packed from.
const packedFrom = [['tarnel', tarballs[0]], ...PLATFORMS.map((p, i) => [p.name, tarballs[i + 1]]), ['standalone', standaloneName]];
for (const [dir, tarball] of packedFrom) {
  const base = tarball.replace(/\.tgz$/, '');
  for (const [format, suffix] of [['cyclonedx', 'cdx'], ['spdx', 'spdx']]) {
    const sbom = execFileSync('npm', ['sbom', '--sbom-format', format, '--sbom-type', 'library'],
      { cwd: path.join(OUT, 'packages', dir), encoding: 'utf8' });
    fs.writeFileSync(path.join(OUT, `${base}.${suffix}.json`), sbom);
  }
}
console.error(`release: SHA256SUMS (${shipped.length} files) and a CycloneDX and an SPDX SBOM for each of the ${packedFrom.length} tarballs`);
console.error(`release: ${tarballs.length} packages in ${path.relative(ROOT, OUT)}/`);
