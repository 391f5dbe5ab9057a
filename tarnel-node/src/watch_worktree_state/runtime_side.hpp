#pragma once

// The native side of one watcher, run on the runtime as the work of a stream.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "binding/stream.hpp"
#include "tarnel/watch.hpp"
#include "watch_worktree_state/path_memory.hpp"
#include "watch_worktree_state/watch_relay.hpp"

namespace tarnel::node {

struct WatchArguments {
  asio::io_context::executor_type runtime;
  std::string directory;
  WatchOptions options;
  std::shared_ptr<PathMemory> memory;  // the watcher's strings, for its changes' encoding
};

// Starts the core's watch, pushes its outcomes and mode changes, and ends once the watch
// has closed (closed from JavaScript through the relay, or because the stream was closed
// or its environment torn down), so that the stream's close follows the last git's reaping.
asio::awaitable<void> run_watch(StreamSink sink, WatchArguments arguments, std::shared_ptr<WatchRelay> relay);

}  // namespace tarnel::node
