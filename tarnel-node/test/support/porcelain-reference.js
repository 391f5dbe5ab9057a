'use strict';

// An independent reading of git's porcelain v2 "-z" status stream, written from the
// grammar alone, against which the module's results are compared:
//
//   stream   = *(record NUL)                       ; the last byte is NUL
//   record   = "# branch.oid " ("(initial)" / 40HEXDIG / 64HEXDIG)
//            / "# branch.head " 1*BYTE             ; "(detached)" means none
//            / "# " *BYTE                          ; other headers, ignored
//            / "1" SP XY SP sub SP 3(mode SP) 2(oid SP) path
//            / "2" SP XY SP sub SP 3(mode SP) 2(oid SP) score SP path NUL source
//            / "u" SP XY SP sub SP 4(mode SP) 3(oid SP) path
//            / "?" SP path / "!" SP path
//
// Both branch headers must occur, once each, anywhere in the stream. Failures are the
// module's detail texts; the first problem in stream order wins.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');

const SPACE = 0x20;
const OID_PREFIX = Buffer.from('# branch.oid ');
const HEAD_PREFIX = Buffer.from('# branch.head ');
const XY_LETTERS = new Set(Buffer.from('.ACDMRTU'));
const HEX = new Set(Buffer.from('0123456789abcdefABCDEF'));
const OCTAL = new Set(Buffer.from('01234567'));
const DIGITS = new Set(Buffer.from('0123456789'));
const TRACKED = { 0x31: { letter: '1', fields: 8 }, 0x32: { letter: '2', fields: 9 }, 0x75: { letter: 'u', fields: 10 } };

// The lossy rule: each maximal ill-formed subsequence becomes one U+FFFD, which is what
// the WHATWG decoder does; a leading byte-order mark is data, not a signature.
const decoder = new TextDecoder('utf-8', { fatal: false, ignoreBOM: true });
const text = (bytes) => decoder.decode(bytes);

const startsWith = (bytes, prefix) => bytes.length >= prefix.length && bytes.subarray(0, prefix.length).equals(prefix);
const is = (bytes, literal) => bytes.equals(Buffer.from(literal));
const every = (bytes, set) => bytes.every((byte) => set.has(byte));
const isObjectId = (bytes) => (bytes.length === 40 || bytes.length === 64) && every(bytes, HEX);

class Rejected {
  constructor(detail) {
    this.detail = detail;
  }
}

function reject(detail) {
  throw new Rejected(detail);
}

function isSubmoduleState(field) {
  if (field.length !== 4) return false;
  if (is(field, 'N...')) return true;
  const [s, c, m, u] = field;
  return s === 0x53 && (c === 0x43 || c === 0x2e) && (m === 0x4d || m === 0x2e) && (u === 0x55 || u === 0x2e);
}

function isScore(field) {
  if (field.length < 2 || (field[0] !== 0x52 && field[0] !== 0x43)) return false;
  const digits = field.subarray(1);
  if (!every(digits, DIGITS)) return false;
  const significant = text(digits).replace(/^0+/, '');
  return significant.length <= 3 && Number(significant || '0') <= 100;
}

// A tracked entry's metadata fields and path, or the first problem of its shape.
function splitTracked(record, count) {
  const fields = [];
  let at = 0;
  for (let index = 0; index < count; index += 1) {
    const space = record.indexOf(SPACE, at);
    if (space === -1) reject('incomplete tracked entry');
    if (space === at) reject('empty metadata field');
    fields.push(record.subarray(at, space));
    at = space + 1;
  }
  const pathBytes = record.subarray(at);
  if (pathBytes.length === 0) reject('empty pathname');
  return { fields, pathBytes };
}

function checkTrackedFields(fields, unmerged) {
  const modes = unmerged ? [3, 4, 5, 6] : [3, 4, 5];
  const ids = unmerged ? [7, 8, 9] : [6, 7];
  if (fields[1].length !== 2 || !every(fields[1], XY_LETTERS)) reject('invalid index/worktree status');
  if (!isSubmoduleState(fields[2])) reject('invalid submodule state');
  for (const position of modes) {
    if (fields[position].length !== 6 || !every(fields[position], OCTAL)) reject('invalid file mode');
  }
  for (const position of ids) {
    if (!isObjectId(fields[position])) reject('invalid index object id');
  }
}

