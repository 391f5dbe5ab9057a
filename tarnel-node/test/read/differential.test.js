'use strict';

// Thousands of generated status streams, well-formed and broken in every way the format
// can be broken, go through a fake git into readWorktreeState and are compared with an
// independent reading of the grammar: the same state, field by field and in property
// order, or the same failure detail. TARNEL_DIFF_SEED=<n> replays another sequence.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const { fakeGit, tempDir } = require('../support/git-and-proc');
const { assertSameOutcome, expectedOutcome, referenceParse, text } = require('../support/porcelain-reference');

const SEED = Number(process.env.TARNEL_DIFF_SEED ?? 20_240_611) >>> 0;
const STREAMS = 3000;
const BATCH = 64;

// Every detail that a stream can reach through git's pipe; "too many entries" needs more
// than four billion entries, far past the output limit.
const DETAILS = [
  'missing final NUL', 'unknown entry type', 'duplicate branch object id', 'invalid branch object id',
  'missing or duplicate branch name', 'incomplete tracked entry', 'empty metadata field', 'empty pathname',
  'invalid index/worktree status', 'invalid submodule state', 'invalid file mode', 'invalid index object id',
  'invalid rename/copy score', 'missing rename/copy source', 'invalid untracked entry', 'invalid ignored entry',
  'missing branch headers',
];

function prng(seed) {
  let state = seed;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  const pick = (items) => items[int(items.length)];
  const chance = (p) => next() < p;
  return { int, pick, chance };
}

const bytes = (...parts) => Buffer.concat(parts.map((part) => (Buffer.isBuffer(part) ? part : Buffer.from(part))));
const join = (fields) => bytes(...fields.flatMap((field, i) => (i ? [' ', field] : [field])));

