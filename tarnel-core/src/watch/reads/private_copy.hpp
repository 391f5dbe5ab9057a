#pragma once

// The copy of the worktree's index that a watcher's reads give git (GIT_INDEX_FILE), so that
// git may keep its untracked cache and fsmonitor token there. Nothing of the repository is
// ever written: git's lock is the private file's own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "sys/file_stamp.hpp"
#include "watch/reads/private_dir.hpp"
#include "watch/reads/refusal.hpp"

namespace tarnel::watch {

// The copy of the worktree's index in a private directory.
class PrivateIndex {
 public:
  PrivateIndex(std::string real_index, const PrivateDir& dir);

  enum class Refresh { unchanged, copied };
  // Copies the real index when it changed since the last copy (or vanished: the copy goes
  // too), or when the copy is not the one last written or noted (a temporary-file cleaner
  // removed it, or something replaced it), atomically (a temporary file renamed inside the private directory), with the real
  // index's modification time: git trusts an entry's stat data only when the entry is older
  // than the index file, and a copy with a later time would make it trust data it must not.
  // A refusal when the index it read cannot take the fast path.
  std::expected<Refresh, FastPathRefusal> refresh();

  // After a read: git may have rewritten the copy, and what it wrote is the copy from now on.
  void note_read() { private_seen_ = stamp_of(private_index_); }

  // Whether the copy outlived the read as git left it: git refreshes the entries' stat data
  // and its caches but never adds or drops an entry, so a copy missing after the read, or
  // holding another number of entries, was removed or replaced while git ran (a
  // temporary-file cleaner), and git may have read no index at all.
  bool held_through_read() const;
  // The next refresh copies again, whatever the copy's stamp says.
  void forget_copy() noexcept { private_seen_ = FileStamp{}; }

  // The GIT_INDEX_FILE of the watcher's reads.
  const std::string& index_file() const noexcept { return private_index_; }
  // Whether the last copy came with an untracked cache (the user's own).
  bool copy_has_untracked_cache() const noexcept { return copy_has_untracked_cache_; }

 private:
  std::string real_index_;
  std::string private_dir_;
  std::string private_index_;
  std::optional<FileStamp> copied_;  // the real index's stamp at the last copy
  FileStamp private_seen_;  // the copy's, as last written or noted
  std::uint32_t copied_entries_ = 0;  // the entries of the last copy; none without an index
  bool copy_has_untracked_cache_ = false;
};

}  // namespace tarnel::watch
