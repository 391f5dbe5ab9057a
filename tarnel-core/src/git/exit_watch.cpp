// Learning that git exited: its pidfd, or a waiter thread where there are none.

#include "git/exit_watch.hpp"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "git/signal_block.hpp"

namespace tarnel {
namespace {

// Set once pidfd_open was refused: the kernel has no pidfds, or a filter forbids them, and
// asking again for every git would only cost a failed system call.
std::atomic<bool> PIDFDS_REFUSED{false};

bool refuses_pidfds(int error_number) noexcept { return error_number == ENOSYS || error_number == EPERM; }

struct WaiterTarget {
  pid_t pid;
  int event_fd;
};

void* wait_for_exit(void* argument) noexcept {
  const std::unique_ptr<WaiterTarget> target(static_cast<WaiterTarget*>(argument));
  // WNOWAIT leaves the reap to the owner, on its strand: until then the pid stays ours, so
  // that its kill can never reach a process that took the number over. Every signal is
  // blocked in this thread; EINTR would come only from a stop under a debugger.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(target->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // ECHILD too ends the wait: someone else reaped git, and the owner's reap will say so.
  const std::uint64_t one = 1;
  while (::write(target->event_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return nullptr;
}

}  // namespace

std::expected<ExitWatch, int> open_exit_watch(pid_t pid) noexcept {
  if (!PIDFDS_REFUSED.load(std::memory_order_relaxed)) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() >= 0) return ExitWatch{std::move(pidfd), false};
    if (!refuses_pidfds(errno)) return std::unexpected(errno);
    PIDFDS_REFUSED.store(true, std::memory_order_relaxed);
  }
  UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (event.get() < 0) return std::unexpected(errno);
  return ExitWatch{std::move(event), true};
}

pid_t wait_for(pid_t pid, int& status, int options) noexcept {
  pid_t got = 0;
  do {
    got = ::waitpid(pid, &status, options);
  } while (got < 0 && errno == EINTR);
  return got;
}

std::expected<ExitWaiter, int> ExitWaiter::start(pid_t pid, int event_fd) noexcept {
  // Small: the thread makes two system calls.
  constexpr std::size_t STACK_SIZE = 256 * 1024;
  pthread_attr_t attributes;
  if (int error = ::pthread_attr_init(&attributes); error != 0) return std::unexpected(error);
  ::pthread_attr_setstacksize(&attributes, STACK_SIZE);
  auto target = std::make_unique<WaiterTarget>(WaiterTarget{pid, event_fd});
  pthread_t thread{};
  int error = 0;
  {
    // The thread starts with this mask: no handler of this process ever runs on it.
    SignalBlock block;
    error = ::pthread_create(&thread, &attributes, wait_for_exit, target.get());
  }
  ::pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(error);
  static_cast<void>(target.release());
  ExitWaiter waiter;
  waiter.thread_ = thread;
  return waiter;
}

ExitWaiter::ExitWaiter(ExitWaiter&& other) noexcept : thread_(std::exchange(other.thread_, std::nullopt)) {}

void ExitWaiter::join() noexcept {
  if (!thread_) return;
  ::pthread_join(*thread_, nullptr);
  thread_.reset();
}

}  // namespace tarnel
