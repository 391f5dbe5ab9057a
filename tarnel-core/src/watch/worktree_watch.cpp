// One watch: which directories it holds, when it reads, what it delivers.
//
// All state lives on the watch's strand. One coroutine (run) does every read in turn; the
// event handler only records that something changed and adjusts the directory set, and
// wakes run by cancelling its timer when the next read became due earlier.

#include "tarnel/watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "helper_git.hpp"
#include "ignore_scan.hpp"
#include "inotify_hub.hpp"
#include "layout.hpp"

namespace tarnel {

using watch::DirectoryListing;
using watch::GitDirs;
using watch::HubEvent;
using watch::InotifyHub;
using watch::is_within;
using watch::join_path;

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// While polling because watches or instances ran out, events are tried again this often.
constexpr std::chrono::seconds EVENTS_RETRY_INTERVAL{60};

enum class DirKind : std::uint8_t {
  tree,           // a directory of a worktree (the watched one or a submodule's)
  git_dir,        // top of a git directory: HEAD, index, config, packed-refs
  common_dir,     // top of a linked worktree's common directory: packed-refs, config
  git_info,       // info/: exclude, sparse-checkout, attributes
  git_refs,       // refs/ and everything below it
  global_home,    // HOME: .gitconfig
  global_config,  // $XDG_CONFIG_HOME/git: config, ignore, attributes
};

struct Dir {
  DirKind kind;
  std::string path;  // absolute, as watched
  int wd;
};

// What a delivered outcome is compared by.
using OutcomeKey = std::variant<std::string, ReadFailure>;

OutcomeKey key_of(const ReadOutcome& outcome) {
  if (outcome) return outcome->status_fingerprint;
  return outcome.error();
}

std::vector<std::string> rev_parse_args() {
  return {"rev-parse", "--path-format=absolute", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"};
}

bool names_git_lock(std::string_view name) { return name.ends_with(".lock"); }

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

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::chrono::milliseconds clamp_debounce(std::chrono::milliseconds debounce) {
  return std::clamp(debounce, std::chrono::milliseconds(0), MAX_DEBOUNCE);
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
    if (mode_ == WatchMode::events) {
      hub_ = InotifyHub::acquire(*context_);
      if (!hub_) {
        events_retry_at_ = SteadyClock::now() + EVENTS_RETRY_INTERVAL;
        set_mode(WatchMode::poll);
      }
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
    drop_all_watches();
    if (hub_) {
      hub_->release();
      hub_.reset();
    }
    finished_ = true;
    for (RefreshCallback& waiter : std::exchange(refresh_waiters_, {})) {
      if (waiter) waiter(std::nullopt);
    }
  }

  // When the next read (or, for a removed worktree, the next look for it) is due.
  std::optional<TimePoint> next_due() const {
    if (!refresh_waiters_.empty()) return SteadyClock::now();
    if (gone_ && mode_ == WatchMode::events) return gone_checked_ + FALLBACK_POLL_INTERVAL;
    if (mode_ == WatchMode::poll) {
      const auto interval = poll_interval_ ? *poll_interval_ : FALLBACK_POLL_INTERVAL;
      return last_read_start_ + interval;
    }
    if (!first_change_) return std::nullopt;
    // A debounce longer than the cap is the caller's wish to wait that long.
    return std::min(*last_change_ + debounce_, *first_change_ + std::max<std::chrono::milliseconds>(debounce_, MAX_EVENT_DELAY));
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
      if (!hub_) hub_ = InotifyHub::acquire(*context_);
      if (hub_) {
        setup_needed_ = true;
      } else {
        events_retry_at_ = SteadyClock::now() + EVENTS_RETRY_INTERVAL;
      }
    }
    if (hub_ && !closed_) {
      if (setup_needed_) {
        co_await set_up();
      } else if (rescan_all_) {
        co_await rescan_ignored({});
      } else if (!new_directories_.empty()) {
        co_await rescan_ignored(std::exchange(new_directories_, {}));
      }
    }

    ReadOutcome outcome = std::unexpected(new_failure(FailureKind::io, "git status was cancelled"));
    if (!closed_) {
      reads_started_.fetch_add(1);
      auto result = co_await cancellable(read_worktree(directory_, read_options_));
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
      drop_all_watches();
      gone_ = true;
      gone_checked_ = SteadyClock::now();
    }

    OutcomeKey key = key_of(outcome);
    const bool differs = !last_delivered_ || *last_delivered_ != key;
    last_delivered_ = std::move(key);
    for (RefreshCallback& waiter : waiters) {
      if (waiter) waiter(outcome);
    }
    if (differs && callbacks_.on_outcome) callbacks_.on_outcome(std::move(outcome));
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

  // ---- what is watched --------------------------------------------------------------

  // Everything from scratch: where the repository is, what it ignores, every directory.
  asio::awaitable<void> set_up() {
    setup_needed_ = false;
    rescan_all_ = false;
    exhausted_ = false;
    new_directories_.clear();
    drop_all_watches();
    ignored_.clear();
    nested_.clear();
    submodules_.clear();

    helper_gits_.fetch_add(1);
    auto located = co_await cancellable(watch::run_helper_git(directory_, rev_parse_args(), read_options_));
    if (closed_) co_return;
    std::optional<watch::RepoLayout> layout;
    if (located && *located && (*located)->exit_code == 0) {
      layout = watch::parse_rev_parse_output((*located)->stdout_bytes);
    }
    if (!layout) {
      // Not (yet) a worktree: watch the directory alone, so that `git init` or a restored
      // `.git` there is noticed; everything else is worked out again on that event.
      toplevel_ = directory_;
      watch_path(directory_, DirKind::tree);
      watch_global_config();
      finish_set_up();
      co_return;
    }
    toplevel_ = layout->toplevel;
    co_await find_ignored(toplevel_, {});
    if (closed_) co_return;
    watch_git_dirs(layout->dirs);
    add_tree(toplevel_);
    // Submodules found by the walk have their own ignore rules.
    for (std::size_t i = 0; i < submodules_.size() && !closed_; ++i) {
      const std::string root = submodules_[i];
      const std::size_t before = ignored_.size();
      co_await find_ignored(root, {});
      if (ignored_.size() != before) drop_ignored_watches();
    }
    watch_global_config();
    finish_set_up();
  }

  void finish_set_up() {
    if (exhausted_) {
      // Watches ran out: poll everything rather than watch a part, and give the watches
      // back to the other watchers of this user.
      drop_all_watches();
      events_retry_at_ = SteadyClock::now() + EVENTS_RETRY_INTERVAL;
      set_mode(WatchMode::poll);
    } else {
      set_mode(WatchMode::events);
    }
  }

  // Runs the ignore query for `worktree` and adds what it finds to the ignored set.
  asio::awaitable<void> find_ignored(std::string worktree, std::vector<std::string> within) {
    std::uint64_t started = 0;
    auto found = co_await cancellable(
        watch::find_ignored_directories(worktree, std::move(within), read_options_, &started));
    helper_gits_.fetch_add(started);
    // A failed query leaves those directories watched: more reads, never a missed change.
    if (!found || !*found) co_return;
    for (const std::string& relative : **found) ignored_.insert(join_path(worktree, relative));
  }

  // After an ignore file changed (all) or directories appeared (those only).
  asio::awaitable<void> rescan_ignored(std::vector<std::string> new_directories) {
    if (new_directories.empty()) {
      rescan_all_ = false;
      const std::set<std::string> before = std::exchange(ignored_, {});
      co_await find_ignored(toplevel_, {});
      for (std::size_t i = 0; i < submodules_.size() && !closed_; ++i) co_await find_ignored(submodules_[i], {});
      drop_ignored_watches();
      // Directories no longer ignored are watched from now on.
      for (const std::string& path : before) {
        if (!ignored_.contains(path)) add_tree(path);
      }
    } else {
      // Only the outermost new directories, relative to the worktree that holds them.
      std::sort(new_directories.begin(), new_directories.end());
      std::vector<std::string> outermost;
      for (std::string& path : new_directories) {
        if (!outermost.empty() && is_within(path, outermost.back())) continue;
        outermost.push_back(std::move(path));
      }
      std::map<std::string, std::vector<std::string>> by_worktree;
      for (const std::string& path : outermost) {
        std::string owner = toplevel_;
        for (const std::string& submodule : submodules_) {
          if (is_within(path, submodule) && submodule.size() > owner.size()) owner = submodule;
        }
        if (path == owner) continue;
        by_worktree[owner].push_back(path.substr(owner.size() + 1));
      }
      for (auto& [owner, relative] : by_worktree) co_await find_ignored(owner, std::move(relative));
      drop_ignored_watches();
    }
    if (exhausted_) finish_set_up();
  }

  bool excluded(const std::string& path) const {
    return ignored_.contains(path) || nested_.contains(path);
  }

  std::optional<std::uint64_t> watch_path(const std::string& path, DirKind kind) {
    if (!hub_ || exhausted_) return std::nullopt;
    const std::uint64_t tag = next_tag_++;
    auto wd = hub_->add(path, shared_from_this(), tag);
    if (!wd) {
      if (wd.error() == ENOSPC || wd.error() == ENOMEM) exhausted_ = true;
      return std::nullopt;
    }
    dirs_.emplace(tag, Dir{kind, path, *wd});
    if (kind == DirKind::tree) tree_[path] = tag;
    watched_count_.store(dirs_.size());
    return tag;
  }

  void unwatch(std::uint64_t tag) {
    auto found = dirs_.find(tag);
    if (found == dirs_.end()) return;
    if (hub_) hub_->remove(found->second.wd, this, tag);
    if (found->second.kind == DirKind::tree) {
      auto in_tree = tree_.find(found->second.path);
      if (in_tree != tree_.end() && in_tree->second == tag) tree_.erase(in_tree);
    }
    dirs_.erase(found);
    watched_count_.store(dirs_.size());
  }

  void drop_all_watches() {
    if (hub_) hub_->detach(this);
    dirs_.clear();
    tree_.clear();
    watched_count_.store(0);
  }

  // Every tree directory at or below `root`, and the git directories of worktrees there.
  void unwatch_subtree(const std::string& root) {
    std::vector<std::uint64_t> tags;
    for (auto it = tree_.lower_bound(root); it != tree_.end() && is_within(it->first, root); ++it) {
      tags.push_back(it->second);
    }
    for (std::uint64_t tag : tags) unwatch(tag);
    std::erase_if(submodules_, [&](const std::string& submodule) { return is_within(submodule, root); });
    std::vector<std::uint64_t> git_tags;
    for (const auto& [tag, owner] : git_owner_) {
      if (is_within(owner, root)) git_tags.push_back(tag);
    }
    for (std::uint64_t tag : git_tags) {
      unwatch(tag);
      git_owner_.erase(tag);
    }
  }

  void drop_ignored_watches() {
    for (const std::string& path : ignored_) unwatch_subtree(path);
  }

  // Watches `root` and every directory below it that is neither ignored nor a nested
  // repository. A directory is listed after its watch is in place, so that what is
  // created in it meanwhile is either listed or reported.
  void add_tree(const std::string& root) {
    std::vector<std::string> stack{root};
    while (!stack.empty() && !exhausted_) {
      std::string path = std::move(stack.back());
      stack.pop_back();
      if (excluded(path) || tree_.contains(path)) continue;
      if (!watch_path(path, DirKind::tree)) continue;
      DirectoryListing listing = watch::list_directory(path);
      if (listing.has_dot_git && path != toplevel_) add_nested_worktree(path);
      for (const std::string& name : listing.subdirectories) stack.push_back(join_path(path, name));
    }
  }

  // A worktree inside ours: a submodule (its changes show in our status) or an untracked
  // repository (one entry "path/"; dropped once a read says so).
  void add_nested_worktree(const std::string& path) {
    if (std::find(submodules_.begin(), submodules_.end(), path) != submodules_.end()) return;
    submodules_.push_back(path);
    if (auto dirs = watch::git_dirs_of(path)) watch_git_dirs(*dirs, path);
  }

  void watch_git_dirs(const GitDirs& dirs, const std::string& owner = {}) {
    auto add = [&](const std::string& path, DirKind kind) {
      if (auto tag = watch_path(path, kind); tag && !owner.empty()) git_owner_[*tag] = owner;
    };
    auto add_one = [&](const std::string& git_dir, DirKind kind) {
      add(git_dir, kind);
      add(join_path(git_dir, "info"), DirKind::git_info);
      add_refs(join_path(git_dir, "refs"), owner);
    };
    add_one(dirs.git_dir, DirKind::git_dir);
    // Its HEAD and index are the main worktree's, which this status does not read.
    if (dirs.common_dir != dirs.git_dir) add_one(dirs.common_dir, DirKind::common_dir);
  }

  void add_refs(const std::string& root, const std::string& owner) {
    std::vector<std::string> stack{root};
    while (!stack.empty() && !exhausted_) {
      std::string path = std::move(stack.back());
      stack.pop_back();
      auto tag = watch_path(path, DirKind::git_refs);
      if (!tag) continue;
      if (!owner.empty()) git_owner_[*tag] = owner;
      for (const std::string& name : watch::list_directory(path).subdirectories) stack.push_back(join_path(path, name));
    }
  }

  // The global configuration and ignore files: two directories, filtered by name.
  void watch_global_config() {
    const auto home = env_value(read_options_, "HOME");
    if (home && home->starts_with('/') && path_exists(*home)) watch_path(*home, DirKind::global_home);
    std::optional<std::string> config_home = env_value(read_options_, "XDG_CONFIG_HOME");
    if (!config_home || !config_home->starts_with('/')) {
      config_home.reset();
      if (home && home->starts_with('/')) config_home = join_path(*home, ".config");
    }
    if (config_home) {
      const std::string git_config = join_path(*config_home, "git");
      if (path_exists(git_config)) watch_path(git_config, DirKind::global_config);
    }
  }

  // Untracked nested repositories appear in status as one entry ending in "/".
  void update_nested_repositories(const WorktreeState& state) {
    if (!hub_ || toplevel_.empty()) return;
    std::set<std::string> nested;
    for (std::string_view path : state.paths) {
      if (path.ends_with('/') && path.size() > 1) {
        nested.insert(join_path(toplevel_, path.substr(0, path.size() - 1)));
      }
    }
    if (nested == nested_) return;
    const std::set<std::string> before = std::exchange(nested_, std::move(nested));
    for (const std::string& path : nested_) {
      if (!before.contains(path)) unwatch_subtree(path);
    }
    for (const std::string& path : before) {
      if (!nested_.contains(path) && path_exists(path)) add_tree(path);
    }
    if (exhausted_) finish_set_up();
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
    for (HubEvent& event : events) handle_event(event);
    if (exhausted_) finish_set_up();
  }

  void handle_event(const HubEvent& event) {
    auto found = dirs_.find(event.tag);
    if (found == dirs_.end()) return;
    const Dir dir = found->second;
    if ((event.mask & IN_IGNORED) != 0) {
      // The kernel dropped the watch (directory deleted); forget it without asking again.
      if (dir.kind == DirKind::tree) tree_.erase(dir.path);
      dirs_.erase(found);
      git_owner_.erase(event.tag);
      watched_count_.store(dirs_.size());
      if (dir.path == toplevel_ || dir.kind == DirKind::git_dir || dir.kind == DirKind::common_dir) {
        // Removed, or replaced by another tree at the same path before the next read:
        // everything is looked up again.
        setup_needed_ = true;
        note_change();
      }
      return;
    }
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    const bool appeared = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    const bool left = (event.mask & IN_MOVED_FROM) != 0;
    const std::string& name = event.name;
    switch (dir.kind) {
      case DirKind::tree: {
        if (name.empty()) {
          if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            if (dir.path == toplevel_) setup_needed_ = true;
            note_change();
          }
          return;
        }
        const std::string child = join_path(dir.path, name);
        if (name == ".git") {
          // The repository itself came, went or moved (a `.git` file rewritten).
          if (dir.path == toplevel_) {
            setup_needed_ = true;
          } else if (appeared) {
            add_nested_worktree(dir.path);
          }
          note_change();
          return;
        }
        if (excluded(child)) return;
        if (name == ".gitignore") rescan_all_ = true;
        if (is_dir && appeared) {
          // A directory removed while something still held it open reports its end only
          // later; what is at the path now replaces it.
          unwatch_subtree(child);
          add_tree(child);
          new_directories_.push_back(child);
        } else if (is_dir && left) {
          unwatch_subtree(child);
        }
        note_change();
        return;
      }
      case DirKind::git_dir:
      case DirKind::common_dir:
        if (name.empty()) {
          note_change();
          return;
        }
        if (names_git_lock(name)) return;
        if (is_dir && appeared && (name == "refs" || name == "info")) {
          const std::string owner = git_owner_.contains(event.tag) ? git_owner_[event.tag] : std::string();
          if (name == "refs") add_refs(join_path(dir.path, name), owner);
          else if (auto tag = watch_path(join_path(dir.path, name), DirKind::git_info); tag && !owner.empty()) {
            git_owner_[*tag] = owner;
          }
          note_change();
          return;
        }
        if (name == "config") rescan_all_ = true;
        if (name == "packed-refs" || name == "config" ||
            (dir.kind == DirKind::git_dir && (name == "HEAD" || name == "index" || name == "commondir"))) {
          note_change();
        }
        return;
      case DirKind::git_info:
        if (name.empty() || names_git_lock(name)) return;
        if (name == "exclude") rescan_all_ = true;
        note_change();
        return;
      case DirKind::git_refs:
        if (name.empty() || names_git_lock(name)) return;
        if (is_dir && appeared) {
          add_refs(join_path(dir.path, name), git_owner_.contains(event.tag) ? git_owner_[event.tag] : std::string());
        }
        note_change();
        return;
      case DirKind::global_home:
        if (name == ".gitconfig") {
          rescan_all_ = true;
          note_change();
        }
        return;
      case DirKind::global_config:
        if (name == "config" || name == "ignore" || name == "attributes") {
          rescan_all_ = true;
          note_change();
        }
        return;
    }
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
  std::shared_ptr<InotifyHub> hub_;

  WatchMode mode_;
  bool closed_ = false;
  bool finished_ = false;
  bool reading_ = false;
  bool waiting_ = false;
  TimePoint armed_for_ = TimePoint::max();
  std::optional<TimePoint> first_change_;
  std::optional<TimePoint> last_change_;
  TimePoint last_read_start_{};
  bool gone_ = false;
  TimePoint gone_checked_{};
  TimePoint events_retry_at_{};
  std::vector<RefreshCallback> refresh_waiters_;
  std::optional<OutcomeKey> last_delivered_;

  bool setup_needed_ = true;
  bool rescan_all_ = false;
  bool exhausted_ = false;
  std::vector<std::string> new_directories_;
  std::string toplevel_;
  std::uint64_t next_tag_ = 1;
  std::unordered_map<std::uint64_t, Dir> dirs_;
  std::map<std::string, std::uint64_t> tree_;
  std::unordered_map<std::uint64_t, std::string> git_owner_;  // git directories of nested worktrees
  std::set<std::string> ignored_;
  std::set<std::string> nested_;
  std::vector<std::string> submodules_;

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
