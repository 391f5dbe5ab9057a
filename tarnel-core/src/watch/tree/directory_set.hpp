#pragma once

// The directories one watch holds inotify watches on, of which kind each is, and the
// directories it skips on purpose, with the reason. It adds and removes watches and walks
// trees; it knows nothing of git beyond the names `.git` and the layout of git directories,
// and decides nothing about events.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "watch/events/event_rules.hpp"
#include "watch/events/inotify_hub.hpp"
#include "watch/tree/layout.hpp"

namespace tarnel::watch {

enum class SkipReason : std::uint8_t {
  ignored,            // git ignores it and it holds no tracked file
  nested_repository,  // an untracked repository inside the worktree: status shows one entry
};

struct WatchedDir {
  DirKind kind;
  std::string path;   // absolute, as watched: outside the worktree, links resolved
  int wd;
  std::string owner;  // for git directories of a nested worktree: that worktree's top level
};

// A walk in progress: directories still to look at, in the order they will be.
struct TreeWalk {
  std::vector<std::string> pending;
  bool done() const noexcept { return pending.empty(); }
};

class DirectorySet {
 public:
  // The runtime's inotify instance, events going to `sink`; false when there is none.
  bool attach(asio::io_context& context, std::weak_ptr<HubSink> sink);
  bool attached() const noexcept { return static_cast<bool>(hub_); }
  // Every watch given back, and the instance with them.
  void detach();

  // Watches one directory; empty when it cannot be watched. ENOSPC or ENOMEM (the user's
  // watches ran out), or a directory that is there and cannot be watched at all, marks the
  // set exhausted, after which nothing more is added.
  std::optional<std::uint64_t> watch(const std::string& path, DirKind kind, const std::string& owner = {});
  void unwatch(std::uint64_t tag);
  // The kernel dropped the watch already (the directory is gone).
  void forget(std::uint64_t tag);
  // Every watch, kept attached.
  void clear();
  const WatchedDir* find(std::uint64_t tag) const;
  bool watches_tree(const std::string& path) const { return tree_.contains(path); }
  bool watches(const std::string& path, DirKind kind) const;
  // Directories watched: two watches of one directory (HOME for .gitconfig and for a
  // .config still to be made) share the kernel's watch and count once.
  std::size_t size() const noexcept { return descriptor_uses_.size(); }

  // Tree directories at or below `root`, the nested repositories' tops and the git
  // directories of worktrees there; those worktrees, and the directories skipped below
  // `root`, are forgotten too.
  void unwatch_subtree(const std::string& root);

  // Tree directories at or below `path` that could not be watched for want of permission.
  bool holds_unreadable(const std::string& path) const;

  bool exhausted() const noexcept { return exhausted_; }
  void clear_exhausted() noexcept { exhausted_ = false; }

  // ---- skipped directories ----
  void skip(const std::string& path, SkipReason reason);
  void unskip(const std::string& path) { skipped_.erase(path); }
  std::optional<SkipReason> skipped(const std::string& path) const;
  std::vector<std::string> skipped_for(SkipReason reason) const;
  void clear_skipped(SkipReason reason);
  // The skipped directory that holds `path` (or is it), if any.
  std::optional<std::string> skipped_holding(const std::string& path) const;

  // ---- worktrees inside the watched one (submodules, nested repositories) ----
  // Their git directories watched; false while `.git` cannot be read yet (it is written in
  // steps) or is gone, to be tried again.
  bool watch_git_dirs_of(const std::string& worktree);
  // Drops what was watched for `worktree`'s git directories (its `.git` changed).
  void forget_git_dirs_of(const std::string& worktree);
  void watch_git_dirs(const GitDirs& dirs, const std::string& owner);
  // Watches refs/ and everything below it.
  void watch_refs(const std::string& root, const std::string& owner);
  // logs/ of a git directory and logs/refs/ below it, or logs/refs/ alone.
  void watch_logs(const std::string& path, const std::string& owner);
  // rebase-merge/, rebase-apply/ and sequencer/ of `git_dir`, those that exist.
  void watch_operation_state(const std::string& git_dir, const std::string& owner);
  const std::vector<std::string>& worktrees() const noexcept { return worktrees_; }
  // Nested worktrees whose git directories are not watched yet.
  std::vector<std::string> worktrees_pending() const;

  // Watches and lists at most `budget` directories of the walk: each one watched before it
  // is listed, so that what is created in it meanwhile is either listed or reported.
  // Skipped directories are left out; a worktree found inside (a `.git` below `toplevel`)
  // has its git directories watched. Stops early when the set is exhausted, leaving the
  // rest pending.
  void walk(TreeWalk& walk, const std::string& toplevel, std::size_t budget);

 private:
  void add_worktree(const std::string& path);

  std::weak_ptr<HubSink> sink_;
  HubLease hub_;
  bool exhausted_ = false;
  std::uint64_t next_tag_ = 1;
  std::unordered_map<std::uint64_t, WatchedDir> dirs_;
  // Watches per kernel descriptor, kept as they come and go: counted after every batch of
  // events, so not worked out from dirs_ each time.
  std::unordered_map<int, std::size_t> descriptor_uses_;
  std::map<std::string, std::uint64_t> tree_;  // tree directories by path, for subtrees
  std::map<std::string, SkipReason> skipped_;
  // Tree directories a walk met but could not watch (EACCES): a mode change makes them
  // readable without any event that would start their watches, so it walks them again.
  std::set<std::string> unreadable_;
  std::vector<std::string> worktrees_;
  std::set<std::string> worktrees_watched_;
};

}  // namespace tarnel::watch
