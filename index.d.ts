/** Why a read failed. */
export type FailureKind =
  /** The 30-second budget ran out, waiting for a process slot or while git ran. */
  | 'timeout'
  /** No `git` executable on the PATH of the environment passed. */
  | 'missing_git'
  /** The directory does not exist or is not a directory. */
  | 'missing_worktree'
  /** git exited with a status other than success. */
  | 'failed'
  /** git succeeded but its output was not a well-formed porcelain v2 stream. */
  | 'invalid_output'
  /** git wrote more than 268,435,456 bytes to standard output or standard error. */
  | 'output_limit'
  /** Any other operating-system error while starting git, waiting for it or reading its output. */
  | 'io';

export interface WorktreeState {
  /** Number of changed, renamed, unmerged and untracked entries. */
  dirtyCount: number;
  /** SHA-256 of git's complete status output, 64 lower-case hexadecimal digits. */
  statusFingerprint: string;
  /** Paths of the counted entries in git's order; a rename gives its new path, then its source. */
  paths: string[];
  /** Commit object id; absent on a branch without commits. */
  head?: string;
  /** Branch name; absent on a detached HEAD. */
  branch?: string;
}

export interface ReadError {
  kind: FailureKind;
  message: string;
  /** Everything git wrote to standard error, untrimmed; empty when git never ran. */
  stderr: string;
  /** git's exit code, when it exited by itself (0 for invalid_output). */
  exitCode?: number;
}

/** Exactly one of `state` and `error` is present. */
export type ReadOutcome =
  | { state: WorktreeState; error?: never }
  | { error: ReadError; state?: never };

/**
 * git's whole base environment: names to values, `undefined` values left out.
 * Pass `process.env` for git to inherit the process environment.
 */
export type GitEnvironment = { readonly [name: string]: string | undefined };

export interface ReadOptions {
  /**
   * Aborts the read: a read waiting for a process slot leaves the queue, a running git is
   * killed and reaped, and the promise rejects with an `AbortError` (`name` "AbortError",
   * `code` "ABORT_ERR", `cause` the signal's `reason`). Once the outcome is on its way,
   * an abort changes nothing. `AbortSignal.timeout(ms)` gives a limit shorter than the
   * 30-second budget, which stays the upper bound.
   */
  signal?: AbortSignal;
}

/** The rejection of an aborted read. */
export interface AbortError extends Error {
  name: 'AbortError';
  code: 'ABORT_ERR';
  /** The signal's `reason`. */
  cause: unknown;
}

/**
 * Runs `git status` in `directory` off the JavaScript thread. Read failures fulfil the
 * promise with `{ error }`; it rejects with an `AbortError` when `options.signal` aborts
 * the read, and otherwise only when the work itself faults. Wrong arguments, and a
 * `signal` that is not an `AbortSignal` (code "ERR_INVALID_ARG_TYPE"), throw synchronously.
 * A third argument that is not an object is ignored.
 */
export function readWorktreeState(directory: string, env: GitEnvironment, options?: ReadOptions): Promise<ReadOutcome>;
