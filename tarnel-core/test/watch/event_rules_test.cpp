// The event rule, row by row: what each kind of watched directory makes of each event, and
// what the fast reads' journal records of it. A row that drops an event (no action) is a
// place where a change could be missed, so every such row here states why the status cannot
// depend on it; so is a row that keeps the journal as it is, or names one path only.

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <string>
#include <vector>

#include "watch/events/event_rules.hpp"

namespace tarnel::watch {
namespace {

// inotify sets IN_ISDIR beside the event's own bit when the entry is a directory, and the rules
// depend on it: `build` created with the flag is a skipped directory made again, without it a file
// in its place. A row that leaves the flag out therefore tests a file or a link, as the retargeted
// `info` does.
constexpr std::uint32_t DIR_CREATED = IN_CREATE | IN_ISDIR;
constexpr std::uint32_t DIR_DELETED = IN_DELETE | IN_ISDIR;
// A directory can arrive with its content already in it, and inotify sends no events for those
// entries. That is why the worktree row expects the subtree to be watched and the journal to stop
// relying on single paths.
constexpr std::uint32_t DIR_MOVED_IN = IN_MOVED_TO | IN_ISDIR;
// An inotify watch follows the directory itself, not its path, so it lives on after a move and
// would report under the old name. The row therefore expects `unwatch_subtree`, while a deleted
// directory needs no such action because the kernel ends its watch.
constexpr std::uint32_t DIR_MOVED_OUT = IN_MOVED_FROM | IN_ISDIR;

// One event and the two answers the rule owes for it. No field has a default, so a new row should
// state its journal effect even when that is `keep`.
struct Row {
  const char* why;
  EventFacts facts;
  // The whole set of actions, compared for equality: an action too many fails the row just as a
  // missing one does. `{}` is the empty set, an event that is dropped.
  Actions expected;
  // Independent of the actions. HEAD moved into place asks for a read and keeps the journal, while
  // a worktree directory's own mode change asks for no action and still makes the journal give up
  // on single paths.
  JournalEffect journal;
};

// Returns the enumerators' own spelling, so that a word in a failure message can be searched for
// in the table below.
const char* describe(JournalEffect effect) {
  // There is no `default`, so a compiler that checks enum switches can point here when an effect
  // is added.
  switch (effect) {
    case JournalEffect::keep:
      return "keep";
    case JournalEffect::path:
      return "path";
    case JournalEffect::everything:
      return "everything";
    case JournalEffect::config_changed:
      return "config_changed";
  }
  // Reached only by a value that is none of the enumerators; without it such a value would run off
  // the end of the function, which is undefined.
  return "?";
}

// Turns the set into the names of its actions, joined with `|`. Bits 5 (binary 101) give the first
// and the third name with one bar between them, since the separator is added only once the text
// holds something.
std::string describe(Actions actions) {
  std::string text;
  // The bit's number is the index into `ACTION_NAMES`, so the names must stand in the order of the
  // bits. An action without a name there would not be printed, and the message would show a
  // smaller set than the one compared.
  for (unsigned bit = 0; bit < std::size(ACTION_NAMES); ++bit) {
    if ((actions.bits() & (1U << bit)) != 0)
      text += std::string(text.empty() ? "" : "|") + std::string(ACTION_NAMES[bit]);
  }
  // An empty set gets a word of its own, otherwise the message for a dropped event would end in a
  // blank.
  return text.empty() ? "nothing" : text;
}

// Fills in what the event itself tells; the remaining facts keep their defaults until one of the
// wrappers below sets them. An empty `name` means the event is about the watched directory itself,
// which is how inotify reports IN_DELETE_SELF, IN_MOVE_SELF and IN_IGNORED.
EventFacts facts(DirKind kind, std::string_view name, std::uint32_t mask) { return EventFacts{kind, name, mask}; }

// Takes the facts by value and returns the changed copy, as the next three helpers do, so the
// calls can be wrapped around `facts()` inside a row. This fact separates two kinds of `.git` in a
// worktree directory: one that decides the repository leads to `set_up`, any other only to
// `nested_git` with its path recorded.
EventFacts deciding(EventFacts facts) {
  facts.decides_repository = true;
  return facts;
}

// Changes the answer for an otherwise equal event: a plain directory deleted is a read with one
// path recorded, a skipped one also needs `recheck_skipped` and costs the journal everything. It
// also wins over creation, where the row expects no `watch_subtree`.
EventFacts skipped_child(EventFacts facts) {
  facts.child_skipped = true;
  return facts;
}

// The same mode change on a directory is normally a read and one path. With this fact it may have
// opened a part of the tree that had no watches, so the rows expect a new walk and a journal that
// no longer names single paths.
EventFacts unreadable_child(EventFacts facts) {
  facts.child_holds_unreadable = true;
  return facts;
}

// Marks an entry that is watched by name in a directory otherwise ignored. What follows depends on
// the kind of directory: `rescan_ignored` in `config_dir`, `recheck_index` in `index_link`,
// `set_up` in `path_link`. Without the mark a neighbour such as `.bash_history` gives no action.
EventFacts followed(EventFacts facts) {
  facts.child_is_followed = true;
  return facts;
}

// The rule is tested on plain values: no file, watch or repository is made, and a row does not
// depend on the one before it. Real events can come in other orders, but here each one is judged
// alone.
TEST(EventRules, EachRow) {
  using enum DirKind;
  using enum JournalEffect;
  // Typed as the set, not as the single action, so it can stand alone in a row or be joined to
  // others with `|`.
  const Actions read = Action::read;
  // Many rows come in pairs that differ in one fact, and both halves are needed: `index` in
  // `git_dir` is ours, in `common_dir` it is the main worktree's and is dropped. Lock files are
  // dropped because the rename onto the real name brings its own event. Every IN_IGNORED row holds
  // `forget`, since the kernel has already ended that watch; where nothing else would report the
  // loss, the row also expects the action that finds the place again. When adding a rule, add the
  // near miss beside it.
  const std::vector<Row> rows = {
      // A worktree directory.
      {"a file written", facts(tree, "a.c", IN_MODIFY), read, path},
      {"a file's mode changed", facts(tree, "a.c", IN_ATTRIB), read, path},
      {"a file closed after writing: a write through a shared mapping reports nothing else",
       facts(tree, "a.c", IN_CLOSE_WRITE), read, path},
      {"a file removed", facts(tree, "a.c", IN_DELETE), read, path},
      {"a directory made", facts(tree, "src", DIR_CREATED), read | Action::watch_subtree, everything},
      {"a directory moved in", facts(tree, "src", DIR_MOVED_IN), read | Action::watch_subtree, everything},
      {"a directory moved away", facts(tree, "src", DIR_MOVED_OUT), read | Action::unwatch_subtree, path},
      {"a directory's mode or times changed", facts(tree, "src", IN_ATTRIB | IN_ISDIR), read, path},
      {"a directory the walk could not read, or one holding such, changed mode: walked again",
       unreadable_child(facts(tree, "locked", IN_ATTRIB | IN_ISDIR)), read | Action::watch_subtree, everything},
      {"a directory removed: its own watch ends by itself", facts(tree, "src", DIR_DELETED), read, path},
      {"an ignore file", facts(tree, ".gitignore", IN_MODIFY), read | Action::rescan_ignored, everything},
      {"the excludes file in the worktree", followed(facts(tree, ".myignore", IN_MODIFY)),
       read | Action::rescan_ignored, everything},
      {"a skipped directory removed", skipped_child(facts(tree, "nest", DIR_DELETED)), read | Action::recheck_skipped,
       everything},
      {"a skipped directory replaced by a file", skipped_child(facts(tree, "build", IN_CREATE)),
       read | Action::recheck_skipped, everything},
      {"a skipped directory moved away", skipped_child(facts(tree, "build", DIR_MOVED_OUT)),
       read | Action::recheck_skipped, everything},
      {"a skipped name made a directory again", skipped_child(facts(tree, "build", DIR_CREATED)),
       read | Action::recheck_skipped, everything},
      {"the repository's .git", deciding(facts(tree, ".git", IN_MOVED_FROM | IN_ISDIR)), read | Action::set_up,
       everything},
      {"a .git above the watched directory", deciding(facts(tree, ".git", DIR_CREATED)), read | Action::set_up,
       everything},
      {"a worktree inside gets or changes its .git", facts(tree, ".git", IN_MODIFY), read | Action::nested_git, path},
      {"the top level itself removed", deciding(facts(tree, "", IN_DELETE_SELF)), read | Action::set_up, everything},
      {"a subdirectory itself moved", facts(tree, "", IN_MOVE_SELF), read, everything},
      {"a directory's own mode: entries report themselves", facts(tree, "", IN_ATTRIB), {}, everything},
      {"a subdirectory's watch dropped: its parent reports the removal", facts(tree, "", IN_IGNORED), Action::forget,
       everything},
      {"the top level's watch dropped", deciding(facts(tree, "", IN_IGNORED)),
       Action::forget | Action::read | Action::set_up, everything},

      // A git directory.
      {"the index", facts(git_dir, "index", IN_MOVED_TO), read | Action::recheck_index, everything},
      {"HEAD", facts(git_dir, "HEAD", IN_MOVED_TO), read, keep},
      {"packed refs", facts(git_dir, "packed-refs", IN_MOVED_TO), read, keep},
      {"the repository's configuration", facts(git_dir, "config", IN_MOVED_TO), read | Action::rescan_ignored,
       config_changed},
      {"a worktree's configuration", facts(git_dir, "config.worktree", IN_MODIFY), read | Action::rescan_ignored,
       config_changed},
      {"a linked worktree's commondir", facts(git_dir, "commondir", IN_MODIFY), read, everything},
      {"refs/ made", facts(git_dir, "refs", DIR_CREATED), read | Action::watch_refs, everything},
      {"info/ made", facts(git_dir, "info", DIR_CREATED), read | Action::watch_info | Action::rescan_ignored,
       everything},
      {"info/ a link retargeted", facts(git_dir, "info", IN_MOVED_TO),
       read | Action::watch_info | Action::rescan_ignored, everything},
      {"where history is cut (fetch --unshallow, --deepen)", facts(git_dir, "shallow", IN_DELETE), read, everything},
      {"shallow of a linked worktree's repository", facts(common_dir, "shallow", IN_MOVED_TO), read, everything},
      {"logs/ made: the stash's reflog lives below it", facts(git_dir, "logs", DIR_CREATED), read | Action::watch_logs,
       everything},
      {"a sequence of picks or reverts starts", facts(git_dir, "sequencer", DIR_CREATED),
       read | Action::watch_operation, everything},
      {"a sequence of picks or reverts ends", facts(git_dir, "sequencer", DIR_DELETED), read, everything},
      {"another worktree's sequence, not ours", facts(common_dir, "sequencer", DIR_CREATED), {}, keep},
      {"a lock file: its rename onto the file follows", facts(git_dir, "index.lock", IN_CREATE), {}, keep},
      {"objects are not read by status", facts(git_dir, "ORIG_HEAD", IN_MODIFY), {}, keep},
      {"a merge starts", facts(git_dir, "MERGE_HEAD", IN_MOVED_TO), read, everything},
      {"a merge ends", facts(git_dir, "MERGE_HEAD", IN_DELETE), read, everything},
      {"a cherry-pick stops", facts(git_dir, "CHERRY_PICK_HEAD", IN_MOVED_TO), read, everything},
      {"a revert ends", facts(git_dir, "REVERT_HEAD", IN_DELETE), read, everything},
      {"a bisect starts", facts(git_dir, "BISECT_LOG", IN_CREATE), read, everything},
      {"a rebase starts", facts(git_dir, "rebase-merge", DIR_CREATED), read | Action::watch_operation, everything},
      {"a rebase ends", facts(git_dir, "rebase-merge", DIR_DELETED), read, everything},
      {"an am or apply rebase starts", facts(git_dir, "rebase-apply", DIR_CREATED), read | Action::watch_operation,
       everything},
      {"a rebase's directory moved into place", facts(git_dir, "rebase-merge", IN_MOVED_TO | IN_ISDIR),
       read | Action::watch_operation, everything},
      {"a rebase's next step", facts(operation_state, "msgnum", IN_MODIFY), read, keep},
      {"a rebase's steps rewritten", facts(operation_state, "end", IN_MOVED_TO), read, keep},
      {"am's next patch", facts(operation_state, "next", IN_CLOSE_WRITE), read, keep},
      {"a lock in a rebase's directory", facts(operation_state, "git-rebase-todo.lock", IN_CREATE), {}, keep},
      {"a rebase's directory itself removed: the git directory reports it",
       facts(operation_state, "", IN_DELETE_SELF),
       {},
       keep},
      {"a rebase's directory's watch dropped", facts(operation_state, "", IN_IGNORED), Action::forget, keep},
      {"an am ends", facts(git_dir, "rebase-apply", DIR_DELETED), read, everything},
      {"another worktree's merge, not ours", facts(common_dir, "MERGE_HEAD", IN_MOVED_TO), {}, keep},
      {"another worktree's rebase, not ours", facts(common_dir, "rebase-merge", DIR_CREATED), {}, keep},
      {"the directory itself", facts(git_dir, "", IN_DELETE_SELF), read, everything},
      {"the git directory's watch dropped", facts(git_dir, "", IN_IGNORED),
       Action::forget | Action::read | Action::set_up, everything},
      {"the main worktree's index, not ours", facts(common_dir, "index", IN_MOVED_TO), {}, keep},
      {"the main worktree's HEAD, not ours", facts(common_dir, "HEAD", IN_MOVED_TO), {}, keep},
      {"shared packed refs", facts(common_dir, "packed-refs", IN_MOVED_TO), read, keep},
      {"shared configuration", facts(common_dir, "config", IN_MODIFY), read | Action::rescan_ignored, config_changed},

      {"info/exclude", facts(git_info, "exclude", IN_MODIFY), read | Action::rescan_ignored, everything},
      {"info/sparse-checkout", facts(git_info, "sparse-checkout", IN_MODIFY), read, everything},
      {"a lock in info/", facts(git_info, "exclude.lock", IN_CREATE), {}, keep},
      {"a loose ref", facts(git_refs, "main", IN_MOVED_TO), read, keep},
      {"a ref directory made", facts(git_refs, "feature", DIR_CREATED), read | Action::watch_refs, keep},
      {"a ref lock", facts(git_refs, "main.lock", IN_CREATE), {}, keep},

      // The stash's reflog: one line per entry.
      {"a stash entry dropped or expired", facts(git_logs, "stash", IN_MOVED_TO), read, keep},
      {"refs/ made in logs/", facts(git_logs, "refs", DIR_CREATED), read | Action::watch_logs, keep},
      {"a branch's reflog: its ref moves too, and refs/ reports that", facts(git_logs, "main", IN_MODIFY), {}, keep},
      {"HEAD's reflog: HEAD itself reports", facts(git_logs, "HEAD", IN_MODIFY), {}, keep},

      // Outside the repository: only the entries followed (files git reads, the links and
      // missing directories on the way to them).
      {"a file git reads", followed(facts(config_dir, ".gitconfig", IN_MOVED_TO)), read | Action::rescan_ignored,
       config_changed},
      {"a file git reads written through its link", followed(facts(config_dir, "gitconfig", IN_MODIFY)),
       read | Action::rescan_ignored, config_changed},
      {"a link on the way retargeted", followed(facts(config_dir, "git", IN_MOVED_TO)), read | Action::rescan_ignored,
       config_changed},
      {"a missing directory on the way made", followed(facts(config_dir, "git", DIR_CREATED)),
       read | Action::rescan_ignored, config_changed},
      {"any other file there", facts(config_dir, ".bash_history", IN_MODIFY), {}, keep},
      {"the directory itself removed", facts(config_dir, "", IN_DELETE_SELF), read | Action::rescan_ignored,
       config_changed},
      // The directories on the way to what a linked index names.
      {"the index renamed into place where its link points", followed(facts(index_link, "index", IN_MOVED_TO)),
       read | Action::recheck_index, everything},
      {"a link on the way to the index retargeted", followed(facts(index_link, "kept", IN_MOVED_TO)),
       read | Action::recheck_index, everything},
      {"git's lock beside the index's target", facts(index_link, "index.lock", IN_CREATE), {}, keep},
      {"any other file beside it", facts(index_link, "notes.txt", IN_MODIFY), {}, keep},
      {"the index's directory removed", facts(index_link, "", IN_DELETE_SELF), read | Action::recheck_index,
       everything},
      {"its watch dropped: followed again", facts(index_link, "", IN_IGNORED),
       Action::forget | Action::read | Action::recheck_index, everything},
      {"its watch dropped: made again once the files are looked for", facts(config_dir, "", IN_IGNORED),
       Action::forget | Action::read | Action::rescan_ignored, config_changed},

      // Links on the way to the watched directory.
      {"a link to the watched directory retargeted", followed(facts(path_link, "current", IN_MOVED_TO)),
       read | Action::set_up, everything},
      {"another entry beside it", facts(path_link, "previous", IN_MOVED_TO), {}, keep},
      {"a link's directory's watch dropped", facts(path_link, "", IN_IGNORED),
       Action::forget | Action::read | Action::set_up, everything},

      // The git directory of a nested repository.
      {"it is deleted", facts(nested_git_dir, "", IN_DELETE_SELF), read | Action::recheck_skipped, everything},
      {"its HEAD removed", facts(nested_git_dir, "HEAD", IN_DELETE), read | Action::recheck_skipped, everything},
      {"its objects/ removed", facts(nested_git_dir, "objects", IN_DELETE | IN_ISDIR), read | Action::recheck_skipped,
       everything},
      {"its refs/ moved away", facts(nested_git_dir, "refs", DIR_MOVED_OUT), read | Action::recheck_skipped,
       everything},
      {"its commondir rewritten", facts(nested_git_dir, "commondir", IN_MOVED_TO), read | Action::recheck_skipped,
       everything},
      {"its watch dropped", facts(nested_git_dir, "", IN_IGNORED),
       Action::forget | Action::read | Action::recheck_skipped, everything},
      {"what happens inside it is that repository's", facts(nested_git_dir, "index", IN_MOVED_TO), {}, keep},

      // A skipped nested repository's top: only its `.git` matters.
      {"its .git removed", facts(nested_top, ".git", IN_DELETE | IN_ISDIR), read | Action::recheck_skipped, everything},
      {"its .git moved away", facts(nested_top, ".git", DIR_MOVED_OUT), read | Action::recheck_skipped, everything},
      {"itself removed", facts(nested_top, "", IN_DELETE_SELF), read | Action::recheck_skipped, everything},
      {"its files are one untracked entry", facts(nested_top, "a.c", IN_MODIFY), {}, keep},

      // Above a directory that is in no repository yet.
      {"a .git made above", facts(ancestor, ".git", DIR_CREATED), read | Action::set_up, everything},
      {"a .git moved back", facts(ancestor, ".git", DIR_MOVED_IN), read | Action::set_up, everything},
      {"an ancestor moved", facts(ancestor, "", IN_MOVE_SELF), read | Action::set_up, everything},
      {"anything else above", facts(ancestor, "notes.txt", IN_MODIFY), {}, keep},
      {"an ancestor's watch dropped", facts(ancestor, "", IN_IGNORED), Action::forget | Action::read | Action::set_up,
       everything},

      // A `.git` above or at it that git did not take for a repository: half made, or refused.
      {"git init writes HEAD", facts(unfinished_git_dir, "HEAD", IN_MOVED_TO), read | Action::set_up, everything},
      {"git init makes objects/", facts(unfinished_git_dir, "objects", DIR_CREATED), read | Action::set_up, everything},
      {"git init makes refs/", facts(unfinished_git_dir, "refs", DIR_CREATED), read | Action::set_up, everything},
      {"a configuration git refused rewritten", facts(unfinished_git_dir, "config", IN_MOVED_TO), read | Action::set_up,
       everything},
      {"a linked worktree's commondir written", facts(unfinished_git_dir, "commondir", IN_CLOSE_WRITE),
       read | Action::set_up, everything},
      {"its lock files: the rename that follows is what counts",
       facts(unfinished_git_dir, "HEAD.lock", IN_CREATE),
       {},
       keep},
      {"what git does not look at to find a repository", facts(unfinished_git_dir, "description", IN_CREATE), {}, keep},
      {"it is removed", facts(unfinished_git_dir, "", IN_DELETE_SELF), read | Action::set_up, everything},
      {"its watch dropped", facts(unfinished_git_dir, "", IN_IGNORED), Action::forget | Action::read | Action::set_up,
       everything},
  };
  for (const Row& row : rows) {
    // Classified once, so that both checks below look at the same decision.
    const EventDecision actual = classify(row.facts);
    // EXPECT, not ASSERT: a wrong action hides neither a wrong journal effect in this row nor the
    // rows after it. The message carries `why`, as the line number is the same for the whole
    // table.
    EXPECT_EQ(actual.actions, row.expected)
        << row.why << ": got " << describe(actual.actions) << ", want " << describe(row.expected);
    // Checked even when the actions are right, because a wrong `keep` would not show in them: the
    // read would be made, but the journal would not name what changed.
    EXPECT_EQ(actual.journal, row.journal)
        << row.why << ": the journal " << describe(actual.journal) << ", want " << describe(row.journal);
  }
}

}  // namespace
}  // namespace tarnel::watch