function generator(random) {
  const { int, pick, chance } = random;
  const hex = (length) => {
    const digits = chance(0.2) ? '0123456789abcdefABCDEF' : '0123456789abcdef';
    return Array.from({ length }, () => pick(digits)).join('');
  };
  const objectId = () => hex(chance(0.7) ? 40 : 64);
  const mode = () => pick(['100644', '100755', '120000', '160000', '000000', '040000', Array.from({ length: 6 }, () => int(8)).join('')]);
  const xy = () => pick('.ACDMRTU') + pick('.ACDMRTU');
  const submodule = () => (chance(0.7) ? 'N...' : `S${pick('C.')}${pick('M.')}${pick('U.')}`);
  const score = () => pick('RC') + pick(['100', '0', '007', '50', '99', '0100', String(int(101))]);

  // Pieces of names: what paths really hold, plus what confuses readers.
  const PIECES = [
    'a', 'file.txt', 'dir/', 'x', ' ', '  ', '# ', '? ', '! ', '1 ', '2 R100 ', 'u ', '#', '\n', '\r\n', '\t',
    '日本', 'é', '😀', '\uFEFF', '(initial)', '(detached)', 'branch.head', '\x01', '\x7f',
  ];
  const RAW = [[0xff], [0xfe], [0x80], [0xc3], [0xc3, 0x28], [0xe2, 0x82], [0xed, 0xa0, 0x80], [0xc0, 0xaf], [0xf4, 0x90, 0x80, 0x80], [0xf0, 0x9f, 0x98]];
  const name = (max = 6) => {
    const parts = [];
    const count = 1 + int(max);
    for (let i = 0; i < count; i += 1) parts.push(chance(0.25) ? Buffer.from(pick(RAW)) : pick(PIECES));
    if (chance(0.005)) parts.push('p'.repeat(200 + int(4000)));
    return bytes(...parts);
  };

  const entries = {
    ordinary: () => [join(['1', xy(), submodule(), mode(), mode(), mode(), objectId(), objectId(), name()])],
    rename: () => [join(['2', xy(), submodule(), mode(), mode(), mode(), objectId(), objectId(), score(), name()]), name()],
    unmerged: () => [join(['u', xy(), submodule(), mode(), mode(), mode(), mode(), objectId(), objectId(), objectId(), name()])],
    untracked: () => [bytes('? ', name())],
    ignored: () => [bytes('! ', name())],
    header: () => [bytes(pick(['# branch.upstream origin/main', '# branch.ab +1 -2', '# stash 3', '# ', '# branch.oid', '# branch.head', '# branch.oidx', '# branch.headless']), chance(0.3) ? name(2) : '')],
  };
  const oidHeader = () => bytes('# branch.oid ', chance(0.15) ? '(initial)' : objectId());
  const branchHeader = () => bytes('# branch.head ', chance(0.15) ? '(detached)' : name(3));

  // A well-formed stream as a list of records; a rename and its source stay together.
  function wellFormed() {
    const groups = [];
    // Some streams are longer than a pipe read, or than the pipe itself.
    const size = chance(0.04) ? 200 + int(2000) : int(12);
    const kinds = Object.keys(entries);
    for (let i = 0; i < size; i += 1) groups.push(entries[pick(kinds)]());
    groups.splice(int(groups.length + 1), 0, [oidHeader()]);
    groups.splice(int(groups.length + 1), 0, [branchHeader()]);
    return groups;
  }

  const trackedKinds = ['ordinary', 'rename', 'unmerged'];
  const BAD_FIELDS = {
    letter: ['1x', '11', 'uu', '2z', 'U', '?'],
    xy: ['??', 'A', 'AAA', 'a.', 'X.', '._', 'M\u00e9'],
    submodule: ['N.M.', 'S...x', 'SCM', 'NNNN', 's...', 'SXMU', 'SC.u', 'N..'],
    mode: ['100648', '10064', '1006444', '10064a', '+10644', '100844'],
    objectId: [hex(39), hex(41), hex(63), hex(65), `${hex(39)}g`, `${hex(63)}G`, 'x'.repeat(40)],
    score: ['R101', 'R256', 'R', 'X50', 'R+5', 'R-1', 'r50', 'C1000', 'R1.5', 'RR', 'C00000000101', 'R00000000100'],
  };
  const FIELD_SLOTS = {
    ordinary: { letter: [0], xy: [1], submodule: [2], mode: [3, 4, 5], objectId: [6, 7] },
    rename: { letter: [0], xy: [1], submodule: [2], mode: [3, 4, 5], objectId: [6, 7], score: [8] },
    unmerged: { letter: [0], xy: [1], submodule: [2], mode: [3, 4, 5, 6], objectId: [7, 8, 9] },
  };
  const FIELD_COUNT = { ordinary: 8, rename: 9, unmerged: 10 };

  function splitFields(record, count) {
    const fields = [];
    let at = 0;
    for (let i = 0; i < count; i += 1) {
      const space = record.indexOf(0x20, at);
      fields.push(record.subarray(at, space));
      at = space + 1;
    }
    return { fields, rest: record.subarray(at) };
  }

  // A tracked entry freshly made, with one thing wrong in it.
  function brokenTracked() {
    const which = pick(['letter', 'xy', 'submodule', 'mode', 'objectId', 'score']);
    const kind = which === 'score' ? 'rename' : pick(trackedKinds);
    const group = entries[kind]();
    const { fields, rest } = splitFields(group[0], FIELD_COUNT[kind]);
    const damage = pick(['field', 'field', 'field', 'truncate', 'double space', 'no path', 'no path or space', 'no source', 'empty source']);
    if (damage === 'field') {
      fields[pick(FIELD_SLOTS[kind][which])] = Buffer.from(pick(BAD_FIELDS[which]));
      group[0] = bytes(join(fields), ' ', rest);
    } else if (damage === 'truncate') {
      group[0] = group[0].subarray(0, int(group[0].length - rest.length));
    } else if (damage === 'double space') {
      const at = int(fields.length);
      fields[at] = bytes(fields[at], ' ');
      group[0] = bytes(join(fields), ' ', rest);
    } else if (damage === 'no path') {
      group[0] = bytes(join(fields), ' ');
    } else if (damage === 'no path or space') {
      group[0] = join(fields);
    } else if (kind === 'rename') {
      if (damage === 'no source') group.pop();
      else group[1] = Buffer.alloc(0);
    }
    return group;
  }

  const headerDamage = [
    (groups) => groups.push([oidHeader()]),
    (groups) => groups.push([bytes('# branch.oid ', pick(['zz', '', hex(41), `${hex(39)}q`]))]),
    (groups) => groups.push([branchHeader()]),
    (groups) => groups.push([Buffer.from('# branch.head ')]),
    (groups) => groups.splice(int(groups.length + 1), 0, [bytes('# branch.oid ', pick(['(Initial)', '(initial) ', ' (initial)', hex(39), hex(41), hex(63), hex(65), `${hex(39)}g`, '']))]),
  ];

  // Damage a well-formed stream; the reference decides what the result must be.
  const damages = [
    // header problems
    (groups) => pick(headerDamage)(groups),
    (groups) => {
      const without = groups.filter((g) => !g[0].toString('latin1').startsWith(pick(['# branch.oid ', '# branch.head '])));
      groups.splice(0, groups.length, ...without);
    },
    (groups) => {
      const without = groups.filter((g) => !g[0].toString('latin1').startsWith('# branch.'));
      groups.splice(0, groups.length, ...without, [Buffer.from(pick(['# branch.oid', '# branch.head', '#branch.oid x']))]);
    },
    // entry problems
    (groups) => groups.splice(int(groups.length + 1), 0, brokenTracked()),
    (groups) => groups.splice(int(groups.length + 1), 0, [Buffer.from(pick(['?', '? ', '?path', '!', '! ', '!path', '#', '#x', '', 'x y', '3 .M', ' 1', 'U .M', '\xff']))]),
    // rename as the very last record
    (groups) => {
      const rename = entries.rename();
      groups.push([rename[0]]);
    },
  ];

  function encode(groups) {
    const records = groups.flat();
    return Buffer.concat(records.flatMap((record) => [record, Buffer.from([0])]));
  }

  // Byte-level damage of an encoded stream.
  const byteDamages = [
    (input) => input.subarray(0, input.length - 1),
    (input) => bytes(input.subarray(0, input.length - 1), pick(['\n', ' ', 'x'])),
    () => Buffer.alloc(0),
    (input) => bytes(input, '\0'),
    (input) => {
      const at = int(input.length);
      return bytes(input.subarray(0, at), '\0', input.subarray(at));
    },
    (input) => {
      const copy = Buffer.from(input);
      for (let n = 1 + int(3); n > 0; n -= 1) copy[int(copy.length)] = pick([0x00, 0x20, 0x23, 0x31, 0x3f, 0x21, 0xff, int(256)]);
      return copy;
    },
    (input) => {
      const at = int(input.length);
      return bytes(input.subarray(0, at), input.subarray(at + 1 + int(4)));
    },
    (input) => input.subarray(0, int(input.length + 1)),
  ];

  return function stream() {
    const groups = wellFormed();
    const roll = int(10);
    if (roll < 3) return encode(groups);
    if (roll < 8) {
      for (let n = chance(0.2) ? 2 : 1; n > 0; n -= 1) pick(damages)(groups);
      return encode(groups);
    }
    return pick(byteDamages)(encode(groups));
  };
}

