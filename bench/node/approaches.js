'use strict';
// The ways of reading a worktree status that the bench compares. load() requires the library
// (a failure there means the approach is unavailable on this machine); setup() does what a
// long-lived caller does once (open the repository) and returns read(), one status read that
// resolves with { dirtyCount, paths, statusFingerprint? }.

const path = require('node:path');
const crypto = require('node:crypto');
const { execFile } = require('node:child_process');

const GIT_ARGS = ['status', '--porcelain=v2', '--branch', '--untracked-files=all', '--no-ahead-behind', '-z'];

// What the module adds to the caller's environment; the others get it given directly, so
// that every git started by the bench sees the same environment.
const FORCED_ENV = { LC_ALL: 'C', GIT_PAGER: 'cat', PAGER: 'cat', GIT_TERMINAL_PROMPT: '0', GIT_OPTIONAL_LOCKS: '0' };

function childEnv(base) {
  return { ...base, ...FORCED_ENV };
}

// The parse a JavaScript user would write: decode, split at NUL, take the path after the
// fixed metadata fields.
function afterFields(record, n) {
  let at = -1;
  for (let i = 0; i < n; i++) {
    at = record.indexOf(' ', at + 1);
    if (at < 0) throw new Error(`short record: ${record}`);
  }
  return record.slice(at + 1);
}

function parsePorcelainV2(out) {
  if (out.length === 0 || out[out.length - 1] !== 0) throw new Error('missing final NUL');
  const records = out.toString('utf8', 0, out.length - 1).split('\0');
  const paths = [];
  let dirtyCount = 0;
  let head;
  let branch;
  for (let i = 0; i < records.length; i++) {
    const r = records[i];
    switch (r[0]) {
      case '#':
        if (r.startsWith('# branch.oid ')) {
          const v = r.slice(13);
          head = v === '(initial)' ? undefined : v;
        } else if (r.startsWith('# branch.head ')) {
          const v = r.slice(14);
          branch = v === '(detached)' ? undefined : v;
        }
        break;
      case '1':
        paths.push(afterFields(r, 8));
        dirtyCount++;
        break;
      case '2':
        paths.push(afterFields(r, 9), records[++i]);
        dirtyCount++;
        break;
      case 'u':
        paths.push(afterFields(r, 10));
        dirtyCount++;
        break;
      case '?':
        paths.push(r.slice(2));
        dirtyCount++;
        break;
      case '!':
        break;
      default:
        throw new Error(`unknown entry type: ${r.slice(0, 20)}`);
    }
  }
  const statusFingerprint = crypto.createHash('sha256').update(out).digest('hex');
  return { dirtyCount, statusFingerprint, paths, head, branch };
}

const APPROACHES = {
  tarnel: {
    label: 'readWorktreeState',
    load: () => require(process.env.TARNEL_BENCH_MODULE || path.resolve(__dirname, '..', '..')),
    async setup({ readWorktreeState }, dir, base) {
      return async () => {
        const outcome = await readWorktreeState(dir, base);
        if (outcome.error) throw new Error(`${outcome.error.kind}: ${outcome.error.message}`);
        return outcome.state;
      };
    },
  },
  // Another checkout of this package, built (TARNEL_BENCH_BEFORE=/path/to/checkout): the
  // same calls against an earlier version, measured in the same run.
  before: {
    label: 'readWorktreeState (before)',
    load: () => {
      if (!process.env.TARNEL_BENCH_BEFORE) throw new Error('TARNEL_BENCH_BEFORE is not set');
      return require(path.resolve(process.env.TARNEL_BENCH_BEFORE));
    },
    setup: (...args) => APPROACHES.tarnel.setup(...args),
  },
  execfile: {
    label: 'execFile + JS parse',
    load: () => null,
    async setup(_, dir, base) {
      const env = childEnv(base);
      const options = { cwd: dir, env, encoding: 'buffer', maxBuffer: 1 << 30 };
      return () => new Promise((resolve, reject) => {
        execFile('git', GIT_ARGS, options, (err, stdout) => {
          if (err) reject(err);
          else {
            try {
              resolve(parsePorcelainV2(stdout));
            } catch (e) {
              reject(e);
            }
          }
        });
      });
    },
  },
  simplegit: {
    label: 'simple-git status()',
    load: () => require('simple-git'),
    async setup({ simpleGit }, dir, base) {
      // The pager variables are inert for status, but simple-git refuses them unless told.
      const git = simpleGit({ baseDir: dir, unsafe: { allowUnsafePager: true } }).env(childEnv(base));
      return async () => {
        const s = await git.status();
        return { dirtyCount: s.files.length, paths: s.files.map((f) => f.path) };
      };
    },
  },
  esgit: {
    label: 'es-git statuses()',
    load: () => require('es-git'),
    async setup({ openRepository }, dir) {
      const repo = await openRepository(dir);
      return async () => {
        const paths = [];
        for (const entry of repo.statuses().iter()) paths.push(entry.path());
        return { dirtyCount: paths.length, paths };
      };
    },
  },
};

module.exports = { APPROACHES, GIT_ARGS, FORCED_ENV, childEnv, parsePorcelainV2 };
