'use strict';

// readWorktreeState: the options checked on the JavaScript side, then the native read (see
// tarnel-node/src/read_worktree_state/export.hpp), made abortable when a signal is given.

const native = require('./native.js');
const {
  abortError,
  isAborted,
  onAbort,
  reasonOf,
  rejected,
  readOptionBits,
  signalAborted,
  then,
} = require('./options.js');

// Bits of the native call's mode besides the read options' (see
// tarnel-node/src/read_worktree_state/export.hpp).
const { CANCELLABLE, CONVERT_ONLY } = native.readWorktreeState;

// `readBits`: the bits of the options that change what is read.
function readWithSignal(dir, env, signal, aborted, readBits) {
  if (aborted) {
    // Wrong arguments still throw first; then nothing is started.
    native.readWorktreeState(dir, env, CONVERT_ONLY);
    return rejected(abortError(reasonOf(signal)));
  }
  // A getter of the environment may abort the signal while the native side converts it:
  // asked again after the conversion, the signal can still stop the call from starting.
  const call = native.readWorktreeState(dir, env, CANCELLABLE | readBits, () => isAborted(signal));
  if (call === null) return rejected(abortError(reasonOf(signal)));
  const { promise, cancel } = call;
  let reason;
  let cancelled = false;
  const stopListening = onAbort(signal, () => {
    reason = reasonOf(signal);
    cancelled = cancel();
  });
  return then(
    promise,
    (outcome) => {
      stopListening();
      return outcome;
    },
    (error) => {
      stopListening();
      // The native call rejects with code "Cancelled" only after a granted cancel.
      if (cancelled && error !== null && typeof error === 'object' && error.code === 'Cancelled') {
        throw abortError(reason);
      }
      throw error;
    },
  );
}

function readWorktreeState(dir, env, options) {
  if (options === null || typeof options !== 'object') {
    return native.readWorktreeState(dir, env);
  }
  // Each option is read once, signal first; a wrong one throws only after the directory
  // and the environment have been checked.
  const { signal } = options;
  let aborted = false;
  let readBits;
  try {
    if (signal !== undefined) aborted = signalAborted(signal);
    readBits = readOptionBits(options);
  } catch (error) {
    native.readWorktreeState(dir, env, CONVERT_ONLY);
    throw error;
  }
  if (signal === undefined) {
    return readBits !== 0 ? native.readWorktreeState(dir, env, readBits) : native.readWorktreeState(dir, env);
  }
  return readWithSignal(dir, env, signal, aborted, readBits);
}

module.exports = { readWorktreeState };
