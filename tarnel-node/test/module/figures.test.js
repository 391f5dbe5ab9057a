'use strict';

// The package sizes written in the docs against the tarballs `npm run release` packed. The
// test command runs this file right after `npm run release` with TARNEL_RELEASE_FIGURES=1,
// so that a release whose sizes moved by more than 5% from the docs fails there, with the
// figures to write in. Without it only the comparison itself is tested: a build/release left
// from an earlier run says nothing about the docs as they are now.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const zlib = require('node:zlib');

const { PACKAGE_ROOT } = require('../support/helpers');

const RELEASE = path.join(PACKAGE_ROOT, 'build', 'release');
const DOCS = [path.join(PACKAGE_ROOT, 'README.md'), ...fs.readdirSync(path.join(PACKAGE_ROOT, 'docs'))
  .filter((name) => name.endsWith('.md')).map((name) => path.join(PACKAGE_ROOT, 'docs', name))];
const TOLERANCE = 0.05;
const UNITS = { B: 1, kB: 1e3, MB: 1e6 };

function parseSize(text) {
  const match = /^([\d.]+) (B|kB|MB)$/.exec(text.trim());
  if (match === null) throw new Error(`not a size: "${text}"`);
  return Number(match[1]) * UNITS[match[2]];
}

// As npm prints them: three significant digits, in kB below a megabyte.
function formatSize(bytes) {
  return bytes >= 1e6 ? `${(bytes / 1e6).toFixed(2)} MB` : `${(bytes / 1e3).toPrecision(3)} kB`;
}

// The rows of every table between `<!-- figures: ... -->` and `<!-- end figures -->`:
// a package name in backticks first, then the packed and unpacked sizes as the last two cells.
function parseFigures(markdown, file = 'doc') {
  const rows = [];
  for (const [, table] of markdown.matchAll(/<!-- figures:[^>]*-->\n([\s\S]*?)<!-- end figures -->/g)) {
    for (const line of table.split('\n')) {
      const name = /^\| `([^`]+)` \|/.exec(line);
      if (name === null) continue;
      const cells = line.split('|').slice(1, -1).map((cell) => cell.trim());
      rows.push({ file, name: name[1], packed: parseSize(cells.at(-2)), unpacked: parseSize(cells.at(-1)) });
    }
  }
  return rows;
}

// What each tarball holds: its package name, its size, and the sum of its files' sizes (npm's
// unpackedSize).
function measureTarball(file) {
  const tar = zlib.gunzipSync(fs.readFileSync(file));
  let unpacked = 0;
  let name;
  for (let offset = 0; offset + 512 <= tar.length;) {
    const header = tar.subarray(offset, offset + 512);
    if (header.every((byte) => byte === 0)) break;
    const entry = header.subarray(0, 100).toString('latin1').replace(/\0.*$/s, '');
    const size = parseInt(header.subarray(124, 136).toString('latin1').replace(/\0.*$/s, '').trim(), 8);
    const type = String.fromCharCode(header[156]);
    const body = tar.subarray(offset + 512, offset + 512 + size);
    if (type === '0' || type === '\0') {
      unpacked += size;
      if (entry === 'package/package.json') ({ name } = JSON.parse(body.toString('utf8')));
    }
    offset += 512 + Math.ceil(size / 512) * 512;
  }
  return { name, packed: fs.statSync(file).size, unpacked };
}

function measureRelease(dir) {
  return fs.readFileSync(path.join(dir, 'tarballs.txt'), 'utf8').split('\n').filter(Boolean)
    .map((tarball) => measureTarball(path.join(dir, tarball)));
}

// Every figure within the tolerance, every released package in the docs, and no package in
// the docs that was not released. Each problem says what to write instead.
function compareFigures(documented, measured) {
  const problems = [];
  const byName = new Map(measured.map((m) => [m.name, m]));
  for (const row of documented) {
    const actual = byName.get(row.name);
    if (actual === undefined) {
      problems.push(`${row.file}: ${row.name} is not among the released packages`);
      continue;
    }
    for (const field of ['packed', 'unpacked']) {
      if (Math.abs(row[field] - actual[field]) > TOLERANCE * actual[field]) {
        problems.push(`${row.file}: ${row.name} ${field} ${formatSize(row[field])}, released ${formatSize(actual[field])}`);
      }
    }
  }
  for (const { name } of measured) {
    if (!documented.some((row) => row.name === name)) problems.push(`${name} has no figures in the docs`);
  }
  return problems;
}

function documentedFigures() {
  return DOCS.flatMap((file) => parseFigures(fs.readFileSync(file, 'utf8'), path.relative(PACKAGE_ROOT, file)));
}

test('sizes are read as written and written as npm prints them', () => {
  for (const [text, bytes] of [['44.2 kB', 44_200], ['2.48 MB', 2_480_000], ['0.13 MB', 130_000], ['512 B', 512]]) {
    assert.equal(parseSize(text), bytes, text);
  }
  assert.throws(() => parseSize('2.48MB'), /not a size/);
  assert.equal(formatSize(44_205), '44.2 kB');
  assert.equal(formatSize(127_736), '128 kB');
  assert.equal(formatSize(5_962_787), '5.96 MB');
});

test('a figure more than 5% off, a package missing from the docs, or one not released, is a problem', () => {
  const doc = `<!-- figures: sizes -->
| package | for | packed | unpacked |
|---|---|---:|---:|
| \`tarnel\` | JavaScript | 44.2 kB | 128 kB |
| \`@tarnel/linux-x64-gnu\` | x64 | 2.48 MB | 5.96 MB |
<!-- end figures -->
| \`outside\` | not a figures table | 1 kB | 1 kB |
`;
  const rows = parseFigures(doc);
  assert.deepEqual(rows.map((row) => row.name), ['tarnel', '@tarnel/linux-x64-gnu']);
  const release = (gnuPacked, extra = []) => [
    { name: 'tarnel', packed: 44_205, unpacked: 127_736 },
    { name: '@tarnel/linux-x64-gnu', packed: gnuPacked, unpacked: 5_962_787 },
    ...extra,
  ];
  const cases = [
    ['as released', release(2_476_007), []],
    ['4% larger', release(2_480_000 * 1.04), []],
    ['4% smaller', release(2_480_000 * 0.96), []],
    ['6% larger', release(2_480_000 * 1.06), ['doc: @tarnel/linux-x64-gnu packed 2.48 MB, released 2.63 MB']],
    ['6% smaller', release(2_480_000 * 0.94), ['doc: @tarnel/linux-x64-gnu packed 2.48 MB, released 2.33 MB']],
    ['a package without figures', release(2_476_007, [{ name: '@tarnel/linux-x64-musl', packed: 1, unpacked: 1 }]),
      ['@tarnel/linux-x64-musl has no figures in the docs']],
    ['a documented package not released', release(2_476_007).slice(0, 1), ['doc: @tarnel/linux-x64-gnu is not among the released packages']],
  ];
  for (const [label, measured, expected] of cases) assert.deepEqual(compareFigures(rows, measured), expected, label);
});

