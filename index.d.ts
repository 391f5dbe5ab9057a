/// <reference types="node" />

import { EventEmitter } from 'node:events';
import { inspect, type InspectOptionsStylized } from 'node:util';

/** What a `failed` read's directory is, when that is why git failed. */
export type FailureReason =
  /** No repository at the directory or above it, as far as git looks (not across a file system boundary). */
  | 'not_repository'
  /** A repository without a work tree there: a bare repository, or inside a git directory. */
  | 'bare_repository';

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
  /**
   * Only on `failed`, when the directory explains the failure (decided from the file system
   * and git's own answers, never from git's text); absent for every other failure.
   */
  reason?: FailureReason;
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

/** Options that ask for nothing beyond the plain state: each field absent, undefined or false. */
export interface PlainReadOptions {
  details?: false;
  aheadBehind?: false;
  stash?: false;
  counts?: false;
  operation?: false;
}

/**
 * Runs `git status` in `directory` off the JavaScript thread and resolves with its state.
 * Read failures fulfil the promise with `{ error }`; it rejects with an `AbortError` when
 * `options.signal` aborts the read, and otherwise only when the work itself faults. Wrong
 * arguments throw synchronously: `directory` and `env` with the Node-API status name as
 * `code`, then a `signal` that is not an `AbortSignal` and an option that is not a boolean
 * (code "ERR_INVALID_ARG_TYPE"). A third argument that is not an object is ignored.
 */
export function readWorktreeState(
  directory: string,
  env: GitEnvironment,
  options?: ReadOptions & PlainReadOptions,
): Promise<ReadOutcome>;
/**
 * Runs `git status` in `directory` with the options that add fields to the state: each
 * option set to `true` adds its fields, and an option typed `boolean` (an options object
 * that is not a literal) adds them as optional fields. Failures, rejections and argument
 * errors are those of the plain call.
 */
export function readWorktreeState<const O extends ReadOptions>(
  directory: string,
  env: GitEnvironment,
  options: O,
): Promise<ReadOutcome<WorktreeStateFor<O>>>;

export interface WatchOptions {
  /** Closes the watcher when it aborts; an already aborted signal gives a watcher that is closed at once and starts no git. */
  signal?: AbortSignal;
  /** How long to wait after the last file-system event before reading: an integer, 0 to 60,000; default 50. Under a continuous stream of events a read still starts at least once a second. */
  debounceMs?: number;
  /** Whether the watcher keeps the event loop alive, as for `fs.watch`; default true. */
  persistent?: boolean;
  /** Read every `pollMs` milliseconds (an integer, 1 to 2^31 - 1) instead of watching, for file systems that report no events. */
  pollMs?: number;
  /** Reads on git's own caches (a private copy of the index, the untracked cache, an fsmonitor hook answered from the watcher's events) where that is sound; default true. `readPath` says how the reads run. */
  fastReads?: boolean;
  /** Passed on to every read, as for `readWorktreeState`. */
  details?: boolean;
}

export type WatchMode = 'events' | 'poll';

/**
 * How a watcher's reads run: `"fast"` on git's caches; `"pending"` until the first read
 * decides; `"off"` when `fastReads` is false or the watcher polls; otherwise why they are
 * plain reads: git older than 2.37, a split index, the repository's own `core.fsmonitor`,
 * submodules, a file system whose directory times are not known to follow their entries,
 * an index of an unknown form, a failure of the private state (never a wrong outcome), a
 * hook named in the configuration for `post-index-change`, or `untrackedFiles` other than
 * `'all'`.
 */
export type ReadPath = 'fast' | 'pending' | 'off' | 'git_too_old' | 'split_index' | 'own_fsmonitor' | 'submodules'
  | 'file_system' | 'unreadable_index' | 'private_state' | 'configured_hook' | 'untracked_files';

/** The rejection of `refresh()` on a closed watcher, or of one pending when it closed. */
export interface WatcherClosedError extends Error {
  code: 'ERR_WATCHER_CLOSED';
}

/**
 * What changed since the last `'change'`: `'change'`'s second argument, frozen, as is its
 * `paths`.
 */
export type WorktreeChanges =
  /**
   * Nothing to compare with: the first outcome, an error, or the first state after an error.
   * Take the outcome whole; `paths` is empty.
   */
  | { readonly everything: true; readonly paths: readonly [] }
  /**
   * Every path whose record was added, removed or changed since the last `'change'` (any
   * field git prints: status letters, modes, object ids, a rename's score; both paths of a
   * rename or copy), each once, in the byte order of their UTF-8, as git sorts paths.
   */
  | { readonly everything: false; readonly paths: readonly string[] };

