#include "binding/runtime.hpp"

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>

namespace tarnel::node {
namespace {

// How long process exit waits for the library's threads to leave asio.
constexpr std::chrono::seconds EXIT_QUIESCENCE_LIMIT{1};

// Counts the threads of this library that run asio code: every runtime's workers and
// the threads that finish a retired runtime. Process exit waits for the count to drop
// (see quiesce_at_exit). Allocated once and never freed, so that no destructor can run
// under a thread that still uses it.
struct ThreadCensus {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};
constinit ThreadCensus* CENSUS = nullptr;

// Counted from before the thread starts until the very end of its work.
class CensusEntry {
 public:
  CensusEntry() noexcept {
    const std::lock_guard lock(CENSUS->mutex);
    ++CENSUS->running;
  }
  CensusEntry(CensusEntry&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  CensusEntry(const CensusEntry&) = delete;
  CensusEntry& operator=(const CensusEntry&) = delete;
  CensusEntry& operator=(CensusEntry&&) = delete;
  ~CensusEntry() {
    if (!counted_) return;
    const std::lock_guard lock(CENSUS->mutex);
    if (--CENSUS->running == 0) CENSUS->idle.notify_all();
  }

 private:
  bool counted_ = true;
};

class WorkerRuntime {
 public:
  // Throws std::system_error when a thread cannot be started or named.
  WorkerRuntime() : io_(RUNTIME_WORKER_THREADS), work_(asio::make_work_guard(io_)) {
    try {
      for (std::thread& thread : threads_) {
        thread = std::thread([this, entry = CensusEntry()] { serve(); });
        // Named from here rather than from inside the thread, so the name is in place
        // by the time the library has finished loading.
        if (const int error = pthread_setname_np(thread.native_handle(), RUNTIME_THREAD_NAME); error != 0) {
          throw std::system_error(error, std::generic_category(), "pthread_setname_np");
        }
      }
    } catch (...) {
      stop_and_join();
      throw;
    }
  }

  WorkerRuntime(const WorkerRuntime&) = delete;
  WorkerRuntime& operator=(const WorkerRuntime&) = delete;

  // Pending reads are destroyed with the io_context: their git children are killed and
  // reaped, and their promises stay unsettled.
  ~WorkerRuntime() { stop_and_join(); }

  asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }

  void stop() noexcept { io_.stop(); }

 private:
  void serve() noexcept {
    // Completion handlers of the module do not throw; should one ever do so, the
    // thread keeps serving instead of taking the process down.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
      }
    }
  }

