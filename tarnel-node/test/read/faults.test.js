'use strict';

// Faults from outside the module: environments torn down and processes ending with calls
// in flight, gits killed by someone else, working trees that vanish while their calls
// queue, and a process out of file descriptors.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { readWorktreeState } = require('../../..');
const {
  CHILD_PRELUDE,
  PACKAGE_ROOT,
  PORCELAIN_EMPTY,
  PORCELAIN_EMPTY_STATE,
  fakeGit,
  gitRepo,
  isAlive,
  processStat,
  processesWithToken,
  realGitEnv,
  runNode,
  statusOutput,
  tempDir,
  waitFor,
} = require('../support/git-and-proc');
const { assertSameOutcome, expectedOutcome } = require('../support/porcelain-reference');

const FIXTURES = path.join(__dirname, '..', 'support', 'git-and-proc.js');
const json = JSON.stringify;

// A git that announces itself in the gate directory named by TARNEL_REL_GATE, then waits
// until the gate is opened (at most a minute, so that nothing outlives a failed test).
const gatedGit = fakeGit(`
gate="$TARNEL_REL_GATE"
: > "$gate/started.$$"
i=0
while [ ! -e "$gate/open" ] && [ $i -lt 6000 ]; do /bin/sleep 0.01; i=$((i + 1)); done
${PORCELAIN_EMPTY}`);

function gate() {
  const dir = tempDir('gate');
  return {
    dir,
    env: { PATH: gatedGit, TARNEL_REL_GATE: dir },
    started: () => fs.readdirSync(dir).filter((name) => name.startsWith('started.')).length,
    open: () => fs.writeFileSync(path.join(dir, 'open'), ''),
  };
}

test('terminating a worker with 100 pending calls, 20 times over, crashes nothing', { timeout: 180_000 }, async (t) => {
  const cases = [
    { name: 'the main thread has loaded the module too: its calls still settle', mainLoads: true },
    { name: 'the worker is the only environment: the runtime goes and comes back', mainLoads: false },
  ];
  for (const { name, mainLoads } of cases) {
    await t.test(name, async () => {
      const board = tempDir('workers');
      const repo = gitRepo();
      // Even rounds end the worker while all of its calls wait behind eight gated gits;
      // odd rounds open the gate first, so that calls finish while the worker goes away.
      const source = `${CHILD_PRELUDE}
        const path = require('path');
        const { Worker } = require('worker_threads');
        const { childrenOf } = require(${json(FIXTURES)});
        const mainLoads = ${mainLoads};
        const module = () => require(${json(PACKAGE_ROOT)});
        if (mainLoads) module();
        const gatedEnv = (dir) => ({ PATH: ${json(gatedGit)}, TARNEL_REL_GATE: dir });
        const started = (dir) => fs.readdirSync(dir).filter((name) => name.startsWith('started.')).length;
        (async () => {
          const mainCalls = [];
          for (let round = 0; round < 20; round += 1) {
            const gated = round % 2 === 0;
            const dir = path.join(${json(board)}, 'round-' + round);
            fs.mkdirSync(dir);
            if (!gated) fs.writeFileSync(path.join(dir, 'open'), '');
            if (mainLoads) for (let i = 0; i < 5; i += 1) mainCalls.push(module().readWorktreeState(dir, gatedEnv(dir)));
            const worker = new Worker(\`
              const { parentPort, workerData } = require('worker_threads');
              const { readWorktreeState } = require(workerData.root);
              for (let i = 0; i < 100; i += 1) {
                readWorktreeState(workerData.dir, workerData.env).then(() => parentPort.postMessage('settled'));
              }
              parentPort.postMessage('issued');
            \`, { eval: true, workerData: { root: ${json(PACKAGE_ROOT)}, dir, env: gatedEnv(dir) } });
            let settledInWorker = 0;
            await new Promise((resolve, reject) => {
              worker.on('message', (message) => (message === 'issued' ? resolve() : (settledInWorker += 1)));
              worker.on('error', reject);
            });
            if (gated) await until(() => started(dir) === 8, 'eight gated gits in round ' + round);
            await worker.terminate();
            if (gated && settledInWorker !== 0) throw new Error('a gated call settled before the gate opened');
            fs.writeFileSync(path.join(dir, 'open'), '');
            if (!mainLoads) await until(() => childrenOf().length === 0, 'the gits of round ' + round + ' to be reaped');
          }
          const outcomes = await Promise.all(mainCalls);
          const real = await module().readWorktreeState(${json(repo)}, ${json(realGitEnv())});
          // Whatever the abandoned calls started ends and is reaped.
          await until(() => childrenOf().length === 0, 'every git to be reaped');
          const startedPerRound = fs.readdirSync(${json(board)}).map((round) => started(path.join(${json(board)}, round)));
          console.log(JSON.stringify({ outcomes, real, startedPerRound }));
        })().catch((error) => { console.error(error); process.exit(1); });`;
      const { status, signal, stdout, stderr } = await runNode(source, { timeoutMs: 150_000 });
      assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' });
      const { outcomes, real, startedPerRound } = JSON.parse(stdout);
      t.diagnostic(`gits started per round (${mainLoads ? 105 : 100} calls each): ${startedPerRound.join(' ')}`);
      assert.equal(outcomes.length, mainLoads ? 100 : 0);
      for (const outcome of outcomes) assertSameOutcome(outcome, { state: PORCELAIN_EMPTY_STATE });
      assertSameOutcome(real, expectedOutcome(statusOutput(repo)));
      for (const count of startedPerRound) assert.ok(count <= (mainLoads ? 105 : 100), `${count} gits in one round`);
    });
  }
});

