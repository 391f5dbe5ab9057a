#include "watch/events/event_rules.hpp"

#include <sys/inotify.h>

namespace tarnel::watch {
namespace {

bool names_git_lock(std::string_view name) noexcept { return name.ends_with(".lock"); }

// What git looks for in a directory before it takes it for a git directory (HEAD, objects/,
// refs/, or a commondir naming where the last two are), and the configuration whose format
// version and extensions it may refuse.
bool names_repository_part(std::string_view name) noexcept {
  return name == "HEAD" || name == "objects" || name == "refs" || name == "commondir" || name == "config";
}

bool names_operation_state(std::string_view name) noexcept {
  return name == "MERGE_HEAD" || name == "CHERRY_PICK_HEAD" || name == "REVERT_HEAD" || name == "BISECT_LOG" ||
         name == "rebase-merge" || name == "rebase-apply" || name == "sequencer";
}

Actions on_tree(const EventFacts& facts) noexcept {
  const std::uint32_t mask = facts.mask;
  const std::string_view name = facts.name;
  if (name.empty()) {
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF)) == 0) return {};
    return facts.decides_repository ? Action::read | Action::set_up : Action::read;
  }
  if (name == ".git") {
    // The repository itself came, went or moved (a `.git` file rewritten), or a worktree
    // inside this one got or lost its own.
    return facts.decides_repository ? Action::read | Action::set_up : Action::read | Action::nested_git;
  }
  // Whatever happens to a skipped directory's name (removed, replaced by a file, moved
  // away) may change the status, and what is skipped must be worked out again.
  if (facts.child_skipped) return Action::read | Action::recheck_skipped;
  Actions actions = Action::read;
  if (name == ".gitignore" || facts.child_is_followed) actions = actions | Action::rescan_ignored;
  const bool is_dir = (mask & IN_ISDIR) != 0;
  const bool made_readable = (mask & IN_ATTRIB) != 0 && facts.child_holds_unreadable;
  if (is_dir && ((mask & (IN_CREATE | IN_MOVED_TO)) != 0 || made_readable)) {
    actions = actions | Action::watch_subtree;
  } else if (is_dir && (mask & IN_MOVED_FROM) != 0) {
    actions = actions | Action::unwatch_subtree;
  }
  return actions;
}

