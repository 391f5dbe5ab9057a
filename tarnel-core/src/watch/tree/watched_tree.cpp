#include "watch/tree/watched_tree.hpp"

#include <map>

#include "git/run_git_status.hpp"
#include "read/read_worktree.hpp"
#include "sys/environment.hpp"
#include "sys/paths.hpp"
#include "watch/tree/ignore_scan.hpp"
#include "watch/tree/layout.hpp"

namespace tarnel::watch {
namespace {

// Directories watched and listed in one turn of a walk; between turns the runtime's
// threads serve other reads, so a large tree delays none of them by more than a few ms.
constexpr std::size_t WALK_SLICE = 128;

// No --path-format=absolute: git before 2.31 prints that option back as a line of its own,
// and the common directory comes relative to the directory git ran in.
std::vector<std::string> rev_parse_args() {
  return {"rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"};
}

// rev_parse_args' questions, one at a time.
std::vector<std::vector<std::string>> locate_one_at_a_time() {
  return {{"rev-parse", "--show-toplevel"}, {"rev-parse", "--absolute-git-dir"}, {"rev-parse", "--git-common-dir"}};
}

std::vector<std::string> excludes_file_args() { return {"config", "--path", "--get", "core.excludesFile"}; }

}  // namespace

WatchedTree::WatchedTree(std::string directory, const ReadOptions& options, WatchStrand& steps)
    : directory_(std::move(directory)),
      helper_options_(steps.counted(run_options(options))),
      untracked_unseen_(options.untracked_files == UntrackedFiles::no),
      untracked_all_(options.untracked_files == UntrackedFiles::all),
      steps_(steps) {}

std::optional<WatchedTree::Lookup> WatchedTree::look_up(const HubEvent& event) const {
  const WatchedDir* found = dirs_.find(event.tag);
  if (found == nullptr) return std::nullopt;
  Lookup lookup{
      .place = {.tag = event.tag,
                .kind = found->kind,
                .dir = found->path,
                .child = event.name.empty() ? std::string() : join_path(found->path, event.name),
                .owner = found->owner},
      .facts = {},
  };
  const std::string& child = lookup.place.child;
  lookup.facts = EventFacts{
      .kind = found->kind,
      .name = event.name,
      .mask = event.mask,
      .decides_repository = found->kind == DirKind::tree && in_repository_ &&
                            (found->path == toplevel_ || is_within(directory_real_, found->path)),
      .child_skipped = !child.empty() && dirs_.skipped(child).has_value(),
      .child_is_followed = !child.empty() && (found->kind == DirKind::index_link ? index_followed_.contains(child)
                                                                                 : followed_.contains(child)),
      .child_holds_unreadable = found->kind == DirKind::tree && !child.empty() && dirs_.holds_unreadable(child),
  };
  return lookup;
}

void WatchedTree::make_watch_changes(const std::vector<WatchChange>& changes) {
  using Kind = WatchChange::Kind;
  for (const WatchChange& change : changes) {
    switch (change.kind) {
      case Kind::forget:
        dirs_.forget(change.tag);
        break;
      case Kind::unwatch_subtree:
        dirs_.unwatch_subtree(change.path);
        break;
      case Kind::rewatch_git_dirs:
        // Its `.git` may be written in steps; whatever it names now is watched, and what it
        // cannot name yet is tried again before each read.
        dirs_.forget_git_dirs_of(change.path);
        dirs_.watch_git_dirs_of(change.path);
        break;
      case Kind::watch_refs:
        dirs_.watch_refs(change.path, change.owner);
        break;
      case Kind::watch_info:
        dirs_.watch(change.path, DirKind::git_info, change.owner);
        break;
      case Kind::watch_operation:
        dirs_.watch(change.path, DirKind::operation_state, change.owner);
        break;
      case Kind::watch_logs:
        dirs_.watch_logs(change.path, change.owner);
        break;
    }
  }
}

asio::awaitable<void> WatchedTree::do_pending_work(PendingWork& pending) {
  if (pending.take_set_up()) {
    co_await set_up(pending);
  } else {
    if (pending.take_rescan_ignored()) co_await rescan_ignored();
    if (pending.take_recheck_index()) {
      follow_index();
      if (!steps_.closed()) co_await recheck_tracked_in_ignored(pending);
    }
    for (const std::string& path : pending.take_recheck_paths()) {
      // Looked at as if new: it may be gone, a file, a repository no more, or unignored.
      dirs_.unskip(path);
      dirs_.unwatch_subtree(path);
      if (may_be_directory(path)) pending.add_directory(path);
    }
    for (const std::string& worktree : dirs_.worktrees_pending()) dirs_.watch_git_dirs_of(worktree);
  }
  if (!steps_.closed() && !pending.new_directories().empty())
    co_await add_new_directories(pending.take_new_directories());
  if (!steps_.closed()) co_await finish_walk();
}

// Where the repository is, as git finds it from the watched directory. A git that gives no
// answer says nothing of the repository: taken for "none", the set-up would watch only the
// directories above for a `.git`, and every later change of the worktree would go unseen.
// It is asked once more at once, since a start that hung or a git killed meanwhile is seldom
// repeated.
asio::awaitable<std::expected<std::optional<RepoLayout>, WatchedTree::Unanswered>> WatchedTree::locate() {
  auto located = co_await locate_once();
  if (!located && !steps_.closed()) located = co_await locate_once();
  co_return located;
}

asio::awaitable<std::expected<std::optional<RepoLayout>, WatchedTree::Unanswered>> WatchedTree::locate_once() {
  // An exit status is git's answer (128: no repository here), and so are a directory or a
  // git that is not there; a git killed, or one that could not be started or waited for, gave
  // none.
  const auto answered = [](const auto& run) {
    if (!run) return false;
    if (!*run) return run->error().kind != FailureKind::timeout && run->error().kind != FailureKind::io;
    return (*run)->exit_code() >= 0;
  };
  auto located = co_await steps_.run(run_git(directory_, rev_parse_args(), helper_options_));
  if (!answered(located)) co_return std::unexpected(Unanswered{});
  if (!*located || (*located)->exit_code() != 0) co_return std::nullopt;
  if (auto layout = parse_rev_parse_output((*located)->stdout_bytes, directory_real_)) co_return layout;
  // rev-parse ends each path with a newline and has no -z: a path that holds one makes
  // more than three lines. Asked one at a time, each answer is one path.
  std::vector<std::string> paths;
  for (std::vector<std::string>& question : locate_one_at_a_time()) {
    auto answer = co_await steps_.run(run_git(directory_, std::move(question), helper_options_));
    if (steps_.closed()) co_return std::nullopt;
    if (!answered(answer)) co_return std::unexpected(Unanswered{});
    if (!*answer || (*answer)->exit_code() != 0) co_return std::nullopt;
    std::string path = std::move((*answer)->stdout_bytes);
    if (!path.ends_with('\n')) co_return std::nullopt;
    path.pop_back();
    paths.push_back(std::move(path));
  }
  if (!paths[0].starts_with('/') || !paths[1].starts_with('/') || paths[2].empty()) co_return std::nullopt;
  const std::string common = paths[2].starts_with('/') ? paths[2] : join_path(directory_real_, paths[2]);
  co_return RepoLayout{std::move(paths[0]), GitDirs{std::move(paths[1]), common}};
}

// Everything from scratch: where the repository is, what it ignores, every directory.
asio::awaitable<void> WatchedTree::set_up(PendingWork& pending) {
  pending.clear();
  walk_ = {};
  ignore_queried_.clear();
  dirs_.clear();
  dirs_.clear_skipped(SkipReason::ignored);
  dirs_.clear_skipped(SkipReason::nested_repository);
  dirs_.clear_exhausted();
  excludes_files_.clear();
  followed_.clear();
  config_tags_.clear();
  path_link_tags_.clear();
  index_followed_.clear();
  index_tags_.clear();
  in_repository_ = false;
  git_dir_.reset();
  directory_real_ = real_path(directory_);
  watch_links_to_directory();

  auto located = co_await locate();
  if (steps_.closed()) co_return;
  unlocated_ = !located;
  // Set up again with the next cycle, which the watch's poll brings.
  if (unlocated_) pending.set_up_again();
  std::optional<RepoLayout> layout = located ? std::move(*located) : std::nullopt;
  if (layout) layout->dirs.common_dir = real_path(layout->dirs.common_dir);
  if (!layout) {
    // Not (yet) in a worktree: a `.git` made in it or in any directory above it (`git
    // init`, a `.git` moved back) makes one; nothing else here matters.
    toplevel_ = directory_real_;
    for (std::string path = directory_real_; !path.empty(); path = parent_of(path)) {
      dirs_.watch(path, DirKind::ancestor);
      // A `.git` git did not take (made since, or still being made) is watched until it is
      // whole; its parent's watch, made first, reports a `.git` made after this look.
      if (const auto dirs = git_dirs_of(path)) {
        dirs_.watch(dirs->git_dir, DirKind::unfinished_git_dir);
        if (dirs->common_dir != dirs->git_dir) dirs_.watch(dirs->common_dir, DirKind::unfinished_git_dir);
      }
      if (path == "/") break;
    }
    watch_files_git_reads();
    co_return;
  }
  in_repository_ = true;
  repository_missed_ = false;
  toplevel_ = layout->toplevel;
  mounts_ = mount_points_within(toplevel_);
  // What the reads' rev-parse would find: a `.git` that changes sets everything up again.
  git_dir_ = layout->dirs.git_dir;
  dirs_.watch_git_dirs(layout->dirs, {});
  follow_index();
  co_await find_excludes_file(toplevel_);
  co_await find_ignored(toplevel_, {});
  ignore_queried_.insert(toplevel_);
  walk_.pending.push_back(toplevel_);
}

// The files git reads from outside the repository, as the reads' environment names them.
std::vector<std::string> WatchedTree::files_git_reads() const {
  std::vector<std::string> files;
  const auto absolute = [](const std::optional<std::string>& value) { return value && value->starts_with('/'); };
  const auto home = env_value(helper_options_.env, "HOME");
  std::optional<std::string> config_home = env_value(helper_options_.env, "XDG_CONFIG_HOME");
  if (!absolute(config_home)) {
    config_home.reset();
    if (absolute(home)) config_home = join_path(*home, ".config");
  }
  // GIT_CONFIG_GLOBAL replaces both global files; set empty, it names none.
  if (const auto global = env_value(helper_options_.env, "GIT_CONFIG_GLOBAL")) {
    if (absolute(global)) files.push_back(*global);
  } else {
    if (absolute(home)) files.push_back(join_path(*home, ".gitconfig"));
    if (config_home) files.push_back(join_path(*config_home, "git/config"));
  }
  const auto no_system = env_value(helper_options_.env, "GIT_CONFIG_NOSYSTEM");
  const bool system_read = !no_system || no_system->empty() || *no_system == "0" || *no_system == "false";
  if (const auto system = env_value(helper_options_.env, "GIT_CONFIG_SYSTEM"); system_read && absolute(system)) {
    files.push_back(*system);
  }
  if (config_home) {
    files.push_back(join_path(*config_home, "git/ignore"));
    files.push_back(join_path(*config_home, "git/attributes"));
  }
  for (const auto& [worktree, file] : excludes_files_) files.push_back(file);
  return files;
}

void WatchedTree::follow(const std::string& path, DirKind kind, bool links_only, std::vector<std::uint64_t>& tags) {
  for (const PathEntry& entry : entries_on_the_way(path)) {
    if (links_only && !entry.is_link) continue;
    if (auto tag = dirs_.watch(parent_of(entry.path), kind)) tags.push_back(*tag);
    followed_.insert(entry.path);
  }
}

// Each file git reads, through every link on the way to it and the directories not made
// yet: a link retargeted, a directory re-made or made after set-up, a file written through
// a link, each asks git again what it ignores. The new watches are made before the old go,
// so that no event falls between them.
void WatchedTree::watch_files_git_reads() {
  std::vector<std::uint64_t> before = std::exchange(config_tags_, {});
  followed_ = followed_links_to_directory_;
  for (const std::string& file : files_git_reads()) follow(file, DirKind::config_dir, false, config_tags_);
  for (std::uint64_t tag : before) dirs_.unwatch(tag);
}

// An index that is a symbolic link (kept on another disk, shared by a tool) is written where
// it points: git takes its lock and renames it into place in the target's directory, which
// reports nothing to the git directory's watch. Each link on the way and the file reached
// are followed by name in their directories; the new watches are made before the old go.
void WatchedTree::follow_index() {
  std::vector<std::uint64_t> before = std::exchange(index_tags_, {});
  index_followed_.clear();
  const std::string index = git_dir_ ? join_path(*git_dir_, "index") : std::string();
  if (!index.empty() && is_link(index)) {
    for (const PathEntry& entry : entries_on_the_way(index)) {
      if (auto tag = dirs_.watch(parent_of(entry.path), DirKind::index_link)) index_tags_.push_back(*tag);
      index_followed_.insert(entry.path);
    }
  }
  for (std::uint64_t tag : before) dirs_.unwatch(tag);
}

// The directory given may be reached through links (a `current` link retargeted by a
// deploy, a home on another disk): each is watched in its directory, and a retarget sets
// everything up again, as the reads then read what the link points at.
void WatchedTree::watch_links_to_directory() {
  std::vector<std::uint64_t> before = std::exchange(path_link_tags_, {});
  followed_.clear();
  follow(directory_, DirKind::path_link, true, path_link_tags_);
  followed_links_to_directory_ = followed_;
  for (std::uint64_t tag : before) dirs_.unwatch(tag);
}

// The excludes file git reads in `worktree` (core.excludesFile, from any configuration): it
// may be in HOME, in the worktree or anywhere else, and is followed with the other files git
// reads. Each worktree has its own: a submodule's comes from its own configuration and the
// global one, whatever the top's says, and decides which of its files are untracked.
asio::awaitable<void> WatchedTree::find_excludes_file(std::string worktree) {
  auto found = co_await steps_.run(run_git(worktree, excludes_file_args(), helper_options_));
  excludes_files_.erase(worktree);
  if (found && *found && (*found)->exit_code() == 0) {
    std::string value = std::move((*found)->stdout_bytes);
    if (value.ends_with('\n')) value.pop_back();
    if (!value.empty()) excludes_files_[worktree] = value.starts_with('/') ? value : join_path(worktree, value);
  }
  watch_files_git_reads();
}

// Runs the ignore query for `worktree` (limited to `within`, relative paths) and skips
// what it finds.
asio::awaitable<void> WatchedTree::find_ignored(std::string worktree, std::vector<std::string> within) {
  // A submodule's untracked files still show where its ignore setting is `none` (in
  // .gitmodules, or given): only the top's directories are left out.
  // (Not a conditional expression: g++ 12 mishandles co_await in one.)
  auto query = untracked_unseen_ && worktree == toplevel_
                   ? find_untracked_directories(worktree, std::move(within), helper_options_)
                   : find_ignored_directories(worktree, std::move(within), helper_options_);
  auto found = co_await steps_.run(std::move(query));
  // A failed query leaves those directories watched: more reads, never a missed change.
  if (!found || !*found) co_return;
  for (const std::string& relative : **found) {
    const std::string path = join_path(worktree, relative);
    dirs_.unwatch_subtree(path);
    dirs_.skip(path, SkipReason::ignored);
  }
}

// The worktree (ours or a submodule) that `path` belongs to.
std::string WatchedTree::owner_of(const std::string& path) const {
  std::string owner = toplevel_;
  for (const std::string& worktree : dirs_.worktrees()) {
    if (is_within(path, worktree) && worktree.size() > owner.size()) owner = worktree;
  }
  return owner;
}

// Relative paths by the worktree that holds each; a worktree's own top is left out.
std::map<std::string, std::vector<std::string>> WatchedTree::by_owner(const std::vector<std::string>& paths) const {
  std::map<std::string, std::vector<std::string>> grouped;
  for (const std::string& path : paths) {
    const std::string owner = owner_of(path);
    if (path == owner || !is_within(path, owner)) continue;
    grouped[owner].push_back(path.substr(owner.size() + 1));
  }
  return grouped;
}

// After an ignore source or the configuration changed: asked again everywhere.
asio::awaitable<void> WatchedTree::rescan_ignored() {
  for (const std::string& worktree : std::vector<std::string>(ignore_queried_.begin(), ignore_queried_.end())) {
    if (steps_.closed()) co_return;
    co_await find_excludes_file(worktree);
  }
  const std::vector<std::string> before = dirs_.skipped_for(SkipReason::ignored);
  dirs_.clear_skipped(SkipReason::ignored);
  for (const std::string& worktree : std::vector<std::string>(ignore_queried_.begin(), ignore_queried_.end())) {
    if (steps_.closed()) co_return;
    co_await find_ignored(worktree, {});
  }
  // Directories no longer ignored are watched from now on.
  for (const std::string& path : before) {
    if (!dirs_.skipped(path) && may_be_directory(path)) walk_.pending.push_back(path);
  }
}

// After the index changed: an ignored directory that now holds a tracked file (added
// with -f, or checked out) is one whose changes show, from now on watched.
asio::awaitable<void> WatchedTree::recheck_tracked_in_ignored(PendingWork& pending) {
  const std::vector<std::string> ignored = dirs_.skipped_for(SkipReason::ignored);
  if (ignored.empty()) co_return;
  for (auto& [owner, relative] : by_owner(ignored)) {
    auto holding = co_await steps_.run(find_directories_with_tracked_files(owner, relative, helper_options_));
    if (steps_.closed()) co_return;
    if (!holding || !*holding) {
      // Asked again with the next change; until then the status shows what it can.
      pending.recheck_index_again();
      continue;
    }
    for (const std::string& path : **holding) {
      const std::string absolute = join_path(owner, path);
      dirs_.unskip(absolute);
      pending.add_directory(absolute);
    }
  }
}

// New directories: what is ignored within them is asked first, then they are walked.
asio::awaitable<void> WatchedTree::add_new_directories(std::vector<std::string> paths) {
  paths = outermost(std::move(paths));
  for (auto& [owner, relative] : by_owner(paths)) {
    if (steps_.closed()) co_return;
    co_await find_ignored(owner, std::move(relative));
  }
  for (std::string& path : paths) walk_.pending.push_back(std::move(path));
}

asio::awaitable<void> WatchedTree::finish_walk() {
  while (!walk_.done() && !steps_.closed() && !dirs_.exhausted()) {
    dirs_.walk(walk_, toplevel_, WALK_SLICE);
    if (!walk_.done()) co_await steps_.yield();
  }
  // Worktrees the walk found (submodules) have ignore rules of their own.
  for (std::size_t i = 0; i < dirs_.worktrees().size() && !steps_.closed(); ++i) {
    const std::string worktree = dirs_.worktrees()[i];
    if (!ignore_queried_.insert(worktree).second) continue;
    co_await find_excludes_file(worktree);
    co_await find_ignored(worktree, {});
  }
}

bool WatchedTree::mounts_changed() {
  if (!in_repository_) return false;
  std::set<std::string> now = mount_points_within(toplevel_);
  if (now == mounts_) return false;
  mounts_ = std::move(now);
  return true;
}

bool WatchedTree::update_nested_repositories(const WorktreeState& state, PendingWork& pending) {
  if (dirs_.attached() && !in_repository_ && !repository_missed_) {
    // The repository was made whole between the set-up's look and its watches: set up
    // again, once, so that its files are watched. Once only: a helper git that fails where
    // the read did not would otherwise set up at every read.
    repository_missed_ = true;
    pending.set_up_again();
    return true;
  }
  if (!dirs_.attached() || !in_repository_ || !untracked_all_) return false;
  std::set<std::string> nested;
  for (std::string_view path : state.paths) {
    if (path.ends_with('/') && path.size() > 1) nested.insert(join_path(toplevel_, path.substr(0, path.size() - 1)));
  }
  const std::vector<std::string> listed = dirs_.skipped_for(SkipReason::nested_repository);
  const std::set<std::string> before(listed.begin(), listed.end());
  if (nested == before) return false;
  bool read_due = false;
  for (const std::string& path : nested) {
    if (before.contains(path)) continue;
    dirs_.unwatch_subtree(path);
    dirs_.skip(path, SkipReason::nested_repository);
    dirs_.watch(path, DirKind::nested_top);
    // Its git directory (the `.git` here, or one a `.git` file names elsewhere): removing
    // that, or HEAD, objects/ or refs/ in it, makes this no repository, with nothing changing
    // under the top. Removing a `.git` takes those first.
    const auto dirs = git_dirs_of(path);
    if (dirs) dirs_.watch(dirs->git_dir, DirKind::nested_git_dir, path);
    // Its `.git`, or what git checks in it, may have gone since the read: events of the
    // directory's own watch, given up above, are lost, and the new watches report only what
    // comes after them.
    const bool whole = dirs && path_exists(join_path(path, ".git")) && path_exists(join_path(dirs->git_dir, "HEAD")) &&
                       path_exists(join_path(dirs->common_dir, "objects")) &&
                       path_exists(join_path(dirs->common_dir, "refs"));
    if (!whole) {
      pending.recheck(path);
      read_due = true;
    }
  }
  for (const std::string& path : before) {
    if (nested.contains(path)) continue;
    dirs_.unskip(path);
    dirs_.unwatch_subtree(path);
    if (may_be_directory(path)) {
      // Watched only from the next cycle on: that cycle's read sees what changed before.
      pending.add_directory(path);
      read_due = true;
    }
  }
  return read_due;
}

}  // namespace tarnel::watch
