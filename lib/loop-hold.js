'use strict';

// Whether a watcher's native handle holds the event loop: as ref() and unref() last asked,
// and whatever they asked while a refresh is pending, as a pending read holds it.

class LoopHold {
  #control; // the native handle; null once it is gone
  #pending; // () => the number of refreshes pending
  #persistent = true;
  #held = true; // the native handle holds the loop at the start

  constructor(control, pending) {
    this.#control = control;
    this.#pending = pending;
  }

  ref() {
    this.#persistent = true;
    this.update();
  }

  unref() {
    this.#persistent = false;
    this.update();
  }

  // After the number of pending refreshes changed.
  update() {
    if (this.#control === null) return;
    const hold = this.#persistent || this.#pending() > 0;
    if (hold === this.#held) return;
    this.#held = hold;
    if (hold) this.#control.ref();
    else this.#control.unref();
  }

  // The watcher has closed: its handle holds nothing any more.
  release() {
    this.#control = null;
  }
}

module.exports = { LoopHold };
