#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "git/watch_cache.hpp"
#include "tarnel/git_run.hpp"

namespace tarnel {

// What one git run needs of the read it serves: the environment it is given, what is left of
// the budget, and the most bytes kept of each stream. The read builds it from its options.
struct RunOptions {
  std::optional<EnvList> env;  // absent: the process environment
  std::chrono::nanoseconds timeout{READ_TIMEOUT};
  std::size_t max_output_bytes = MAX_OUTPUT_BYTES;
  // A watcher's status runs only: its private index (a helper run drops it).
  std::optional<WatchCache> cache{};
  // Where a watcher counts its helper gits: run_git adds each one it starts.
  std::atomic<std::uint64_t>* gits_started = nullptr;
};

}  // namespace tarnel
