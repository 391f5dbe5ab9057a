#pragma once

// What the read shares with the core's other users of git (the watcher's helper runs).

#include <optional>
#include <string>

#include "git/run_options.hpp"
#include "git/watch_cache.hpp"
#include "tarnel/read.hpp"

namespace tarnel {

// The part of a read's options that its git runs obey.
RunOptions run_options(ReadOptions options);

// A watcher's read: a read's options and what only the watcher knows.
struct WatchReadOptions : ReadOptions {
  WatchReadOptions() = default;
  explicit WatchReadOptions(ReadOptions options) : ReadOptions(std::move(options)) {}
  // The worktree's git directory, from the watcher's own set-up: the operation is looked for
  // there, with no rev-parse.
  std::optional<std::string> git_dir;
  // git's caches on the private copy of the index; absent: the command line and environment
  // of any other read.
  std::optional<WatchCache> cache;
};
asio::awaitable<std::expected<WorktreeState, ReadFailure>> read_worktree(std::string directory,
                                                                         WatchReadOptions options);

}  // namespace tarnel
