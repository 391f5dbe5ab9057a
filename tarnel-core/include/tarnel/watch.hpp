#pragma once

// Watching one working tree: the status read again when something it depends on changes,
// delivered only when it differs from the last delivery.
//
// Everything of a watch runs on a strand of the runtime given to it; callbacks are invoked
// there, one at a time, never concurrently for one watch. The handle's operations may be
// called from any thread.
//
// Watched (Linux inotify, one instance per runtime): every directory of the worktree that
// git does not ignore, new ones as they appear, and an ignored one once it holds a tracked
// file; the git directory's HEAD, index, config, packed-refs, shallow, info/, refs/ and
// logs/refs/ (the stash's reflog); a linked worktree's common directory too; submodules'
// worktrees and git directories; each file git reads from outside the repository (the
// global configuration, or the file GIT_CONFIG_GLOBAL names, GIT_CONFIG_SYSTEM's, the
// global ignore and attributes, core.excludesFile), through every symbolic link on the way
// to it and in the nearest directory that exists while its own does not. The name of a
// skipped directory (ignored, or an untracked nested repository) in its parent, a nested
// repository's `.git` and the git directory its `.git` file names make the watch look at
// it again. Outside a repository the directory and its parents are watched for a `.git`.
// A relative directory is the one it names at the start; a link on the way to it is
// followed, and a retarget sets the watch up again. A mount or unmount at or below the
// top level (the process's mount table) sets it up again. An ignore file or configuration
// changing makes the watch ask git again what it ignores. The state files of an operation
// in progress (MERGE_HEAD, CHERRY_PICK_HEAD, REVERT_HEAD, BISECT_LOG, rebase-merge/,
// rebase-apply/, sequencer/) start a read too.
// Not seen until something else changes or refresh() is called: the system configuration
// at git's own prefix, files pulled in by include.path, a parent directory of the
// worktree renamed (the watches follow the moved directories), a write through a hard link
// from outside the worktree (inotify reports by the directory written through), file
// systems whose changes the kernel does not report (network mounts, some FUSE file
// systems: use a poll interval there).
// When watches run out, those made are kept (the git directories first) and the rest is
// polled at max(FALLBACK_POLL_INTERVAL, ten times the last read's duration).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>

#include "tarnel/failure.hpp"
#include "tarnel/read.hpp"
#include "tarnel/state.hpp"

