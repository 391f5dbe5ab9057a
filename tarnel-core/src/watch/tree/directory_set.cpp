#include "watch/tree/directory_set.hpp"

#include <algorithm>
#include <cerrno>

#include "sys/paths.hpp"

namespace tarnel::watch {

bool DirectorySet::attach(asio::io_context& context, std::weak_ptr<HubSink> sink) {
  sink_ = std::move(sink);
  if (!hub_) hub_ = InotifyHub::acquire(context);
  return static_cast<bool>(hub_);
}

void DirectorySet::detach() {
  clear();
  hub_.reset();
}

std::optional<std::uint64_t> DirectorySet::watch(const std::string& path, DirKind kind, const std::string& owner) {
  if (!hub_ || exhausted_) return std::nullopt;
  auto sink = sink_.lock();
  if (!sink) return std::nullopt;
  const std::uint64_t tag = next_tag_++;
  // Watches are made without following a final link, so a tree directory is never left
  // for what a link points at (git does not follow them either). What lies outside the
  // worktree is followed: a git directory, info/ or a configuration directory may be a
  // link (a home on another disk, an exclude file shared by clones, a dotfiles manager),
  // and what git reads is its target.
  const bool follows = kind != DirKind::tree && kind != DirKind::nested_top && kind != DirKind::ancestor;
  const std::string watched = follows ? real_path(path) : path;
  auto wd = hub_->add(watched, sink, tag);
  if (!wd) {
    // A directory that is there but cannot be watched counts as watches run out: the rest
    // is polled, and tried again later, rather than silently unwatched.
    if (wd.error() == ENOSPC || wd.error() == ENOMEM || wd.error() == ENAMETOOLONG) exhausted_ = true;
    if (wd.error() == EACCES && kind == DirKind::tree) unreadable_.insert(path);
    return std::nullopt;
  }
  if (kind == DirKind::tree) unreadable_.erase(path);
  dirs_.emplace(tag, WatchedDir{kind, watched, *wd, owner});
  ++descriptor_uses_[*wd];
  if (kind == DirKind::tree) tree_[path] = tag;
  return tag;
}

void DirectorySet::forget(std::uint64_t tag) {
  auto found = dirs_.find(tag);
  if (found == dirs_.end()) return;
  if (found->second.kind == DirKind::tree) {
    auto in_tree = tree_.find(found->second.path);
    if (in_tree != tree_.end() && in_tree->second == tag) tree_.erase(in_tree);
  }
  if (auto uses = descriptor_uses_.find(found->second.wd); uses != descriptor_uses_.end() && --uses->second == 0) {
    descriptor_uses_.erase(uses);
  }
  dirs_.erase(found);
}

void DirectorySet::unwatch(std::uint64_t tag) {
  auto found = dirs_.find(tag);
  if (found == dirs_.end()) return;
  if (hub_) hub_->remove(found->second.wd, sink_.lock().get(), tag);
  forget(tag);
}

void DirectorySet::clear() {
  if (hub_) {
    if (auto sink = sink_.lock()) hub_->detach(sink.get());
  }
  dirs_.clear();
  descriptor_uses_.clear();
  tree_.clear();
  unreadable_.clear();
  worktrees_.clear();
  worktrees_watched_.clear();
}

const WatchedDir* DirectorySet::find(std::uint64_t tag) const {
  auto found = dirs_.find(tag);
  return found == dirs_.end() ? nullptr : &found->second;
}

bool DirectorySet::watches(const std::string& path, DirKind kind) const {
  return std::ranges::any_of(dirs_,
                             [&](const auto& entry) { return entry.second.kind == kind && entry.second.path == path; });
}

void DirectorySet::unwatch_subtree(const std::string& root) {
  std::vector<std::uint64_t> tags;
  for (auto it = tree_.lower_bound(root); it != tree_.end() && is_within(it->first, root); ++it) {
    tags.push_back(it->second);
  }
  for (const auto& [tag, dir] : dirs_) {
    if (dir.kind == DirKind::tree) continue;
    // Git directories of worktrees there (wherever those directories are), and their tops.
    if ((!dir.owner.empty() && is_within(dir.owner, root)) ||
        (dir.kind == DirKind::nested_top && is_within(dir.path, root))) {
      tags.push_back(tag);
    }
  }
  for (std::uint64_t tag : tags) unwatch(tag);
  // A directory skipped below (a nested repository, whose top's watch just went) is looked
  // at afresh once the subtree is walked again, as a new one is: kept skipped, the walk would
  // pass it by, and its `.git` going would go unseen.
  std::erase_if(skipped_, [&](const auto& entry) { return entry.first != root && is_within(entry.first, root); });
  std::erase_if(unreadable_, [&](const std::string& path) { return is_within(path, root); });
  std::erase_if(worktrees_, [&](const std::string& worktree) { return is_within(worktree, root); });
  std::erase_if(worktrees_watched_, [&](const std::string& worktree) { return is_within(worktree, root); });
}

bool DirectorySet::holds_unreadable(const std::string& path) const {
  // "a/b-c" sorts between "a/b" and "a/b/c": every name that starts with the path is looked at.
  for (auto it = unreadable_.lower_bound(path); it != unreadable_.end() && it->starts_with(path); ++it) {
    if (is_within(*it, path)) return true;
  }
  return false;
}

void DirectorySet::skip(const std::string& path, SkipReason reason) { skipped_[path] = reason; }

std::optional<SkipReason> DirectorySet::skipped(const std::string& path) const {
  auto found = skipped_.find(path);
  if (found == skipped_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> DirectorySet::skipped_for(SkipReason reason) const {
  std::vector<std::string> paths;
  for (const auto& [path, why] : skipped_) {
    if (why == reason) paths.push_back(path);
  }
  return paths;
}

void DirectorySet::clear_skipped(SkipReason reason) {
  std::erase_if(skipped_, [reason](const auto& entry) { return entry.second == reason; });
}

std::optional<std::string> DirectorySet::skipped_holding(const std::string& path) const {
  // Skipped directories never nest (nothing below one is looked at), so the greatest one
  // not after `path` is the only candidate.
  auto after = skipped_.upper_bound(path);
  if (after == skipped_.begin()) return std::nullopt;
  --after;
  if (is_within(path, after->first)) return after->first;
  return std::nullopt;
}

bool DirectorySet::watch_git_dirs_of(const std::string& worktree) {
  add_worktree(worktree);
  if (worktrees_watched_.contains(worktree)) return true;
  auto dirs = git_dirs_of(worktree);
  if (!dirs) return false;
  // Before its `.git` file is complete, or while the directory it names is being made,
  // nothing can be watched; the caller tries again.
  if (!watch(dirs->git_dir, DirKind::git_dir, worktree)) return false;
  worktrees_watched_.insert(worktree);
  watch(join_path(dirs->git_dir, "info"), DirKind::git_info, worktree);
  watch_refs(join_path(dirs->git_dir, "refs"), worktree);
  watch_operation_state(dirs->git_dir, worktree);
  if (dirs->common_dir != dirs->git_dir) {
    watch(dirs->common_dir, DirKind::common_dir, worktree);
    watch(join_path(dirs->common_dir, "info"), DirKind::git_info, worktree);
    watch_refs(join_path(dirs->common_dir, "refs"), worktree);
  }
  return true;
}

void DirectorySet::forget_git_dirs_of(const std::string& worktree) {
  std::vector<std::uint64_t> tags;
  for (const auto& [tag, dir] : dirs_) {
    if (dir.kind != DirKind::tree && dir.kind != DirKind::nested_top && dir.owner == worktree) tags.push_back(tag);
  }
  for (std::uint64_t tag : tags) unwatch(tag);
  worktrees_watched_.erase(worktree);
}

void DirectorySet::watch_git_dirs(const GitDirs& dirs, const std::string& owner) {
  auto add_one = [&](const std::string& git_dir, DirKind kind) {
    watch(git_dir, kind, owner);
    watch(join_path(git_dir, "info"), DirKind::git_info, owner);
    watch_refs(join_path(git_dir, "refs"), owner);
    watch_logs(join_path(git_dir, "logs"), owner);
  };
  add_one(dirs.git_dir, DirKind::git_dir);
  watch_operation_state(dirs.git_dir, owner);
  // Its HEAD and index are the main worktree's, which this status does not read.
  if (dirs.common_dir != dirs.git_dir) add_one(dirs.common_dir, DirKind::common_dir);
}

// A rebase or am already in progress when the watch starts; absent, nothing is watched.
void DirectorySet::watch_operation_state(const std::string& git_dir, const std::string& owner) {
  for (const char* name : {"rebase-merge", "rebase-apply", "sequencer"}) {
    watch(join_path(git_dir, name), DirKind::operation_state, owner);
  }
}

void DirectorySet::watch_logs(const std::string& path, const std::string& owner) {
  watch(path, DirKind::git_logs, owner);
  if (path.ends_with("/logs")) watch(join_path(path, "refs"), DirKind::git_logs, owner);
}

void DirectorySet::watch_refs(const std::string& root, const std::string& owner) {
  std::vector<std::string> stack{root};
  while (!stack.empty() && !exhausted_) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    if (!watch(path, DirKind::git_refs, owner)) continue;
    for (const std::string& name : list_directory(path).subdirectories) stack.push_back(join_path(path, name));
  }
}

std::vector<std::string> DirectorySet::worktrees_pending() const {
  std::vector<std::string> pending;
  for (const std::string& worktree : worktrees_) {
    if (!worktrees_watched_.contains(worktree)) pending.push_back(worktree);
  }
  return pending;
}

void DirectorySet::add_worktree(const std::string& path) {
  if (std::ranges::find(worktrees_, path) == worktrees_.end()) worktrees_.push_back(path);
}

void DirectorySet::walk(TreeWalk& walk, const std::string& toplevel, std::size_t budget) {
  for (std::size_t done = 0; done < budget && !walk.pending.empty();) {
    if (exhausted_) return;
    std::string path = std::move(walk.pending.back());
    walk.pending.pop_back();
    if (skipped(path) || tree_.contains(path)) continue;
    ++done;
    if (!watch(path, DirKind::tree)) {
      // Out of watches: this one is tried again with the rest.
      if (exhausted_) walk.pending.push_back(std::move(path));
      continue;
    }
    DirectoryListing listing = list_directory(path);
    if (listing.has_dot_git && path != toplevel) watch_git_dirs_of(path);
    for (const std::string& name : listing.subdirectories) walk.pending.push_back(join_path(path, name));
  }
}

}  // namespace tarnel::watch
