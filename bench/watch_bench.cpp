// The watcher's costs: idle watchers, reaction to a save, a burst of new files, writes into
// an ignored directory, and setup on large trees.
//
//   TARNEL_BENCH_LARGE=/path TARNEL_BENCH_HUGE=/path [TARNEL_BENCH_IDLE_SECONDS=60]
//   [TARNEL_BENCH_IDLE_WATCHERS=100] watch_bench
// (bench/node/repos.js makes the repositories; small ones are made here.)

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "tarnel/read.hpp"
#include "tarnel/watch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User plus system time of all threads of this process. RUSAGE_SELF leaves out child processes, so
// CPU spent inside the gits that a watcher starts does not show up here.
double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Context switches of every thread of this process: how often a thread woke up.
long long wake_ups() {
  long long total = 0;
  // The sum covers the threads alive at this moment, so a difference of two calls is meaningful
  // only while the same threads keep running. A thread that ends after being listed has no status
  // file to open, and its loop adds nothing.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // Both prefixes are needed: a "nonvoluntary" line does not start with "voluntary", so each
      // line is counted once. From "voluntary_ctxt_switches:\t150" the text after the colon is
      // "\t150", and atoll skips the tab and gives 150.
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::atoll(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  return total;
}

// Bytes handed out by malloc and not yet freed, for the process as a whole. One reading says
// little; setup uses the growth between two.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Finds the inotify descriptors among this process's open files by their link target, then counts
// their watches in fdinfo, where the kernel prints one "inotify wd:" line per watch. The total
// spans all watchers, so setup subtracts a baseline.
std::size_t kernel_watches() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor may be gone by the time its link is read. The error_code overload then returns
    // an empty path instead of throwing, and the entry is skipped.
    if (fs::read_symlink(entry.path(), error).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      if (line.starts_with("inotify wd:")) ++count;
    }
  }
  return count;
}

// The command goes through the shell, so callers must quote paths themselves. Any result other
// than 0 ends the process with status 1.
void run_quiet(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string file_name(int i) {
  std::string name = "f";
  name += std::to_string(i);
  return name;
}

// The temporary stream is closed at the end of the statement, so the data has been handed to the
// kernel on return. Saving over an existing file truncates it first and then writes, which makes
// several file events out of one save.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

struct Runtime {
  asio::io_context io{2};
  // Keeps run() from returning while nothing is pending. It is declared before the threads,
  // because members are initialised in order and a thread that found no work would end at once.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread a{[this] { io.run(); }};
  std::thread b{[this] { io.run(); }};
  // There is no io.stop() here: after the guard is dropped, the joins last until outstanding work
  // has finished. The benchmarks therefore close their watchers before the runtime goes away.
  ~Runtime() {
    work.reset();
    a.join();
    b.join();
  }
};

// Remembers the fingerprint (or failure message) of each delivery, not the state itself.
struct Watcher {
  // Guards keys and closed, which the callbacks write while the main thread waits on them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> keys;
  bool closed = false;
  tarnel::WorktreeWatch watch;

  // Used for delivered outcomes and for fresh_key alike, so the two can be compared as plain
  // strings. The prefix keeps a failure from being taken for a fingerprint.
  static std::string key_of(const tarnel::ReadOutcome& outcome) {
    return outcome ? outcome->status_fingerprint : "error: " + outcome.error().message;
  }

  void start(Runtime& runtime, const std::string& dir, std::chrono::milliseconds debounce = 50ms) {
    tarnel::WatchOptions options;
    options.debounce = debounce;
    tarnel::WatchCallbacks callbacks;
    callbacks.on_outcome = [this](tarnel::ReadOutcome outcome) {
      std::lock_guard lock(mutex);
      keys.push_back(key_of(outcome));
      changed.notify_all();
    };
    callbacks.on_closed = [this] {
      std::lock_guard lock(mutex);
      closed = true;
      changed.notify_all();
    };
    // The callbacks hold this and touch the mutex, keys, closed and changed but not watch, so one
    // may run before this assignment is complete.
    watch = tarnel::watch_worktree(runtime.io.get_executor(), dir, std::move(options), std::move(callbacks));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return keys.size();
  }
  // Counts all deliveries since start, including those made before the call, so an outcome that
  // came early is not missed. Returns false when the limit passes first.
  bool wait_count(std::size_t n, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return keys.size() >= n; });
  }
  // Looks at the newest delivery alone: a matching outcome that a later one has replaced does not
  // count.
  bool wait_key(const std::string& key, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return !keys.empty() && keys.back() == key; });
  }
  // Waits for on_closed because the callbacks point into this object, which the caller destroys
  // next. The mutex is taken only after watch.close(), so on_closed can lock it even if it runs
  // during that call.
  void close() {
    watch.close();
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 120s, [&] { return closed; });
  }
};

