// Starting git: a vfork-style child that never copies the parent's page tables (a Node
// process can be large), reports the errno of the step that failed on a close-on-exec
// pipe, and resolves git through the PATH of the environment it will run with.

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "git/spawn_git.hpp"
#include "text.hpp"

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

bool has_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

// Everything the child needs, prepared before it exists: it may not allocate.
struct ChildPlan {
  // Every candidate path and environment entry, each NUL-terminated, in one allocation that
  // the pointers below point into. A vector, as a moved string may carry short text in
  // itself and leave the pointers behind.
  std::vector<char> text;
  std::vector<const char*> candidates;  // program paths to try, in PATH order
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* directory = nullptr;
  pid_t parent = 0;  // this process, as the child must still see it as its parent
};

// What the child starts with: stdin, the two output pipes, and the report pipe on which a
// failed step's errno comes back. The parent keeps the read ends.
struct ChildDescriptors {
  UniqueFd null;
  Pipe out;
  Pipe err;
  Pipe report;
};

std::string search_path(const EnvList& env) {
  const std::string* path = nullptr;
  for (const auto& pair : env) {
    if (pair.name == "PATH") path = &pair.value;  // the child sees the last one
  }
  if (path != nullptr) return *path;
  // execvp's fallback when the environment has no PATH.
  std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string fallback(size, '\0');
  ::confstr(_CS_PATH, fallback.data(), size);
  fallback.resize(size - 1);
  return fallback;
}

// Calls `visit(element)` for each element of PATH, in order; an empty one means the current
// directory, as for execvp, which the child has by then changed to the working tree.
template <class Visit>
void for_each_path_element(std::string_view path, Visit&& visit) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(':', start);
    visit(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// The child is a mapping from name to value: a later pair replaces an earlier one. Returns
// the indices of the pairs it sees, in order. A name that is empty or holds "=" cannot be
// expressed in an environment block (it would smuggle "NAME=" past the scrub list), so such
// pairs are left out.
std::vector<std::size_t> environment_pairs(const EnvList& env) {
  std::vector<std::size_t> kept;
  kept.reserve(env.size());
  for (std::size_t i = 0; i < env.size(); ++i) {
    const auto& name = env[i].name;
    if (!name.empty() && name.find('=') == std::string::npos) kept.push_back(i);
  }
  // By name, equal names in their order; then only the last of each name stays.
  std::sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    const int order = env[a].name.compare(env[b].name);
    return order != 0 ? order < 0 : a < b;
  });
  std::size_t out = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i + 1 < kept.size() && env[kept[i + 1]].name == env[kept[i]].name) continue;
    kept[out++] = kept[i];
  }
  kept.resize(out);
  std::sort(kept.begin(), kept.end());
  return kept;
}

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

class SignalBlock {
 public:
  SignalBlock() noexcept {
    sigset_t all;
    sigfillset(&all);
    blocked_ = ::pthread_sigmask(SIG_SETMASK, &all, &previous_) == 0;
  }
  ~SignalBlock() {
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t previous_{};
  bool blocked_ = false;
};

pid_t start_child(const ChildPlan& plan, const ChildDescriptors& descriptors) noexcept {
  const ChildFds fds{descriptors.null.get(), descriptors.out.write.get(), descriptors.err.write.get(),
                     descriptors.report.write.get()};
  // Signals stay blocked across vfork so that no handler of ours runs in the child.
  SignalBlock block;
  pid_t pid = ::vfork();
  if (pid == 0) run_child(plan, fds);
  return pid;
}

// waitpid for one child, retried on EINTR; its result as waitpid gives it.
pid_t wait_for(pid_t pid, int& status, int options) noexcept {
  pid_t got = 0;
  do {
    got = ::waitpid(pid, &status, options);
  } while (got < 0 && errno == EINTR);
  return got;
}

void kill_and_reap(pid_t pid) noexcept {
  ::kill(pid, SIGKILL);
  int status = 0;
  wait_for(pid, status, 0);
}

// Set once pidfd_open was refused: the kernel has no pidfds, or a filter forbids them, and
// asking again for every git would only cost a failed system call.
std::atomic<bool> PIDFDS_REFUSED{false};

bool refuses_pidfds(int error_number) noexcept { return error_number == ENOSYS || error_number == EPERM; }

std::expected<asio::posix::stream_descriptor, int> register_fd(const asio::any_io_executor& executor,
                                                              UniqueFd fd) {
  asio::posix::stream_descriptor descriptor(executor);
  std::error_code ec;
  descriptor.assign(fd.get(), ec);
  if (ec) return std::unexpected(ec.value());
  fd.release();
  descriptor.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.value());
  return descriptor;
}