/** `Outcome` is `DetailedReadOutcome` for a watcher made with `{ details: true }`. */
export interface WorktreeWatcherEvents<Outcome extends ReadOutcome = ReadOutcome> {
  /** The first outcome, then each one that differs from the last emitted, with what changed. */
  change: [outcome: Outcome, changes: WorktreeChanges];
  /** The watcher changed between events and polling (events could not be set up, or were lost, or came back). */
  mode: [mode: WatchMode];
  /** Once, after close(), an abort or a native fault, when no read and no git is left. Nothing is emitted after it. */
  close: [];
  /** Only a fault of the native side; 'close' follows. */
  error: [error: Error];
}

/** The listener of event `E` of a watcher whose outcomes are `Outcome`. */
export type WorktreeWatcherListener<Outcome extends ReadOutcome, E extends keyof WorktreeWatcherEvents<Outcome>> =
  (...args: WorktreeWatcherEvents<Outcome>[E]) => void;

/**
 * Watches one working tree and emits its outcome when it changes (see
 * `watchWorktreeState`). An `EventEmitter`, so Node's `events.once` and `events.on` take it;
 * iterating it yields the newest outcome not yet seen, and leaving the loop closes it.
 */
export declare class WorktreeWatcher<Outcome extends ReadOutcome = ReadOutcome> extends EventEmitter
  implements AsyncIterable<Outcome> {
  private constructor();
  /** The last outcome emitted; undefined before the first. */
  readonly latest: Outcome | undefined;
  /** `"events"`, or `"poll"` while the tree is read at an interval; a `'mode'` event tells each change. */
  readonly mode: WatchMode;
  /** True once 'close' was emitted. */
  readonly closed: boolean;
  /** How the reads run now (see `ReadPath`); once closed, as they last ran. */
  readonly readPath: ReadPath;
  /** Reads now (joined with a pending read); resolves with that outcome, emitted first as 'change' if it differs. Rejects with a `WatcherClosedError` once the watcher is closed. */
  refresh(): Promise<Outcome>;
  /** Idempotent: stops watching and ends a running read (its git killed and reaped); 'close' follows. The promise settles once the watcher has stopped. */
  close(): Promise<void>;
  /** The watcher keeps the event loop alive again (the default, unless `persistent: false`). */
  ref(): this;
  /** The watcher no longer keeps the event loop alive; a running git goes with the process. */
  unref(): this;
  on<E extends keyof WorktreeWatcherEvents<Outcome>>(event: E, listener: WorktreeWatcherListener<Outcome, E>): this;
  once<E extends keyof WorktreeWatcherEvents<Outcome>>(event: E, listener: WorktreeWatcherListener<Outcome, E>): this;
  off<E extends keyof WorktreeWatcherEvents<Outcome>>(event: E, listener: WorktreeWatcherListener<Outcome, E>): this;
  addListener<E extends keyof WorktreeWatcherEvents<Outcome>>(event: E, listener: WorktreeWatcherListener<Outcome, E>): this;
  removeListener<E extends keyof WorktreeWatcherEvents<Outcome>>(event: E, listener: WorktreeWatcherListener<Outcome, E>): this;
  prependListener<E extends keyof WorktreeWatcherEvents<Outcome>>(event: E, listener: WorktreeWatcherListener<Outcome, E>): this;
  prependOnceListener<E extends keyof WorktreeWatcherEvents<Outcome>>(event: E, listener: WorktreeWatcherListener<Outcome, E>): this;
  removeAllListeners(event?: keyof WorktreeWatcherEvents<Outcome>): this;
  listenerCount(event: keyof WorktreeWatcherEvents<Outcome>): number;
  emit<E extends keyof WorktreeWatcherEvents<Outcome>>(event: E, ...args: WorktreeWatcherEvents<Outcome>[E]): boolean;
  /** What `util.inspect` and `console.log` show: the directory, the mode and whether the watcher is closed. */
  [inspect.custom](depth: number, options: InspectOptionsStylized, inspectValue: typeof inspect): string;
  [Symbol.asyncIterator](): AsyncIterator<Outcome, undefined>;
}

/**
 * Watches `directory` and reads it at once, then again when something the status depends
 * on changes. `directory` and `env` are checked as for `readWorktreeState`, with the same
 * synchronous errors; a wrong option throws a `TypeError` ("ERR_INVALID_ARG_TYPE") or a
 * `RangeError` ("ERR_OUT_OF_RANGE"). A third argument that is not an object is ignored.
 */
export function watchWorktreeState(
  directory: string,
  env: GitEnvironment,
  options?: WatchOptions & PlainReadOptions,
): WorktreeWatcher;
/**
 * Watches `directory` with the read options that add fields: every outcome's state has the
 * fields of each option set to `true`, and as optional fields those of an option typed
 * `boolean`. Errors are those of the plain call.
 */
export function watchWorktreeState<const O extends WatchOptions>(
  directory: string,
  env: GitEnvironment,
  options: O,
): WorktreeWatcher<ReadOutcome<WorktreeStateFor<O>>>;

