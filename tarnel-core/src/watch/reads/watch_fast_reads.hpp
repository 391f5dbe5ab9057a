#pragma once

// A watch's fast path: whether its next read carries git's caches (the private state of a
// FastRead, checked and made here, or a refusal, kept as the watch's FastReadState), and the
// journal its events feed, which answers git's fsmonitor hook.
//
// What each input of the status leaves in the journal (the event rule decides it for each
// event, as its JournalEffect; this applies it):
//   a worktree file or directory named by an event   its path, relative to the top level
//   (written, made, removed, moved, its mode, or
//   closed after writing: a shared mapping's write)
//   a name git's own path check refuses (.GIT,        everything: git takes no notice of
//   git~1, .git., ".git ", .git:x, a\.git)            such a path from its fsmonitor
//   a directory's own event (moved, removed, its      everything: it names no path in it
//   watch dropped)
//   an event that leaves work for the cycle (a new    everything: the work finds what no
//   directory walked, .gitignore or an excludes       event named (what a new directory
//   file asked again, the index asked about ignored   held before its watch existed, what
//   directories, a skipped directory looked at        is no longer ignored)
//   again, a set-up)
//   HEAD, refs, packed-refs, the stash's reflog, an   nothing: git compares them itself
//   operation's steps, locks
//   configuration (repository, worktree, global)      everything, and the configuration is
//                                                     checked again
//   lost events, work pending before a read that      everything
//   no event asked for, a refresh
//   poll mode                                         a plain read

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tarnel/read.hpp"
#include "tarnel/watch.hpp"
#include "watch/events/event_place.hpp"
#include "watch/events/event_rules.hpp"
#include "watch/reads/change_journal.hpp"
#include "watch/reads/fast_read.hpp"
#include "watch/step_runner.hpp"

namespace tarnel::watch {

class FastPath {
 public:
  explicit FastPath(bool enabled);

  // What the rule decided an event leaves in the journal, at the place the event names,
  // with the worktree's top level found at set-up.
  void note_event(JournalEffect effect, const EventPlace& place, const std::string& toplevel);
  // From here on nothing recorded before counts.
  void invalidate() { journal_.invalidate(); }

  // Before each read: what it carries as ReadOptions::cache, or nothing for a plain read.
  // The first one checks git's version and configuration (two helper gits) and makes the
  // private state. Must be awaited on the watch's strand.
  asio::awaitable<std::optional<WatchCache>> before_read(WatchStrand& steps, const ReadOptions& options,
                                                         std::string toplevel, std::optional<std::string> git_dir,
                                                         bool events);
  // After a read that carried the cache; `failed` when git failed on it: the watch reads the
  // plain way from then on. False when the private copy was taken away while git read it:
  // the read's outcome must not stand.
  bool after_read(bool failed);

  // The watch closes: its private directory goes now, before on_closed.
  void close() { fast_.reset(); }

  FastReadState path() const noexcept { return path_; }
  bool enabled() const noexcept { return enabled_; }

 private:
  // `index`: the stamp of the index that was refused, when the refusal is for what it holds.
  void refuse(const FastPathRefusal& why, std::optional<FileStamp> index = std::nullopt);
  // Makes the private state; false when refused.
  bool open(const ReadOptions& options, const std::string& toplevel, const std::string& git_dir);

  bool enabled_;
  FastReadState path_;
  bool config_changed_ = false;  // git's configuration may have changed: checked again
  ChangeJournal journal_;
  std::optional<FastRead> fast_;
  std::string opened_for_;  // the top level and git directory the private state serves
  bool checked_ = false;    // git's version and the configuration allow the fast path
  // The index, as it was when what it held refused the fast path (a split index, a
  // submodule entry): a later version is inspected again.
  std::optional<FileStamp> refused_index_;
};

}  // namespace tarnel::watch
