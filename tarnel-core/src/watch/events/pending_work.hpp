#pragma once

// What the event rule asked a watch to do, and who waits for a read, kept as one value until
// the next cycle does it.
//
// An event's actions come in two kinds. Some change the watches at once, because every
// moment a new directory goes unwatched is a moment whose changes nobody reports: those
// come back from `apply` as a list for the directory set. The rest cost git or a walk and
// wait for the cycle before the next read, so that whatever changes while they are done is
// still in that read: those stay here, and the cycle takes them all at once.
//
// A read someone waits for (a refresh, the first read) waits with the work: the cycle that
// takes it does all the work pending then before its read, and answers it with that read.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/watch.hpp"
#include "watch/events/event_place.hpp"
#include "watch/events/event_rules.hpp"

namespace tarnel::watch {

// One change to the watches, made before the next event is looked at.
struct WatchChange {
  enum class Kind : std::uint8_t {
    forget,             // the kernel dropped the watch `tag`
    unwatch_subtree,    // no longer watch `path` and below
    rewatch_git_dirs,   // the worktree at `path` has a new `.git`: its git directories again
    watch_refs,         // watch `path` (a refs/ directory) and below, for `owner`
    watch_info,         // watch `path` as an info/ directory of `owner`'s git directory
    watch_operation,    // watch `path` as rebase-merge/, rebase-apply/ or sequencer/ of `owner`'s
    watch_logs,         // watch `path` (logs/ or logs/refs/) of `owner`'s git directory
  };
  Kind kind;
  std::string path;
  std::string owner;
  std::uint64_t tag = 0;

  friend bool operator==(const WatchChange&, const WatchChange&) = default;
};

class PendingWork {
 public:
  // Records what `actions` leave for the cycle and returns what must change in the watches
  // now, in the order to make the changes. A directory that appeared is unwatched first:
  // one removed while something still held it open reports its end only later, and what
  // stands at the path now replaces it.
  std::vector<WatchChange> apply(Actions actions, const EventPlace& place);

  // Events were lost, or something else made every watch doubtful: everything from scratch.
  void set_up_again() noexcept { set_up_ = true; }
  // A skipped directory to look at again (gone, a file now, unignored, no longer a repository).
  void recheck(std::string path) { recheck_paths_.insert(std::move(path)); }
  // A directory to watch and walk in the next cycle, after asking what is ignored in it.
  void add_directory(std::string path) { new_directories_.push_back(std::move(path)); }
  // The index query failed; it is asked again with the next cycle.
  void recheck_index_again() noexcept { recheck_index_ = true; }

  bool set_up_pending() const noexcept { return set_up_; }
  bool rescan_ignored() const noexcept { return rescan_ignored_; }
  bool recheck_index() const noexcept { return recheck_index_; }
  const std::set<std::string>& recheck_paths() const noexcept { return recheck_paths_; }
  const std::vector<std::string>& new_directories() const noexcept { return new_directories_; }
  // No work waits (a read may still be waited for).
  bool empty() const noexcept;

  // What the cycle works on, each taken at the moment it starts that step: an event that
  // arrives while a step runs (a git helper yields the strand) is kept for the next cycle.
  bool take_set_up() noexcept { return std::exchange(set_up_, false); }
  bool take_rescan_ignored() noexcept { return std::exchange(rescan_ignored_, false); }
  bool take_recheck_index() noexcept { return std::exchange(recheck_index_, false); }
  std::set<std::string> take_recheck_paths() { return std::exchange(recheck_paths_, {}); }
  std::vector<std::string> take_new_directories() { return std::exchange(new_directories_, {}); }
  // A set-up from scratch makes all other work asked for before it moot; who waits for a
  // read still waits.
  void clear() noexcept;

  // A read is waited for: `done` (empty for the first read, which no caller asked for) is
  // answered with the outcome of the next read to start, after the work pending now.
  void wait_for_read(RefreshCallback done) { waiters_.push_back(std::move(done)); }
  bool read_waited_for() const noexcept { return !waiters_.empty(); }
  // Those the read about to start answers; a read waited for later is the next one's.
  std::vector<RefreshCallback> take_waiters() { return std::exchange(waiters_, {}); }

 private:
  bool set_up_ = true;  // a watch starts by setting itself up
  bool rescan_ignored_ = false;
  bool recheck_index_ = false;
  std::set<std::string> recheck_paths_;
  std::vector<std::string> new_directories_;
  std::vector<RefreshCallback> waiters_;
};

}  // namespace tarnel::watch
