'use strict';

// Watchers under test: one that records every emission, and waits that wake on the
// watcher's own events (a change, a mode, its close) rather than polling, each with a
// generous limit. A wait that gives up says what the watcher emitted meanwhile.

const assert = require('node:assert/strict');
const { isDeepStrictEqual } = require('node:util');

const { readWorktreeState, watchWorktreeState } = require('../../..');
const { GIT_ENV } = require('./helpers');

const LIMIT_MS = 60_000;

// A watcher whose every emission is recorded, closed when the test ends.
function recordedWatcher(t, dir, env = GIT_ENV, options = { debounceMs: 20 }) {
  const watcher = watchWorktreeState(dir, env, options);
  const record = { changes: [], modes: [], closes: 0, afterClose: [] };
  watcher.on('change', (outcome) => {
    if (record.closes > 0) record.afterClose.push('change');
    record.changes.push(outcome);
  });
  watcher.on('mode', (mode) => {
    if (record.closes > 0) record.afterClose.push('mode');
    record.modes.push(mode);
  });
  watcher.on('close', () => { record.closes += 1; });
  t.after(() => watcher.close());
  return { watcher, record };
}

function shown(outcome) {
  if (outcome === undefined) return 'nothing';
  return JSON.stringify(outcome, (key, value) => (typeof value === 'bigint' ? `${value}n` : value));
}

// Resolves with watcher.latest once check() holds: asked now and after each 'change' and
// 'mode' the watcher emits. Rejects after `limitMs`, or when the watcher closes first, with
// every change and mode emitted during the wait (and, given `record`, all it recorded).
function untilWatcher(watcher, check, what, { limitMs = LIMIT_MS, record } = {}) {
  return new Promise((resolve, reject) => {
    if (check()) {
      resolve(watcher.latest);
      return;
    }
    const seen = [];
    const stop = () => {
      clearTimeout(timer);
      watcher.off('change', onChange);
      watcher.off('mode', onMode);
      watcher.off('close', onClose);
    };
    const giveUp = (why) => {
      stop();
      const lines = [`${why} waiting for ${what}`, `latest: ${shown(watcher.latest)}`, 'emitted during the wait:'];
      for (const [kind, value] of seen) lines.push(`  ${kind} ${kind === 'change' ? shown(value) : value}`);
      if (record !== undefined) {
        lines.push(`recorded: ${record.changes.length} changes, modes ${JSON.stringify(record.modes)}`);
        record.changes.forEach((outcome, i) => lines.push(`  change ${i}: ${shown(outcome)}`));
      }
      reject(new Error(lines.join('\n')));
    };
    const settleIfDone = () => {
      if (!check()) return;
      stop();
      resolve(watcher.latest);
    };
    const onChange = (outcome) => {
      seen.push(['change', outcome]);
      settleIfDone();
    };
    const onMode = (mode) => {
      seen.push(['mode', mode]);
      settleIfDone();
    };
    const onClose = () => giveUp('the watcher closed');
    const timer = setTimeout(() => giveUp(`gave up after ${limitMs} ms`), limitMs);
    watcher.on('change', onChange);
    watcher.on('mode', onMode);
    watcher.on('close', onClose);
  });
}

// The watcher's first outcome.
function firstOutcome(watcher, options) {
  return untilWatcher(watcher, () => watcher.latest !== undefined, 'the first outcome', options);
}

// Until the watcher's latest outcome equals `expected`, by an emission after the first
// `emitted` that `record` holds (when given).
function untilLatestIs(watcher, expected, what, { record, emitted = 0, ...options } = {}) {
  const emittedSince = () => record === undefined || record.changes.length > emitted;
  const check = () => emittedSince() && isDeepStrictEqual(watcher.latest, expected);
  return untilWatcher(watcher, check, `${what}: ${shown(expected)}`, { record, ...options });
}

// Runs `change`, then waits until a change emitted after it equals a fresh read taken after
// it, which must differ from what was emitted before, so that only a new emission passes.
async function changeShows(watcher, record, dir, change, env = GIT_ENV, readOptions = undefined) {
  const before = watcher.latest;
  const emitted = record.changes.length;
  change();
  const expected = await readWorktreeState(dir, env, readOptions);
  assert.notDeepEqual(expected, before, 'the step changes the status');
  return untilLatestIs(watcher, expected, 'the change', { record, emitted });
}

module.exports = { LIMIT_MS, changeShows, firstOutcome, recordedWatcher, untilLatestIs, untilWatcher };
