#include "watch/reads/watch_fast_reads.hpp"

#include <string>
#include <utility>
#include <vector>

#include "git/run_git_status.hpp"
#include "read/read_worktree.hpp"
#include "sys/environment.hpp"
#include "watch/reads/fast_path_checks.hpp"
#include "watch/reads/index_file.hpp"

namespace tarnel::watch {

FastPath::FastPath(bool enabled)
    : enabled_(enabled), path_(enabled ? FastReadState::pending : FastReadState::off), journal_(JournalClock::now()) {}

void FastPath::note_event(JournalEffect effect, const EventPlace& place, const std::string& toplevel) {
  if (!enabled_) return;
  switch (effect) {
    case JournalEffect::keep:
      return;
    case JournalEffect::path:
      if (const auto relative = ChangeJournal::relative_path(toplevel, place.child)) {
        journal_.record(*relative);
      } else {
        journal_.invalidate();
      }
      return;
    case JournalEffect::config_changed:
      config_changed_ = true;
      journal_.invalidate();
      return;
    case JournalEffect::everything:
      journal_.invalidate();
      return;
  }
}

void FastPath::refuse(const FastPathRefusal& why, std::optional<FileStamp> index) {
  fast_.reset();
  path_ = state_of(why.reason);
  const bool by_index = why.reason == RefusalReason::split_index || why.reason == RefusalReason::submodules ||
                        why.reason == RefusalReason::unreadable_index;
  refused_index_ = by_index ? index : std::nullopt;
}

asio::awaitable<std::optional<WatchCache>> FastPath::before_read(WatchStrand& steps, const ReadOptions& options,
                                                                 std::string toplevel,
                                                                 std::optional<std::string> git_dir, bool events) {
  if (!enabled_) co_return std::nullopt;
  if (!events || !git_dir || toplevel.empty()) {
    // No events to vouch for what changed, or no repository found yet.
    journal_.invalidate();
    if (!events) path_ = FastReadState::off;
    co_return std::nullopt;
  }
  if (options.untracked_files != UntrackedFiles::all) {
    // The private index's untracked cache and the hook's answers are proven for the lists
    // of every untracked file; a read that asks for less reads as a plain read does.
    refuse(FastPathRefusal{RefusalReason::untracked_files,
                           "the reads ask for fewer untracked files than the cache keeps"});
    co_return std::nullopt;
  }
  const std::string serves = toplevel + '\0' + *git_dir;
  if (serves != opened_for_ || std::exchange(config_changed_, false)) {
    fast_.reset();
    checked_ = false;
    refused_index_.reset();
    opened_for_ = serves;
    journal_.invalidate();
    std::vector<std::string> version_args;
    version_args.emplace_back("--version");
    auto version = co_await steps.run(run_git(toplevel, std::move(version_args), steps.counted(run_options(options))));
    auto config = co_await steps.run(run_git(toplevel, fast_path_config_args(), steps.counted(run_options(options))));
    if (steps.closed()) co_return std::nullopt;
    std::optional<GitVersion> git;
    if (version && *version && (*version)->exit_code() == 0) git = parse_git_version((*version)->stdout_bytes);
    std::optional<FastPathConfig> settings;
    // `git config --get-regexp` exits 1 when nothing matches.
    if (config && *config && ((*config)->exit_code() == 0 || (*config)->exit_code() == 1)) {
      settings = parse_fast_path_config((*config)->stdout_bytes);
    }
    if (!settings) {
      refuse(FastPathRefusal{RefusalReason::private_state, "the configuration could not be read"});
      co_return std::nullopt;
    }
    if (auto reason = first_refusal(git, *settings)) {
      refuse(*reason);
      co_return std::nullopt;
    }
    checked_ = true;
    if (!open(options, toplevel, *git_dir)) co_return std::nullopt;
  } else if (checked_ && !fast_ && refused_index_) {
    // Refused for what the index held: the fast path comes back once the index lost it.
    const std::string index = *git_dir + "/index";
    const FileStamp now = stamp_of(index);
    if (now == *refused_index_) co_return std::nullopt;
    if (auto held = check_index_file(index); !held) {
      refuse(held.error(), now);
      co_return std::nullopt;
    }
    journal_.invalidate();
    if (!open(options, toplevel, *git_dir)) co_return std::nullopt;
  } else if (fast_ && !fast_->intact()) {
    // A temporary-file cleaner took the private directory or the hook: made anew, whose
    // fresh copy is answered with everything.
    fast_.reset();
    journal_.invalidate();
    if (!open(options, toplevel, *git_dir)) co_return std::nullopt;
  }
  if (!fast_) co_return std::nullopt;
  // Taken before the copy reads the index: a refusal is then checked again at any later
  // version, never skipped for one it did not read.
  const FileStamp index_before = stamp_of(*git_dir + "/index");
  auto cache = fast_->before_read(journal_, JournalClock::now());
  if (!cache) {
    refuse(cache.error(), index_before);
    co_return std::nullopt;
  }
  path_ = FastReadState::fast;
  co_return std::move(*cache);
}

bool FastPath::open(const ReadOptions& options, const std::string& toplevel, const std::string& git_dir) {
  auto opened = FastRead::open(temp_directory(options.env), toplevel, git_dir + "/index");
  if (!opened) {
    refuse(opened.error());
    return false;
  }
  fast_.emplace(std::move(*opened));
  return true;
}

bool FastPath::after_read(bool failed) {
  if (!fast_) return true;
  if (failed) {
    refuse(FastPathRefusal{RefusalReason::private_state, "a read on the caches failed"});
    return true;
  }
  if (fast_->after_read()) return true;
  journal_.invalidate();
  return false;
}

}  // namespace tarnel::watch