test('process.exit() with calls running and queued keeps the exit code and prints nothing', async (t) => {
  const repo = gitRepo();
  const endings = [
    { name: 'exit(7) once eight gits run', code: 7, trigger: 'await until(() => started() === 8, "eight gated gits"); process.exit(7);' },
    { name: 'exit(3) from a settled call while others wait', code: 3, trigger: 'await real; process.exit(3);' },
    { name: 'exit(0) at once', code: 0, trigger: 'process.exit(0);' },
  ];
  // Each ending five times: a race at exit shows only now and then.
  for (const { name, code, trigger } of endings.flatMap((ending) => Array(5).fill(ending))) {
    await t.test(name, async () => {
      const { dir, env, open } = gate();
      const token = `tarnel-rel-exit-${crypto.randomBytes(4).toString('hex')}`;
      const source = `${CHILD_PRELUDE}
        const { readWorktreeState } = require(${json(PACKAGE_ROOT)});
        const started = () => fs.readdirSync(${json(dir)}).filter((n) => n.startsWith('started.')).length;
        const real = readWorktreeState(${json(repo)}, ${json({ ...realGitEnv(), TARNEL_REL_TOKEN: token })});
        for (let i = 0; i < 40; i += 1) readWorktreeState(${json(dir)}, ${json({ ...env, TARNEL_REL_TOKEN: token })});
        for (let i = 0; i < 10; i += 1) readWorktreeState(${json(repo)}, ${json({ ...realGitEnv(), TARNEL_REL_TOKEN: token })});
        (async () => { ${trigger} })();`;
      const result = await runNode(source, { timeoutMs: 60_000 });
      open(); // let the gated gits that the exit orphaned finish
      assert.deepEqual(
        { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr },
        { status: code, signal: null, stdout: '', stderr: '' },
      );
      await waitFor(() => processesWithToken(token).length === 0, 'orphaned gits to finish');
    });
  }
});

