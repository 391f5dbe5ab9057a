#pragma once

// The watch's strand: its steps that wait (git helpers, the read, a walk's turn) run on it,
// each cancelled when the watch closes, and the helper gits they start are counted.

#include <atomic>
#include <cstdint>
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
  // The step running now, if any, is cancelled; no later step should start.
  void close() {
    closed_ = true;
    if (running_) cancel_.emit(asio::cancellation_type::terminal);
  }

  // Runs `task` on the strand, cancelled by close(); empty when it threw.
  template <class T>
  asio::awaitable<std::optional<T>> run(asio::awaitable<T> task) {
    running_ = true;
    auto [fault, value] = co_await asio::co_spawn(
        strand_, std::move(task),
        asio::bind_cancellation_slot(cancel_.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    cancel_.slot().clear();
    running_ = false;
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
  asio::cancellation_signal cancel_;
  bool closed_ = false;
  bool running_ = false;
  std::atomic<std::uint64_t> helper_gits_{0};
};

}  // namespace tarnel::watch
