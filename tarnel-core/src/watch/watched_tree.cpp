#include "watched_tree.hpp"

#include <map>

#include "helper_git.hpp"
#include "ignore_scan.hpp"
#include "layout.hpp"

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

std::vector<std::string> excludes_file_args() { return {"config", "--path", "--get", "core.excludesFile"}; }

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

}  // namespace

WatchedTree::WatchedTree(std::string directory, const ReadOptions& options, StepRunner& steps)
    : directory_(std::move(directory)), options_(options), steps_(steps) {}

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
      .child_is_excludes_file = !child.empty() && excludes_file_ == child,
  };
  return lookup;
}

void WatchedTree::change(const std::vector<WatchChange>& changes) {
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
    }
  }
}

asio::awaitable<void> WatchedTree::prepare(PendingWork& pending) {
  if (pending.take_set_up()) {
    co_await set_up(pending);
  } else {
    if (pending.take_rescan_ignored()) co_await rescan_ignored();
    if (pending.take_recheck_index() && !steps_.closed()) co_await recheck_tracked_in_ignored(pending);
    for (const std::string& path : pending.take_recheck_paths()) {
      // Looked at as if new: it may be gone, a file, a repository no more, or unignored.
      dirs_.unskip(path);
      dirs_.unwatch_subtree(path);
      if (is_directory(path)) pending.add_directory(path);
    }
    for (const std::string& worktree : dirs_.worktrees_pending()) dirs_.watch_git_dirs_of(worktree);
  }
  if (!steps_.closed() && !pending.new_directories().empty()) co_await add_new_directories(pending.take_new_directories());
  if (!steps_.closed()) co_await finish_walk();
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
  excludes_file_.reset();
  in_repository_ = false;
  git_dir_.reset();
  directory_real_ = real_path(directory_);

  steps_.count_helper_gits(1);
  auto located = co_await steps_.run(run_helper_git(directory_, rev_parse_args(), options_));
  if (steps_.closed()) co_return;
  std::optional<RepoLayout> layout;
  if (located && *located && (*located)->exit_code == 0) {
    layout = parse_rev_parse_output((*located)->stdout_bytes, directory_real_);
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
  git_dir_ = layout->dirs.git_dir;
  dirs_.watch_git_dirs(layout->dirs, {});
  watch_global_config();
  co_await find_excludes_file();
  co_await find_ignored(toplevel_, {});
  ignore_queried_.insert(toplevel_);
  walk_.pending.push_back(toplevel_);
}

// The global configuration and ignore files: two directories, filtered by name.
void WatchedTree::watch_global_config() {
  const auto home = env_value(options_, "HOME");
  if (home && home->starts_with('/') && path_exists(*home)) dirs_.watch(*home, DirKind::global_home);
  std::optional<std::string> config_home = env_value(options_, "XDG_CONFIG_HOME");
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
asio::awaitable<void> WatchedTree::find_excludes_file() {
  steps_.count_helper_gits(1);
  auto found = co_await steps_.run(run_helper_git(toplevel_, excludes_file_args(), options_));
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
asio::awaitable<void> WatchedTree::find_ignored(std::string worktree, std::vector<std::string> within) {
  std::uint64_t started = 0;
  auto found = co_await steps_.run(find_ignored_directories(worktree, std::move(within), options_, &started));
  steps_.count_helper_gits(started);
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
  co_await find_excludes_file();
  const std::vector<std::string> before = dirs_.skipped_for(SkipReason::ignored);
  dirs_.clear_skipped(SkipReason::ignored);
  for (const std::string& worktree : std::vector<std::string>(ignore_queried_.begin(), ignore_queried_.end())) {
    if (steps_.closed()) co_return;
    co_await find_ignored(worktree, {});
  }
  // Directories no longer ignored are watched from now on.
  for (const std::string& path : before) {
    if (!dirs_.skipped(path) && is_directory(path)) walk_.pending.push_back(path);
  }
}

// After the index changed: an ignored directory that now holds a tracked file (added
// with -f, or checked out) is one whose changes show, from now on watched.
asio::awaitable<void> WatchedTree::recheck_tracked_in_ignored(PendingWork& pending) {
  const std::vector<std::string> ignored = dirs_.skipped_for(SkipReason::ignored);
  if (ignored.empty()) co_return;
  for (auto& [owner, relative] : by_owner(ignored)) {
    std::uint64_t started = 0;
    auto holding = co_await steps_.run(find_directories_with_tracked_files(owner, relative, options_, &started));
    steps_.count_helper_gits(started);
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
    co_await find_ignored(worktree, {});
  }
}

bool WatchedTree::update_nested_repositories(const WorktreeState& state, PendingWork& pending) {
  if (!dirs_.attached() || !in_repository_) return false;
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
    // Its `.git` may have gone since the read: events of the directory's own watch, given
    // up above, are lost, and the new watch reports only what comes after it.
    if (!path_exists(join_path(path, ".git"))) {
      pending.recheck(path);
      read_due = true;
    }
  }
  for (const std::string& path : before) {
    if (nested.contains(path)) continue;
    dirs_.unskip(path);
    dirs_.unwatch_subtree(path);
    if (is_directory(path)) {
      // Watched only from the next cycle on: that cycle's read sees what changed before.
      pending.add_directory(path);
      read_due = true;
    }
  }
  return read_due;
}

}  // namespace tarnel::watch
