#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "git/deadline.hpp"
#include "tarnel/git_run.hpp"

namespace tarnel {

class FairSemaphore;

// One permit; given back when destroyed.
class Permit {
 public:
  explicit Permit(FairSemaphore& owner) noexcept : owner_(&owner) {}
  Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  Permit& operator=(Permit&&) = delete;
  ~Permit();

 private:
  FairSemaphore* owner_;
};

// A FIFO counting semaphore whose waits end at a deadline or on cancellation without
// taking a permit. Trivially destructible so that it can be a constinit static that
// worker threads may still touch while the process exits.
class FairSemaphore {
 public:
  struct Waiter;

  explicit constexpr FairSemaphore(std::size_t permits) noexcept : available_(permits) {}

  // Takes a permit at once when one is free, else waits in FIFO order until the deadline.
  // Empty on time-out or cancellation. Must be awaited on a strand.
  asio::awaitable<std::optional<Permit>> acquire_until(Deadline deadline);

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  friend class Permit;
  bool take_if_free() noexcept;  // with mutex_ held
  void release() noexcept;
  void leave(Waiter& waiter) noexcept;
  void unlink(Waiter& waiter) noexcept;

  mutable std::mutex mutex_;
  std::size_t available_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t waiting_ = 0;
};

// The process-wide limit of GIT_PROCESS_LIMIT_PERMITS gits alive at once.
extern constinit FairSemaphore GIT_PROCESS_LIMIT;

}  // namespace tarnel
