// The scheduler of one watch: when it reads, what it prepares before a read, what it
// delivers. The directory set holds the watches; the event rules say what an event means;
// this file acts on both.
//
// All state lives on the watch's strand. One coroutine (run) does every read in turn; the
// event handler only records what the rules asked for, and wakes run by cancelling its
// timer when the next read became due earlier. Everything that costs (git helpers, walks)
// happens in the cycle before the read, so that what changed meanwhile is in that read.

#include "tarnel/watch.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "directory_set.hpp"
#include "event_rules.hpp"
#include "helper_git.hpp"
#include "ignore_scan.hpp"
#include "inotify_hub.hpp"
#include "layout.hpp"

namespace tarnel {

using watch::Action;
using watch::Actions;
using watch::DirKind;
using watch::HubEvent;
using watch::is_within;
using watch::join_path;
using watch::SkipReason;
using watch::WatchedDir;

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// While polling because watches or instances ran out, events are tried again this often.
constexpr std::chrono::seconds EVENTS_RETRY_INTERVAL{60};
// Directories watched and listed in one turn of a walk; between turns the runtime's
// threads serve other reads, so a large tree delays none of them by more than a few ms.
constexpr std::size_t WALK_SLICE = 128;
// Polling what cannot be watched costs a whole status; it is spaced by that cost.
constexpr int POLL_COST_FACTOR = 10;

// What a delivered outcome is compared by.
using OutcomeKey = std::variant<std::string, ReadFailure>;

// An operation in progress is not in git's output, so it is part of the key: its start,
// each step and its end are changes too. Without one the key is the fingerprint alone.
std::string operation_key(const std::optional<Operation>& operation) {
  std::string key;
  if (!operation) return key;
  for (const std::uint32_t part : {static_cast<std::uint32_t>(operation->kind), operation->step.value_or(0),
                                   operation->total.value_or(0)}) {
    key.push_back(' ');
    key.append(std::to_string(part));
  }
  return key;
}

OutcomeKey key_of(const ReadOutcome& outcome) {
  if (outcome) return outcome->status_fingerprint + operation_key(outcome->operation);
  return outcome.error();
}

// No --path-format=absolute: git before 2.31 prints that option back as a line of its own,
// and the common directory comes relative to the directory git ran in.
std::vector<std::string> rev_parse_args() {
  return {"rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"};
}

std::optional<std::string> env_value(const ReadOptions& options, std::string_view name) {
  if (options.env) {
    for (const EnvPair& pair : *options.env) {
      if (pair.name == name) return pair.value;
    }
    return std::nullopt;
  }
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

std::vector<std::string> excludes_file_args() { return {"config", "--path", "--get", "core.excludesFile"}; }

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::chrono::milliseconds clamp_debounce(std::chrono::milliseconds debounce) {
  return std::clamp(debounce, std::chrono::milliseconds(0), MAX_DEBOUNCE);
}

// Only the outermost of `paths`.
std::vector<std::string> outermost(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> kept;
  for (std::string& path : paths) {
    if (!kept.empty() && is_within(path, kept.back())) continue;
    kept.push_back(std::move(path));
  }
  return kept;
}

}  // namespace

class WorktreeWatch::Impl : public watch::HubSink, public std::enable_shared_from_this<WorktreeWatch::Impl> {
 public:
  Impl(asio::io_context::executor_type executor, std::string directory, WatchOptions options,
       WatchCallbacks callbacks)
      : strand_(asio::make_strand(executor)),
        context_(&executor.context()),
        directory_(std::move(directory)),
        read_options_(std::move(options.read)),
        debounce_(clamp_debounce(options.debounce)),
        poll_interval_(options.poll_interval),
        callbacks_(std::move(callbacks)),
        timer_(strand_),
        mode_(poll_interval_ ? WatchMode::poll : WatchMode::events) {
    if (poll_interval_ && *poll_interval_ < std::chrono::milliseconds(1)) poll_interval_ = std::chrono::milliseconds(1);
  }

