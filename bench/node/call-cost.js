'use strict';
// JavaScript-thread time of one readWorktreeState call: argument conversion, the promise and
// the submission of the work, measured around bursts of 200 calls, median of 25 bursts, with
// process.env and with a small plain object. The reads go to a directory that does not exist.
//
//   node bench/node/call-cost.js [package dir ...]   default: this checkout

const path = require('node:path');

const SMALL = process.env.TARNEL_CALL_COST_EMPTY ? {} : { PATH: '/usr/bin:/bin', HOME: '/tmp', LANG: 'C.UTF-8', TERM: 'xterm' };
const DIR = '/nonexistent-tarnel-bench';
const BURST = 200;

async function perCallMicros(readWorktreeState, env) {
  const samples = [];
  for (let round = 0; round < 30; round += 1) {
    const calls = [];
    const started = process.hrtime.bigint();
    for (let i = 0; i < BURST; i += 1) calls.push(readWorktreeState(DIR, env));
    const elapsed = process.hrtime.bigint() - started;
    await Promise.all(calls);
    if (round >= 5) samples.push(Number(elapsed) / BURST / 1000);
  }
  samples.sort((a, b) => a - b);
  return samples[samples.length >> 1];
}

(async () => {
  const packages = process.argv.length > 2 ? process.argv.slice(2) : [path.resolve(__dirname, '..', '..')];
  console.log(`process.env holds ${Object.keys(process.env).length} variables`);
  console.log('| package | process.env µs/call | small object µs/call |\n|---|---:|---:|');
  for (const dir of packages) {
    const { readWorktreeState } = require(path.resolve(dir));
    const withProcessEnv = await perCallMicros(readWorktreeState, process.env);
    const withSmall = await perCallMicros(readWorktreeState, SMALL);
    console.log(`| ${dir} | ${withProcessEnv.toFixed(2)} | ${withSmall.toFixed(2)} |`);
  }
})();
