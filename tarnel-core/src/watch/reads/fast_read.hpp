#pragma once

// The watcher's fast read, put together: its private directory, the copy of the index, the
// fsmonitor hook, and which token the private index holds.
//
// git stores the hook's new token only when it rewrites the index, and rewrites it only when
// something it keeps changed; otherwise the next read gives the hook the older token again.
// So after each read the private index's stamp tells whether the token handed out is now the
// stored one. Every named path invalidates its directory's cached listing, which git then
// saves by rewriting the whole index; for a large index that costs more than the rest of
// the read (measured on 200,000 entries: 310 ms with the rewrite, 137 ms without). So git
// may write only after an answer of everything (a fresh copy, the minute's full scan) or a
// long one, and the answers between name every path since that read. Should that guess ever be wrong, git gives a token other than the one answered
// for, and the hook answers everything: a slower read, never a wrong one.

#include <cstddef>
#include <expected>
#include <string>

#include "git/watch_cache.hpp"
#include "tarnel/read.hpp"
#include "watch/reads/change_journal.hpp"
#include "watch/reads/fast_path_checks.hpp"
#include "watch/reads/fsmonitor_hook.hpp"
#include "watch/reads/private_copy.hpp"

namespace tarnel::watch {

// An answer naming this many paths lets git rewrite the private index, so that later
// answers start from a newer token and stay short.
inline constexpr std::size_t FAST_READ_WRITE_PATHS = 1000;

class FastRead {
 public:
  // The private state for the worktree at `toplevel` whose index is `index_path` (in the git
  // directory), under `temp_root` (or /tmp when that lies in either), after removing what
  // dead processes left there. The checks that need git
  // (first_refusal) are the caller's; this one checks the file system of `toplevel`.
  static std::expected<FastRead, FastPathRefusal> open(const std::string& temp_root, const std::string& toplevel,
                                                       std::string index_path);

  // Before each read, never while one runs: copies the index when it changed (the copy
  // holds no token of ours, so the answer is everything) and publishes the hook's answer
  // for the token the private index holds. What the read carries as ReadOptions::cache:
  // allowed to write the index after an answer of everything or a long one.
  std::expected<WatchCache, FastPathRefusal> before_read(ChangeJournal& journal, JournalClock::time_point now);

  // After each read, whatever its outcome; false when the copy did not outlive the read as
  // git left it, so that git may have read no index: that read's outcome must not stand, and
  // the next read copies the index again.
  bool after_read();

  // Whether the private directory and the hook are still the ones made: a temporary-file
  // cleaner may remove them while the watcher lives. The copy of the index is checked by
  // before_read() itself.
  bool intact() const;

  const std::string& private_dir() const noexcept { return dir_.path(); }
  const std::string& index_file() const noexcept { return index_.index_file(); }

 private:
  FastRead(PrivateDir dir, PrivateIndex index, FsmonitorHook hook)
      : dir_(std::move(dir)), index_(std::move(index)), hook_(std::move(hook)) {}

  PrivateDir dir_;
  PrivateIndex index_;
  FsmonitorHook hook_;
  std::string stored_token_;  // what the private index holds, as far as known; empty: none of ours
  std::string handed_token_;  // what the last published answer gives git
  FileStamp before_;  // the private index before the last read
  // Whether the private index holds an untracked cache: none in a fresh copy of an index
  // without one, none after a read that listed everything and dropped it. A read that builds
  // one while there is none lets git save it.
  bool cache_in_index_ = false;
  bool untracked_cache_ = false;  // the last read's
  bool saving_cache_ = false;
};

}  // namespace tarnel::watch
