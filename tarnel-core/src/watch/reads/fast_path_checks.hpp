#pragma once

// What decides, before any copy, that the fast path cannot be sound: git's version, the
// repository's configuration and the file system, each a refusal.

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watch/reads/refusal.hpp"

namespace tarnel::watch {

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
std::expected<void, FastPathRefusal> check_file_system(const std::string& path);

// The first reason among these that the fast path cannot be taken.
std::optional<FastPathRefusal> first_refusal(const std::optional<GitVersion>& git, const FastPathConfig& config);

}  // namespace tarnel::watch
