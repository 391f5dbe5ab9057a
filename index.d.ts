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

/**
 * Runs `git status` in `directory` off the JavaScript thread. Read failures fulfil the
 * promise with `{ error }`; it rejects only when the work itself faults. Wrong
 * arguments throw synchronously.
 */
export function readWorktreeState(directory: string, env: GitEnvironment): Promise<ReadOutcome>;