test('the docs hold figures for every package of the loader\'s table', () => {
  const { PLATFORMS } = require('../../../lib/load-binary.js');
  const names = documentedFigures().map((row) => row.name).sort();
  assert.deepEqual(names, ['tarnel', ...PLATFORMS.map((p) => `@tarnel/${p.name}`)].sort());
});

test('the sizes in the docs are those of the release just packed, within 5%', {
  skip: process.env.TARNEL_RELEASE_FIGURES !== '1' && 'run after npm run release, with TARNEL_RELEASE_FIGURES=1',
}, () => {
  assert.ok(fs.existsSync(path.join(RELEASE, 'tarballs.txt')), 'build/release/tarballs.txt is missing: run npm run release first');
  const measured = measureRelease(RELEASE);
  const problems = compareFigures(documentedFigures(), measured);
  const figures = measured.map((m) => `${m.name}: ${formatSize(m.packed)} packed, ${formatSize(m.unpacked)} unpacked`);
  assert.deepEqual(problems, [], `write the sizes of this release into the docs:\n${figures.join('\n')}`);
});

// What a release ships beside its tarballs: SHA256SUMS over every tarball and binary, true of
// the files, and npm's CycloneDX and SPDX SBOMs of each package.
test('the release holds checksums of every tarball and binary, and both SBOMs of each package', {
  skip: process.env.TARNEL_RELEASE_FIGURES !== '1' && 'run after npm run release, with TARNEL_RELEASE_FIGURES=1',
}, () => {
  const { PLATFORMS } = require('../../../lib/load-binary.js');
  const crypto = require('node:crypto');
  const version = JSON.parse(fs.readFileSync(path.join(RELEASE, 'packages', 'tarnel', 'package.json'), 'utf8')).version;
  const tarballs = [...fs.readFileSync(path.join(RELEASE, 'tarballs.txt'), 'utf8').split('\n').filter(Boolean), `tarnel-${version}-standalone.tgz`];
  const binaries = PLATFORMS.map((p) => `packages/${p.name}/tarnel.node`);
  const sums = fs.readFileSync(path.join(RELEASE, 'SHA256SUMS'), 'utf8').split('\n').filter(Boolean).map((line) => {
    const match = /^([0-9a-f]{64}) {2}(\S+)$/.exec(line);
    assert.ok(match, `a line of SHA256SUMS in sha256sum's format: ${line}`);
    return [match[2], match[1]];
  });
  assert.deepEqual(sums.map(([file]) => file).sort(), [...tarballs, ...binaries].sort());
  for (const [file, sha256] of sums) {
    assert.equal(crypto.createHash('sha256').update(fs.readFileSync(path.join(RELEASE, file))).digest('hex'), sha256, file);
  }
  for (const tarball of tarballs) {
    const base = path.join(RELEASE, tarball.replace(/\.tgz$/, ''));
    const cdx = JSON.parse(fs.readFileSync(`${base}.cdx.json`, 'utf8'));
    assert.equal(cdx.bomFormat, 'CycloneDX', tarball);
    const spdx = JSON.parse(fs.readFileSync(`${base}.spdx.json`, 'utf8'));
    assert.match(spdx.spdxVersion, /^SPDX-2\./, tarball);
    // npm's CycloneDX puts a scope only in the purl.
    const { purl } = cdx.metadata.component;
    const name = decodeURIComponent(/^pkg:npm\/(.+)@[^@]+$/.exec(purl)[1]);
    assert.ok(name === 'tarnel' || PLATFORMS.some((p) => name === `@tarnel/${p.name}`), `${tarball}: ${name}`);
    assert.equal(purl, `pkg:npm/${encodeURIComponent(name).replace('%2F', '/')}@${version}`);
    assert.ok(spdx.packages.some((p) => p.name === name && p.versionInfo === version), tarball);
  }
});
