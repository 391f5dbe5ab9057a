#pragma once

// What relays the JavaScript side of one watcher (its refresh() and close()) to the
// work on the runtime: the core's watch while the work's frame exists, and the stream's
// sink through which refreshed outcomes travel, in order with the changes.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "binding/stream.hpp"
#include "tarnel/watch.hpp"

namespace tarnel::node {

class WatchRelay {
 public:
  explicit WatchRelay(StreamSink sink) noexcept : sink_(std::move(sink)) {}

  // The work, once the watch exists: a close or refreshes asked before reach it now.
  void attach(WorktreeWatch watch);
  // The work's frame going: nothing reaches the watch afterwards, so that the JavaScript
  // side never holds a part of the runtime. Refreshes then answer "closed" at once.
  void detach() noexcept;

  // Any thread. Idempotent; the watch's closing ends the work, which closes the stream.
  void close();
  // Any thread. The outcome (or its absence, when the watch closed first) is pushed as a
  // refreshed event with this id.
  void refresh(std::uint32_t id);

  // Any thread. How the watch's reads run now; once the watch is gone, as they last ran.
  FastReadState read_path();

  const StreamSink& sink() const noexcept { return sink_; }

 private:
  void answer_closed(std::uint32_t id) const;

  const StreamSink sink_;
  std::mutex mutex_;
  std::optional<WorktreeWatch> watch_;  // guarded by mutex_
  bool close_requested_ = false;        // guarded by mutex_
  bool ended_ = false;                  // guarded by mutex_
  FastReadState last_read_path_ = FastReadState::pending;  // guarded by mutex_
  std::vector<std::uint32_t> early_refreshes_;  // guarded by mutex_
};

}  // namespace tarnel::node
