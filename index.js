'use strict';

const native = require('./lib/load-binary.js').loadBinary();
const { WorktreeWatcher, makeWatchWorktreeState } = require('./lib/watcher.js');

// What the options need is taken once, at load, so that code replacing built-ins later
// cannot change a call. A built-in that cannot be read at load (a throwing getter put in
// its place) must not make this require throw; the first call with a signal tries again.
function capture() {
  try {
    const { call } = Function.prototype;
    const uncurry = (fn) => call.bind(fn);
    const signalPrototype = AbortSignal.prototype;
    const targetPrototype = EventTarget.prototype;
    const getter = (object, name) => uncurry(Object.getOwnPropertyDescriptor(object, name).get);
    return {
      isAborted: getter(signalPrototype, 'aborted'),
      reasonOf: getter(signalPrototype, 'reason'),
      addListener: uncurry(targetPrototype.addEventListener),
      removeListener: uncurry(targetPrototype.removeEventListener),
      then: uncurry(Promise.prototype.then),
      PromiseClass: Promise,
      ErrorClass: Error,
      TypeErrorClass: TypeError,
    };
  } catch {
    return null;
  }
}
let captured = capture();

// Modes of the native call (see tarnel-node/src/read_worktree_state/export.hpp).
const CANCELLABLE = 1;
const CONVERT_ONLY = 2;
const DETAILS = 4;

function abortError(reason) {
  const error = new captured.ErrorClass('The operation was aborted', { cause: reason });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

function invalidDetails(details) {
  const received = details === null ? 'null' : `type ${typeof details}`;
  const error = new (captured ? captured.TypeErrorClass : TypeError)(
    `The "options.details" property must be of type boolean. Received ${received}`,
  );
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

function invalidSignal(signal) {
  const received = signal === null ? 'null' : `type ${typeof signal}`;
  const error = new (captured ? captured.TypeErrorClass : TypeError)(
    `The "options.signal" property must be an instance of AbortSignal. Received ${received}`,
  );
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

// The signal's state through AbortSignal's own getter, which also tells an AbortSignal
// from anything else: it throws for any other receiver.
function abortedState(signal) {
  if (captured === null) captured = capture();
  if (captured === null) return undefined;
  try {
    return captured.isAborted(signal);
  } catch {
    return undefined;
  }
}

function readWithSignal(dir, env, signal, aborted, details) {
  if (aborted) {
    // Wrong arguments still throw first; then nothing is started.
    native.readWorktreeState(dir, env, CONVERT_ONLY);
    const reason = captured.reasonOf(signal);
    return new captured.PromiseClass((resolve, reject) => reject(abortError(reason)));
  }
  // A getter of the environment may abort the signal while the native side converts it:
  // asked again after the conversion, the signal can still stop the call from starting.
  const call = native.readWorktreeState(dir, env, details ? CANCELLABLE | DETAILS : CANCELLABLE, () => captured.isAborted(signal));
  if (call === null) {
    const reason = captured.reasonOf(signal);
    return new captured.PromiseClass((resolve, reject) => reject(abortError(reason)));
  }
  const { promise, cancel } = call;
  let reason;
  let cancelled = false;
  const onAbort = () => {
    reason = captured.reasonOf(signal);
    cancelled = cancel();
  };
  captured.addListener(signal, 'abort', onAbort, { once: true });
  const settle = () => captured.removeListener(signal, 'abort', onAbort);
  return captured.then(
    promise,
    (outcome) => {
      settle();
      return outcome;
    },
    (error) => {
      settle();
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
  const { signal, details } = options;
  const aborted = signal === undefined ? false : abortedState(signal);
  if (aborted === undefined) {
    native.readWorktreeState(dir, env, CONVERT_ONLY);
    throw invalidSignal(signal);
  }
  if (details !== undefined && details !== true && details !== false) {
    native.readWorktreeState(dir, env, CONVERT_ONLY);
    throw invalidDetails(details);
  }
  if (signal === undefined) return details ? native.readWorktreeState(dir, env, DETAILS) : native.readWorktreeState(dir, env);
  return readWithSignal(dir, env, signal, aborted, details);
}

const watchWorktreeState = makeWatchWorktreeState(
  native,
  {
    abortedState,
    invalidSignal,
    isAborted: (signal) => captured.isAborted(signal),
    listen(signal, onAbort) {
      captured.addListener(signal, 'abort', onAbort, { once: true });
      return () => captured.removeListener(signal, 'abort', onAbort);
    },
  },
  (dir, env) => native.readWorktreeState(dir, env, CONVERT_ONLY),
);

module.exports = { readWorktreeState, watchWorktreeState, WorktreeWatcher };
