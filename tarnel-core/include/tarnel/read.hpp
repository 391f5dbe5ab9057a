#pragma once

// One read of a working tree: what the binding calls. The limits every read obeys are in
// git_run.hpp, with the environment's types.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tarnel/failure.hpp"
#include "tarnel/git_run.hpp"
#include "tarnel/state.hpp"

namespace tarnel {

// Which untracked files git lists (--untracked-files): every file (`all`, the read's own
// command), a wholly untracked directory as one entry (`normal`), or none (`no`).
enum class UntrackedFiles : std::uint8_t { all, normal, no };

// What of a submodule git ignores (--ignore-submodules); `not_given` adds no argument, so
// that the repository's own submodule.<name>.ignore applies.
enum class IgnoreSubmodules : std::uint8_t { not_given, none, untracked, dirty, all };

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
  // Also fill WorktreeState::record_keys (git runs the same either way); the read then hands
  // over no slices.
  bool record_keys = false;
  UntrackedFiles untracked_files = UntrackedFiles::all;
  IgnoreSubmodules ignore_submodules = IgnoreSubmodules::not_given;
  // When set, a read whose output outgrows the drain's first chunk hands its records over as
  // they are parsed, in slices of at least SLICE_PATHS paths, on whichever runtime thread
  // parses them (one at a time, in order, all before the read completes); the state it
  // completes with holds only the records after the last slice. A read that fails or is
  // cancelled after some slices completes with its failure as any other.
  std::function<void(StateSlice)> on_slice{};
  // When set, asked (on the same thread) before each slice: a consumer still busy with the
  // last one says no, and the records wait for a later slice.
  std::function<bool()> slice_wanted{};
};

// Paths a slice holds at least: enough that the consumer's work per slice outweighs its
// hand-over, few enough that it stays short.
inline constexpr std::size_t SLICE_PATHS = 8192;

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
asio::awaitable<std::expected<WorktreeState, ReadFailure>> read_worktree(std::string directory, ReadOptions options);

}  // namespace tarnel
