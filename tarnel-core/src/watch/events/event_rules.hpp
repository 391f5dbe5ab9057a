#pragma once

// What one inotify event means for a watch: a pure rule from the kind of directory it came
// from, the entry's name and the event mask (and a few facts the caller looked up) to the
// actions the scheduler takes and what the fast reads' change journal makes of it. It reads
// nothing and changes nothing.
//
// The rule's stance: when an event could concern the status, it asks for a read. Skipping
// an event is allowed only where the status cannot depend on it (a lock file, a file in
// HOME other than git's), because every skip is a place where an update can be lost.

#include <cstdint>
#include <string_view>

namespace tarnel::watch {

enum class DirKind : std::uint8_t {
  tree,           // a directory of a worktree (the watched one or a submodule's)
  git_dir,        // top of a git directory: HEAD, index, config, packed-refs
  common_dir,     // top of a linked worktree's common directory: packed-refs, config
  git_info,       // info/: exclude, sparse-checkout, attributes
  git_refs,       // refs/ and everything below it
  // A directory holding a file git reads from outside the repository (the global and the
  // environment's configuration, the global ignore and attributes, core.excludesFile), a
  // link on the way to one, or the nearest directory above one that does not exist yet:
  // only the entries the watch follows matter.
  config_dir,
  nested_top,     // the top of a skipped nested repository: only its `.git` matters
  // The git directory of a skipped nested repository (its `.git`, or the one its `.git` file
  // names): its removal, or that of HEAD, objects/ or refs/ in it, makes that repository's
  // files untracked ones.
  nested_git_dir,
  ancestor,       // a parent of the watched directory while it is in no repository
  // While the watched directory is in no repository, the git directory a `.git` at or above
  // it names: one half made (git init writes it a file at a time) or one git refuses.
  // What git checks before it takes it for a repository is watched.
  unfinished_git_dir,
  // A directory holding a link on the way to the watched directory: a link retargeted
  // there is another worktree.
  path_link,
  // rebase-merge/, rebase-apply/ or sequencer/ of a git directory: an operation's steps
  operation_state,
  git_logs,       // logs/ and logs/refs/ of a git directory: the stash's reflog is its count
  // While the index is a symbolic link, a directory holding a link on the way to the file
  // it names, or that file: git writes the index there (its lock and rename), not in the
  // git directory. Only the entries the watch follows matter.
  index_link,
};

// Bits of what to do; several can apply to one event. One list, in bit order, for the enum
// and for the names that print it.
#define TARNEL_WATCH_ACTIONS(X)                                                                   \
  X(read)            /* something the status depends on may have changed */                                  \
  X(set_up)          /* where the repository is must be looked up again */                                 \
  X(rescan_ignored)  /* what git ignores must be asked again, everywhere */                        \
  X(watch_subtree)   /* a directory appeared at the child path: watch it and below */               \
  X(unwatch_subtree) /* the child directory moved away */                                         \
  X(recheck_skipped) /* the skipped directory at the child path: look at it again */              \
  X(nested_git)      /* this directory's own `.git` changed: its git directories again */              \
  X(watch_refs)      /* refs/ appeared in a git directory */                                           \
  X(watch_info)      /* info/ appeared in a git directory */                                           \
  X(forget)          /* the kernel dropped this watch */                                                   \
  X(recheck_index)   /* the index changed: skipped directories may now hold tracked files */        \
  X(watch_operation) /* rebase-merge/, rebase-apply/ or sequencer/ appeared in a git directory */ \
  X(watch_logs)      /* logs/ appeared in a git directory, or refs/ in logs/ */

enum class ActionBit : unsigned {
#define TARNEL_ACTION_BIT(name) name,
  TARNEL_WATCH_ACTIONS(TARNEL_ACTION_BIT)
#undef TARNEL_ACTION_BIT
};

enum class Action : std::uint16_t {
#define TARNEL_ACTION(name) name = 1U << static_cast<unsigned>(ActionBit::name),
  TARNEL_WATCH_ACTIONS(TARNEL_ACTION)
#undef TARNEL_ACTION
};

// The actions' names, by bit.
inline constexpr std::string_view ACTION_NAMES[] = {
#define TARNEL_ACTION_NAME(name) #name,
    TARNEL_WATCH_ACTIONS(TARNEL_ACTION_NAME)
#undef TARNEL_ACTION_NAME
};

class Actions {
 public:
  constexpr Actions() noexcept = default;
  constexpr Actions(Action action) noexcept : bits_(static_cast<std::uint16_t>(action)) {}  // NOLINT
  constexpr Actions operator|(Actions other) const noexcept { return from_bits(bits_ | other.bits_); }
  constexpr bool has(Action action) const noexcept { return (bits_ & static_cast<std::uint16_t>(action)) != 0; }
  constexpr bool none() const noexcept { return bits_ == 0; }
  constexpr bool operator==(const Actions&) const noexcept = default;
  constexpr std::uint16_t bits() const noexcept { return bits_; }

 private:
  static constexpr Actions from_bits(unsigned bits) noexcept {
    Actions actions;
    actions.bits_ = static_cast<std::uint16_t>(bits);
    return actions;
  }
  std::uint16_t bits_ = 0;
};

constexpr Actions operator|(Action a, Action b) noexcept { return Actions(a) | Actions(b); }

// What an event leaves in the change journal the fast reads answer git's fsmonitor from.
// Work that waits for the cycle (a set-up, an ignore query, the index asked, a skipped
// directory looked at again, a walk) finds what no event named: the journal cannot vouch.
enum class JournalEffect : std::uint8_t {
  keep,            // nothing recorded: git compares it itself (HEAD, refs), or the status cannot depend on it
  path,            // the entry the event names, relative to the top level
  everything,      // what the journal holds can no longer vouch for the tree
  config_changed,  // everything, and the fast path's conditions (git's configuration) are checked again
};

// Everything one event means: what the watch does, and what the journal records.
struct EventDecision {
  Actions actions;
  JournalEffect journal = JournalEffect::keep;

  friend constexpr bool operator==(const EventDecision&, const EventDecision&) noexcept = default;
};

struct EventFacts {
  DirKind kind = DirKind::tree;
  std::string_view name;  // empty: the event is about the watched directory itself
  std::uint32_t mask = 0;
  // The directory is the top level of the watched worktree, or holds the watched
  // directory (`dir` may be below the top level): a `.git` there decides the repository.
  bool decides_repository = false;
  bool child_skipped = false;          // the named entry is a directory the watch skips
  // The named entry is one the watch follows by name: a file git reads from outside the
  // repository, a link on the way to one or to the watched directory, or a missing
  // directory on the way to one.
  bool child_is_followed = false;
  // The named entry is, or holds, a directory the walk could not watch (unreadable then):
  // its mode changing may make it readable, and nothing else would start its watches.
  bool child_holds_unreadable = false;
};

EventDecision classify(const EventFacts& facts) noexcept;

}  // namespace tarnel::watch
