/// <reference types="node" />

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

/** The two status letters of a record: `.` when unchanged, else one of git's letters. */
export type StatusLetter = '.' | 'A' | 'C' | 'D' | 'M' | 'R' | 'T' | 'U';

/** The `S<c><m><u>` field of a submodule's record. */
export interface SubmoduleStatus {
  /** The submodule's checked-out commit differs from the one recorded. */
  commitChanged: boolean;
  /** The submodule has changes to tracked files. */
  trackedChanges: boolean;
  /** The submodule has untracked files. */
  untrackedChanges: boolean;
}

interface EntryBase {
  /** The path as text; bytes that are not UTF-8 become U+FFFD. */
  path: string;
  /** The raw bytes of `path`, present only when they are not valid UTF-8. */
  pathBytes?: Buffer;
}

interface TrackedEntryBase extends EntryBase {
  /** Status letter of the index against HEAD. */
  index: StatusLetter;
  /** Status letter of the working tree against the index. */
  worktree: StatusLetter;
  /** Present only for a submodule. */
  submodule?: SubmoduleStatus;
}

/** One entry record of git's status, in git's order. */
export type StatusEntry =
  | (TrackedEntryBase & { kind: 'changed' | 'unmerged' })
  | (TrackedEntryBase & {
      kind: 'renamed' | 'copied';
      /** The source path. */
      from: string;
      /** Similarity of the two, 0 to 100. */
      score: number;
      /** The raw bytes of `from`, present only when they are not valid UTF-8. */
      fromBytes?: Buffer;
    })
  | (EntryBase & { kind: 'untracked' | 'ignored' });

/** The state a read with `{ details: true }` gives. */
export interface DetailedWorktreeState extends WorktreeState {
  /** The upstream branch (`# branch.upstream`), when one is configured. */
  upstream?: string;
  /**
   * Present only when git printed an ahead/behind header: true when HEAD equals the
   * upstream, false when they differ. Absent without an upstream, and when the upstream
   * branch is gone.
   */
  upstreamInSync?: boolean;
  /** Every entry record, ignored ones included; `paths` lists the counted ones' paths. */
  entries: StatusEntry[];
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
export type ReadOutcome<State extends WorktreeState = WorktreeState> =
  | { state: State; error?: never }
  | { error: ReadError; state?: never };

/** The outcome of a read with `{ details: true }`. */
export type DetailedReadOutcome = ReadOutcome<DetailedWorktreeState>;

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
  /**
   * Also report each entry (`entries`), the upstream and whether HEAD is in sync with it.
   * Must be a boolean when present and not undefined (else a TypeError with code
   * "ERR_INVALID_ARG_TYPE"); without it the state is exactly a `WorktreeState`.
   */
  details?: boolean;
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
 * `signal` that is not an `AbortSignal` or a `details` that is not a boolean (code
 * "ERR_INVALID_ARG_TYPE"), throw synchronously.
 * A third argument that is not an object is ignored.
 */
export function readWorktreeState(
  directory: string,
  env: GitEnvironment,
  options: ReadOptions & { details: true },
): Promise<DetailedReadOutcome>;
export function readWorktreeState(directory: string, env: GitEnvironment, options?: ReadOptions): Promise<ReadOutcome>;
