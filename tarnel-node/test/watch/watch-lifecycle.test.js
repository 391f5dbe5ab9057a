'use strict';

// Watchers ended while a read's git is running: close(), leaving for-await, an abort,
// unref() (the process exits), a worker's termination and process.exit(). Each runs in a
// child process and proves afterwards that no git is left, and, where the process goes on,
// that no thread beyond the runtime's and no descriptor is left and nothing was emitted
// after 'close'.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { GIT_ENV, PACKAGE_ROOT, fakeGit, gitRepo, runNode, tempDir } = require('../support/helpers');
const { isAlive, waitFor } = require('../support/git-and-proc');

// The first status is the real git's, so that the watcher has an outcome; every later git
// status logs its pid and hangs. Other gits (the watch's own queries) are the real one.
function hangingGit() {
  const state = tempDir('hang');
  const log = path.join(state, 'hung');
  const bin = fakeGit(`
case "$*" in
  *status*)
    if [ -e '${state}/first' ]; then
      echo $$ >> '${log}'
      exec /bin/sleep 60
    fi
    : > '${state}/first'
    ;;
esac
exec /usr/bin/git "$@"`);
  const pids = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map(Number) : []);
  return { env: { ...GIT_ENV, PATH: bin }, log, pids };
}

// Child side: a baseline once the runtime runs, then the watcher in a hanging read.
function childSource({ dir, env, log }, ending) {
  return `
    const fs = require('fs');
    const { readWorktreeState, watchWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
    const until = (check, what) => new Promise((resolve, reject) => {
      const started = Date.now();
      const poll = () => {
        if (check()) return resolve();
        if (Date.now() - started > 60000) return reject(new Error('gave up waiting for ' + what));
        setTimeout(poll, 10);
      };
      poll();
    });
    const fds = () => fs.readdirSync('/proc/self/fd').map((fd) => { try { return fd + ' ' + fs.readlinkSync('/proc/self/fd/' + fd); } catch { return null; } }).filter(Boolean).sort();
    const threads = () => fs.readdirSync('/proc/self/task').length;
    const pids = () => (fs.existsSync(${JSON.stringify(log)}) ? fs.readFileSync(${JSON.stringify(log)}, 'utf8').split('\\n').filter(Boolean).map(Number) : []);
    const gone = (pid) => { try { process.kill(pid, 0); return false; } catch { return true; } };
    const dir = ${JSON.stringify(dir)};
    const env = ${JSON.stringify(env)};
    const report = (result) => console.log(JSON.stringify(result));
    (async () => {
      await readWorktreeState(dir, ${JSON.stringify(GIT_ENV)});
      // The process's first private directory starts its reaper, whose input's descriptor is
      // the process's for its life: one socket, and nothing else, stays from a first watcher.
      const before = fds();
      const first = watchWorktreeState(dir, ${JSON.stringify(GIT_ENV)}, { debounceMs: 10 });
      await new Promise((resolve) => first.once('change', resolve));
      // The first outcome may come before the set-up; a refresh is answered after it.
      await first.refresh();
      await first.close();
      const added = () => fds().filter((fd) => !before.includes(fd));
      // The runtime's inotify instance and its mount table close just after.
      await until(() => added().every((fd) => fd.includes(' socket:[')), 'the first watcher descriptors to close');
      const reaperFds = added().map((fd) => fd.replace(/^\\d+ /, '').replace(/\\d+/, 'N'));
      const baseline = { fds: fds(), threads: threads() };
      const events = [];
      const watching = async (watcher) => {
        let closed = false;
        watcher.on('change', () => events.push(closed ? 'change after close' : 'change'));
        watcher.on('mode', () => events.push(closed ? 'mode after close' : 'mode'));
        watcher.on('close', () => { events.push(closed ? 'second close' : 'close'); closed = true; });
        await until(() => events.includes('change'), 'the first outcome');
        fs.writeFileSync(dir + '/touched-' + Date.now(), 'x');
        await until(() => pids().length > 0, 'the hanging git');
      };
      const closedOf = (watcher) => new Promise((resolve) => watcher.once('close', resolve));
      const settle = async () => {
        // Whatever was queued would arrive by now.
        await new Promise((resolve) => setTimeout(resolve, 300));
        report({ gitsLeft: pids().filter((pid) => !gone(pid)).length, pids: pids(), events,
                 fdsLeft: fds().filter((fd) => !baseline.fds.includes(fd)), threadsLeft: threads() - baseline.threads,
                 reaperFds });
      };
      ${ending}
    })().catch((error) => { console.error(error); process.exit(3); });`;
}

