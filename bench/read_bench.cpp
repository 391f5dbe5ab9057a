// read_worktree end to end against git started and drained directly (the floor), and the
// cost of starting a child from a large process: fork + exec against our vfork start.
//
//   TARNEL_BENCH_SMALL=/path TARNEL_BENCH_LARGE=/path TARNEL_BENCH_HUGE=/path read_bench
// (bench/node/repos.js makes the repositories; bench/run.sh does both.) The last cases
// read the small one and start a child again with pidfds refused, next to the same with them:
// --benchmark_filter='small|start_and_reap'.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "git/spawn_git.hpp"
#include "support/pidfd_refusal.h"
#include "tarnel/read.hpp"

namespace {

// Runs `git status ...` in `dir` and drains both pipes into nothing.
void run_raw_git(const std::string& dir) {
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> args{"git"};
  for (auto arg : tarnel::GIT_STATUS_ARGS) args.emplace_back(arg);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The same environment a read gives git, so that only the way of running it differs.
  static const std::vector<std::string> env_strings = [] {
    std::vector<std::string> strings;
    for (const auto& pair : tarnel::git_environment(std::nullopt)) strings.push_back(pair.name + "=" + pair.value);
    return strings;
  }();
  std::vector<char*> envp;
  for (const auto& entry : env_strings) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  std::array<char, 65536> sink{};
  std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (auto& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      if (::read(fd.fd, sink.data(), sink.size()) <= 0) {
        ::close(fd.fd);
        fd.fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status != 0) std::abort();
}

class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

Runtime& runtime() {
  static Runtime instance;
  return instance;
}

tarnel::WorktreeState read_once(const std::string& dir) {
  std::promise<std::expected<tarnel::WorktreeState, tarnel::ReadFailure>> done;
  auto future = done.get_future();
  tarnel::ReadOptions options;
  asio::co_spawn(asio::make_strand(runtime().io()), tarnel::read_worktree(dir, options),
                 [&](std::exception_ptr fault, std::expected<tarnel::WorktreeState, tarnel::ReadFailure> result) {
                   if (fault) std::abort();
                   done.set_value(std::move(result));
                 });
  auto result = future.get();
  if (!result) std::abort();
  return std::move(*result);
}

std::string repo(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : "";
}

void BM_raw_git(benchmark::State& state, const char* variable) {
  std::string dir = repo(variable);
  if (dir.empty()) {
    state.SkipWithError("repository not set");
    return;
  }
  for (auto _ : state) run_raw_git(dir);
}

void BM_read_worktree(benchmark::State& state, const char* variable) {
  std::string dir = repo(variable);
  if (dir.empty()) {
    state.SkipWithError("repository not set");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_once(dir));
}

// The same read where pidfd_open fails with ENOSYS: git's exit comes through a waiter
// thread and an eventfd. Registered last, as the refusal lasts for the rest of the process.
void BM_read_worktree_without_pidfds(benchmark::State& state, const char* variable) {
  std::string dir = repo(variable);
  if (dir.empty()) {
    state.SkipWithError("repository not set");
    return;
  }
  static const bool refused = refuse_pidfds(ENOSYS) == 0;
  if (!refused) {
    state.SkipWithError("cannot install the seccomp filter");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_once(dir));
}

// Starting /bin/true and reaping it, with pidfds; the same again after the read above has
// refused them (registered after it), where a waiter thread is started and joined per child.
void BM_start_and_reap(benchmark::State& state, bool /*label only*/) {
  tarnel::GitCommand command;
  command.program = "/bin/true";
  command.working_directory = "/";
  for (auto _ : state) {
    auto child = tarnel::spawn_git(runtime().io().get_executor(), command, "/");
    if (!child) {
      state.SkipWithError(child.error().message.c_str());
      return;
    }
    child->reap_blocking();
  }
}

// The two thread hops every read makes and nothing else: a handler posted to the runtime's
// strand answers through a promise. The floor under what a read adds to git's own time.
void BM_two_hops(benchmark::State& state) {
  auto strand = asio::make_strand(runtime().io());
  for (auto _ : state) {
    std::promise<void> done;
    auto future = done.get_future();
    asio::post(strand, [&done] { done.set_value(); });
    future.get();
  }
}

// A touched 1 GiB heap makes fork copy about 2 MiB of page tables per call.
std::vector<char>& big_heap() {
  static std::vector<char> heap = [] {
    std::vector<char> bytes(std::size_t{1} << 30);
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = 1;
    return bytes;
  }();
  return heap;
}

void BM_start_fork_1GiB(benchmark::State& state) {
  benchmark::DoNotOptimize(big_heap().data());
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/true", "true", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

void BM_start_spawn_git_1GiB(benchmark::State& state) {
  benchmark::DoNotOptimize(big_heap().data());
  tarnel::GitCommand command;
  command.program = "/bin/true";
  command.working_directory = "/";
  for (auto _ : state) {
    auto child = tarnel::spawn_git(runtime().io().get_executor(), command, "/");
    if (!child) std::abort();
    child->reap_blocking();
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_raw_git, small, "TARNEL_BENCH_SMALL")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_read_worktree, small, "TARNEL_BENCH_SMALL")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_raw_git, large, "TARNEL_BENCH_LARGE")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_read_worktree, large, "TARNEL_BENCH_LARGE")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_raw_git, huge, "TARNEL_BENCH_HUGE")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_read_worktree, huge, "TARNEL_BENCH_HUGE")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_two_hops)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_start_fork_1GiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_start_spawn_git_1GiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_start_and_reap, pidfd, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_read_worktree_without_pidfds, small, "TARNEL_BENCH_SMALL")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_start_and_reap, without_pidfds, false)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