test('a git killed by another process gives "failed" with the signal and no exit code', async (t) => {
  const cases = [
    {
      name: 'SIGKILL, nothing on stderr',
      signal: 'KILL',
      before: '',
      expected: { kind: 'failed', message: 'git status failed: signal: 9 (SIGKILL)', stderr: '' },
    },
    {
      name: 'SIGKILL after a line on stderr',
      signal: 'KILL',
      before: "echo 'fatal: still working' >&2",
      expected: { kind: 'failed', message: 'fatal: still working', stderr: 'fatal: still working\n' },
    },
    {
      name: 'SIGKILL after 4 MiB on stdout',
      signal: 'KILL',
      before: '/usr/bin/head -c 4194304 /dev/zero',
      expected: { kind: 'failed', message: 'git status failed: signal: 9 (SIGKILL)', stderr: '' },
    },
    {
      name: 'SIGTERM, nothing on stderr',
      signal: 'TERM',
      before: '',
      expected: { kind: 'failed', message: 'git status failed: signal: 15 (SIGTERM)', stderr: '' },
    },
  ];
  for (const { name, signal, before, expected } of cases) {
    await t.test(name, async () => {
      const pidFile = path.join(tempDir('victim'), 'pid');
      // exec, so that the pid written is the process the module waits for.
      const bin = fakeGit(`${before}\necho $$ > '${pidFile}.tmp'\n/bin/mv '${pidFile}.tmp' '${pidFile}'\nexec /bin/sleep 60`);
      const pending = readWorktreeState(tempDir('work'), { PATH: bin });
      await waitFor(() => fs.existsSync(pidFile), 'the git to start');
      const pid = Number(fs.readFileSync(pidFile, 'utf8'));
      await waitFor(() => processStat(pid)?.comm === 'sleep', 'the git to be asleep');
      execFileSync('/bin/sh', ['-c', `kill -${signal} ${pid}`]);
      assertSameOutcome(await pending, { error: expected });
      assert.equal(isAlive(pid), false);
    });
  }
});

test('a working tree removed while its calls queue behind the process limit gives "missing_worktree"', async (t) => {
  const removals = [
    { name: 'deleted', remove: (dir) => fs.rmSync(dir, { recursive: true }) },
    { name: 'replaced by a regular file', remove: (dir) => { fs.rmSync(dir, { recursive: true }); fs.writeFileSync(dir, ''); } },
  ];
  for (const { name, remove } of removals) {
    await t.test(name, async () => {
      const holders = gate();
      const held = Array.from({ length: 8 }, () => readWorktreeState(holders.dir, holders.env));
      await waitFor(() => holders.started() === 8, 'eight gits holding every permit');

      const ran = path.join(tempDir('ran'), 'ran');
      const recorder = fakeGit(`: > '${ran}'\n${PORCELAIN_EMPTY}`);
      const target = path.join(tempDir('doomed'), 'worktree');
      fs.mkdirSync(target);
      const queued = Array.from({ length: 5 }, () => readWorktreeState(target, { PATH: recorder }));
      remove(target);
      holders.open();

      for (const outcome of await Promise.all(held)) assertSameOutcome(outcome, { state: PORCELAIN_EMPTY_STATE });
      for (const outcome of await Promise.all(queued)) {
        assertSameOutcome(outcome, {
          error: { kind: 'missing_worktree', message: `working directory no longer exists: ${target}`, stderr: '' },
        });
      }
      assert.equal(fs.existsSync(ran), false, 'no git ran for the removed working tree');
    });
  }
});