  void start() {
    asio::co_spawn(strand_, run(shared_from_this()), [self = shared_from_this()](const std::exception_ptr&) {
      // The last thing of the watch: nothing of it runs after this.
      if (self->callbacks_.on_closed) self->callbacks_.on_closed();
    });
  }

  void deliver(std::vector<HubEvent> events, bool overflowed) override {
    asio::post(strand_, [self = shared_from_this(), events = std::move(events), overflowed]() mutable {
      self->handle_events(std::move(events), overflowed);
    });
  }

  void request_refresh(RefreshCallback done) {
    asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
      if (self->closed_ || self->finished_) {
        if (done) done(std::nullopt);
        return;
      }
      self->refresh_waiters_.push_back(std::move(done));
      self->wake_if_waiting();
    });
  }

  void request_close() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      if (self->reading_) self->cancel_read_.emit(asio::cancellation_type::terminal);
      self->timer_.cancel();
    });
  }

  WatchStats stats() const {
    return WatchStats{reads_started_.load(), helper_gits_.load(), watched_count_.load(), changes_noticed_.load()};
  }

 private:
  // ---- the read loop ----------------------------------------------------------------

  static asio::awaitable<void> run(std::shared_ptr<Impl> self) {
    try {
      co_await self->loop();
    } catch (...) {
      // Out of memory or a failure of the runtime itself: the watch ends as if closed.
      self->closed_ = true;
    }
    self->finish();
  }

  asio::awaitable<void> loop() {
    if (mode_ == WatchMode::events && !dirs_.attach(*context_, weak_from_this())) {
      events_retry_at_ = SteadyClock::now() + EVENTS_RETRY_INTERVAL;
      set_mode(WatchMode::poll);
    }
    setup_needed_ = true;
    refresh_waiters_.emplace_back();  // the initial read, delivered as any other
    while (!closed_) {
      const std::optional<TimePoint> due = next_due();
      waiting_ = true;
      timer_.expires_at(due ? *due : TimePoint::max());
      armed_for_ = due ? *due : TimePoint::max();
      co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      waiting_ = false;
      if (closed_) break;
      const std::optional<TimePoint> still_due = next_due();
      if (!still_due || SteadyClock::now() < *still_due) continue;
      if (gone_ && refresh_waiters_.empty() && !path_exists(directory_)) {
        gone_checked_ = SteadyClock::now();
        continue;
      }
      co_await cycle();
    }
  }

  void finish() {
    dirs_.detach();
    watched_count_.store(0);
    finished_ = true;
    for (RefreshCallback& waiter : std::exchange(refresh_waiters_, {})) {
      if (waiter) waiter(std::nullopt);
    }
  }

  // When the next read (or, for a removed worktree, the next look for it) is due.
  std::optional<TimePoint> next_due() const {
    if (!refresh_waiters_.empty()) return SteadyClock::now();
    if (gone_ && mode_ == WatchMode::events) return gone_checked_ + FALLBACK_POLL_INTERVAL;
    std::optional<TimePoint> due;
    if (first_change_) {
      // A debounce longer than the cap is the caller's wish to wait that long.
      due = std::min(*last_change_ + debounce_,
                     *first_change_ + std::max<std::chrono::milliseconds>(debounce_, MAX_EVENT_DELAY));
    }
    if (mode_ == WatchMode::poll) {
      const TimePoint polled = last_read_start_ + poll_interval();
      if (!due || polled < *due) due = polled;
    }
    return due;
  }

  // A poll interval the caller chose, else one that grows with what a read costs: the
  // watches still held report most changes at once.
  std::chrono::milliseconds poll_interval() const {
    if (poll_interval_) return *poll_interval_;
    const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(last_read_duration_) * POLL_COST_FACTOR;
    return std::max<std::chrono::milliseconds>(FALLBACK_POLL_INTERVAL, cost);
  }

  void wake_if_waiting() {
    if (!waiting_) return;
    const auto due = next_due();
    if (due && *due < armed_for_) timer_.cancel();
  }

  void note_change() {
    changes_noticed_.fetch_add(1);
    const auto now = SteadyClock::now();
    last_change_ = now;
    if (!first_change_) {
      first_change_ = now;
      wake_if_waiting();
    }
  }

  asio::awaitable<void> cycle() {
    std::vector<RefreshCallback> waiters = std::exchange(refresh_waiters_, {});
    first_change_.reset();
    last_change_.reset();
    last_read_start_ = SteadyClock::now();
    reading_ = true;

    if (gone_) {
      gone_ = false;
      setup_needed_ = true;
    }
    if (mode_ == WatchMode::poll && !poll_interval_ && SteadyClock::now() >= events_retry_at_) {
      // Watches lost or exhausted earlier, or no instance to be had: try events again.
      if (!dirs_.attached()) {
        if (dirs_.attach(*context_, weak_from_this())) {
          setup_needed_ = true;
        } else {
          events_retry_at_ = SteadyClock::now() + EVENTS_RETRY_INTERVAL;
        }
      } else if (dirs_.exhausted()) {
        // The directories not watched yet are still in the walk; it goes on from there.
        dirs_.clear_exhausted();
      }
    }
    if (dirs_.attached() && !closed_) co_await prepare();

    ReadOutcome outcome = std::unexpected(new_failure(FailureKind::io, std::string(CANCELLED_MESSAGE)));
    if (!closed_) {
      reads_started_.fetch_add(1);
      const TimePoint started = SteadyClock::now();
      auto result = co_await cancellable(read_worktree(directory_, read_options_));
      last_read_duration_ = SteadyClock::now() - started;
      if (result) outcome = std::move(*result);
    }
    reading_ = false;
    if (closed_) {
      for (RefreshCallback& waiter : waiters) {
        if (waiter) waiter(std::nullopt);
      }
      co_return;
    }

    if (outcome) {
      update_nested_repositories(*outcome);
    } else if (outcome.error().kind == FailureKind::missing_worktree && mode_ == WatchMode::events) {
      dirs_.clear();
      count_watches();
      gone_ = true;
      gone_checked_ = SteadyClock::now();
    }

    OutcomeKey key = key_of(outcome);
    const bool differs = !last_delivered_ || *last_delivered_ != key;
    last_delivered_ = std::move(key);
    // The change first: a refresh answered before it could settle while `latest` still
    // holds the outcome before.
    if (differs && callbacks_.on_outcome) callbacks_.on_outcome(outcome);
    for (RefreshCallback& waiter : waiters) {
      if (waiter) waiter(outcome);
    }
  }

  // Runs a step of git on this strand, cancelled by close(); empty when it threw.
  template <class T>
  asio::awaitable<std::optional<T>> cancellable(asio::awaitable<T> task) {
    auto [fault, value] = co_await asio::co_spawn(
        strand_, std::move(task),
        asio::bind_cancellation_slot(cancel_read_.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    cancel_read_.slot().clear();
    if (fault) co_return std::nullopt;
    co_return std::move(value);
  }

  void set_mode(WatchMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    if (callbacks_.on_mode) callbacks_.on_mode(mode);
  }

  // Events while every directory is watched; else polling, with the watches made so far
  // kept (the git directories come first) and the rest tried again now and then.
  void settle_mode() {
    if (poll_interval_) return;
    if (dirs_.exhausted()) {
      const auto now = SteadyClock::now();
      if (mode_ != WatchMode::poll || now >= events_retry_at_) events_retry_at_ = now + EVENTS_RETRY_INTERVAL;
      set_mode(WatchMode::poll);
    } else if (dirs_.attached()) {
      set_mode(WatchMode::events);
    }
  }

  void count_watches() { watched_count_.store(dirs_.size()); }

  // ---- what is watched, brought up to date before a read -----------------------------

  asio::awaitable<void> prepare() {
    if (setup_needed_) {
      co_await set_up();
    } else {
      if (rescan_all_) co_await rescan_ignored();
      if (recheck_index_ && !closed_) co_await recheck_tracked_in_ignored();
      for (const std::string& path : std::exchange(recheck_paths_, {})) {
        // Looked at as if new: it may be gone, a file, a repository no more, or unignored.
        dirs_.unskip(path);
        dirs_.unwatch_subtree(path);
        if (is_directory(path)) new_directories_.push_back(path);
      }
      for (const std::string& worktree : dirs_.worktrees_pending()) dirs_.watch_git_dirs_of(worktree);
    }
    if (!closed_ && !new_directories_.empty()) co_await add_new_directories(std::exchange(new_directories_, {}));
    if (!closed_) co_await finish_walk();
    count_watches();
    settle_mode();
  }

  // Everything from scratch: where the repository is, what it ignores, every directory.
  asio::awaitable<void> set_up() {
    setup_needed_ = false;
    rescan_all_ = false;
    recheck_index_ = false;
    recheck_paths_.clear();
    new_directories_.clear();
    walk_ = {};
    ignore_queried_.clear();
    dirs_.clear();
    dirs_.clear_skipped(SkipReason::ignored);
    dirs_.clear_skipped(SkipReason::nested_repository);
    dirs_.clear_exhausted();
    excludes_file_.reset();
    in_repository_ = false;
    read_options_.git_dir.reset();
    directory_real_ = real_path(directory_);

    helper_gits_.fetch_add(1);
    auto located = co_await cancellable(watch::run_helper_git(directory_, rev_parse_args(), read_options_));
    if (closed_) co_return;
    std::optional<watch::RepoLayout> layout;
    if (located && *located && (*located)->exit_code == 0) {
      layout = watch::parse_rev_parse_output((*located)->stdout_bytes, directory_real_);
      if (layout) layout->dirs.common_dir = real_path(layout->dirs.common_dir);
    }
    if (!layout) {
      // Not (yet) in a worktree: a `.git` made in it or in any directory above it (`git
      // init`, a `.git` moved back) makes one; nothing else here matters.
      toplevel_ = directory_real_;
      for (std::string path = directory_real_; !path.empty(); path = parent_of(path)) {
        dirs_.watch(path, DirKind::ancestor);
        if (path == "/") break;
      }
      watch_global_config();
      co_return;
    }
    in_repository_ = true;
    toplevel_ = layout->toplevel;
    // What the reads' rev-parse would find: a `.git` that changes sets everything up again.
    if (read_options_.operation) read_options_.git_dir = layout->dirs.git_dir;
    dirs_.watch_git_dirs(layout->dirs, {});
    watch_global_config();
    co_await find_excludes_file();
    co_await find_ignored(toplevel_, {});
    ignore_queried_.insert(toplevel_);
    walk_.pending.push_back(toplevel_);
  }

  // The global configuration and ignore files: two directories, filtered by name.
  void watch_global_config() {
    const auto home = env_value(read_options_, "HOME");
    if (home && home->starts_with('/') && path_exists(*home)) dirs_.watch(*home, DirKind::global_home);
    std::optional<std::string> config_home = env_value(read_options_, "XDG_CONFIG_HOME");
    if (!config_home || !config_home->starts_with('/')) {
      config_home.reset();
      if (home && home->starts_with('/')) config_home = join_path(*home, ".config");
    }
    if (config_home) {
      const std::string git_config = join_path(*config_home, "git");
      if (path_exists(git_config)) dirs_.watch(git_config, DirKind::global_config);
    }
  }

  // The excludes file git reads (core.excludesFile, from any configuration), and a watch on
  // the directory that holds it: it may be in HOME, in the worktree or anywhere else.
  asio::awaitable<void> find_excludes_file() {
    helper_gits_.fetch_add(1);
    auto found = co_await cancellable(watch::run_helper_git(toplevel_, excludes_file_args(), read_options_));
    std::optional<std::string> file;
    if (found && *found && (*found)->exit_code == 0) {
      std::string value = std::move((*found)->stdout_bytes);
      while (value.ends_with('\n')) value.pop_back();
      if (!value.empty()) file = value.starts_with('/') ? value : join_path(toplevel_, value);
    }
    if (file == excludes_file_ && (!file || excludes_tag_)) co_return;
    if (excludes_tag_) dirs_.unwatch(*excludes_tag_);
    excludes_tag_.reset();
    excludes_file_ = std::move(file);
    if (excludes_file_) excludes_tag_ = dirs_.watch(parent_of(*excludes_file_), DirKind::excludes_dir);
  }

  // Runs the ignore query for `worktree` (limited to `within`, relative paths) and skips
  // what it finds.
  asio::awaitable<void> find_ignored(std::string worktree, std::vector<std::string> within) {
    std::uint64_t started = 0;
    auto found = co_await cancellable(
        watch::find_ignored_directories(worktree, std::move(within), read_options_, &started));
    helper_gits_.fetch_add(started);
    // A failed query leaves those directories watched: more reads, never a missed change.
    if (!found || !*found) co_return;
    for (const std::string& relative : **found) {
      const std::string path = join_path(worktree, relative);
      dirs_.unwatch_subtree(path);
      dirs_.skip(path, SkipReason::ignored);
    }
  }

  // The worktree (ours or a submodule) that `path` belongs to.
  std::string owner_of(const std::string& path) const {
    std::string owner = toplevel_;
    for (const std::string& worktree : dirs_.worktrees()) {
      if (is_within(path, worktree) && worktree.size() > owner.size()) owner = worktree;
    }
    return owner;
  }

  // Relative paths by the worktree that holds each; a worktree's own top is left out.
  std::map<std::string, std::vector<std::string>> by_owner(const std::vector<std::string>& paths) const {
    std::map<std::string, std::vector<std::string>> grouped;
    for (const std::string& path : paths) {
      const std::string owner = owner_of(path);
      if (path == owner || !is_within(path, owner)) continue;
      grouped[owner].push_back(path.substr(owner.size() + 1));
    }
    return grouped;
  }

  // After an ignore source or the configuration changed: asked again everywhere.
  asio::awaitable<void> rescan_ignored() {
    rescan_all_ = false;
    co_await find_excludes_file();
    const std::vector<std::string> before = dirs_.skipped_for(SkipReason::ignored);
    dirs_.clear_skipped(SkipReason::ignored);
    for (const std::string& worktree : std::vector<std::string>(ignore_queried_.begin(), ignore_queried_.end())) {
      if (closed_) co_return;
      co_await find_ignored(worktree, {});
    }
    // Directories no longer ignored are watched from now on.
    for (const std::string& path : before) {
      if (!dirs_.skipped(path) && is_directory(path)) walk_.pending.push_back(path);
    }
  }

  // After the index changed: an ignored directory that now holds a tracked file (added
  // with -f, or checked out) is one whose changes show, from now on watched.
  asio::awaitable<void> recheck_tracked_in_ignored() {
    recheck_index_ = false;
    const std::vector<std::string> ignored = dirs_.skipped_for(SkipReason::ignored);
    if (ignored.empty()) co_return;
    for (auto& [owner, relative] : by_owner(ignored)) {
      std::uint64_t started = 0;
      auto holding = co_await cancellable(
          watch::find_directories_with_tracked_files(owner, relative, read_options_, &started));
      helper_gits_.fetch_add(started);
      if (closed_) co_return;
      if (!holding || !*holding) {
        // Asked again with the next change; until then the status shows what it can.
        recheck_index_ = true;
        continue;
      }
      for (const std::string& path : **holding) {
        const std::string absolute = join_path(owner, path);
        dirs_.unskip(absolute);
        new_directories_.push_back(absolute);
      }
    }
  }

  // New directories: what is ignored within them is asked first, then they are walked.
  asio::awaitable<void> add_new_directories(std::vector<std::string> paths) {
    paths = outermost(std::move(paths));
    for (auto& [owner, relative] : by_owner(paths)) {
      if (closed_) co_return;
      co_await find_ignored(owner, std::move(relative));
    }
    for (std::string& path : paths) walk_.pending.push_back(std::move(path));
  }

  asio::awaitable<void> finish_walk() {
    while (!walk_.done() && !closed_ && !dirs_.exhausted()) {
      dirs_.walk(walk_, toplevel_, WALK_SLICE);
      if (!walk_.done()) co_await asio::post(strand_, asio::use_awaitable);
    }
    // Worktrees the walk found (submodules) have ignore rules of their own.
    for (std::size_t i = 0; i < dirs_.worktrees().size() && !closed_; ++i) {
      const std::string worktree = dirs_.worktrees()[i];
      if (!ignore_queried_.insert(worktree).second) continue;
      co_await find_ignored(worktree, {});
    }
  }

  // Untracked nested repositories appear in status as one entry ending in "/"; nothing
  // inside one matters but its `.git`, whose going makes its files untracked ones.
  void update_nested_repositories(const WorktreeState& state) {
    if (!dirs_.attached() || !in_repository_) return;
    std::set<std::string> nested;
    for (std::string_view path : state.paths) {
      if (path.ends_with('/') && path.size() > 1) nested.insert(join_path(toplevel_, path.substr(0, path.size() - 1)));
    }
    const std::vector<std::string> listed = dirs_.skipped_for(SkipReason::nested_repository);
    const std::set<std::string> before(listed.begin(), listed.end());
    if (nested == before) return;
    for (const std::string& path : nested) {
      if (before.contains(path)) continue;
      dirs_.unwatch_subtree(path);
      dirs_.skip(path, SkipReason::nested_repository);
      dirs_.watch(path, DirKind::nested_top);
      // Its `.git` may have gone since the read: events of the directory's own watch, given
      // up above, are lost, and the new watch reports only what comes after it.
      if (!path_exists(join_path(path, ".git"))) {
        recheck_paths_.insert(path);
        note_change();
      }
    }
    for (const std::string& path : before) {
      if (nested.contains(path)) continue;
      dirs_.unskip(path);
      dirs_.unwatch_subtree(path);
      if (is_directory(path)) {
        // Watched only from the next cycle on: that cycle's read sees what changed before.
        new_directories_.push_back(path);
        note_change();
      }
    }
    count_watches();
    settle_mode();
  }

  // ---- events -----------------------------------------------------------------------

  void handle_events(std::vector<HubEvent> events, bool overflowed) {
    if (closed_ || finished_ || gone_) return;
    if (overflowed) {
      // Events were lost: nobody knows which directories appeared meanwhile. Read, and
      // build the directory set again before it.
      setup_needed_ = true;
      if (!poll_interval_) {
        events_retry_at_ = SteadyClock::now();
        set_mode(WatchMode::poll);
      }
      note_change();
    }
    for (const HubEvent& event : events) handle_event(event);
    count_watches();
    if (dirs_.exhausted()) settle_mode();
  }

  void handle_event(const HubEvent& event) {
    const WatchedDir* found = dirs_.find(event.tag);
    if (found == nullptr) return;
    const WatchedDir dir = *found;
    const std::string child = event.name.empty() ? std::string() : join_path(dir.path, event.name);
    const Actions actions = watch::classify(watch::EventFacts{
        .kind = dir.kind,
        .name = event.name,
        .mask = event.mask,
        .decides_repository = dir.kind == DirKind::tree && in_repository_ &&
                              (dir.path == toplevel_ || is_within(directory_real_, dir.path)),
        .child_skipped = !child.empty() && dirs_.skipped(child).has_value(),
        .child_is_excludes_file = !child.empty() && excludes_file_ == child,
    });
    if (actions.has(Action::forget)) dirs_.forget(event.tag);
    if (actions.has(Action::set_up)) setup_needed_ = true;
    if (actions.has(Action::rescan_ignored)) rescan_all_ = true;
    if (actions.has(Action::recheck_index)) recheck_index_ = true;
    if (actions.has(Action::watch_subtree)) {
      // A directory removed while something still held it open reports its end only
      // later; what is at the path now replaces it.
      dirs_.unwatch_subtree(child);
      new_directories_.push_back(child);
    }
    if (actions.has(Action::unwatch_subtree)) dirs_.unwatch_subtree(child);
    if (actions.has(Action::recheck_skipped)) recheck_paths_.insert(dir.kind == DirKind::nested_top ? dir.path : child);
    if (actions.has(Action::nested_git)) {
      // Its `.git` may be written in steps; whatever it names now is watched, and what it
      // cannot name yet is tried again before each read.
      dirs_.forget_git_dirs_of(dir.path);
      dirs_.watch_git_dirs_of(dir.path);
    }
    if (actions.has(Action::watch_refs)) dirs_.watch_refs(child, dir.owner);
    if (actions.has(Action::watch_info)) dirs_.watch(child, DirKind::git_info, dir.owner);
    if (actions.has(Action::watch_operation)) dirs_.watch(child, DirKind::operation_state, dir.owner);
    if (actions.has(Action::read)) note_change();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::io_context* context_;
  std::string directory_;
  ReadOptions read_options_;
  std::chrono::milliseconds debounce_;
  std::optional<std::chrono::milliseconds> poll_interval_;
  WatchCallbacks callbacks_;
  asio::steady_timer timer_;
  asio::cancellation_signal cancel_read_;

  WatchMode mode_;
  bool closed_ = false;
  bool finished_ = false;
  bool reading_ = false;
  bool waiting_ = false;
  TimePoint armed_for_ = TimePoint::max();
  std::optional<TimePoint> first_change_;
  std::optional<TimePoint> last_change_;
  TimePoint last_read_start_{};
  SteadyClock::duration last_read_duration_{};
  bool gone_ = false;
  TimePoint gone_checked_{};
  TimePoint events_retry_at_{};
  std::vector<RefreshCallback> refresh_waiters_;
  std::optional<OutcomeKey> last_delivered_;

  // What the rules asked for, done in the next cycle.
  bool setup_needed_ = true;
  bool rescan_all_ = false;
  bool recheck_index_ = false;
  std::set<std::string> recheck_paths_;
  std::vector<std::string> new_directories_;

  watch::DirectorySet dirs_;
  watch::TreeWalk walk_;
  bool in_repository_ = false;
  std::string toplevel_;
  std::string directory_real_;
  std::optional<std::string> excludes_file_;
  std::optional<std::uint64_t> excludes_tag_;
  std::set<std::string> ignore_queried_;  // worktrees whose ignored directories are known

  std::atomic<std::uint64_t> reads_started_{0};
  std::atomic<std::uint64_t> helper_gits_{0};
  std::atomic<std::uint64_t> watched_count_{0};
  std::atomic<std::uint64_t> changes_noticed_{0};
};

WorktreeWatch::WorktreeWatch(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

WorktreeWatch& WorktreeWatch::operator=(WorktreeWatch&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WorktreeWatch::~WorktreeWatch() { close(); }

void WorktreeWatch::refresh(RefreshCallback done) const {
  if (impl_) {
    impl_->request_refresh(std::move(done));
  } else if (done) {
    done(std::nullopt);
  }
}

void WorktreeWatch::close() const {
  if (impl_) impl_->request_close();
}

WatchStats WorktreeWatch::stats() const { return impl_ ? impl_->stats() : WatchStats{}; }

WorktreeWatch watch_worktree(asio::io_context::executor_type executor, std::string directory, WatchOptions options,
                             WatchCallbacks callbacks) {
  auto impl = std::make_shared<WorktreeWatch::Impl>(executor, std::move(directory), std::move(options),
                                                    std::move(callbacks));
  impl->start();
  return WorktreeWatch(std::move(impl));
}

}  // namespace tarnel
