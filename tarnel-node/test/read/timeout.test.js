'use strict';

// The 30-second budget end to end. Slow by nature: TARNEL_SKIP_SLOW=1 skips it.

const assert = require('node:assert/strict');
const { performance } = require('node:perf_hooks');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const { fakeGit, tempDir } = require('../support/helpers');

const skip = process.env.TARNEL_SKIP_SLOW === '1' && 'TARNEL_SKIP_SLOW=1';

test('a git that outlasts the budget settles as a timeout within 31 seconds', { skip, timeout: 60_000 }, async () => {
  // exec, so that the kill at the deadline reaches the sleeping process itself.
  const bin = fakeGit("printf 'started\\n' >&2; exec /bin/sleep 120");
  const started = performance.now();
  const outcome = await readWorktreeState(tempDir('work'), { PATH: bin });
  const elapsedMs = performance.now() - started;

  assert.deepEqual(outcome, { error: { kind: 'timeout', message: 'git status timed out', stderr: 'started\n' } });
  assert.ok(elapsedMs >= 29_000 && elapsedMs <= 31_000, `settled after ${elapsedMs} ms`);
});
