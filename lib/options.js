'use strict';

// What readWorktreeState and watchWorktreeState share on the JavaScript side: the errors
// they throw, the checks of their options and the handling of an AbortSignal, so that the
// same wrong option gives the same error in both.
//
// The built-ins these need are taken once, at load, so that code replacing them later
// cannot change a call. A built-in that cannot be read at load (a throwing getter put in
// its place) must not make the require throw; the first use of a signal tries again.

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
    };
  } catch {
    return null;
  }
}
let signals = capture();

// The options of a call given none, as Node's kEmptyObject: frozen and without a
// prototype, so that a property put on Object.prototype elsewhere (pollMs, details) is not
// read as an option. A caller's own options object is read as Node reads one, inherited
// properties included.
const EMPTY_OPTIONS = Object.freeze({ __proto__: null });
// addEventListener's options, which it reads as properties too.
const ONCE = Object.freeze({ __proto__: null, once: true });

const PromiseClass = Promise;
const ErrorClass = Error;
const TypeErrorClass = TypeError;
const RangeErrorClass = RangeError;
const { isInteger } = Number;

// By its type only: a value's contents may be a secret, and messages end up in logs.
function received(value) {
  return value === null ? 'null' : `type ${typeof value}`;
}

function invalidArgType(name, what, value) {
  const error = new TypeErrorClass(`The "options.${name}" property must be ${what}. Received ${received(value)}`);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

function abortError(reason) {
  const error = new ErrorClass('The operation was aborted', { cause: reason });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

function rejected(error) {
  return new PromiseClass((resolve, reject) => reject(error));
}

// The option `name`, already read: undefined gives the fallback, anything but a boolean
// throws.
function booleanOption(name, value, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== 'boolean') throw invalidArgType(name, 'of type boolean', value);
  return value;
}

// The option `name`, already read: undefined gives the fallback, anything but an integer
// in min..max throws.
function integerOption(name, value, fallback, min, max) {
  if (value === undefined) return fallback;
  if (typeof value !== 'number') throw invalidArgType(name, 'of type number', value);
  if (!isInteger(value) || value < min || value > max) {
    // A number out of range is shown: it is the limit that was missed, and never a secret.
    const error = new RangeErrorClass(
      `The value of "options.${name}" is out of range. It must be an integer >= ${min} && <= ${max}. Received ${String(value)}`,
    );
    error.code = 'ERR_OUT_OF_RANGE';
    throw error;
  }
  return value;
}

// The options that change what is read, for both functions: each a boolean checked as
// booleanOption does, read once in this order, and its bit, read from the native function
// (see tarnel-node/src/arguments/read_options.hpp). A new read option is one row here.
const { readWorktreeState: nativeRead } = require('./native.js');
const READ_OPTIONS = Object.freeze([
  Object.freeze(['details', nativeRead.DETAILS]),
  Object.freeze(['aheadBehind', nativeRead.AHEAD_BEHIND]),
  Object.freeze(['stash', nativeRead.STASH]),
  Object.freeze(['counts', nativeRead.COUNTS]),
  Object.freeze(['operation', nativeRead.OPERATION]),
]);

// The read options that take one of git's values: each value's bits, read from the native
// function. The first is what a read does when the option is not given.
const choices = (entries) => Object.freeze({ __proto__: null, ...entries });
const READ_OPTION_VALUES = Object.freeze([
  Object.freeze(['untrackedFiles', choices({
    all: 0, normal: nativeRead.UNTRACKED_FILES_NORMAL, no: nativeRead.UNTRACKED_FILES_NO,
  })]),
  Object.freeze(['ignoreSubmodules', choices({
    none: nativeRead.IGNORE_SUBMODULES_NONE,
    untracked: nativeRead.IGNORE_SUBMODULES_UNTRACKED,
    dirty: nativeRead.IGNORE_SUBMODULES_DIRTY,
    all: nativeRead.IGNORE_SUBMODULES_ALL,
  })]),
]);
const VALUE_LISTS = Object.freeze({
  __proto__: null,
  untrackedFiles: "'all', 'normal', 'no'",
  ignoreSubmodules: "'none', 'untracked', 'dirty', 'all'",
});

// The option `name`, already read: undefined gives 0, one of `values`' names its bits,
// anything else throws.
function valueOption(name, value, values) {
  if (value === undefined) return 0;
  if (typeof value !== 'string') throw invalidArgType(name, 'of type string', value);
  const bits = values[value];
  if (bits === undefined) {
    const error = new TypeErrorClass(`The "options.${name}" property must be one of ${VALUE_LISTS[name]}. Received ${received(value)}`);
    error.code = 'ERR_INVALID_ARG_VALUE';
    throw error;
  }
  return bits;
}

// The bits of the read options in `options`, an object: each boolean one that is true,
// then the value of each value option; throws as booleanOption and valueOption do for the
// first that is wrong.
function readOptionBits(options) {
  let bits = 0;
  for (let i = 0; i < READ_OPTIONS.length; i += 1) {
    const [name, bit] = READ_OPTIONS[i];
    if (booleanOption(name, options[name], false)) bits |= bit;
  }
  for (let i = 0; i < READ_OPTION_VALUES.length; i += 1) {
    const [name, values] = READ_OPTION_VALUES[i];
    bits |= valueOption(name, options[name], values);
  }
  return bits;
}

// Whether `signal` (an option already read) is aborted; throws unless it is an AbortSignal.
// AbortSignal's own getter tells an AbortSignal from anything else: it throws for any
// other receiver.
function signalAborted(signal) {
  if (signals === null) signals = capture();
  if (signals !== null) {
    try {
      return signals.isAborted(signal);
    } catch {
      // not an AbortSignal
    }
  }
  throw invalidArgType('signal', 'an instance of AbortSignal', signal);
}

function isAborted(signal) {
  return signals.isAborted(signal);
}

function reasonOf(signal) {
  return signals.reasonOf(signal);
}

// promise.then(onFulfilled, onRejected) as it was at load; for a signal that
// signalAborted accepted, like the three below.
function then(promise, onFulfilled, onRejected) {
  return signals.then(promise, onFulfilled, onRejected);
}

// Calls onAbort once on the signal's abort; returns the function that stops listening.
function onAbort(signal, listener) {
  signals.addListener(signal, 'abort', listener, ONCE);
  return () => signals.removeListener(signal, 'abort', listener);
}

module.exports = {
  EMPTY_OPTIONS,
  PromiseClass,
  abortError,
  booleanOption,
  integerOption,
  isAborted,
  onAbort,
  reasonOf,
  rejected,
  readOptionBits,
  signalAborted,
  then,
};