std::expected<ChildPlan, SpawnError> plan_child(const GitCommand& cmd) {
  bool nul = has_nul(cmd.working_directory) || has_nul(cmd.program);
  for (const auto& arg : cmd.args) nul = nul || has_nul(arg);
  for (const auto& pair : cmd.env) nul = nul || has_nul(pair.name) || has_nul(pair.value);
  if (nul) return std::unexpected(SpawnError{.nul_byte = true});

  ChildPlan plan;
  const bool searched = cmd.program.find('/') == std::string::npos;
  const std::string path = searched ? search_path(cmd.env) : std::string();
  const std::vector<std::size_t> pairs = environment_pairs(cmd.env);

  // Sized first, so that the text never moves under the pointers taken into it.
  std::size_t size = searched ? 0 : cmd.program.size() + 1;
  std::size_t candidate_count = searched ? 0 : 1;
  if (searched) {
    for_each_path_element(path, [&](std::string_view element) {
      size += element.size() + 1 + cmd.program.size() + 1;
      ++candidate_count;
    });
  }
  for (const std::size_t i : pairs) size += cmd.env[i].name.size() + 1 + cmd.env[i].value.size() + 1;
  plan.text.reserve(size);
  auto start_entry = [&plan] { return plan.text.data() + plan.text.size(); };
  auto append = [&plan](std::string_view bytes) { plan.text.insert(plan.text.end(), bytes.begin(), bytes.end()); };
  auto end_entry = [&plan] { plan.text.push_back('\0'); };

  plan.candidates.reserve(candidate_count);
  if (searched) {
    for_each_path_element(path, [&](std::string_view element) {
      plan.candidates.push_back(start_entry());
      if (!element.empty()) {
        append(element);
        if (element.back() != '/') plan.text.push_back('/');
      }
      append(cmd.program);
      end_entry();
    });
  } else {
    plan.candidates.push_back(start_entry());
    append(cmd.program);
    end_entry();
  }
  plan.envp.reserve(pairs.size() + 1);
  for (const std::size_t i : pairs) {
    plan.envp.push_back(start_entry());
    append(cmd.env[i].name);
    plan.text.push_back('=');
    append(cmd.env[i].value);
    end_entry();
  }
  plan.envp.push_back(nullptr);
  plan.argv.reserve(cmd.args.size() + 2);
  plan.argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& arg : cmd.args) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  plan.directory = cmd.working_directory.c_str();
  plan.parent = ::getpid();
  return plan;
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

// A descriptor that becomes readable when git exits: its pidfd, or an eventfd that an
// ExitWaiter will write to (the waiter is started once the descriptor is registered, so that
// nothing can fail while its thread runs).
struct ExitWatch {
  UniqueFd fd;
  bool needs_waiter = false;
};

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
  std::expected<ExitWaiter, int> waiter = needs_waiter ? ExitWaiter::start(pid, exit_fd->native_handle()) : ExitWaiter();
  if (!waiter) return fail(waiter.error());
  return GitChild(pid, std::move(*exit_fd), std::move(*waiter), std::move(*out), std::move(*err),
                  std::move(exec_report));
}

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

std::expected<GitChild, ReadFailure> spawn_git(const asio::any_io_executor& executor,
                                               const GitCommand& cmd, std::string_view directory) {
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
