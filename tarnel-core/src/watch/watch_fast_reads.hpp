#pragma once

// A watch's side of the fast read: what its events tell the journal, when the journal
// cannot vouch for what it holds, and whether the next read carries the caches.
//
// What each input of the status leaves in the journal:
//   a worktree file or directory named by an event   its path, relative to the top level
//   (written, made, removed, moved, its mode, or
//   closed after writing: a shared mapping's write)
//   a name git's own path check refuses (.GIT,        everything: git takes no notice of
//   git~1, .git., ".git ", .git:x, a\.git)            such a path from its fsmonitor
//   a directory that appeared, and is walked          everything (what it held before its
//                                                     watch existed is in no event)
//   .gitignore in the worktree                        its path: git compares the file's
//                                                     object id with the one it cached
//   the index                                         nothing: the private copy follows it
//                                                     and a new copy answers everything
//   HEAD, refs, packed-refs                           nothing: git compares them itself
//   configuration, info/exclude, the excludes file,   everything, and the configuration is
//   global configuration                              checked again
//   lost events, a set-up, any work pending before    everything
//   a read (skipped directories looked at again,
//   what git ignores asked again)
//   poll mode                                         a plain read

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "event_rules.hpp"
#include "watch/events/event_place.hpp"
#include "step_runner.hpp"
#include "tarnel/read.hpp"
#include "tarnel/watch.hpp"
#include "watch/change_journal.hpp"
#include "watch/fast_read.hpp"

namespace tarnel::watch {

class WatchFastReads {
 public:
  explicit WatchFastReads(bool enabled);

  // An event as the rule saw it, with the worktree's top level found at set-up.
  void note_event(const EventFacts& facts, const EventPlace& place, Actions actions, const std::string& toplevel);
  // From here on nothing recorded before counts.
  void invalidate() { journal_.invalidate(); }

  // Before each read: what it carries as ReadOptions::cache, or nothing for a plain read.
  // The first one checks git's version and configuration (two helper gits) and makes the
  // private state. Must be awaited on the watch's strand.
  asio::awaitable<std::optional<WatchCache>> before_read(StepRunner& steps, const ReadOptions& options,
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
  bool recheck_ = false;  // the configuration changed: check it again
  ChangeJournal journal_;
  std::optional<FastRead> fast_;
  std::string opened_for_;  // the top level and git directory the private state serves
  bool checked_ = false;    // git's version and the configuration allow the fast path
  // The index, as it was when what it held refused the fast path (a split index, a
  // submodule entry): a later version is inspected again.
  std::optional<FileStamp> refused_index_;
};

}  // namespace tarnel::watch
