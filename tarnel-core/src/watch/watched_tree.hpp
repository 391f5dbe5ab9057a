#pragma once

// What one watch watches, and its preparation before each read: where the repository is,
// the global configuration and the excludes file, what git ignores, which directories hold
// tracked files, the walks of new directories and the nested repositories a read found.
// The directory set holds the watches; this decides which there should be, asking git
// where only git knows.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "directory_set.hpp"
#include "event_rules.hpp"
#include "inotify_hub.hpp"
#include "pending_work.hpp"
#include "step_runner.hpp"
#include "tarnel/read.hpp"
#include "tarnel/state.hpp"

namespace tarnel::watch {

class WatchedTree {
 public:
  // `options` are the reads' own (their environment for every helper git); both it and
  // `steps` outlive the tree.
  WatchedTree(std::string directory, const ReadOptions& options, StepRunner& steps);

  bool attach(asio::io_context& context, std::weak_ptr<HubSink> sink) { return dirs_.attach(context, std::move(sink)); }
  bool attached() const noexcept { return dirs_.attached(); }
  void detach() { dirs_.detach(); }
  bool exhausted() const noexcept { return dirs_.exhausted(); }
  void clear_exhausted() noexcept { dirs_.clear_exhausted(); }
  std::size_t size() const noexcept { return dirs_.size(); }
  // The worktree is gone: nothing of it is watched until it is set up again.
  void clear() { dirs_.clear(); }

  // Where an event happened and what the rule needs to know of it; empty for a watch
  // already given up.
  struct Lookup {
    EventPlace place;
    EventFacts facts;
  };
  std::optional<Lookup> look_up(const HubEvent& event) const;
  void change(const std::vector<WatchChange>& changes);

  // Does what `pending` asks for, then finishes the walks, so that every directory is
  // watched before the read. Stops early when the steps are closed.
  asio::awaitable<void> prepare(PendingWork& pending);

  // Untracked nested repositories appear in a status as one entry ending in "/": from
  // then on skipped, with a watch on its top for its `.git`. True when the tree changed in
  // a way the read could not have seen (a `.git` gone meanwhile), so another read is due.
  bool update_nested_repositories(const WorktreeState& state, PendingWork& pending);

  // The watched worktree's top level, found at set-up.
  const std::string& toplevel() const noexcept { return toplevel_; }
  // The watched worktree's git directory, found at set-up.
  const std::optional<std::string>& git_dir() const noexcept { return git_dir_; }

 private:
  asio::awaitable<void> set_up(PendingWork& pending);
  void watch_global_config();
  asio::awaitable<void> find_excludes_file();
  asio::awaitable<void> find_ignored(std::string worktree, std::vector<std::string> within);
  std::string owner_of(const std::string& path) const;
  std::map<std::string, std::vector<std::string>> by_owner(const std::vector<std::string>& paths) const;
  asio::awaitable<void> rescan_ignored();
  asio::awaitable<void> recheck_tracked_in_ignored(PendingWork& pending);
  asio::awaitable<void> add_new_directories(std::vector<std::string> paths);
  asio::awaitable<void> finish_walk();

  std::string directory_;
  const ReadOptions& options_;
  StepRunner& steps_;

  DirectorySet dirs_;
  TreeWalk walk_;
  bool in_repository_ = false;
  std::string toplevel_;
  std::string directory_real_;
  std::optional<std::string> git_dir_;
  std::optional<std::string> excludes_file_;
  std::optional<std::uint64_t> excludes_tag_;
  std::set<std::string> ignore_queried_;  // worktrees whose ignored directories are known
};

}  // namespace tarnel::watch