test('generated streams: the module agrees with the reference on every one', { timeout: 180_000 }, async (t) => {
  const random = prng(SEED);
  const stream = generator(random);
  const warning = () => Buffer.from(
    Array.from({ length: 1 + random.int(40) }, () => random.pick([0x0a, 0x0d, 0x00, 0x20, 0x61, 0xff, 0xc3, 0xa9, random.int(256)])),
  );
  // The fake git writes the stream kept in its working directory.
  // Some gits also warn on stderr: dropped after a success, carried by a parse failure.
  const bin = fakeGit('/bin/cat "$PWD/stderr.bin" >&2\nexec /bin/cat "$PWD/stream.bin"');
  const root = tempDir('streams');
  const dirs = Array.from({ length: BATCH }, (_, i) => {
    const dir = path.join(root, String(i));
    fs.mkdirSync(dir);
    return dir;
  });

  const seen = new Map();
  let successes = 0;
  let bytesFed = 0;
  const disagreements = [];
  for (let first = 0; first < STREAMS; first += BATCH) {
    const batch = [];
    for (let i = 0; i < BATCH && first + i < STREAMS; i += 1) {
      const input = stream();
      const stderr = random.chance(0.3) ? warning() : Buffer.alloc(0);
      fs.writeFileSync(path.join(dirs[i], 'stream.bin'), input);
      fs.writeFileSync(path.join(dirs[i], 'stderr.bin'), stderr);
      batch.push({ input, stderr });
      bytesFed += input.length;
    }
    const outcomes = await Promise.all(batch.map((_, i) => readWorktreeState(dirs[i], { PATH: bin })));
    outcomes.forEach((outcome, i) => {
      const { input, stderr } = batch[i];
      const reference = referenceParse(input);
      if (reference.state) successes += 1;
      else seen.set(reference.detail, (seen.get(reference.detail) ?? 0) + 1);
      try {
        assertSameOutcome(outcome, expectedOutcome(input, text(stderr)));
      } catch (error) {
        const shown = input.length > 600 ? `${input.subarray(0, 600).toString('hex')}...` : input.toString('hex');
        disagreements.push(`seed ${SEED}, stream ${first + i} (${input.length} bytes, hex ${shown}):\n${error.message}`);
      }
    });
    if (disagreements.length >= 5) break;
  }

  t.diagnostic(`seed ${SEED}: ${STREAMS} streams, ${bytesFed} bytes, ${successes} well-formed`);
  t.diagnostic(`failure details: ${JSON.stringify(Object.fromEntries([...seen].sort()))}`);
  assert.deepEqual(disagreements, []);
  // The streams must reach every detail, or agreeing proves less than it seems.
  for (const detail of DETAILS) assert.ok((seen.get(detail) ?? 0) >= 5, `only ${seen.get(detail) ?? 0} streams fail with "${detail}"`);
  assert.ok(successes >= STREAMS / 5, `only ${successes} well-formed streams`);
});
