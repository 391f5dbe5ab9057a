#pragma once

// One read of a working tree: what the binding calls, and the limits every read obeys.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnel/failure.hpp"
#include "tarnel/state.hpp"

namespace tarnel {

// The budget of one read, from its start (waiting for a process slot included) to git's reap.
inline constexpr std::chrono::seconds READ_TIMEOUT{30};
// The most bytes kept of each of git's two streams; one more fails the read.
inline constexpr std::size_t MAX_OUTPUT_BYTES = 268435456;
// The most git processes of this process alive at once; further reads queue in FIFO order.
inline constexpr std::size_t GIT_PROCESS_LIMIT_PERMITS = 8;
// After git was killed, how long its stderr is still read (a descendant may hold it open).
inline constexpr std::chrono::milliseconds STDERR_DRAIN_WINDOW{100};

// One variable of the environment git runs with.
struct EnvPair {
  std::string name;   // arbitrary bytes
  std::string value;  // arbitrary bytes

  friend bool operator==(const EnvPair&, const EnvPair&) = default;
};
using EnvList = std::vector<EnvPair>;

// Internal to a watcher's reads: git's untracked cache and fsmonitor hook on a private copy
// of the worktree's index.
struct WatchCache {
  std::string index_file;           // GIT_INDEX_FILE, absolute
  std::vector<std::string> config;  // "key=value", each given as `-c` before `status`
  // git may rewrite the copy (optional locks allowed; the lock is the copy's own), which is
  // how its caches and the hook's token are kept. A read that only uses them leaves it be:
  // a rewrite of a large index costs more than the rest of such a read.
  bool write_index = false;

  friend bool operator==(const WatchCache&, const WatchCache&) = default;
};

struct ReadOptions {
  std::optional<EnvList> env;  // absent: the process environment
  std::chrono::nanoseconds timeout{READ_TIMEOUT};
  std::size_t max_output_bytes = MAX_OUTPUT_BYTES;
  bool details = false;  // also fill WorktreeState::details
  // git counts commits ahead and behind the upstream (it walks history: the budget applies)
  bool ahead_behind = false;
  bool stash = false;      // git also prints the stash count
  bool counts = false;     // also fill WorktreeState::counts; git runs the same either way
  bool operation = false;  // also look for an operation in progress (one more git, rev-parse)
  // The worktree's git directory, where the caller knows it already (a watcher, from its own
  // set-up): the operation is looked for there, with no rev-parse.
  std::optional<std::string> git_dir{};
  // Absent for readWorktreeState: its command line and environment stay as they are.
  std::optional<WatchCache> cache{};
};

// What a cancelled read completes with. Callers tell a cancellation by their own record of
// having asked for one, never by this value: a read that had finished when the request
// arrived completes with its real result.
inline constexpr std::string_view CANCELLED_MESSAGE = "git status was cancelled";

// Reads the working tree at `directory` once: a state, or exactly one failure.
// Must be awaited on a strand.
//
// Cancelling: a terminal cancellation on the slot of the handler the read completes to,
// emitted on the read's strand:
//
//   asio::cancellation_signal cancel;  // outlives the read
//   asio::co_spawn(strand, read_worktree(dir, options),
//                  asio::bind_cancellation_slot(cancel.slot(), handler));
//   asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
//
// A read still waiting for a process slot leaves the queue at once and starts no git; a
// running git is killed and reaped and its slot given back. Either way the read then
// completes without an exception, with FailureKind::io and CANCELLED_MESSAGE, and nothing
// of it (process, descriptor, slot) remains. A coroutine that awaits the read itself and
// goes on afterwards keeps the cancelled state asio gave it: it should reset it
// (asio::this_coro::reset_cancellation_state) before awaiting anything else.
asio::awaitable<std::expected<WorktreeState, ReadFailure>> read_worktree(std::string directory,
                                                                         ReadOptions options);

}  // namespace tarnel
