'use strict';

const native = require('./lib/load-binary.js').loadBinary();

// The environment object is read here and handed over as one string, name NUL value NUL
// for each property: a for-in loop over process.env is about twice as fast as reading it
// property by property through Node-API, and over a plain object many times faster. It
// visits the same properties in the same order (own and inherited enumerable string
// keys) and leaves out undefined values, as the native conversion does.
function packEnvironment(env) {
  let packed = '';
  for (const name in env) {
    const value = env[name];
    if (value === undefined) continue;
    if (typeof value !== 'string' || name.includes('\0') || value.includes('\0')) return undefined;
    packed += `${name}\0${value}\0`;
  }
  return packed;
}

function readWorktreeState(dir, env) {
  // Anything the packed form cannot carry goes to the native conversion as it is, which
  // throws or converts exactly as it would have: a directory that is not a string (its
  // error comes first), an environment that is not an object, a value that is not a
  // string (its getter then runs a second time), a NUL.
  if (typeof dir === 'string' && env !== null && (typeof env === 'object' || typeof env === 'function')) {
    const packed = packEnvironment(env);
    if (packed !== undefined) return native.readWorktreeState(dir, env, packed);
  }
  return native.readWorktreeState(dir, env);
}

module.exports = { readWorktreeState };
