'use strict';

// The native module, loaded once for index.js and the watcher.
module.exports = require('./load-binary.js').loadBinary();
