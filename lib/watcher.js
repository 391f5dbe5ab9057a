'use strict';

// The watcher of one working tree: the native stream of outcomes (see
// tarnel-node/src/watch_worktree_state/export.hpp) behind an EventEmitter that is also
// async-iterable.

const { EventEmitter } = require('node:events');

const native = require('./native.js');
const { ChangeFeed, asyncIterator } = require('./change-feed.js');
const { LoopHold } = require('./loop-hold.js');
const { PendingRefreshes, closedError } = require('./refreshes.js');
const {
  EMPTY_OPTIONS,
  PromiseClass,
  booleanOption,
  integerOption,
  isAborted,
  onAbort,
  readOptionBits,
  signalAborted,
} = require('./options.js');

// Taken at load, as options.js does, so that replacing them later changes no watcher.
const TypeErrorClass = TypeError;
const { freeze } = Object;
// From util rather than Symbol.for, which a caller may have replaced before the require.
// Bun builds util.inspect on first use with the realm's built-ins, which a caller may have
// made throw; the symbol is the registered one, as Node documents it.
const inspectCustom = (() => {
  try {
    return require('node:util').inspect.custom;
  } catch {
    return Symbol.for('nodejs.util.inspect.custom');
  }
})();
// A test's own option (never documented): each read on git's caches is checked against
// plain reads around it, and a difference ends the process with both outcomes.
// A caller may have replaced Symbol before the require: then there is no such option.
const VERIFY_FAST_READS = typeof Symbol === 'function' && typeof Symbol.for === 'function'
  ? Symbol.for('tarnel.test.verifyFastReads') : undefined;
const hasOwn = Object.hasOwn;
const nextTick = process.nextTick;

const {
  EVENT_CHANGE,
  EVENT_MODE,
  EVENT_REFRESHED,
  DEFAULT_DEBOUNCE_MS,
  MAX_DEBOUNCE_MS,
  MAX_POLL_MS,
  MAX_REFRESH_ID,
} = native.watchWorktreeState;
const { CONVERT_ONLY } = native.readWorktreeState;

// Only watchWorktreeState makes watchers: it alone holds the token that the constructor
// asks for, and the name of the method through which it hands a watcher its abort
// listener's remover.
const CONSTRUCT_TOKEN = Symbol('WorktreeWatcher');
const SET_SIGNAL_REMOVER = Symbol('setSignalRemover');

// The directory as util.inspect shows it: the one watched, which the native side makes
// absolute when the watcher starts by putting the process's directory before a relative one
// (no `..` taken lexically: a link before it would be skipped). A relative one stays as given
// when the process's directory is gone (process.cwd() throws then), as it does natively.
const { cwd: processDirectory } = process;
function shownDirectory(directory) {
  if (typeof directory !== 'string' || directory[0] === '/') return directory;
  try {
    const base = processDirectory();
    // As the native side does: "." and a leading "./" go, `..` stays.
    let start = 0;
    while (directory[start] === '.' && directory[start + 1] === '/') start += 2;
    // By index, not with String.prototype.slice, which a caller may have replaced.
    let rest = start === 0 ? directory : '';
    for (let i = start; start !== 0 && i < directory.length; i += 1) rest += directory[i];
    if (rest === '.' || rest === '') return base;
    return base[base.length - 1] === '/' ? `${base}${rest}` : `${base}/${rest}`;
  } catch {
    return directory;
  }
}

class WorktreeWatcher extends EventEmitter {
  #control = null;
  #feed = new ChangeFeed();
  #refreshes = new PendingRefreshes(MAX_REFRESH_ID);
  #loop;
  #mode;
  #directory;
  #lastReadPath = 'off'; // what readPath said last, kept once the native side is gone
  #dropSignal = null;
  #stopped = null; // what close() returns, made at its first call
  #onStopped = [];

