/*
 * Turns the actions decided for one event into two results: watch changes returned for the caller
 * to make now, and flags or paths stored here until a cycle takes them. One call may yield both,
 * and repeated calls add to what is already stored.
 */
#include "watch/events/pending_work.hpp"

namespace tarnel::watch {

std::vector<WatchChange> PendingWork::apply(Actions actions, const EventPlace& place) {
  using Kind = WatchChange::Kind;
  std::vector<WatchChange> changes;
  const auto add = [&changes](Kind kind, const std::string& path, const std::string& owner = {},
                              std::uint64_t tag = 0) {
    changes.push_back(WatchChange{.kind = kind, .path = path, .owner = owner, .tag = tag});
  };
  // The dropped watch is retired ahead of the other changes in the list. This is the one change
  // that carries a tag; the others leave it 0 and go by path.
  if (actions.has(Action::forget)) add(Kind::forget, place.dir, {}, place.tag);
  if (actions.has(Action::set_up)) set_up_ = true;
  if (actions.has(Action::rescan_ignored)) rescan_ignored_ = true;
  if (actions.has(Action::recheck_index)) recheck_index_ = true;
  // The old watches go now, while the new ones wait in `new_directories_`. That is a vector, so a
  // directory reported twice is queued twice, whereas `recheck_paths_` is a set and folds repeats.
  if (actions.has(Action::watch_subtree)) {
    add(Kind::unwatch_subtree, place.child);
    new_directories_.push_back(place.child);
  }
  if (actions.has(Action::unwatch_subtree)) add(Kind::unwatch_subtree, place.child);
  if (actions.has(Action::recheck_skipped)) {
    // A nested repository's own top reports its `.git`, and the git directory its `.git`
    // file names reports for the repository that owns it; elsewhere the parent names the child.
    if (place.kind == DirKind::nested_top) {
      recheck_paths_.insert(place.dir);
    } else if (place.kind == DirKind::nested_git_dir) {
      recheck_paths_.insert(place.owner);
    } else {
      recheck_paths_.insert(place.child);
    }
  }
  if (actions.has(Action::nested_git)) add(Kind::rewatch_git_dirs, place.dir);
  if (actions.has(Action::watch_refs)) add(Kind::watch_refs, place.child, place.owner);
  if (actions.has(Action::watch_info)) add(Kind::watch_info, place.child, place.owner);
  if (actions.has(Action::watch_operation)) add(Kind::watch_operation, place.child, place.owner);
  if (actions.has(Action::watch_logs)) add(Kind::watch_logs, place.child, place.owner);
  return changes;
}

bool PendingWork::empty() const noexcept {
  return !set_up_ && !rescan_ignored_ && !recheck_index_ && recheck_paths_.empty() && new_directories_.empty();
}

// `waiters_` is left out on purpose: its callbacks must still be answered by a later read.
void PendingWork::clear() noexcept {
  set_up_ = false;
  rescan_ignored_ = false;
  recheck_index_ = false;
  recheck_paths_.clear();
  new_directories_.clear();
}

}  // namespace tarnel::watch
