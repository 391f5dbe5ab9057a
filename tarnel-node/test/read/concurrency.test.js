'use strict';

// Many calls at once: at most 8 gits run in the whole process, and every call settles.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const { PORCELAIN_EMPTY, fakeGit, tempDir } = require('../support/helpers');

test('twelve calls with slow gits: at most eight run at once and all settle', async () => {
  const calls = 12;
  const board = tempDir('board');
  // Each git marks itself running, then records how many are running (itself included)
  // while it sleeps; what it counts is never more than what really runs at once.
  const bin = fakeGit(`
    board='${board}'
    : > "$board/running.$$"
    set -- "$board"/running.*
    echo $# >> "$board/counts"
    /bin/sleep 1
    /bin/rm "$board/running.$$"
    ${PORCELAIN_EMPTY}`);

  const outcomes = await Promise.all(
    Array.from({ length: calls }, () => readWorktreeState(board, { PATH: bin })),
  );
  for (const outcome of outcomes) assert.equal(outcome.state?.branch, 'main', JSON.stringify(outcome));

  const counts = fs.readFileSync(path.join(board, 'counts'), 'utf8').trim().split('\n').map(Number);
  assert.equal(counts.length, calls);
  assert.ok(Math.max(...counts) <= 8, `running at once: ${counts}`);
  // The first eight start together, so they see each other.
  assert.ok(Math.max(...counts) >= 2, `running at once: ${counts}`);
});
