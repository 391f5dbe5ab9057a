// What an event leaves for the next cycle and what it changes in the watches at once: the
// rule's actions applied to the pending work, row by row, and the pending work taken by a
// cycle while events keep arriving.

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "watch/events/event_rules.hpp"
#include "watch/events/pending_work.hpp"

namespace tarnel::watch {
namespace {

using Kind = WatchChange::Kind;

// Each place carries tag 7, which tells a change that names its watch by tag from one that names
// only a path, whose expected tag is 0. An empty `child` stands for an event on the watched
// directory itself.
EventPlace place(DirKind kind, std::string dir, std::string child, std::string owner = {}) {
  return EventPlace{
      .tag = 7, .kind = kind, .dir = std::move(dir), .child = std::move(child), .owner = std::move(owner)};
}

WatchChange change(Kind kind, std::string path, std::string owner = {}, std::uint64_t tag = 0) {
  return WatchChange{.kind = kind, .path = std::move(path), .owner = std::move(owner), .tag = tag};
}

struct Left {
  bool set_up = false;
  bool rescan_ignored = false;
  bool recheck_index = false;
  std::set<std::string> recheck_paths{};
  std::vector<std::string> new_directories{};
};

// These helpers fill Left by position, so the order of its fields matters: swapping two of the
// bools would still compile and expect the wrong work.
Left set_up() { return Left{true, false, false}; }
Left rescan() { return Left{false, true, false}; }
Left index_query() { return Left{false, false, true}; }
Left recheck(std::string path) { return Left{false, false, false, {std::move(path)}}; }
Left walk(std::string path) { return Left{false, false, false, {}, {std::move(path)}}; }

// `now` is what `apply` must return, for the caller to do at once; `left` is what must stay stored
// in the pending work afterwards.
struct Row {
  const char* why;
  Actions actions;
  EventPlace where;
  std::vector<WatchChange> now;
  Left left;
};

// Which path comes out depends on the action and the kind of directory. For `recheck_skipped`, a
// tree place gives the child, `/w/build`, while a nested_top place gives its own directory,
// `/w/inner`, though the child is `/w/inner/.git`. `nested_git` and `forget` name the directory
// too, and `forget` alone carries the tag. `watch_refs` names the child and passes on the owner,
// `/w/s`. `read` shows in none of the compared fields.
TEST(PendingWork, EachActionIsDoneNowOrLeftForTheCycle) {
  const std::vector<Row> rows = {
      {"a plain change leaves nothing but the read", Action::read, place(DirKind::tree, "/w", "/w/a.c"), {}, {}},
      {"a new directory is unwatched at once (a stale watch may hold its path) and walked later",
       Action::read | Action::watch_subtree,
       place(DirKind::tree, "/w", "/w/new"),
       {change(Kind::unwatch_subtree, "/w/new")},
       walk("/w/new")},
      {"a directory moved away is unwatched at once",
       Action::read | Action::unwatch_subtree,
       place(DirKind::tree, "/w", "/w/old"),
       {change(Kind::unwatch_subtree, "/w/old")},
       {}},
      {"a dropped watch is forgotten by its tag",
       Actions(Action::forget),
       place(DirKind::tree, "/w/d", ""),
       {change(Kind::forget, "/w/d", {}, 7)},
       {}},
      {"a dropped root also sets up again",
       Action::forget | Action::read | Action::set_up,
       place(DirKind::git_dir, "/w/.git", ""),
       {change(Kind::forget, "/w/.git", {}, 7)},
       set_up()},
      {"an ignore source asks git again, later",
       Action::read | Action::rescan_ignored,
       place(DirKind::tree, "/w", "/w/.gitignore"),
       {},
       rescan()},
      {"the index asks which ignored directories hold tracked files, later",
       Action::read | Action::recheck_index,
       place(DirKind::git_dir, "/w/.git", "/w/.git/index"),
       {},
       index_query()},
      {"a skipped child is looked at again",
       Action::read | Action::recheck_skipped,
       place(DirKind::tree, "/w", "/w/build"),
       {},
       recheck("/w/build")},
      {"a nested repository's own top names itself, not its `.git`",
       Action::read | Action::recheck_skipped,
       place(DirKind::nested_top, "/w/inner", "/w/inner/.git"),
       {},
       recheck("/w/inner")},
      {"a submodule's `.git` makes its git directories be watched again",
       Action::read | Action::nested_git,
       place(DirKind::tree, "/w/sub", "/w/sub/.git"),
       {change(Kind::rewatch_git_dirs, "/w/sub")},
       {}},
      {"refs/ of a submodule keeps its owner",
       Action::read | Action::watch_refs,
       place(DirKind::git_dir, "/w/.git/modules/s", "/w/.git/modules/s/refs", "/w/s"),
       {change(Kind::watch_refs, "/w/.git/modules/s/refs", "/w/s")},
       {}},
      {"info/ is watched at once",
       Action::read | Action::watch_info,
       place(DirKind::git_dir, "/w/.git", "/w/.git/info"),
       {change(Kind::watch_info, "/w/.git/info")},
       {}},
      {"rebase-merge/ is watched at once",
       Action::read | Action::watch_operation,
       place(DirKind::git_dir, "/w/.git", "/w/.git/rebase-merge"),
       {change(Kind::watch_operation, "/w/.git/rebase-merge")},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    PendingWork pending;
    // A new PendingWork starts with a set-up pending; without this call the rows would find
    // `set_up_pending()` true whatever their actions.
    pending.clear();  // a watch that has set itself up
    EXPECT_EQ(pending.apply(row.actions, row.where), row.now);
    EXPECT_EQ(pending.set_up_pending(), row.left.set_up);
    EXPECT_EQ(pending.rescan_ignored(), row.left.rescan_ignored);
    EXPECT_EQ(pending.recheck_index(), row.left.recheck_index);
    EXPECT_EQ(pending.recheck_paths(), row.left.recheck_paths);
    EXPECT_EQ(pending.new_directories(), row.left.new_directories);
  }
}

TEST(PendingWork, AnEventDuringAStepIsKeptForTheNextCycle) {
  PendingWork pending;
  EXPECT_TRUE(pending.take_set_up()) << "a new watch sets itself up first";
  pending.apply(Action::read | Action::rescan_ignored, place(DirKind::tree, "/w", "/w/.gitignore"));
  // Taking clears the flag before the query runs, so an event that arrives during the query sets
  // it anew. Clearing it afterwards would lose the second .gitignore.
  EXPECT_TRUE(pending.take_rescan_ignored());
  // The ignore query yields the strand; another .gitignore is written meanwhile.
  pending.apply(Action::read | Action::rescan_ignored, place(DirKind::tree, "/w/d", "/w/d/.gitignore"));
  EXPECT_TRUE(pending.rescan_ignored());
  EXPECT_FALSE(pending.empty());

  pending.apply(Action::read | Action::watch_subtree, place(DirKind::tree, "/w", "/w/a"));
  // Taking empties the list and hands it over: `/w/b`, added later, is left for the next cycle,
  // and `/w/a` is not walked twice.
  const std::vector<std::string> taken = pending.take_new_directories();
  pending.apply(Action::read | Action::watch_subtree, place(DirKind::tree, "/w", "/w/b"));
  EXPECT_EQ(taken, std::vector<std::string>{"/w/a"});
  EXPECT_EQ(pending.new_directories(), std::vector<std::string>{"/w/b"});
}

TEST(PendingWork, SettingUpMakesEverythingAskedBeforeMoot) {
  PendingWork pending;
  pending.clear();
  pending.apply(Action::read | Action::recheck_skipped, place(DirKind::tree, "/w", "/w/build"));
  pending.apply(Action::read | Action::watch_subtree, place(DirKind::tree, "/w", "/w/new"));
  pending.apply(Action::read | Action::recheck_index, place(DirKind::git_dir, "/w/.git", "/w/.git/index"));
  // Three kinds of work are pending here: a skipped path, a new directory and the index query.
  // `clear` drops all of it and would drop the set-up flag too, so the flag has to be taken first.
  pending.set_up_again();
  ASSERT_TRUE(pending.take_set_up());
  pending.clear();
  EXPECT_TRUE(pending.empty());
}

TEST(PendingWork, AReadWaitedForOutlivesASetUpAndIsTakenOnce) {
  PendingWork pending;
  std::vector<std::string> answered;
  // An empty callback still counts as a read asked for and takes its place among the waiters.
  pending.wait_for_read({});
  pending.wait_for_read([&answered](const std::optional<ReadOutcome>&) { answered.emplace_back("refresh"); });
  EXPECT_TRUE(pending.read_waited_for());
  pending.set_up_again();
  pending.clear();
  EXPECT_TRUE(pending.empty()) << "no work is left";
  EXPECT_TRUE(pending.read_waited_for()) << "a set-up makes work moot, not a read someone waits for";
  // Waiters come out in the order they asked, the empty one included, so whoever takes them must
  // test each before calling it. Taking also resets `read_waited_for()`, so no callback is
  // answered twice.
  std::vector<RefreshCallback> taken = pending.take_waiters();
  ASSERT_EQ(taken.size(), 2U);
  EXPECT_FALSE(taken[0]) << "the first read has nobody to answer";
  taken[1](std::nullopt);
  EXPECT_EQ(answered, std::vector<std::string>{"refresh"});
  EXPECT_FALSE(pending.read_waited_for());
  pending.wait_for_read({});
  EXPECT_TRUE(pending.read_waited_for()) << "one asked for after the read started waits for the next";
}

// The whole path of one event, as the scheduler takes it: the rule, then the pending work.
TEST(PendingWork, ClassifiedEventsLeaveWhatTheCycleNeeds) {
  PendingWork pending;
  pending.clear();
  // The mask of a newly made directory: the unwatch is returned now, and the walk stays queued.
  const EventFacts created{.kind = DirKind::tree, .name = "src", .mask = IN_CREATE | IN_ISDIR};
  EXPECT_EQ(pending.apply(classify(created).actions, place(DirKind::tree, "/w", "/w/src")),
            std::vector<WatchChange>{change(Kind::unwatch_subtree, "/w/src")});
  // The kernel sends IN_IGNORED once a watch is gone, whether it was removed or its directory was
  // deleted. The event has no name, so the place has an empty child and the change carries tag 7.
  const EventFacts gone{.kind = DirKind::tree, .name = "", .mask = IN_IGNORED};
  EXPECT_EQ(pending.apply(classify(gone).actions, place(DirKind::tree, "/w/src", "")),
            std::vector<WatchChange>{change(Kind::forget, "/w/src", {}, 7)});
  // Forgetting the watch does not cancel the walk queued for the same path. Losing a tree
  // directory, unlike the dropped git directory in the table above, asks for no set-up.
  EXPECT_EQ(pending.new_directories(), std::vector<std::string>{"/w/src"});
  EXPECT_FALSE(pending.set_up_pending());
}

}  // namespace
}  // namespace tarnel::watch