bool self_gone(const EventFacts& facts) noexcept {
  return facts.name.empty() && (facts.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
}

bool appeared(const EventFacts& facts) noexcept { return (facts.mask & (IN_CREATE | IN_MOVED_TO)) != 0; }

Actions on_git_dir(const EventFacts& facts) noexcept {
  const std::string_view name = facts.name;
  if (name.empty()) return Action::read;
  if (names_git_lock(name)) return {};
  const bool dir_appeared = (facts.mask & IN_ISDIR) != 0 && appeared(facts);
  if (dir_appeared && name == "refs") return Action::read | Action::watch_refs;
  // info/ may be a link (an exclude file shared by clones), retargeted as a whole.
  if (name == "info" && appeared(facts)) return Action::read | Action::watch_info | Action::rescan_ignored;
  if (dir_appeared && name == "logs") return Action::read | Action::watch_logs;
  if (name == "config" || name == "config.worktree") return Action::read | Action::rescan_ignored;
  // shallow: where history is cut, so ahead and behind change when it does.
  if (name == "packed-refs" || name == "shallow") return Action::read;
  // A linked worktree's HEAD and index are its own; the common directory's are the main
  // worktree's, which this status does not read.
  if (facts.kind == DirKind::git_dir) {
    if (name == "index") return Action::read | Action::recheck_index;
    if (name == "HEAD" || name == "commondir") return Action::read;
    // An operation starting or ending: its state files are the worktree's own too. A
    // rebase's or am's steps are counted in files inside its directory.
    if (dir_appeared && (name == "rebase-merge" || name == "rebase-apply" || name == "sequencer")) {
      return Action::read | Action::watch_operation;
    }
    if (names_operation_state(name)) return Action::read;
  }
  return {};
}

bool is_config_file(const EventFacts& facts) noexcept {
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

constexpr Actions LEAVES_WORK = Action::set_up | Action::rescan_ignored | Action::recheck_index |
                                Action::watch_subtree | Action::recheck_skipped;

JournalEffect journal_effect(const EventFacts& facts, Actions actions) noexcept {
  const JournalEffect doubt = is_config_file(facts) ? JournalEffect::config_changed : JournalEffect::everything;
  if ((actions.bits() & LEAVES_WORK.bits()) != 0) return doubt;
  switch (facts.kind) {
    case DirKind::tree:
      // The directory's own event (moved, removed, its watch dropped) names no path in it.
      return facts.name.empty() ? JournalEffect::everything : JournalEffect::path;
    case DirKind::git_refs:
    case DirKind::git_logs:
    case DirKind::operation_state:
    case DirKind::index_link:  // the index through its link: the copy follows it by its stamp
      return JournalEffect::keep;
    case DirKind::git_dir:
    case DirKind::common_dir:
      // HEAD and the refs git compares itself; the copy follows the index by its own stamp.
      if (facts.name == "HEAD" || facts.name == "packed-refs" || facts.name == "index" || names_git_lock(facts.name)) {
        return JournalEffect::keep;
      }
      break;
    default:
      break;
  }
  return actions.none() ? JournalEffect::keep : doubt;
}

Actions actions_of(const EventFacts& facts) noexcept {
  if ((facts.mask & IN_IGNORED) != 0) {
    // Removed, or replaced by another tree at the same path before the next read: the
    // repository is looked up again when it was one of its roots.
    const bool root = facts.decides_repository || facts.kind == DirKind::git_dir || facts.kind == DirKind::common_dir ||
                      facts.kind == DirKind::ancestor || facts.kind == DirKind::path_link ||
                      facts.kind == DirKind::unfinished_git_dir;
    if (root) return Action::forget | Action::read | Action::set_up;
    // A configuration directory re-made (removed, re-cloned) is watched again once git's
    // files are looked for again; until then its parent is.
    if (facts.kind == DirKind::config_dir) return Action::forget | Action::read | Action::rescan_ignored;
    if (facts.kind == DirKind::nested_git_dir) return Action::forget | Action::read | Action::recheck_skipped;
    // Followed again from where the index's links lead now.
    if (facts.kind == DirKind::index_link) return Action::forget | Action::read | Action::recheck_index;
    return Action::forget;
  }
  const std::string_view name = facts.name;
  switch (facts.kind) {
    case DirKind::tree:
      return on_tree(facts);
    case DirKind::git_dir:
    case DirKind::common_dir:
      return on_git_dir(facts);
    case DirKind::git_info:
      if (name.empty() || names_git_lock(name)) return {};
      if (name == "exclude") return Action::read | Action::rescan_ignored;
      return Action::read;
    case DirKind::git_refs:
      if (name.empty() || names_git_lock(name)) return {};
      if ((facts.mask & IN_ISDIR) != 0 && (facts.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        return Action::read | Action::watch_refs;
      }
      return Action::read;
    case DirKind::config_dir:
      if (facts.child_is_followed || self_gone(facts)) return Action::read | Action::rescan_ignored;
      return {};
    case DirKind::index_link:
      // The index written through its link, or a link on the way retargeted: a new index,
      // and the links are followed again.
      if (facts.child_is_followed || self_gone(facts)) return Action::read | Action::recheck_index;
      return {};
    case DirKind::path_link:
      if (facts.child_is_followed || self_gone(facts)) return Action::read | Action::set_up;
      return {};
    case DirKind::nested_git_dir:
      // What git checks before it takes the directory holding it for a repository.
      if (self_gone(facts) || name == "HEAD" || name == "objects" || name == "refs" || name == "commondir") {
        return Action::read | Action::recheck_skipped;
      }
      return {};
    case DirKind::git_logs:
      // logs/refs/stash holds one line per stash entry; a reflog expired or an entry
      // dropped changes the count with refs/stash left as it is.
      if (name == "stash") return Action::read;
      if (name == "refs" && (facts.mask & IN_ISDIR) != 0 && appeared(facts)) return Action::read | Action::watch_logs;
      return {};
    case DirKind::operation_state:
      // Its step files, and what says which operation it is; the directory's own end is
      // reported by the git directory.
      if (name.empty() || names_git_lock(name)) return {};
      return Action::read;
    case DirKind::nested_top:
      // A nested repository without its `.git` is a plain untracked directory; with a new
      // one it may be a submodule being set up.
      if (name == ".git" || self_gone(facts)) {
        return Action::read | Action::recheck_skipped;
      }
      return {};
    case DirKind::ancestor:
      if (name == ".git") return Action::read | Action::set_up;
      if (self_gone(facts)) return Action::read | Action::set_up;
      return {};
    case DirKind::unfinished_git_dir:
      if (names_repository_part(name) || self_gone(facts)) return Action::read | Action::set_up;
      return {};
  }
  return Action::read;
}

}  // namespace

EventDecision classify(const EventFacts& facts) noexcept {
  const Actions actions = actions_of(facts);
  return EventDecision{actions, journal_effect(facts, actions)};
}

}  // namespace tarnel::watch
