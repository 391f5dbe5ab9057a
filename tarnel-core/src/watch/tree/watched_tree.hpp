#pragma once

// What one watch watches, and its preparation before each read: where the repository is,
// the global configuration and the excludes file, what git ignores, which directories hold
// tracked files, the walks of new directories and the nested repositories a read found.
// The directory set holds the watches; this decides which there should be, asking git
// where only git knows.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "git/run_options.hpp"
#include "tarnel/read.hpp"
#include "tarnel/state.hpp"
#include "watch/events/event_rules.hpp"
#include "watch/events/inotify_hub.hpp"
#include "watch/events/pending_work.hpp"
#include "watch/step_runner.hpp"
#include "watch/tree/directory_set.hpp"

namespace tarnel::watch {

class WatchedTree {
 public:
  // `options` are the reads' own: every helper git runs with their environment and limits.
  // `steps` outlives the tree.
  WatchedTree(std::string directory, const ReadOptions& options, WatchStrand& steps);

  bool attach(asio::io_context& context, std::weak_ptr<HubSink> sink) { return dirs_.attach(context, std::move(sink)); }
  bool attached() const noexcept { return dirs_.attached(); }
  void detach() { dirs_.detach(); }
  bool exhausted() const noexcept { return dirs_.exhausted(); }
  void clear_exhausted() noexcept { dirs_.clear_exhausted(); }
  // The last set-up had no answer from git on where the repository is (its rev-parse was
  // killed, ran past its budget, or could not be started or waited for), so it watches what
  // it would outside a repository and is asked for again with every cycle: the watch polls
  // until then.
  bool unlocated() const noexcept { return unlocated_; }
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
  void make_watch_changes(const std::vector<WatchChange>& changes);

  // Does what `pending` asks for, then finishes the walks, so that every directory is
  // watched before the read. Stops early when the steps are closed.
  asio::awaitable<void> do_pending_work(PendingWork& pending);

  // Untracked nested repositories appear in a status as one entry ending in "/": from
  // then on skipped, with a watch on its top for its `.git`. True when the tree changed in
  // a way the read could not have seen (a `.git` gone meanwhile, a repository where the
  // set-up found none), so another read is due.
  bool update_nested_repositories(const WorktreeState& state, PendingWork& pending);

  // The mount table changed: true when a mount appeared or went at or below the worktree,
  // which hides or shows files that no watch reports on.
  bool mounts_changed();

  // The watched worktree's top level, found at set-up.
  const std::string& toplevel() const noexcept { return toplevel_; }

  // The watched worktree's git directory, found at set-up.
  const std::optional<std::string>& git_dir() const noexcept { return git_dir_; }

 private:
  // Where the repository is; nothing when git says the directory is in none, unexpected
  // when git gave no answer at all.
  struct Unanswered {};
  asio::awaitable<std::expected<std::optional<RepoLayout>, Unanswered>> locate();
  asio::awaitable<std::expected<std::optional<RepoLayout>, Unanswered>> locate_once();
  asio::awaitable<void> set_up(PendingWork& pending);
  std::vector<std::string> files_git_reads() const;
  void watch_files_git_reads();
  void watch_links_to_directory();
  void follow_index();
  // Watches the directory of each entry on the way to `path` with `kind`, following the
  // entries by name; the tags are added to `tags`.
  void follow(const std::string& path, DirKind kind, bool links_only, std::vector<std::uint64_t>& tags);
  asio::awaitable<void> find_excludes_file();
  asio::awaitable<void> find_ignored(std::string worktree, std::vector<std::string> within);
  std::string owner_of(const std::string& path) const;
  std::map<std::string, std::vector<std::string>> by_owner(const std::vector<std::string>& paths) const;
  asio::awaitable<void> rescan_ignored();
  asio::awaitable<void> recheck_tracked_in_ignored(PendingWork& pending);
  asio::awaitable<void> add_new_directories(std::vector<std::string> paths);
  asio::awaitable<void> finish_walk();

  std::string directory_;
  RunOptions helper_options_;  // every helper git runs with the reads' environment and limits
  // The reads list no untracked file: a directory of the top worktree without a tracked file
  // changes nothing they show until the index gains one, and is left unwatched like an
  // ignored one (and asked again, as those are, when the index changes).
  bool untracked_unseen_ = false;
  // The reads list every untracked file: an entry `dir/` can only be a nested repository
  // (with 'normal' it is any untracked directory, with 'no' there is none).
  bool untracked_all_ = true;
  WatchStrand& steps_;

  DirectorySet dirs_;
  TreeWalk walk_;
  bool in_repository_ = false;
  // A read found a repository where the set-up found none, and set-up was asked again.
  bool repository_missed_ = false;
  bool unlocated_ = false;
  std::string toplevel_;
  std::string directory_real_;
  std::optional<std::string> git_dir_;
  std::optional<std::string> excludes_file_;
  // Entries followed by name (files git reads, links on the way to them or to the watched
  // directory), and the watches that follow them.
  std::set<std::string> followed_;
  std::set<std::string> followed_links_to_directory_;
  std::vector<std::uint64_t> config_tags_;
  std::vector<std::uint64_t> path_link_tags_;
  // While the index is a link: the entries on the way to what it names, and their watches.
  std::set<std::string> index_followed_;
  std::vector<std::uint64_t> index_tags_;
  std::set<std::string> mounts_;  // mount points at or below the top level, at set-up
  std::set<std::string> ignore_queried_;  // worktrees whose ignored directories are known
};

}  // namespace tarnel::watch