namespace tarnel {

using ReadOutcome = std::expected<WorktreeState, ReadFailure>;

enum class WatchMode : std::uint8_t {
  events,  // inotify reports changes; no read while nothing changes
  poll,    // a read every poll interval
};

inline constexpr std::chrono::milliseconds DEFAULT_DEBOUNCE{50};
inline constexpr std::chrono::milliseconds MAX_DEBOUNCE{60000};
// Under a continuous stream of events a read still starts this long after the first one
// (or after the debounce, when that is longer).
inline constexpr std::chrono::milliseconds MAX_EVENT_DELAY{1000};
// The shortest interval of the polling used when events cannot be set up or were lost;
// also how often a removed worktree is looked for (without git).
inline constexpr std::chrono::milliseconds FALLBACK_POLL_INTERVAL{1000};

struct WatchOptions {
  ReadOptions read;                                    // given to every read as it is
  std::chrono::milliseconds debounce = DEFAULT_DEBOUNCE;  // clamped to 0..MAX_DEBOUNCE
  std::optional<std::chrono::milliseconds> poll_interval;  // present: poll mode only (at least 1 ms)
  // Reads on git's own caches where that is sound (FastReadState says whether and why not):
  // a private copy of the index with the untracked cache, and an fsmonitor hook answered
  // from the watch's events. Every read in poll mode is a plain one.
  bool fast_reads = true;
  // For tests: each read on the caches is put between two plain reads; where those two
  // agree and the fast one does not, on_fast_read_differs is called with both outcomes.
  bool verify_fast_reads = false;
};

// How a watch's reads run: `off` (fast reads not asked for, or poll mode), `pending` (asked
// for; no read has decided yet), `fast` (on git's caches), or why they are plain reads. One
// list, in this order, for the enum, its names (which JavaScript sees as `readPath`) and the
// core's refusal reasons; STATE is a state only, REFUSAL also a reason for plain reads.
#define TARNEL_FAST_READ_STATES(STATE, REFUSAL)                                                  \
  STATE(off)                                                                                     \
  STATE(pending)                                                                                 \
  STATE(fast)                                                                                    \
  REFUSAL(git_too_old)      /* below 2.37 the untracked cache does not serve --untracked-files=all */ \
  REFUSAL(split_index)      /* core.splitIndex or a split index: writing it touches the git dir */    \
  REFUSAL(own_fsmonitor)    /* the repository's own core.fsmonitor, which plain reads use */        \
  REFUSAL(submodules)       /* the status of each submodule would write that submodule's index */      \
  REFUSAL(file_system)      /* directory times there are not known to follow their entries */         \
  REFUSAL(unreadable_index) /* an index of a form not known here */                              \
  REFUSAL(private_state)    /* the private directory, the copy or a read on them failed */          \
  REFUSAL(configured_hook)  /* a configured hook would run after git writes the private copy */   \
  REFUSAL(untracked_files)  /* the reads ask for --untracked-files=normal or no */

enum class FastReadState : std::uint8_t {
#define TARNEL_STATE_ENUMERATOR(name) name,
  TARNEL_FAST_READ_STATES(TARNEL_STATE_ENUMERATOR, TARNEL_STATE_ENUMERATOR)
#undef TARNEL_STATE_ENUMERATOR
};

// The state's name as JavaScript reads it.
constexpr std::string_view fast_read_state_name(FastReadState state) noexcept {
  constexpr std::string_view NAMES[] = {
#define TARNEL_STATE_NAME(name) #name,
      TARNEL_FAST_READ_STATES(TARNEL_STATE_NAME, TARNEL_STATE_NAME)
#undef TARNEL_STATE_NAME
  };
  return NAMES[static_cast<std::uint8_t>(state)];
}

struct WatchCallbacks {
  // The first outcome, then each one that differs from the last delivered: a state with
  // another fingerprint, a failure with another kind, message, exit code or stderr, a
  // state after a failure or the reverse.
  std::function<void(ReadOutcome)> on_outcome;
  // Each change of mode. The watch starts in poll mode when a poll interval is given,
  // else in events mode; that starting mode is not reported.
  std::function<void(WatchMode)> on_mode;
  // Once, after close(), when no read is running, every inotify watch of this watch is
  // removed and no other callback (outcome, mode, refresh) will follow.
  std::function<void()> on_closed;
  // With verify_fast_reads: a read on the caches gave `fast` where plain reads just before
  // and just after it both gave `plain`.
  std::function<void(const ReadOutcome& fast, const ReadOutcome& plain)> on_fast_read_differs;
};

// Empty when the watch closed before the read completed; a refresh asked after close() gets
// that at once, possibly after on_closed.
using RefreshCallback = std::function<void(std::optional<ReadOutcome>)>;

// Counters for diagnostics and benchmarks; read from any thread.
struct WatchStats {
  std::uint64_t reads_started = 0;       // git status runs
  std::uint64_t helper_gits_started = 0; // discovery and ignore queries
  std::uint64_t watched_directories = 0; // inotify watches this watch holds now
  std::uint64_t changes_noticed = 0;     // file-system events that called for a read
  FastReadState read_path = FastReadState::off;
  // Reads of the watch's cycle that ended: from the first on, every watch of a set-up stood
  // before it started (the first outcome may come earlier, from a read beside the set-up).
  std::uint64_t cycle_reads_done = 0;
};

// What changed from one delivered outcome to the next, for a caller that updates only that.
struct OutcomeChanges {
  // Nothing to compare with: the first outcome, a failure, a state after a failure, or a state
  // without record keys. The outcome is to be taken whole; `paths` is empty.
  bool everything = true;
  // Otherwise every path whose record was added, removed or changed (both paths of a rename or
  // copy), each once, in byte order.
  PathList paths;
  // Otherwise also: the first `same_before` and the last `same_after` paths of the outcome are
  // the previous one's first and last, record for record, and the previous one had
  // `previous_count` paths.
  std::size_t same_before = 0;
  std::size_t same_after = 0;
  std::size_t previous_count = 0;
};

// Keeps the records of the last outcome it was given (a state read with
// ReadOptions::record_keys) to say what changed in the next. Not thread-safe.
class ChangeTracker {
 public:
  // A copy of the state's paths and keys is kept.
  OutcomeChanges next(const ReadOutcome& outcome);
  // A state's paths and its record keys, taken out of it: the paths are kept as they are,
  // shared with whoever else holds them, so that nothing is copied.
  OutcomeChanges next(std::shared_ptr<const PathList> paths, std::vector<std::uint64_t> keys);

 private:
  struct Records {
    std::shared_ptr<const PathList> paths;
    std::vector<std::uint64_t> keys;
  };
  std::optional<Records> last_;
};

class WorktreeWatch {
 public:
  class Impl;

  WorktreeWatch() = default;
  explicit WorktreeWatch(std::shared_ptr<Impl> impl) noexcept;
  WorktreeWatch(WorktreeWatch&&) noexcept = default;
  WorktreeWatch& operator=(WorktreeWatch&&) noexcept;
  WorktreeWatch(const WorktreeWatch&) = delete;
  WorktreeWatch& operator=(const WorktreeWatch&) = delete;
  // Closes the watch; on_closed still follows on the runtime.
  ~WorktreeWatch();

  // Starts a read now, joined with one that is pending and not yet started; `done` gets
  // its outcome whether or not it differed. A read already running when this is called
  // does not count: a change made before the call must be in the outcome.
  void refresh(RefreshCallback done) const;
  // Idempotent. Stops watching, cancels a running read, and leads to on_closed.
  void close() const;
  WatchStats stats() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts watching `directory` (byte for byte as for read_worktree) and reads it at once.
// The runtime must run until on_closed was called; destroying it earlier destroys the
// watch without on_closed.
WorktreeWatch watch_worktree(asio::io_context::executor_type executor, std::string directory, WatchOptions options,
                             WatchCallbacks callbacks);

}  // namespace tarnel