  constructor(token, start, mode, directory) {
    super();
    if (token !== CONSTRUCT_TOKEN) {
      const error = new TypeErrorClass('Illegal constructor: use watchWorktreeState()');
      error.code = 'ERR_ILLEGAL_CONSTRUCTOR';
      throw error;
    }
    this.#mode = mode;
    this.#directory = shownDirectory(directory);
    const control = start === null ? null : start((event) => this.#onEvent(event), (error) => this.#settleClose(error));
    this.#loop = new LoopHold(control, () => this.#refreshes.size);
    if (control === null) {
      // An aborted signal, before the call or while the environment was converted: closed
      // from the start, and nothing was started.
      this.#feed.stop(true);
      nextTick(() => this.#settleClose(undefined));
      return;
    }
    this.#control = control;
  }

  get latest() {
    return this.#feed.latest;
  }

  get mode() {
    return this.#mode;
  }

  get closed() {
    return this.#feed.ended;
  }

  // How the reads run: "fast" on git's own caches, "pending" before the first read decides,
  // "off" when not asked for or in poll mode, else why they run the plain way.
  get readPath() {
    if (this.#control === null) return this.#lastReadPath;
    this.#lastReadPath = this.#control.readPath();
    return this.#lastReadPath;
  }

  refresh() {
    if (this.#feed.stopping) return PromiseClass.reject(closedError());
    return new PromiseClass((resolve, reject) => {
      const id = this.#refreshes.add(resolve, reject);
      this.#loop.update();
      this.#control.refresh(id);
    });
  }

  // Resolves once the watcher has stopped: 'close' emitted, closed true and no git of
  // its own left. Every call returns the same promise.
  close() {
    if (this.#stopped === null) this.#stopped = this.#whenClosed();
    if (!this.#feed.stopping) {
      this.#feed.stop();
      this.#refreshes.rejectAll();
      this.#loop.update();
      this.#control.close();
    }
    return this.#stopped;
  }

  ref() {
    this.#loop.ref();
    return this;
  }

  unref() {
    this.#loop.unref();
    return this;
  }

  [inspectCustom](depth, options, inspect) {
    const name = options.stylize('WorktreeWatcher', 'special');
    if (depth < 0) return `[${name}]`;
    const shown = { directory: this.#directory, mode: this.#mode, closed: this.closed };
    return `${name} ${inspect(shown, { ...options, depth: options.depth === null ? null : options.depth - 1 })}`;
  }

  [asyncIterator]() {
    return this.#feed.iterator(() => this.close(), () => this.#whenClosed());
  }

  // Internal: the abort listener's remover, set by watchWorktreeState.
  [SET_SIGNAL_REMOVER](dropSignal) {
    this.#dropSignal = dropSignal;
  }

  // Settles just after 'close' is emitted, whatever listeners were removed or threw.
  #whenClosed() {
    if (this.#feed.ended) return PromiseClass.resolve();
    return new PromiseClass((resolve) => {
      this.#onStopped.push(resolve);
    });
  }

  #onEvent(event) {
    const kind = event[0];
    const payload = event[1];
    if (kind === EVENT_REFRESHED) {
      if (this.#refreshes.answer(event[2], payload)) this.#loop.update();
      return;
    }
    if (this.#feed.stopping) return;
    if (kind === EVENT_MODE) {
      this.#mode = payload;
      this.emit('mode', payload);
      return;
    }
    if (kind === EVENT_CHANGE) {
      this.#feed.deliver(payload);
      // What changed since the last 'change': the iterator's collapsing would make it wrong
      // there, so only the event has it. Frozen, since every listener gets the same one.
      const changes = event[3];
      freeze(changes.paths);
      freeze(changes);
      this.emit('change', payload, changes);
      this.#refreshes.flush();
    }
  }

  #settleClose(error) {
    if (this.#feed.ended) return;
    const waiting = this.#feed.end(error);
    if (this.#control !== null) this.#control.releasePaths();
    this.#loop.release();
    if (this.#dropSignal !== null) {
      this.#dropSignal();
      this.#dropSignal = null;
    }
    this.#refreshes.flush();
    this.#refreshes.rejectAll();
    try {
      for (const iteration of waiting) iteration.end(error);
      // An iteration in progress takes the error; 'error' is emitted when someone listens
      // or nobody iterates, so that a fault is never silent (unheard, it is thrown, and
      // ends the process as an uncaught exception).
      if (error !== undefined && (this.listenerCount('error') > 0 || waiting.length === 0)) this.emit('error', error);
    } finally {
      // Also when an 'error' listener threw: the watcher has stopped all the same.
      try {
        this.emit('close');
      } finally {
        for (const resolve of this.#onStopped.splice(0)) resolve();
      }
    }
  }
}

// options: already known to be an object. Returns the watch's settings, or throws; without a
// prototype, as the native start reads them, so that nothing put on Object.prototype is read.
function watchSettings(options) {
  return {
    __proto__: null,
    debounceMs: integerOption('debounceMs', options.debounceMs, DEFAULT_DEBOUNCE_MS, 0, MAX_DEBOUNCE_MS),
    pollMs: integerOption('pollMs', options.pollMs, -1, 1, MAX_POLL_MS),
    persistent: booleanOption('persistent', options.persistent, true),
    readBits: readOptionBits(options),
    fastReads: booleanOption('fastReads', options.fastReads, true),
    verifyFastReads: VERIFY_FAST_READS !== undefined && hasOwn(options, VERIFY_FAST_READS) && options[VERIFY_FAST_READS] === true,
  };
}

function watchWorktreeState(dir, env, options) {
  let settings = watchSettings(EMPTY_OPTIONS);
  let signal;
  let aborted = false;
  if (options !== null && typeof options === 'object') {
    try {
      settings = watchSettings(options);
      signal = options.signal;
      if (signal !== undefined) aborted = signalAborted(signal);
    } catch (error) {
      // Wrong dir or env throw first, as for readWorktreeState.
      native.readWorktreeState(dir, env, CONVERT_ONLY);
      throw error;
    }
  }
  const mode = settings.pollMs >= 0 ? 'poll' : 'events';
  if (aborted) {
    native.readWorktreeState(dir, env, CONVERT_ONLY);
    return new WorktreeWatcher(CONSTRUCT_TOKEN, null, mode, dir);
  }
  // A getter of the environment may abort the signal while it is converted; the native
  // side asks again before it starts anything.
  const abortedNow = signal === undefined ? undefined : () => isAborted(signal);
  const start = (onEvent, onClose) =>
    native.watchWorktreeState(dir, env, { __proto__: null, ...settings, onEvent, onClose, aborted: abortedNow });
  const watcher = new WorktreeWatcher(CONSTRUCT_TOKEN, start, mode, dir);
  if (!settings.persistent) watcher.unref();
  if (signal !== undefined) watcher[SET_SIGNAL_REMOVER](onAbort(signal, () => watcher.close()));
  return watcher;
}

module.exports = { WorktreeWatcher, watchWorktreeState };