test('out of file descriptors: "could not start git", nothing leaks, and reads recover', { timeout: 120_000 }, async (t) => {
  const repo = gitRepo();
  fs.writeFileSync(path.join(repo, 'untracked.txt'), 'x\n');
  const expected = expectedOutcome(statusOutput(repo));
  const source = `${CHILD_PRELUDE}
    const { readWorktreeState } = require(${json(PACKAGE_ROOT)});
    const { childrenOf, fdCount } = require(${json(FIXTURES)});
    const read = () => readWorktreeState(${json(repo)}, ${json(realGitEnv())});
    (async () => {
      const report = { warm: await read() };
      await until(() => childrenOf().length === 0, 'the warm-up git to be reaped');
      const baseline = fdCount();
      const held = [];
      for (;;) {
        try {
          held.push(fs.openSync('/dev/null', 'r'));
        } catch (error) {
          if (error.code !== 'EMFILE') throw error;
          break;
        }
      }
      report.exhausted = await read();
      // Free one descriptor more each time, so that starting git runs short at every
      // step that needs one; then many calls at once with a few to spare.
      report.short = [];
      for (let free = 1; free <= 12; free += 1) {
        fs.closeSync(held.pop());
        report.short.push({ free, outcome: await read() });
      }
      for (let i = 0; i < 4; i += 1) fs.closeSync(held.pop());
      report.crowded = await Promise.all(Array.from({ length: 40 }, read));
      for (const fd of held.splice(0)) fs.closeSync(fd);
      await until(() => childrenOf().length === 0, 'every git to be reaped');
      report.fdsLeaked = fdCount() - baseline;
      report.recovered = await Promise.all(Array.from({ length: 20 }, read));
      console.log(JSON.stringify(report));
    })().catch((error) => { console.error(error); process.exit(1); });`;
  const { status, signal, stdout, stderr } = await runNode(source, {
    launcher: ['/bin/sh', '-c', 'ulimit -n 200 && exec "$@"', 'sh'],
    timeoutMs: 90_000,
  });
  assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' });
  const report = JSON.parse(stdout);

  const startFailure = { error: { kind: 'io', message: 'could not start git: Too many open files (os error 24)', stderr: '' } };
  assertSameOutcome(report.warm, expected);
  assertSameOutcome(report.exhausted, startFailure);
  const shortKinds = report.short.map(({ free, outcome }) => {
    if (outcome.state) assertSameOutcome(outcome, expected, `${free} free`);
    else assertSameOutcome(outcome, startFailure, `${free} free`);
    return outcome.state ? 'state' : 'io';
  });
  t.diagnostic(`outcome with 1..12 free descriptors: ${shortKinds.join(' ')}`);
  t.diagnostic(`40 calls with 16 free: ${report.crowded.filter((o) => o.state).length} read, ${report.crowded.filter((o) => o.error).length} could not start`);
  assert.equal(shortKinds[0], 'io', 'one free descriptor is not enough to start git');
  assert.equal(shortKinds.at(-1), 'state', `twelve free descriptors are enough: ${shortKinds}`);
  for (const outcome of report.crowded) {
    if (outcome.state) assertSameOutcome(outcome, expected);
    else assertSameOutcome(outcome, startFailure);
  }
  assert.equal(report.fdsLeaked, 0, 'descriptors left open by failed starts');
  for (const outcome of report.recovered) assertSameOutcome(outcome, expected);
});

test("the host process's OpenSSL configuration cannot break the fingerprint", async () => {
  // A configuration that names a provider which fails to load: node itself starts fine with
  // it, and the module must not read it at all.
  const config = path.join(tempDir('openssl'), 'openssl.cnf');
  fs.writeFileSync(config, [
    'openssl_conf = openssl_init',
    '[openssl_init]',
    'providers = provider_sect',
    '[provider_sect]',
    'broken = broken_sect',
    '[broken_sect]',
    `module = ${path.join(path.dirname(config), 'missing-provider.so')}`,
    'activate = 1',
    '',
  ].join('\n'));
  const source = `
    require(${JSON.stringify(PACKAGE_ROOT)}).readWorktreeState(${JSON.stringify(gitRepo())}, ${JSON.stringify(realGitEnv())})
      .then((outcome) => console.log(outcome.state ? outcome.state.statusFingerprint.length : JSON.stringify(outcome)));`;
  const { status, signal, stdout, stderr } = await runNode(source, { env: { ...process.env, OPENSSL_CONF: config } });
  assert.deepEqual({ status, signal, stdout, stderr }, { status: 0, signal: null, stdout: '64\n', stderr: '' });
});
