'use strict';

// The worker runtime and the module file: two "tarnel-git" threads per process, shared
// by worker threads, and a single exported symbol.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const { ADDON_PATH, GIT_ENV, PACKAGE_ROOT, gitRepo, runNode, threadNames } = require('../support/helpers');

const RUNTIME_THREAD = 'tarnel-git';

function countRuntimeThreads(names) {
  return names.filter((name) => name === RUNTIME_THREAD).length;
}

test('loading the module starts exactly two tarnel-git threads', () => {
  assert.equal(typeof readWorktreeState, 'function');
  assert.equal(countRuntimeThreads(threadNames()), 2);
});

test('the thread count ignores processor count and environment', async () => {
  const source = `
    require(${JSON.stringify(PACKAGE_ROOT)});
    const fs = require('fs');
    const names = fs.readdirSync('/proc/self/task').map((t) => fs.readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim());
    console.log(JSON.stringify({ names, processors: require('os').availableParallelism() }));`;
  // One processor only, through the affinity mask the child inherits, and a large
  // libuv pool size in its environment.
  const { status, stdout, stderr } = await runNode(source, {
    env: { ...process.env, UV_THREADPOOL_SIZE: '32' },
    launcher: ['taskset', '-c', '0'],
  });
  assert.equal(status, 0, stderr);
  const { names, processors } = JSON.parse(stdout);
  assert.equal(processors, 1);
  assert.equal(countRuntimeThreads(names), 2);
});

test('worker threads share the runtime and can call the function', async (t) => {
  const repo = gitRepo();
  const cases = [
    { name: 'loaded in the main thread first', mainLoads: true },
    { name: 'loaded only in the worker', mainLoads: false },
  ];
  for (const { name, mainLoads } of cases) {
    await t.test(name, async () => {
      const source = `
        const { Worker } = require('worker_threads');
        const fs = require('fs');
        const names = () => fs.readdirSync('/proc/self/task').map((t) => { try { return fs.readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim(); } catch { return ''; } });
        ${mainLoads ? `require(${JSON.stringify(PACKAGE_ROOT)});` : ''}
        const worker = new Worker(\`
          const { parentPort } = require('worker_threads');
          const { readWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
          readWorktreeState(${JSON.stringify(repo)}, ${JSON.stringify(GIT_ENV)}).then((outcome) => parentPort.postMessage(outcome));
          // Stays alive, holding the runtime, until the main thread has looked.
          parentPort.on('message', () => {});
        \`, { eval: true });
        worker.once('message', (outcome) => {
          console.log(JSON.stringify({ outcome, threads: names().filter((n) => n === 'tarnel-git').length }));
          worker.terminate();
        });`;
      const { status, signal, stdout, stderr } = await runNode(source);
      assert.equal(status, 0, stderr);
      assert.equal(signal, null);
      const { outcome, threads } = JSON.parse(stdout);
      assert.equal(outcome.state.branch, 'main');
      assert.equal(threads, 2);
    });
  }
});

test('loading the file again in one environment gives a second working function', async () => {
  const again = { exports: {} };
  process.dlopen(again, ADDON_PATH);
  assert.notEqual(again.exports.readWorktreeState, readWorktreeState);
  const outcome = await again.exports.readWorktreeState(gitRepo(), GIT_ENV);
  assert.equal(outcome.state.branch, 'main');
  assert.equal(countRuntimeThreads(threadNames()), 2);
});

test('the module exports napi_register_module_v1 and nothing else', () => {
  const symbols = execFileSync('nm', ['-D', '--defined-only', ADDON_PATH], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean)
    .map((line) => line.trim().split(/\s+/).pop());
  assert.deepEqual(symbols, ['napi_register_module_v1']);
});