const ENDINGS = {
  'close()': `
      const watcher = watchWorktreeState(dir, env, { debounceMs: 10 });
      await watching(watcher);
      const done = closedOf(watcher);
      watcher.close();
      await done;
      const aliveAtClose = pids().filter((pid) => !gone(pid)).length;
      if (aliveAtClose !== 0) events.push('git alive at close');
      await settle();`,
  'await close()': `
      const watcher = watchWorktreeState(dir, env, { debounceMs: 10 });
      await watching(watcher);
      const stopped = watcher.close();
      // Idempotent: a later call gives the same promise, settling at the same point.
      if (watcher.close() !== stopped) events.push('another promise');
      const value = await stopped;
      if (value !== undefined) events.push('resolved with a value');
      if (!watcher.closed) events.push('not closed once close() settled');
      if (!events.includes('close')) events.push('settled before close');
      if (pids().some((pid) => !gone(pid))) events.push('git alive when close() settled');
      if (watcher.close() !== stopped) events.push('another promise after closing');
      await settle();`,
  'an abort': `
      const controller = new AbortController();
      const watcher = watchWorktreeState(dir, env, { debounceMs: 10, signal: controller.signal });
      await watching(watcher);
      const done = closedOf(watcher);
      controller.abort();
      await done;
      if (pids().some((pid) => !gone(pid))) events.push('git alive at close');
      await settle();`,
  'leaving for await': `
      const watcher = watchWorktreeState(dir, env, { debounceMs: 10 });
      watcher.on('close', () => events.push('close'));
      for await (const outcome of watcher) {
        events.push('change');
        fs.writeFileSync(dir + '/touched', 'x');
        await until(() => pids().length > 0, 'the hanging git');
        break;
      }
      if (!watcher.closed) events.push('not closed after the loop');
      if (pids().some((pid) => !gone(pid))) events.push('git alive at close');
      await settle();`,
  'a worker terminated': `
      const { Worker } = require('worker_threads');
      // Node keeps a descriptor of its own after the first worker with piped stdio.
      await new Worker('0', { eval: true }).terminate();
      await new Promise((resolve) => setTimeout(resolve, 300));
      baseline.fds = fds();
      const worker = new Worker(\`
        const { parentPort } = require('worker_threads');
        const w = require(${JSON.stringify(PACKAGE_ROOT)}).watchWorktreeState(\${JSON.stringify(dir)}, \${JSON.stringify(env)}, { debounceMs: 10 });
        w.once('change', () => { require('fs').writeFileSync(\${JSON.stringify(dir)} + '/touched', 'x'); });
      \`, { eval: true });
      await until(() => pids().length > 0, 'the hanging git');
      await worker.terminate();
      await until(() => pids().every(gone), 'the git to go');
      await until(() => threads() <= baseline.threads, 'the worker thread to go');
      await settle();`,
};

for (const [name, ending] of Object.entries(ENDINGS)) {
  test(`${name} with a git running leaves no git, thread or descriptor`, async () => {
    const dir = gitRepo();
    const git = hangingGit();
    const { status, stdout, stderr } = await runNode(childSource({ dir, ...git }, ending));
    assert.equal(status, 0, stderr);
    const result = JSON.parse(stdout.trim().split('\n').pop());
    assert.ok(result.pids.length > 0, 'a git was hanging');
    const expectedEvents = name === 'a worker terminated' ? [] : ['change', 'close'];
    assert.deepEqual(result, { gitsLeft: 0, pids: result.pids, events: expectedEvents, fdsLeft: [], threadsLeft: 0,
                               reaperFds: ['socket:[N]'] });
  });
}

// The process ends with the watcher in a read: its git must not outlive it.
const EXITS = {
  'unref(): the process exits': `
      const watcher = watchWorktreeState(dir, env, { debounceMs: 10 });
      await watching(watcher);
      watcher.unref();
      console.log('unref');`,
  'persistent: false: the process exits': `
      const watcher = watchWorktreeState(dir, env, { debounceMs: 10, persistent: false });
      await watching(watcher);
      console.log('waiting');`,
  'process.exit()': `
      const watcher = watchWorktreeState(dir, env, { debounceMs: 10 });
      await watching(watcher);
      process.exit(0);`,
};

for (const [name, ending] of Object.entries(EXITS)) {
  test(`${name} with a git running, and the git goes too`, async () => {
    const dir = gitRepo();
    const git = hangingGit();
    const { status, signal, stderr } = await runNode(childSource({ dir, ...git }, ending));
    assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' });
    assert.ok(git.pids().length > 0, 'a git was hanging');
    await waitFor(() => git.pids().every((pid) => !isAlive(pid)), 'the hanging git to be gone');
  });
}

// A pending refresh() holds the event loop as a pending read does, whatever the watcher's
// own ref; once it has settled, an unreferenced watcher lets the process end again.
test('a pending refresh() keeps the process alive, also for a watcher that does not', async (t) => {
  const dir = gitRepo();
  const starts = {
    'persistent: false': `watchWorktreeState(dir, env, { debounceMs: 10, persistent: false })`,
    'unref()': `watchWorktreeState(dir, env, { debounceMs: 10 }).unref()`,
    'unref() after ref()': `watchWorktreeState(dir, env, { debounceMs: 10, persistent: false }).ref().unref()`,
  };
  for (const [name, start] of Object.entries(starts)) {
    await t.test(name, async () => {
      const source = `
        const { watchWorktreeState } = require(${JSON.stringify(PACKAGE_ROOT)});
        const dir = ${JSON.stringify(dir)};
        const env = ${JSON.stringify(GIT_ENV)};
        const watcher = ${start};
        watcher.refresh().then((outcome) => console.log('refreshed', outcome.state.branch));`;
      const result = await runNode(source);
      assert.deepEqual(result, { status: 0, signal: null, stdout: 'refreshed main\n', stderr: '' });
    });
  }
});
