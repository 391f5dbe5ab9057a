'use strict';

// The refresh() calls of one watcher that wait for their read. Each has an id, which the
// native side answers with the read's outcome (or nothing, when the watch closed first).

const ErrorClass = Error;
const scheduleImmediate = setImmediate;

function closedError() {
  const error = new ErrorClass('The watcher is closed');
  error.code = 'ERR_WATCHER_CLOSED';
  return error;
}

class PendingRefreshes {
  #waiting = new Map(); // id → { resolve, reject }
  #nextId = 1;
  #maxId;
  #answered = []; // [waiting entry, outcome] to resolve on a later turn
  #flushScheduled = false;

  constructor(maxId) {
    this.#maxId = maxId;
  }

  get size() {
    return this.#waiting.size;
  }

  // The id of a new refresh, settled through resolve and reject; ids wrap around at the
  // native side's limit.
  add(resolve, reject) {
    const id = this.#nextId;
    this.#nextId = id >= this.#maxId ? 1 : id + 1;
    this.#waiting.set(id, { resolve, reject });
    return id;
  }

  // The native side's answer to refresh `id`; false when none waits for it.
  answer(id, outcome) {
    const entry = this.#waiting.get(id);
    if (entry === undefined) return false;
    this.#waiting.delete(id);
    if (outcome === undefined) {
      entry.reject(closedError());
      return true;
    }
    // The native side sends a read's 'change' before its refresh answer; the promise still
    // settles on a later turn, so that `latest` holds the outcome whichever came first.
    this.#answered.push([entry, outcome]);
    if (!this.#flushScheduled) {
      this.#flushScheduled = true;
      scheduleImmediate(() => this.flush());
    }
    return true;
  }

  // Resolves the answered refreshes now.
  flush() {
    this.#flushScheduled = false;
    for (const [entry, outcome] of this.#answered.splice(0)) entry.resolve(outcome);
  }

  // Rejects every refresh still waiting for its read.
  rejectAll() {
    const entries = [...this.#waiting.values()];
    this.#waiting.clear();
    for (const entry of entries) entry.reject(closedError());
  }
}

module.exports = { PendingRefreshes, closedError };