function parse(input) {
  if (input.length === 0 || input[input.length - 1] !== 0) reject('missing final NUL');
  const records = [];
  const body = input.subarray(0, input.length - 1);
  let start = 0;
  for (let at = 0; at <= body.length; at += 1) {
    if (at === body.length || body[at] === 0) {
      records.push(body.subarray(start, at));
      start = at + 1;
    }
  }

  const paths = [];
  let dirtyCount = 0;
  let head;
  let branch;
  let sawObjectId = false;
  let sawBranch = false;

  for (let index = 0; index < records.length; index += 1) {
    const record = records[index];
    if (startsWith(record, OID_PREFIX)) {
      if (sawObjectId) reject('duplicate branch object id');
      const value = record.subarray(OID_PREFIX.length);
      if (!is(value, '(initial)')) {
        if (!isObjectId(value)) reject('invalid branch object id');
        head = text(value);
      }
      sawObjectId = true;
    } else if (startsWith(record, HEAD_PREFIX)) {
      const value = record.subarray(HEAD_PREFIX.length);
      if (value.length === 0 || sawBranch) reject('missing or duplicate branch name');
      if (!is(value, '(detached)')) branch = text(value);
      sawBranch = true;
    } else if (record.length >= 2 && record[0] === 0x23 && record[1] === SPACE) {
      // another header
    } else if (record.length > 0 && TRACKED[record[0]]) {
      const { letter, fields: count } = TRACKED[record[0]];
      const { fields, pathBytes } = splitTracked(record, count);
      if (!is(fields[0], letter)) reject('unknown entry type');
      checkTrackedFields(fields, letter === 'u');
      if (letter === '2') {
        if (!isScore(fields[8])) reject('invalid rename/copy score');
        const source = records[index + 1];
        if (source === undefined || source.length === 0) reject('missing rename/copy source');
        paths.push(text(pathBytes), text(source));
        index += 1;
      } else {
        paths.push(text(pathBytes));
      }
      dirtyCount += 1;
    } else if (record.length > 0 && record[0] === 0x3f) {
      if (record.length < 3 || record[1] !== SPACE) reject('invalid untracked entry');
      paths.push(text(record.subarray(2)));
      dirtyCount += 1;
    } else if (record.length > 0 && record[0] === 0x21) {
      if (record.length < 3 || record[1] !== SPACE) reject('invalid ignored entry');
    } else {
      reject('unknown entry type');
    }
  }
  if (!sawObjectId || !sawBranch) reject('missing branch headers');

  const state = { dirtyCount, statusFingerprint: crypto.createHash('sha256').update(input).digest('hex'), paths };
  if (head !== undefined) state.head = head;
  if (branch !== undefined) state.branch = branch;
  return state;
}

// { state } or { detail }.
function referenceParse(input) {
  try {
    return { state: parse(input) };
  } catch (error) {
    if (error instanceof Rejected) return { detail: error.detail };
    throw error;
  }
}

// The outcome object the module must give for `input` written by a git that exited 0
// with `stderr` on its standard error.
function expectedOutcome(input, stderr = '') {
  const reference = referenceParse(input);
  if (reference.state) return { state: reference.state };
  return {
    error: { kind: 'invalid_output', message: `invalid git status output: ${reference.detail}`, stderr, exitCode: 0 },
  };
}

// Same values and the same property order: the module creates properties in a fixed order
// that callers may see through Object.keys or a JSON text.
function assertSameOutcome(actual, expected, context = '') {
  assert.deepStrictEqual(actual, expected, context);
  assert.equal(JSON.stringify(actual), JSON.stringify(expected), `property order ${context}`);
}

module.exports = { assertSameOutcome, expectedOutcome, referenceParse, text };
