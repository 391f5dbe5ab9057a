'use strict';

// The package's exports; lib/ holds their implementations.

const { readWorktreeState } = require('./lib/read.js');
const { WorktreeWatcher, watchWorktreeState } = require('./lib/watcher.js');

module.exports = { readWorktreeState, watchWorktreeState, WorktreeWatcher };
