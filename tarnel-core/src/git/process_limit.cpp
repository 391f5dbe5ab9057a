#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "git/process_limit.hpp"

namespace tarnel {

constinit FairSemaphore GIT_PROCESS_LIMIT{GIT_PROCESS_LIMIT_PERMITS};

// A queued reader. It lives in the waiting coroutine's frame; the timer is shared so that
// a wake-up posted by release() stays valid even if the waiter has already gone.
struct FairSemaphore::Waiter {
  std::shared_ptr<asio::steady_timer> timer;
  asio::any_io_executor executor;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool linked = false;
  bool granted = false;
  bool consumed = false;
};

Permit::~Permit() {
  if (owner_ != nullptr) owner_->release();
}

bool FairSemaphore::take_if_free() noexcept {
  // Only when nobody queues: a newcomer never overtakes a waiter.
  if (available_ == 0 || head_ != nullptr) return false;
  --available_;
  return true;
}

asio::awaitable<std::optional<Permit>> FairSemaphore::acquire_until(Deadline deadline) {
  {
    std::lock_guard lock(mutex_);
    if (take_if_free()) co_return Permit(*this);
  }
  auto executor = co_await asio::this_coro::executor;
  Waiter waiter{.timer = std::make_shared<asio::steady_timer>(executor, deadline), .executor = executor};
  {
    std::lock_guard lock(mutex_);
    if (take_if_free()) co_return Permit(*this);
    waiter.prev = tail_;
    if (tail_ != nullptr)
      tail_->next = &waiter;
    else
      head_ = &waiter;
    tail_ = &waiter;
    waiter.linked = true;
    ++waiting_;
  }

  // Leaves the queue however the wait ends, the coroutine being destroyed included.
  struct LeaveOnExit {
    FairSemaphore& semaphore;
    Waiter& waiter;
    ~LeaveOnExit() { semaphore.leave(waiter); }
  } leave_on_exit{*this, waiter};
  // Ends at the deadline, on cancellation of the read, or when release() grants a permit.
  co_await waiter.timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  if (waiter.granted) {
    waiter.consumed = true;
    co_return Permit(*this);
  }
  co_return std::nullopt;
}

void FairSemaphore::leave(Waiter& waiter) noexcept {
  std::unique_lock lock(mutex_);
  if (waiter.linked) unlink(waiter);
  // A permit granted but never taken goes back.
  const bool give_back = waiter.granted && !waiter.consumed;
  waiter.consumed = true;
  lock.unlock();
  if (give_back) release();
}

void FairSemaphore::unlink(Waiter& waiter) noexcept {
  if (waiter.prev != nullptr)
    waiter.prev->next = waiter.next;
  else
    head_ = waiter.next;
  if (waiter.next != nullptr)
    waiter.next->prev = waiter.prev;
  else
    tail_ = waiter.prev;
  waiter.prev = waiter.next = nullptr;
  waiter.linked = false;
  --waiting_;
}

void FairSemaphore::release() noexcept {
  std::lock_guard lock(mutex_);
  if (head_ == nullptr) {
    ++available_;
    return;
  }
  Waiter& next = *head_;
  unlink(next);
  next.granted = true;
  // The timer belongs to the waiter's strand: cancel it there, never from this thread.
  asio::post(next.executor, [timer = next.timer] { timer->cancel(); });
}

std::size_t FairSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t FairSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace tarnel
