// Starting git: a vfork-style child that never copies the parent's page tables (a Node
// process can be large), reports the errno of the step that failed on a close-on-exec
// pipe, and resolves git through the PATH of the environment it will run with (the plan,
// child_plan.cpp). How its exit is learnt is exit_watch.cpp.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "git/child_plan.hpp"
#include "git/signal_block.hpp"
#include "git/spawn_git.hpp"
#include "sys/text.hpp"

namespace tarnel {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe(int flags = 0) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC | flags) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What the child starts with: stdin, the two output pipes, and the report pipe on which a
// failed step's errno comes back. The parent keeps the read ends.
struct ChildDescriptors {
  UniqueFd null;
  Pipe out;
  Pipe err;
  Pipe report;
};

// Moves `fd` onto `target`; dup2 onto itself would keep close-on-exec, so clear it instead.
bool move_fd(int fd, int target) noexcept {
  if (fd == target) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  while (::dup2(fd, target) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Raw descriptor numbers for the child, which may not touch the owners' state.
struct ChildFds {
  int null;
  int out;
  int err;
  int report;
};

[[noreturn]] void fail_child(int report_fd, int error_number) noexcept {
  // A failed write leaves the parent with a short read, which it treats as an error.
  while (::write(report_fd, &error_number, sizeof error_number) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the child between vfork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void run_child(const ChildPlan& plan, ChildFds fds) noexcept {
  // No git may outlive this process, however it ends (exit, a crash, SIGKILL): the kernel
  // kills git when the thread that started it ends. That thread is one of the runtime's
  // workers, which live as long as the runtime; a runtime taken out of service destroys its
  // reads, and so kills their gits, anyway. Should this process have died between vfork
  // and here, the signal was never armed and the child now has another parent: give up.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(fds.report, errno);
  if (::getppid() != plan.parent) ::_exit(127);

  if (!move_fd(fds.null, STDIN_FILENO)) fail_child(fds.report, errno);
  if (!move_fd(fds.out, STDOUT_FILENO)) fail_child(fds.report, errno);
  if (!move_fd(fds.err, STDERR_FILENO)) fail_child(fds.report, errno);
  if (::chdir(plan.directory) != 0) fail_child(fds.report, errno);

  // Node ignores SIGPIPE, and ignored signals survive exec; git must die on a broken pipe
  // like any other program. Handlers are reset too: a signal arriving before exec must not
  // run the parent's handler in this child, which shares the parent's memory.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current{};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    bool is_handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                      (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (sig == SIGPIPE || is_handled) ::sigaction(sig, &default_action, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) fail_child(fds.report, errno);

  // execvp's search: EACCES is remembered and reported if nothing else runs; "not here"
  // errors move on to the next candidate; anything else stops the search.
  bool saw_eacces = false;
  for (const char* candidate : plan.candidates) {
    ::execve(candidate, plan.argv.data(), plan.envp.data());
    switch (errno) {
      case EACCES:
        saw_eacces = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        fail_child(fds.report, errno);
    }
  }
  // ENOTDIR from a PATH element is "not found", not a vanished working directory.
  fail_child(fds.report, saw_eacces ? EACCES : ENOENT);
}

pid_t start_child(const ChildPlan& plan, const ChildDescriptors& descriptors) noexcept {
  const ChildFds fds{descriptors.null.get(), descriptors.out.write.get(), descriptors.err.write.get(),
                     descriptors.report.write.get()};
  // Signals stay blocked across vfork so that no handler of ours runs in the child.
  SignalBlock block;
  pid_t pid = ::vfork();
  if (pid == 0) run_child(plan, fds);
  return pid;
}

void kill_and_reap(pid_t pid) noexcept {
  ::kill(pid, SIGKILL);
  int status = 0;
  wait_for(pid, status, 0);
}

std::expected<asio::posix::stream_descriptor, int> register_fd(const asio::any_io_executor& executor, UniqueFd fd) {
  asio::posix::stream_descriptor descriptor(executor);
  std::error_code ec;
  descriptor.assign(fd.get(), ec);
  if (ec) return std::unexpected(ec.value());
  fd.release();
  descriptor.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.value());
  return descriptor;
}

std::expected<ChildDescriptors, SpawnError> open_child_descriptors() {
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.get() < 0) return std::unexpected(SpawnError{.error_number = errno});
  auto out = make_pipe();
  if (!out) return std::unexpected(SpawnError{.error_number = out.error()});
  auto err = make_pipe();
  if (!err) return std::unexpected(SpawnError{.error_number = err.error()});
  // Never blocks: the child writes one int to it, empty, and the parent must not wait on it
  // (see read_exec_report).
  auto report = make_pipe(O_NONBLOCK);
  if (!report) return std::unexpected(SpawnError{.error_number = report.error()});
  return ChildDescriptors{std::move(null), std::move(*out), std::move(*err), std::move(*report)};
}

// Hands both read ends and the exit descriptor to the runtime; git is killed and reaped if
// that fails.
std::expected<GitChild, SpawnError> adopt_child(const asio::any_io_executor& executor, pid_t pid,
                                                ChildDescriptors descriptors, UniqueFd exec_report) {
  auto fail = [pid](int error_number) {
    kill_and_reap(pid);
    return std::unexpected(SpawnError{.error_number = error_number});
  };
  auto out = register_fd(executor, std::move(descriptors.out.read));
  if (!out) return fail(out.error());
  auto err = register_fd(executor, std::move(descriptors.err.read));
  if (!err) return fail(err.error());
  auto watch = open_exit_watch(pid);
  if (!watch) return fail(watch.error());
  const bool needs_waiter = watch->needs_waiter;
  auto exit_fd = register_fd(executor, std::move(watch->fd));
  if (!exit_fd) return fail(exit_fd.error());
  std::expected<ExitWaiter, int> waiter = needs_waiter ? ExitWaiter::start(pid, exit_fd->native_handle())
                                                       : ExitWaiter();
  if (!waiter) return fail(waiter.error());
  return GitChild(pid, std::move(*exit_fd), std::move(*waiter), std::move(*out), std::move(*err),
                  std::move(exec_report));
}

}  // namespace

ExecReport read_exec_report(int fd) noexcept {
  int error_number = 0;
  ssize_t got = 0;
  do {
    got = ::read(fd, &error_number, sizeof error_number);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return {ExecReport::Kind::started};
  if (got == static_cast<ssize_t>(sizeof error_number)) return {ExecReport::Kind::failed, error_number};
  if (got < 0 && errno == EAGAIN) return {ExecReport::Kind::pending};
  return {ExecReport::Kind::failed, got < 0 ? errno : EPIPE};
}

ReadFailure classify_spawn_error(SpawnError error, std::string_view directory) {
  auto missing_worktree = [&] {
    std::string message = "working directory no longer exists: ";
    append_lossy_utf8(message, directory);
    return new_failure(FailureKind::missing_worktree, message);
  };
  if (error.nul_byte) return new_failure(FailureKind::io, "could not start git: nul byte found in provided data");
  if (error.error_number == ENOTDIR) return missing_worktree();
  if (error.error_number == ENOENT) {
    // chdir and exec both report ENOENT; whether the directory is there tells them apart.
    std::string path(directory);
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return missing_worktree();
    return new_failure(FailureKind::missing_git, "git executable not found in PATH");
  }
  return new_failure(FailureKind::io, "could not start git: " + os_error_text(error.error_number));
}

std::expected<GitChild, ReadFailure> spawn_git(const asio::any_io_executor& executor, const GitCommand& cmd,
                                               std::string_view directory) {
  auto fail = [&](SpawnError error) { return std::unexpected(classify_spawn_error(error, directory)); };

  auto plan = plan_child(cmd);
  if (!plan) return fail(plan.error());
  auto descriptors = open_child_descriptors();
  if (!descriptors) return fail(descriptors.error());

  const pid_t pid = start_child(*plan, *descriptors);
  if (pid < 0) return fail({.error_number = errno});
  // Only the child may hold the write ends: git's end of stream is the last one closing.
  descriptors->null.reset();
  descriptors->out.write.reset();
  descriptors->err.write.reset();
  descriptors->report.write.reset();

  const ExecReport report = read_exec_report(descriptors->report.read.get());
  if (report.kind == ExecReport::Kind::failed) {
    int status = 0;
    wait_for(pid, status, 0);
    return fail({.error_number = report.error_number});
  }
  UniqueFd pending = report.kind == ExecReport::Kind::pending ? std::move(descriptors->report.read) : UniqueFd();
  auto child = adopt_child(executor, pid, std::move(*descriptors), std::move(pending));
  if (!child) return fail(child.error());
  return std::move(*child);
}

GitChild::GitChild(pid_t pid, asio::posix::stream_descriptor exit_fd, ExitWaiter waiter,
                   asio::posix::stream_descriptor out, asio::posix::stream_descriptor err,
                   UniqueFd exec_report) noexcept
    : pid_(pid),
      exit_fd_(std::move(exit_fd)),
      waiter_(std::move(waiter)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      exec_report_(std::move(exec_report)) {}

GitChild::GitChild(GitChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_fd_(std::move(other.exit_fd_)),
      waiter_(std::move(other.waiter_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      exec_report_(std::move(other.exec_report_)),
      raw_status_(other.raw_status_) {}

std::optional<ReadFailure> GitChild::exec_failure(std::string_view directory) {
  if (exec_report_.get() < 0) return std::nullopt;
  const ExecReport report = read_exec_report(exec_report_.get());
  exec_report_.reset();
  if (report.kind != ExecReport::Kind::failed) return std::nullopt;
  return classify_spawn_error({.error_number = report.error_number}, directory);
}

GitChild::~GitChild() {
  if (pid_ > 0 && !raw_status_) {
    kill();
    reap_blocking();
  }
}

asio::awaitable<std::expected<int, std::error_code>> GitChild::wait() {
  while (!raw_status_) {
    auto [ec] = co_await exit_fd_.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    int status = 0;
    const pid_t got = wait_for(pid_, status, WNOHANG);
    if (got < 0) co_return std::unexpected(std::error_code(errno, std::system_category()));
    if (got == pid_) raw_status_ = status;
  }
  co_return *raw_status_;
}

void GitChild::kill() noexcept {
  // The pid cannot be reused before we reap it, so a plain kill is safe.
  if (pid_ > 0 && !raw_status_) ::kill(pid_, SIGKILL);
}

void GitChild::reap_blocking() noexcept {
  if (pid_ <= 0 || raw_status_) return;
  // The waiter must have seen the exit before the pid is given up.
  waiter_.join();
  int status = 0;
  const pid_t got = wait_for(pid_, status, 0);
  // ECHILD would mean someone else reaped it; either way there is nothing left to wait for.
  raw_status_ = got == pid_ ? status : 0;
}

}  // namespace tarnel
