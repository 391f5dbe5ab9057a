'use strict';

// The changes one watcher delivers and the async iterators that take them, kept apart from
// the class as Node keeps watch()'s iterator apart from FSWatcher. An iterator yields the
// newest change it has not seen (changes made while its consumer was busy collapse into the
// last one), and ends with the watcher: with its error, once, when it failed.

const { PromiseClass } = require('./options.js');

// Taken at load, as options.js does, so that replacing it later changes no iterator.
const asyncIterator = Symbol.asyncIterator;

// One iterator's next() calls still waiting for a change, or for the end.
class Waiting {
  seen = 0; // the count of the last change this iterator gave
  thrown = false; // this iterator has given the watcher's error already
  #nexts = [];
  #onEmpty;

  constructor(onEmpty) {
    this.#onEmpty = onEmpty;
  }

  get empty() {
    return this.#nexts.length === 0;
  }

  // A next() call's result, settled by change() or end().
  wait() {
    return new PromiseClass((resolve, reject) => {
      this.#nexts.push({ resolve, reject });
    });
  }

  change(latest, count) {
    const next = this.#nexts.shift();
    if (next === undefined) return;
    this.seen = count;
    if (this.#nexts.length === 0) this.#onEmpty(this);
    next.resolve({ value: latest, done: false });
  }

  end(error) {
    if (error !== undefined) this.thrown = true;
    for (const next of this.#nexts.splice(0)) {
      if (error !== undefined) {
        next.reject(error);
        error = undefined; // once: later calls end the iteration
      } else {
        next.resolve({ value: undefined, done: true });
      }
    }
  }
}

class ChangeFeed {
  #latest = undefined;
  #count = 0; // changes delivered so far
  #stopping = false; // close() called, or closed from the native side: nothing more is delivered
  #ended = false; // the watcher has closed
  #startedNothing = false; // closed from the start: nothing will come, not even the end
  #error = undefined;
  #waiting = new Set(); // the Waiting of each iterator with a next() not yet settled

  get latest() {
    return this.#latest;
  }

  get stopping() {
    return this.#stopping;
  }

  get ended() {
    return this.#ended;
  }

  deliver(outcome) {
    this.#latest = outcome;
    this.#count += 1;
    const count = this.#count;
    for (const waiting of [...this.#waiting]) waiting.change(outcome, count);
  }

  stop(startedNothing = false) {
    this.#stopping = true;
    this.#startedNothing = startedNothing;
  }

  // The watcher has closed, with `error` when it failed. Returns the Waiting of each
  // iterator that waits, for the caller to end (end(error)) once it has settled its own
  // promises.
  end(error) {
    this.#stopping = true;
    this.#ended = true;
    this.#error = error;
    const waiting = [...this.#waiting];
    this.#waiting.clear();
    return waiting;
  }

  // `close` and `whenClosed`: the watcher's close() and the promise that it has stopped.
  iterator(close, whenClosed) {
    const waiting = new Waiting((done) => this.#waiting.delete(done));
    return {
      next: () => this.#next(waiting),
      return() {
        close();
        return whenClosed().then(() => ({ value: undefined, done: true }));
      },
      throw(error) {
        close();
        return whenClosed().then(() => PromiseClass.reject(error));
      },
      [asyncIterator]() {
        return this;
      },
    };
  }

  #next(waiting) {
    if (waiting.empty && !this.#stopping && this.#count > waiting.seen) {
      waiting.seen = this.#count;
      return PromiseClass.resolve({ value: this.#latest, done: false });
    }
    if (this.#stopping && waiting.empty) {
      if (this.#ended && this.#error !== undefined && !waiting.thrown) {
        waiting.thrown = true;
        return PromiseClass.reject(this.#error);
      }
      if (this.#ended || this.#startedNothing) return PromiseClass.resolve({ value: undefined, done: true });
    }
    const result = waiting.wait();
    this.#waiting.add(waiting);
    return result;
  }
}

module.exports = { ChangeFeed, asyncIterator };
