/*
 * Decides, before each read of a watch, whether that read may carry the caches or must be a plain
 * one. Between reads, events either add a changed path to the journal or invalidate it as a whole.
 * The step before a read opens private state when needed and asks it for a cache based on the
 * journal; the step after a read tells it how the read went. A refusal at any point drops that
 * state, and later reads are plain until it is opened again.
 */
#include "watch/watch_fast_reads.hpp"

#include <string>
#include <utility>
#include <vector>

#include "git/run_git_status.hpp"
#include "read_worktree.hpp"
#include "watch/private_index.hpp"

namespace tarnel::watch {
namespace {

ReadPath path_of(PlainReadReason reason) {
  switch (reason) {
    case PlainReadReason::git_too_old:
      return ReadPath::git_too_old;
    case PlainReadReason::split_index:
      return ReadPath::split_index;
    case PlainReadReason::own_fsmonitor:
      return ReadPath::own_fsmonitor;
    case PlainReadReason::submodules:
      return ReadPath::submodules;
    case PlainReadReason::file_system:
      return ReadPath::file_system;
    case PlainReadReason::unreadable_index:
      return ReadPath::unreadable_index;
    case PlainReadReason::private_state:
      return ReadPath::private_state;
    case PlainReadReason::untracked_files:
      return ReadPath::untracked_files;
  }
  // Reached only by a value outside the enumerators above.
  return ReadPath::private_state;
}

bool is_config_file(const EventFacts& facts) {
  switch (facts.kind) {
    case DirKind::git_dir:
    case DirKind::common_dir:
      return facts.name == "config" || facts.name == "config.worktree";
    case DirKind::config_dir:
      // A file git reads from outside the repository: the global configuration may set
      // core.fsmonitor or core.splitIndex.
      return facts.child_is_followed || facts.name.empty();
    default:
      return false;
  }
}

}  // namespace

// When disabled, the path stays off for good, since events and reads both return before touching
// any state.
WatchFastReads::WatchFastReads(bool enabled)
    : enabled_(enabled), path_(enabled ? ReadPath::pending : ReadPath::off), journal_(JournalClock::now()) {}

void WatchFastReads::note_event(const EventFacts& facts, const EventPlace& place, Actions actions,
                                const std::string& toplevel) {
  if (!enabled_) return;
  switch (facts.kind) {
    case DirKind::tree: {
      // An event without a child name gives no path to record, so nothing in the journal can be
      // relied on.
      if (place.child.empty()) {
        journal_.invalidate();
        return;
      }
      const std::optional<std::string> relative = ChangeJournal::relative_path(toplevel, place.child);
      if (relative) {
        journal_.record(*relative);
      } else {
        journal_.invalidate();
      }
      return;
    }
    case DirKind::git_refs:
    case DirKind::git_logs:
    case DirKind::operation_state:
      return;
    case DirKind::git_dir:
    case DirKind::common_dir:
      // The copy follows the index by its own stamp; HEAD and the refs git compares itself.
      if (facts.name == "index" || facts.name == "HEAD" || facts.name == "packed-refs" || facts.name.ends_with(".lock")) {
        return;
      }
      break;
    default:
      break;
  }
  if (actions.none()) return;
  journal_.invalidate();
  // Only noted here: checking the configuration means awaiting git, which the next before_read
  // does.
  if (is_config_file(facts)) recheck_ = true;
}

// Leaves opened_for_ as it is, so the following reads don't repeat the checks for the same
// repository.
void WatchFastReads::refuse(const PlainRead& why) {
  fast_.reset();
  path_ = path_of(why.reason);
}

// The strings come by value because the coroutine suspends while git runs; steps and options are
// references and must outlive it.
asio::awaitable<std::optional<WatchCache>> WatchFastReads::before_read(StepRunner& steps, const ReadOptions& options,
                                                                      std::string toplevel,
                                                                      std::optional<std::string> git_dir,
                                                                      bool events) {
  if (!enabled_) co_return std::nullopt;
  if (!events || !git_dir || toplevel.empty()) {
    // No events to vouch for what changed, or no repository found yet.
    journal_.invalidate();
    if (!events) path_ = ReadPath::off;
    co_return std::nullopt;
  }
  if (options.untracked_files != UntrackedFiles::all) {
    // The private index's untracked cache and the hook's answers are proven for the lists
    // of every untracked file; a read that asks for less reads as a plain read does.
    refuse(PlainRead{PlainReadReason::untracked_files, "the reads ask for fewer untracked files than the cache keeps"});
    co_return std::nullopt;
  }
  // The NUL, which no path can contain, keeps the pair unambiguous: without it "/a" with "/b/.git"
  // and "/a/b" with "/.git" would give the same key.
  const std::string serves = toplevel + '\0' + *git_dir;
  if (serves != opened_for_ || std::exchange(recheck_, false)) {
    fast_.reset();
    // Set before the checks, so that a refusal below also counts as the answer for this pair.
    opened_for_ = serves;
    journal_.invalidate();
    std::vector<std::string> version_args;
    version_args.emplace_back("--version");
    auto version = co_await steps.run(run_git(toplevel, std::move(version_args), run_options(options)));
    auto config = co_await steps.run(run_git(toplevel, fast_path_config_args(), run_options(options)));
    steps.count_helper_gits(2);
    if (steps.closed()) co_return std::nullopt;
    std::optional<GitVersion> git;
    // If the step gave nothing, the run failed or git exited non-zero, the version stays empty and
    // plain_read_reason gets it that way.
    if (version && *version && (*version)->exit_code() == 0) git = parse_git_version((*version)->stdout_bytes);
    std::optional<FastPathConfig> settings;
    // `git config --get-regexp` exits 1 when nothing matches.
    if (config && *config && ((*config)->exit_code() == 0 || (*config)->exit_code() == 1)) {
      settings = parse_fast_path_config((*config)->stdout_bytes);
    }
    if (!settings) {
      refuse(PlainRead{PlainReadReason::private_state, "the configuration could not be read"});
      co_return std::nullopt;
    }
    if (auto reason = plain_read_reason(git, *settings)) {
      refuse(*reason);
      co_return std::nullopt;
    }
    auto opened = FastRead::open(temp_directory(options.env), toplevel, *git_dir + "/index");
    if (!opened) {
      refuse(opened.error());
      co_return std::nullopt;
    }
    fast_.emplace(std::move(*opened));
  }
  // Empty here when an earlier refusal still stands for this repository.
  if (!fast_) co_return std::nullopt;
  auto cache = fast_->before_read(journal_, JournalClock::now());
  if (!cache) {
    refuse(cache.error());
    co_return std::nullopt;
  }
  path_ = ReadPath::fast;
  co_return std::move(*cache);
}

// Without private state the read was plain and there is nothing to settle.
void WatchFastReads::after_read(bool failed) {
  if (!fast_) return;
  if (failed) {
    refuse(PlainRead{PlainReadReason::private_state, "a read on the caches failed"});
    return;
  }
  fast_->after_read();
}

}  // namespace tarnel::watch
