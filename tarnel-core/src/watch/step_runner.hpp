#pragma once

// The watch's strand: its steps that wait (git helpers, the read, a walk's turn) run on it,
// each cancelled when the watch closes, and the helper gits they start are counted. Steps
// may run side by side (the first read beside the set-up): each has its own signal.

#include <atomic>
#include <cstdint>
#include <list>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "git/run_options.hpp"

namespace tarnel::watch {

using Strand = asio::strand<asio::io_context::executor_type>;

class WatchStrand {
 public:
  explicit WatchStrand(Strand strand) : strand_(std::move(strand)) {}

  const Strand& strand() const noexcept { return strand_; }
  bool closed() const noexcept { return closed_; }
  // The steps running now, if any, are cancelled; no later step should start.
  void close() {
    closed_ = true;
    // A cancelled step completes later, never inside emit: the list stays as it is here.
    for (asio::cancellation_signal& signal : running_) signal.emit(asio::cancellation_type::terminal);
  }

  // Runs `task` on the strand, cancelled by close(); empty when it threw.
  template <class T>
  asio::awaitable<std::optional<T>> run(asio::awaitable<T> task) {
    const auto signal = running_.emplace(running_.end());
    auto [fault, value] = co_await asio::co_spawn(
        strand_, std::move(task),
        asio::bind_cancellation_slot(signal->slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    signal->slot().clear();
    running_.erase(signal);
    if (fault) co_return std::nullopt;
    co_return std::move(value);
  }

  // Lets the strand serve other work before going on.
  asio::awaitable<void> yield() { co_await asio::post(strand_, asio::use_awaitable); }

  // `options` whose every git (run_git) is counted as this watch's helper.
  RunOptions counted(RunOptions options) noexcept {
    options.gits_started = &helper_gits_;
    return options;
  }
  std::uint64_t helper_gits() const noexcept { return helper_gits_.load(); }

 private:
  Strand strand_;
  std::list<asio::cancellation_signal> running_;  // one per step running
  bool closed_ = false;
  std::atomic<std::uint64_t> helper_gits_{0};
};

}  // namespace tarnel::watch