// What a status bar shows: each option adds its fields, and only the options asked for
// appear in the state's type.

/** Entries by category, from their status letters (an entry may be in several). */
export interface StatusCounts {
  /** Ordinary, renamed and copied entries whose index letter is not `.`. */
  staged: number;
  /** Ordinary, renamed and copied entries whose worktree letter is `M`. */
  modified: number;
  /** Ordinary, renamed and copied entries with a `D` in either letter. */
  deleted: number;
  /** Rename records (score `R<n>`). */
  renamed: number;
  /** Copy records (score `C<n>`). */
  copied: number;
  /** Ordinary, renamed and copied entries with a `T` in either letter. */
  typeChanged: number;
  /** Unmerged entries (`DD AU UD UA DU AA UU`). */
  conflicted: number;
  /** Untracked entries. */
  untracked: number;
  /** Ordinary, renamed, copied and unmerged entries of submodules. */
  submodules: number;
}

export type OperationKind = 'merge' | 'rebase' | 'rebase-interactive' | 'am' | 'cherry-pick' | 'revert' | 'bisect';

/** An operation in progress. */
export interface Operation {
  kind: OperationKind;
  /** Rebases and am: the patch being applied, from 1. */
  step?: number;
  /** Rebases and am: how many there are. */
  total?: number;
}

export interface ReadOptions {
  /** git counts the commits ahead of and behind the upstream (it walks history; the 30-second budget applies). */
  aheadBehind?: boolean;
  /** git also reports the number of stash entries (`stashCount`). */
  stash?: boolean;
  /** The state gains `counts`: entries by category. */
  counts?: boolean;
  /** The state gains `operation` while one is in progress (one more git, `rev-parse`, per read; none in a watcher's reads). */
  operation?: boolean;
  /**
   * Which untracked files git lists: `'all'` (the default) every one, `'normal'` a wholly
   * untracked directory as one entry `dir/`, `'no'` none (`--untracked-files=normal`, `=no`).
   */
  untrackedFiles?: UntrackedFiles;
  /**
   * What of submodules git ignores (`--ignore-submodules=<value>`); not given, no argument,
   * and the repository's `submodule.<name>.ignore` applies.
   */
  ignoreSubmodules?: IgnoreSubmodules;
}

export type UntrackedFiles = 'all' | 'normal' | 'no';
export type IgnoreSubmodules = 'none' | 'untracked' | 'dirty' | 'all';

export interface WatchOptions {
  /** Passed on to every read, as for `readWorktreeState`. */
  aheadBehind?: boolean;
  /** Passed on to every read, as for `readWorktreeState`. */
  stash?: boolean;
  /** Passed on to every read, as for `readWorktreeState`. */
  counts?: boolean;
  /** Passed on to every read; starting, advancing and ending an operation each emit 'change'. */
  operation?: boolean;
  /** Passed on to every read, as for `readWorktreeState`; other than `'all'`, the reads are plain ones (`readPath` `"untracked_files"`), and with `'no'` untracked directories are not watched. */
  untrackedFiles?: UntrackedFiles;
  /** Passed on to every read, as for `readWorktreeState`. */
  ignoreSubmodules?: IgnoreSubmodules;
}

export interface AheadBehindFields {
  /** Commits on HEAD that the upstream lacks; present when git counted (an upstream exists). */
  ahead?: number;
  /** Commits on the upstream that HEAD lacks; present exactly when `ahead` is. */
  behind?: number;
}
export interface StashFields {
  /** Stash entries; 0 when there are none. */
  stashCount: number;
}
export interface CountsFields {
  counts: StatusCounts;
}
export interface OperationFields {
  /** Present only while an operation is in progress. */
  operation?: Operation;
}

/** At least one of the status bar's options set to `true`. */
export type StatusBarAsked = { aheadBehind: true } | { stash: true } | { counts: true } | { operation: true };

/**
 * `Fields` when option `K` of `O` is `true`, its fields made optional when the option may be
 * true (typed `boolean`), and nothing when it is `false`, `undefined` or absent.
 */
type FieldsOf<O, K extends PropertyKey, Fields> =
  O extends { readonly [P in K]: true } ? Fields
  : K extends keyof O ? (true extends O[K] ? Partial<Fields> : {})
  : {};

/** The fields that `details` adds to a state. */
type DetailFields = Omit<DetailedWorktreeState, keyof WorktreeState>;

/** The state a read with options `O` gives. */
export type WorktreeStateFor<O> =
  (O extends { readonly details: true } ? DetailedWorktreeState : WorktreeState & FieldsOf<O, 'details', DetailFields>) &
  FieldsOf<O, 'aheadBehind', AheadBehindFields> &
  FieldsOf<O, 'stash', StashFields> &
  FieldsOf<O, 'counts', CountsFields> &
  FieldsOf<O, 'operation', OperationFields>;