// Reads the directory once, independently of any watcher, and blocks until the result is there.
// Call it from outside the runtime's threads, since one of them has to run the read.
std::string fresh_key(Runtime& runtime, const std::string& dir) {
  std::promise<tarnel::ReadOutcome> promise;
  auto future = promise.get_future();
  asio::co_spawn(runtime.io, tarnel::read_worktree(dir, {}),
                 [&promise](std::exception_ptr, tarnel::ReadOutcome outcome) {
                   promise.set_value(std::move(outcome));
                 });
  return Watcher::key_of(future.get());
}

// A tiny committed repository.
void make_small_repo(const fs::path& dir) {
  // Accepts a directory that already exists, so a caller can put files such as .gitignore in place
  // first and have them committed too.
  fs::create_directories(dir / "src");
  write_text(dir / "README", "readme\n");
  write_text(dir / "src/a.txt", "a\n");
  // The identity is passed with -c so that the commit works on a machine where git has no user
  // configured.
  run_quiet("cd '" + dir.string() +
            "' && git init -q -b main . && git add -A && git -c user.name=b -c user.email=b@e commit -q -m i");
}

// Nearest rank, on a copy so that the caller's order is kept. For 20 values, p = 0.5 gives 9.5 +
// 0.5 = 10, the eleventh smallest; p = 0.9 gives 17.1 + 0.5 = 17.6, cut to index 17.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::uint64_t gits_of(Watcher& watcher) {
  const auto stats = watcher.watch.stats();
  return stats.reads_started + stats.helper_gits_started;
}

void idle(Runtime& runtime, const fs::path& scratch, const std::vector<std::string>& big) {
  const int watchers = std::atoi(std::getenv("TARNEL_BENCH_IDLE_WATCHERS") ? std::getenv("TARNEL_BENCH_IDLE_WATCHERS")
                                                                           : "100");
  const int seconds = std::atoi(std::getenv("TARNEL_BENCH_IDLE_SECONDS") ? std::getenv("TARNEL_BENCH_IDLE_SECONDS")
                                                                         : "60");
  std::vector<std::string> dirs;
  for (int i = 0; i < watchers; ++i) {
    const fs::path dir = scratch / ("idle" + std::to_string(i));
    make_small_repo(dir);
    dirs.push_back(dir.string());
  }
  for (const auto& dir : big) dirs.push_back(dir);
  // A Watcher holds a mutex and cannot be moved, and its callbacks keep its address, so the vector
  // stores pointers.
  std::vector<std::unique_ptr<Watcher>> all;
  for (const auto& dir : dirs) {
    all.push_back(std::make_unique<Watcher>());
    all.back()->start(runtime, dir);
  }
  // The first outcomes must be in before the baselines are taken, or the cost of setting up would
  // count as idle cost.
  for (auto& watcher : all) watcher->wait_count(1);
  std::uint64_t gits_before = 0;
  for (auto& watcher : all) gits_before += gits_of(*watcher);
  const double cpu_before = cpu_ms();
  // Taken last before the sleep and first after it, so the wake-up window lies inside the CPU
  // window. The CPU figure thus includes reading /proc for both counts.
  const long long wake_ups_before = wake_ups();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The main thread's own sleep and this count are two of them.
  const long long woke = wake_ups() - wake_ups_before;
  const double cpu = cpu_ms() - cpu_before;
  std::uint64_t gits_after = 0;
  for (auto& watcher : all) gits_after += gits_of(*watcher);
  std::printf(
      "idle: %zu watchers (%d small + %zu large) for %d s: %llu git processes started, %.1f ms CPU, %lld thread wake-ups, %zu inotify watches\n",
      all.size(), watchers, big.size(), seconds, static_cast<unsigned long long>(gits_after - gits_before), cpu, woke,
      kernel_watches());
  // Closing comes after the report, which counts the inotify watches while they still exist.
  for (auto& watcher : all) watcher->close();
}

