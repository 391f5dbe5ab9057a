#pragma once

// A watcher's private state for git's own caches: a directory of its own under the OS
// temporary directory holding a copy of the worktree's index, which the watcher's reads
// give git (GIT_INDEX_FILE) so that git may keep its untracked cache and fsmonitor token
// there. Nothing of the repository is ever written: git's lock is the private file's own.
// And the checks that say where that fast path cannot be sound, so the watcher reads the
// plain way.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/read.hpp"

namespace tarnel::watch {

// Why a watcher reads the plain way, as the watcher reports it.
enum class PlainReadReason {
  git_too_old,      // status.showUntrackedFiles=all with the untracked cache needs git 2.37
  split_index,      // writing it would put shared index files in the git directory
  own_fsmonitor,    // the repository's own core.fsmonitor is used as a plain read uses it
  submodules,       // git's status in each submodule would write that submodule's index
  file_system,      // directory times there may not follow their entries
  unreadable_index, // the index is not of a form this check knows
  private_state,    // the private directory or the copy failed
  configured_hook,  // a configured hook (hook.<name>.event) runs after each write of an index
  untracked_files,  // the untracked cache is kept for --untracked-files=all, which the reads do not ask
};
std::string_view plain_read_reason_name(PlainReadReason reason) noexcept;

struct PlainRead {
  PlainReadReason reason;
  std::string detail;  // for people: what was found (no path, no value of the caller's)
};

// Where the private directory goes: `temp_root` resolved, or /tmp when that lies in one of
// `keep_out` (the worktree, the git directory), where git would list the private files and
// their writes would start reads; a refusal when both do.
std::expected<std::string, PlainRead> private_root(const std::string& temp_root,
                                                   const std::vector<std::string>& keep_out);

// The start time of process `pid` (clock ticks after boot, field 22 of its first thread's
// stat in /proc): with the pid, it tells a process from a later one that got the same pid.
// Nothing without /proc.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// A directory `tarnel-watch-<pid>-<start time>-locked-<count>-<random>` of mode 0700 under
// `temp_root`, removed with what it holds on destruction and, should the process exit first,
// by an atexit handler. It holds an exclusive flock on the directory itself for its whole
// life, taken before it has that name: the kernel drops it when the process ends however it
// ends, and another process sees it whatever PID namespace either is in. A process killed
// outright leaves the directory to its reaper (private_dir_reaper.hpp), and where that too is
// gone, to remove_abandoned_private_dirs().
class PrivateDir {
 public:
  static std::expected<PrivateDir, PlainRead> create(const std::string& temp_root);
  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  const std::string& path() const noexcept { return path_; }
  // Whether the directory at path() is still the one made (a temporary-file cleaner may have
  // removed it, or something put another in its place).
  bool intact() const;

 private:
  PrivateDir(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  void remove() noexcept;
  std::string path_;
  int lock_fd_ = -1;  // the directory, opened and locked
};

// How long a directory still being made (not yet named, so not yet locked) is left alone.
inline constexpr std::time_t PRIVATE_DIR_GRACE_SECONDS = 60;

// Removes the private directories under `temp_root`, owned by this user, that no process
// holds: a locked-form one whose lock can be taken; one of the older form without a lock,
// only when no process here has its pid and start time; one a process left while making it,
// once PRIVATE_DIR_GRACE_SECONDS passed. Returns how many.
std::size_t remove_abandoned_private_dirs(const std::string& temp_root);

// What identifies one version of a file: git replaces the index by a rename, so a new
// version has a new inode, and a rewrite in place changes the times.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  friend bool operator==(const FileStamp& a, const FileStamp& b) noexcept;
};
FileStamp stamp_of(const std::string& path);

// What an index file holds that decides the fast path.
struct IndexFacts {
  std::uint32_t version = 0;
  std::uint32_t entries = 0;
  bool split = false;            // a `link` extension
  bool gitlinks = false;         // a submodule entry
  bool untracked_cache = false;  // an `UNTR` extension
};
// Walks the entries and the extensions of an index file's bytes (versions 2 to 4, SHA-1 or
// SHA-256 object names); nothing when they are not of that form.
std::optional<IndexFacts> inspect_index(std::string_view bytes);

// Whether the index file at `path` (absent: no index) can take the fast path, as
// PrivateIndex::refresh() decides it, without copying it.
std::expected<void, PlainRead> check_index_file(const std::string& path);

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
  std::expected<Refresh, PlainRead> refresh();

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
  FileStamp private_seen_;           // the copy's, as last written or noted
  std::uint32_t copied_entries_ = 0; // the entries of the last copy; none without an index
  bool copy_has_untracked_cache_ = false;
};

// The lowest git whose untracked cache serves `status.showUntrackedFiles=all`.
struct GitVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend auto operator<=>(const GitVersion&, const GitVersion&) = default;
};
inline constexpr GitVersion FAST_PATH_MIN_GIT{2, 37, 0};
// "git version 2.39.5" (with any suffix a vendor adds), as `git --version` prints it.
std::optional<GitVersion> parse_git_version(std::string_view output);

// `git <args>` that prints the configuration deciding the fast path, in every scope; it
// exits 1 when none of it is set.
std::vector<std::string> fast_path_config_args();
struct FastPathConfig {
  bool split_index = false;
  bool own_fsmonitor = false;
  // hook.<name>.event names post-index-change (git 2.54 runs hooks named in the
  // configuration, which core.hooksPath does not turn off).
  bool index_hook = false;
};
// The output of fast_path_config_args() (-z: "key\nvalue" records, each ended by a NUL).
std::optional<FastPathConfig> parse_fast_path_config(std::string_view output);

// Whether directories on the file system holding `path` change their modification time
// when an entry is created, removed or renamed in them, which the untracked cache relies on.
// Known local Linux file systems only: git's own test (`update-index
// --test-untracked-cache`) creates a directory in the worktree and takes the repository's
// index lock, so it cannot be run by a reader. A directory of the worktree on another
// device needs its own answer.
std::expected<void, PlainRead> check_file_system(const std::string& path);

// The first reason among these that the fast path cannot be taken.
std::optional<PlainRead> plain_read_reason(const std::optional<GitVersion>& git, const FastPathConfig& config);

}  // namespace tarnel::watch
