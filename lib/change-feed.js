'use strict';

// The changes one watcher delivers and the async iterators that take them, kept apart from
// the class as Node keeps watch()'s iterator apart from FSWatcher. An iterator yields the
// newest change it has not seen (changes made while its consumer was busy collapse into the
// last one), and ends with the watcher: with its error, once, when it failed.

const { PromiseClass } = require('./options.js');

// Taken at load, as options.js does, so that replacing it later changes no iterator.
const asyncIterator = Symbol.asyncIterator;

class ChangeFeed {
  #latest = undefined;
  #count = 0; // changes delivered so far
  #stopping = false; // close() called, or closed from the native side: nothing more is delivered
  #ended = false; // the watcher has closed
  #startedNothing = false; // closed from the start: nothing will come, not even the end
  #error = undefined;
  #waiting = new Set(); // iterators with a next() not yet settled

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
    for (const iteration of [...this.#waiting]) iteration.change(outcome, count);
  }

  stop(startedNothing = false) {
    this.#stopping = true;
    this.#startedNothing = startedNothing;
  }

  // The watcher has closed, with `error` when it failed. Returns the iterations that were
  // waiting, for the caller to end (end(error)) once it has settled its own promises.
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
    const feed = this;
    let seen = 0;
    const pending = [];
    const iteration = {
      thrown: false, // this iterator has given the watcher's error already
      change(latest, count) {
        const next = pending.shift();
        if (next === undefined) return;
        seen = count;
        if (pending.length === 0) feed.#waiting.delete(iteration);
        next.resolve({ value: latest, done: false });
      },
      end(error) {
        if (error !== undefined) iteration.thrown = true;
        for (const next of pending.splice(0)) {
          if (error !== undefined) {
            next.reject(error);
            error = undefined; // once: later calls end the iteration
          } else {
            next.resolve({ value: undefined, done: true });
          }
        }
      },
    };
    return {
      next() {
        if (pending.length === 0 && !feed.#stopping && feed.#count > seen) {
          seen = feed.#count;
          return PromiseClass.resolve({ value: feed.#latest, done: false });
        }
        if (feed.#stopping && pending.length === 0) {
          if (feed.#ended && feed.#error !== undefined && !iteration.thrown) {
            iteration.thrown = true;
            return PromiseClass.reject(feed.#error);
          }
          if (feed.#ended || feed.#startedNothing) return PromiseClass.resolve({ value: undefined, done: true });
        }
        return new PromiseClass((resolve, reject) => {
          pending.push({ resolve, reject });
          feed.#waiting.add(iteration);
        });
      },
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
}

module.exports = { ChangeFeed, asyncIterator };
