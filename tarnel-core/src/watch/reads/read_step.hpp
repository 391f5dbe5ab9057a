#pragma once

// The read of one watch cycle: the fast read's set-up, the read itself, its verification
// between two plain reads, and the fallback to a plain read when the caches fail it. The
// cycle says what the read is asked for; this decides how it is made.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "read/read_worktree.hpp"
#include "tarnel/read.hpp"
#include "tarnel/watch.hpp"
#include "watch/events/read_schedule.hpp"
#include "watch/reads/watch_fast_reads.hpp"
#include "watch/step_runner.hpp"

namespace tarnel::watch {

// What outcomes are compared by: whether one is delivered, whether a fast read agreed with
// the plain reads around it.
using OutcomeKey = std::variant<std::string, ReadFailure>;
OutcomeKey key_of(const ReadOutcome& outcome);

// What the cycle asks of one read, from the watch's state when the read starts.
struct ReadRequest {
  std::string toplevel;                // found at set-up; empty while no repository is found
  std::optional<std::string> git_dir;  // found at set-up
  bool events = false;                 // watches stand that vouch for what changed
  // The journal cannot vouch for what changed: work done before the read found what no
  // event named, or a refresh waits, which must see every change made before it was asked
  // for while an event of one may still be on its way.
  bool complete = false;
};

class ReadStep {
 public:
  using FastReadDiffers = std::function<void(const ReadOutcome& fast, const ReadOutcome& plain)>;

  // `steps` and `fast_path` outlive the step. With `verify`, every fast read is made
  // between two plain ones, and `on_differs` is told when it differs from both while they
  // agree and `changes_noticed` (the watch's count of changes that ask for a read) stood still.
  ReadStep(WatchStrand& steps, FastPath& fast_path, std::string directory, ReadOptions options, bool verify,
           FastReadDiffers on_differs, const std::atomic<std::uint64_t>& changes_noticed);

  // The outcome of one read; empty when it could not be made (the watch closed, or the read
  // threw). Must be awaited on the watch's strand.
  asio::awaitable<std::optional<ReadOutcome>> read(ReadRequest request);

  // What the last read took, its git runs without the set-up: what polling is spaced by.
  SteadyClock::duration last_took() const noexcept { return last_took_; }

 private:
  // The same read without the caches; empty when the watch closed or it threw.
  asio::awaitable<std::optional<ReadOutcome>> plain_read(WatchReadOptions options);
  // With verification: a plain read after the fast one, compared with both.
  asio::awaitable<void> verify(const ReadOutcome& plain_before, const ReadOutcome& fast, std::uint64_t noticed_before,
                               WatchReadOptions options);
  // After a read on the caches: whether its outcome stands; if not, it is read again plainly.
  bool fast_read_stands(const std::optional<ReadOutcome>& result);
  WatchStrand& steps_;
  FastPath& fast_path_;
  std::string directory_;
  ReadOptions options_;
  bool verify_;
  FastReadDiffers on_differs_;
  const std::atomic<std::uint64_t>& changes_noticed_;
  SteadyClock::duration last_took_{};
};

}  // namespace tarnel::watch
