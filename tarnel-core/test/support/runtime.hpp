#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tarnel::test {

// The shape of the module's worker runtime: one io_context run by two threads, every
// task on a strand of its own.
class TestRuntime {
 public:
  explicit TestRuntime(unsigned threads = 2);
  // Lets the spawned tasks run to their end, then joins the threads.
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    asio::co_spawn(asio::make_strand(*io_), std::move(task), [promise](std::exception_ptr error, T value) {
      if (error) {
        promise->set_exception(error);
      } else {
        promise->set_value(std::move(value));
      }
    });
    return future;
  }

  // A task whose completion handler carries a cancellation slot, as the binding's calls do:
  // `cancel` emits a terminal cancellation on the task's strand.
  template <class T>
  struct Cancellable {
    std::future<T> result;
    std::function<void()> cancel;
  };

  template <class T>
  Cancellable<T> spawn_cancellable(asio::awaitable<T> task) {
    auto strand = asio::make_strand(*io_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [promise, signal](std::exception_ptr error, T value) {
                     if (error) {
                       promise->set_exception(error);
                     } else {
                       promise->set_value(std::move(value));
                     }
                   }));
    auto cancel = [strand, signal] {
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };
    return Cancellable<T>{std::move(future), std::move(cancel)};
  }

  // Stops the runtime with its tasks unfinished and destroys them, as a runtime shut down
  // under running reads does.
  void abandon();

  asio::io_context& context() { return *io_; }

 private:
  std::optional<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// A hung task would otherwise hang the whole suite until the test driver's time-out.
template <class T>
T get_bounded(std::future<T>& future, std::chrono::seconds limit = std::chrono::seconds(120)) {
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "a task did not finish within %lld s\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  return future.get();
}

template <class T>
T run_to_completion(asio::awaitable<T> task) {
  TestRuntime runtime;
  std::future<T> future = runtime.spawn(std::move(task));
  return get_bounded(future);
}

}  // namespace tarnel::test
