'use strict';

// The native module does all the work; this file only gives it its package entry.
const { readWorktreeState } = require('./build/Release/tarnel.node');

module.exports = { readWorktreeState };