void reaction(Runtime& runtime, const std::string& name, const std::string& dir, const std::string& tracked_file) {
  // git's own time for this tree, as a read takes it.
  std::vector<double> git_times;
  // Done before the watcher starts, so that its own reads do not compete with these.
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    (void)fresh_key(runtime, dir);
    git_times.push_back(ms_since(start));
  }
  Watcher watcher;
  watcher.start(runtime, dir);
  watcher.wait_count(1);
  const fs::path file = fs::path(dir) / tracked_file;
  std::string original;
  {
    std::ifstream in(file);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<double> times;
  const int rounds = 20;
  for (int i = 0; i < rounds; ++i) {
    // Taken before the write: an outcome that arrives before the wait begins then still satisfies
    // before + 1.
    const std::size_t before = watcher.count();
    // Alternately modified and back to what is committed: each save changes the status.
    const auto start = Clock::now();
    write_text(file, i % 2 == 0 ? original + "saved " + std::to_string(i) + "\n" : original);
    if (!watcher.wait_count(before + 1)) {
      std::printf("reaction %s: no outcome\n", name.c_str());
      break;
    }
    times.push_back(ms_since(start));
    // Outside the measured time and longer than the 50 ms debounce, so trailing events of this
    // save can settle before the next round counts.
    std::this_thread::sleep_for(200ms);
  }
  // The last round already restores the file, but a break after an even round leaves it modified.
  write_text(file, original);
  std::printf(
      "reaction %s: save to outcome median %.1f ms, p90 %.1f ms (debounce 50 ms; git status itself median %.1f ms)\n",
      name.c_str(), percentile(times, 0.5), percentile(times, 0.9), percentile(git_times, 0.5));
  watcher.close();
}

void burst(Runtime& runtime, const fs::path& scratch) {
  const fs::path dir = scratch / "burst";
  make_small_repo(dir);
  Watcher watcher;
  watcher.start(runtime, dir.string());
  watcher.wait_count(1);
  const auto reads_before = watcher.watch.stats().reads_started;
  const auto start = Clock::now();
  fs::create_directories(dir / "new");
  for (int i = 0; i < 10000; ++i) {
    // Each thousand files gets its own directory, made just before its first file: i = 1234 lands
    // in new/1/f1234.
    if (i % 1000 == 0) fs::create_directories(dir / "new" / std::to_string(i / 1000));
    write_text(dir / "new" / std::to_string(i / 1000) / file_name(i), "x");
  }
  const double writing = ms_since(start);
  // Read after the last write, so it describes the final tree that the watcher has to arrive at.
  // The total below includes the time of this read.
  const std::string expected = fresh_key(runtime, dir.string());
  const bool caught_up = watcher.wait_key(expected);
  const double total = ms_since(start);
  const auto reads = watcher.watch.stats().reads_started - reads_before;
  std::printf(
      "burst: 10000 new files in 10 new directories written in %.0f ms: %llu reads started, final outcome %s a fresh read, %.0f ms to it\n",
      writing, static_cast<unsigned long long>(reads), caught_up ? "equals" : "DIFFERS FROM", total);
  watcher.close();
}

