'use strict';
// The JavaScript thread's CPU time for one 'change' of a watcher on a large tree: a file made
// (then removed, alternately) in the bench's huge repository (1,000 tracked, 500,000
// untracked), timed with the thread's own scheduler figure (/proc/thread-self/schedstat) from
// just before the write to the 'change' listener, and to 300 ms later (what the engine does
// once idle: a collection of what the change left). Between the write and the change the
// thread only waits, so this is the encoding of the outcome and its changes, and the listener.
// Also the process's CPU time over the same span, every thread (the runtime's parse and the
// changes' comparison too), not the gits it ran.
//
//   node bench/node/watch-js-thread.js [REPO]     (TARNEL_WATCH_RUNS=20, TARNEL_WATCH_DETAILS=1)

const fs = require('node:fs');
const path = require('node:path');
const { once } = require('node:events');

const ROOT = path.resolve(__dirname, '..', '..');
const { watchWorktreeState } = require(ROOT);
const { ensureRepos, gitEnv } = require('./repos');
const { quantile } = require('./watch-process');

const cpuNs = () => Number(fs.readFileSync('/proc/thread-self/schedstat', 'utf8').split(' ')[0]);
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

async function main() {
  const name = process.argv[2] || 'huge';
  const runs = Number(process.env.TARNEL_WATCH_RUNS || 20);
  const details = process.env.TARNEL_WATCH_DETAILS === '1';
  const { home, manifests } = ensureRepos(path.join(ROOT, 'build', 'bench-repos'), [name]);
  const dir = manifests[name].dir;
  const file = path.join(dir, 'bench-js-thread.txt');
  fs.rmSync(file, { force: true });
  const watcher = watchWorktreeState(dir, gitEnv(home), { debounceMs: 50, details });
  await once(watcher, 'change');
  const toListener = [];
  const toIdle = [];
  const process_ = [];
  let changed = 0;
  for (let i = 0; i < runs + 2; i += 1) {
    const start = cpuNs();
    const usage = process.cpuUsage();
    if (i % 2 === 0) fs.writeFileSync(file, `${i}\n`);
    else fs.rmSync(file);
    const [, changes] = await once(watcher, 'change');
    const atListener = cpuNs();
    changed += changes.paths.length;
    await sleep(300);
    // The first two warm the engine's code up.
    if (i >= 2) {
      toListener.push((atListener - start) / 1e6);
      toIdle.push((cpuNs() - start) / 1e6);
      const { user, system } = process.cpuUsage(usage);
      process_.push((user + system) / 1e3);
    }
  }
  const readPath = watcher.readPath;
  await watcher.close();
  fs.rmSync(file, { force: true });
  const fmt = (samples) => `median ${quantile(samples, 0.5).toFixed(2)} ms, p90 ${quantile(samples, 0.9).toFixed(2)} ms`;
  console.log(`${name}${details ? ' (details)' : ''}, readPath ${readPath}, ${runs} changes (${changed} paths changed in all)`);
  console.log(`  JS thread to the listener: ${fmt(toListener)}`);
  console.log(`  JS thread to 300 ms later: ${fmt(toIdle)}`);
  console.log(`  the process, every thread, to 300 ms later (not its gits): ${fmt(process_)}`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