  void stop_and_join() noexcept {
    io_.stop();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::array<std::thread, RUNTIME_WORKER_THREADS> threads_;
};

// Runtimes live on the heap and are deliberately never destroyed at process exit: a
// static destructor would join worker threads that may still be inside a read while
// the process is exiting. All of these statics are trivially destructible.
constinit std::once_flag SETUP_ONCE;
constinit std::mutex RUNTIME_MUTEX;
constinit WorkerRuntime* PARKED_RUNTIME = nullptr;  // guarded by RUNTIME_MUTEX
constinit WorkerRuntime* ACTIVE_RUNTIME = nullptr;  // guarded by RUNTIME_MUTEX
// Environments (main thread and worker threads) that hold the runtime.
constinit std::size_t HOLDER_COUNT = 0;  // guarded by RUNTIME_MUTEX

void park_runtime(std::unique_ptr<WorkerRuntime> runtime) noexcept {
  const std::lock_guard lock(RUNTIME_MUTEX);
  // Only the first runtime handed over stays; a later one is dropped.
  if (PARKED_RUNTIME == nullptr) PARKED_RUNTIME = runtime.release();
}

void shut_down_in_background(std::unique_ptr<WorkerRuntime> runtime) noexcept {
  // Stopping is immediate; joining the workers and destroying what they held may wait
  // for a read's git child to be reaped, so it happens off the JavaScript thread.
  runtime->stop();
  WorkerRuntime* handed_over = runtime.release();
  try {
    std::thread([handed_over, entry = CensusEntry()] {
      const std::unique_ptr<WorkerRuntime> retired(handed_over);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread to finish the shutdown the stopped runtime is left behind: its
    // workers end on their own, only its memory stays.
  }
}

// Process exit runs static destructors and library clean-up (OpenSSL's among them)
// while the worker threads may still be inside a read; asio's error categories, which
// every I/O operation touches, are such statics. Since exit handlers run in reverse
// order of registration, this one runs before all of them: it stops the runtimes and
// gives the threads a bounded time to leave asio. It never joins or destroys anything,
// so a thread stuck in a long step cannot hold up the exit beyond the limit.
void quiesce_at_exit() noexcept {
  {
    const std::lock_guard lock(RUNTIME_MUTEX);
    if (ACTIVE_RUNTIME != nullptr) ACTIVE_RUNTIME->stop();
    if (PARKED_RUNTIME != nullptr) PARKED_RUNTIME->stop();
  }
  std::unique_lock lock(CENSUS->mutex);
  CENSUS->idle.wait_for(lock, EXIT_QUIESCENCE_LIMIT, [] { return CENSUS->running == 0; });
}

void register_exit_quiescence() noexcept {
  // Constructed now, so that their destructors are registered before the exit handler
  // and therefore run after it.
  static_cast<void>(asio::error::get_system_category());
  static_cast<void>(asio::error::get_netdb_category());
  static_cast<void>(asio::error::get_addrinfo_category());
  static_cast<void>(asio::error::get_misc_category());
  // Without the handler exit is merely less orderly; there is nothing better to do.
  static_cast<void>(std::atexit(quiesce_at_exit));
}

std::expected<void, std::string> acquire_runtime() noexcept {
  const std::lock_guard lock(RUNTIME_MUTEX);
  if (ACTIVE_RUNTIME == nullptr) {
    if (PARKED_RUNTIME != nullptr) {
      ACTIVE_RUNTIME = std::exchange(PARKED_RUNTIME, nullptr);
    } else {
      try {
        ACTIVE_RUNTIME = std::make_unique<WorkerRuntime>().release();
      } catch (const std::exception& error) {
        return std::unexpected(std::string("Create Tarnel Git runtime failed: ") + error.what());
      }
    }
  }
  ++HOLDER_COUNT;
  return {};
}

void release_runtime() noexcept {
  std::unique_ptr<WorkerRuntime> retired;
  {
    const std::lock_guard lock(RUNTIME_MUTEX);
    if (--HOLDER_COUNT != 0) return;
    retired.reset(std::exchange(ACTIVE_RUNTIME, nullptr));
  }
  if (retired) shut_down_in_background(std::move(retired));
}

// Node-API refuses the same hook and argument twice in one environment, and an
// environment may load the module more than once; each hold gets its own.
struct RuntimeHold {};

void release_at_teardown(void* arg) noexcept {
  const std::unique_ptr<RuntimeHold> hold(static_cast<RuntimeHold*>(arg));
  release_runtime();
}

}  // namespace

void setup_runtime() noexcept {
  std::call_once(SETUP_ONCE, [] {
    try {
      CENSUS = std::make_unique<ThreadCensus>().release();
      park_runtime(std::make_unique<WorkerRuntime>());
      register_exit_quiescence();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Create Tarnel Git runtime failed: %s\n", error.what());
      std::abort();
    }
  });
}

NapiResult<void> hold_runtime(napi_env env) noexcept {
  auto hold = std::make_unique<RuntimeHold>();
  if (auto acquired = acquire_runtime(); !acquired) {
    return std::unexpected(NativeError{napi_generic_failure, std::move(acquired.error())});
  }
  if (const napi_status status = napi_add_env_cleanup_hook(env, release_at_teardown, hold.get()); status != napi_ok) {
    release_at_teardown(hold.release());
    return std::unexpected(NativeError{status, "Failed to add env cleanup hook"});
  }
  // Adopted again by release_at_teardown.
  static_cast<void>(hold.release());
  return {};
}

std::optional<asio::io_context::executor_type> runtime_executor() noexcept {
  const std::lock_guard lock(RUNTIME_MUTEX);
  if (ACTIVE_RUNTIME == nullptr) return std::nullopt;
  return ACTIVE_RUNTIME->executor();
}

}  // namespace tarnel::node