void ignored_writes(Runtime& runtime, const fs::path& scratch) {
  const fs::path dir = scratch / "ignored";
  fs::create_directories(dir / "node_modules/pkg");
  // Written before the repository is made, so that git add skips node_modules and the ignore rule
  // itself is committed.
  write_text(dir / ".gitignore", "node_modules/\n");
  make_small_repo(dir);
  Watcher watcher;
  watcher.start(runtime, dir.string());
  watcher.wait_count(1);
  const auto before = watcher.watch.stats();
  const auto start = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    if (i % 1000 == 0) fs::create_directories(dir / "node_modules/pkg" / std::to_string(i / 1000));
    write_text(dir / "node_modules/pkg" / std::to_string(i / 1000) / file_name(i), "x");
  }
  const double writing = ms_since(start);
  // A tracked change after them; once it is delivered, their events were all handled.
  write_text(dir / "README", "changed\n");
  watcher.wait_key(fresh_key(runtime, dir.string()));
  const auto after = watcher.watch.stats();
  // One read is subtracted for the README change: if three were started since the baseline, two
  // are put down to the ignored files.
  std::printf(
      "ignored: 10000 files into node_modules/ in %.0f ms: %llu reads started by them (%llu in all, one for the tracked change after them)\n",
      writing, static_cast<unsigned long long>(after.reads_started - before.reads_started - 1),
      static_cast<unsigned long long>(after.reads_started - before.reads_started));
  watcher.close();
}

void setup(Runtime& runtime, const std::string& name, const std::string& dir) {
  // Both baselines are process-wide and must be read before the watch starts; the matching
  // readings below are taken while it is still open.
  const std::size_t heap_before = heap_in_use();
  const std::size_t watches_before = kernel_watches();
  Watcher watcher;
  const auto start = Clock::now();
  watcher.start(runtime, dir);
  watcher.wait_count(1);
  const double elapsed = ms_since(start);
  const auto stats = watcher.watch.stats();
  std::printf(
      "setup %s: first outcome after %.0f ms, %zu inotify watches, %llu helper gits, %.2f MiB heap held by the watch\n",
      name.c_str(), elapsed, kernel_watches() - watches_before,
      static_cast<unsigned long long>(stats.helper_gits_started),
      static_cast<double>(heap_in_use() - heap_before) / (1024.0 * 1024.0));
  watcher.close();
}

}  // namespace

// The environment is set before the runtime's threads exist, as setenv is not safe beside threads
// that read it, and before the first git, so that all of them inherit it.
int main() {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  const char* large = std::getenv("TARNEL_BENCH_LARGE");
  const char* huge = std::getenv("TARNEL_BENCH_HUGE");
  const fs::path scratch = fs::temp_directory_path() / ("tarnel-watch-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  {
    // The inner block ends the runtime and joins its threads before the scratch directory is
    // removed.
    Runtime runtime;
    std::vector<std::string> big;
    if (large) big.emplace_back(large);
    if (huge) big.emplace_back(huge);
    const fs::path small = scratch / "reaction";
    make_small_repo(small);
    reaction(runtime, "small", small.string(), "README");
    // The large repository must contain this path as a tracked file, since each save has to change
    // the status.
    if (large) reaction(runtime, "large", large, "d001/e01/file 000001.txt");
    burst(runtime, scratch);
    ignored_writes(runtime, scratch);
    // By now reaction has read the large tree repeatedly, so its setup runs with warm file caches,
    // whereas this process has not yet read the huge one.
    if (large) setup(runtime, "large", large);
    if (huge) setup(runtime, "huge", huge);
    idle(runtime, scratch, big);
  }
  fs::remove_all(scratch);
}
