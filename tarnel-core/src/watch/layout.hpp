#pragma once

// Where a repository keeps what its status depends on, found on disk without git.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::watch {

struct GitDirs {
  std::string git_dir;     // HEAD, index, config of this worktree
  std::string common_dir;  // refs, packed-refs, config, info shared by linked worktrees
};

// The output of `git rev-parse --show-toplevel --absolute-git-dir --git-common-dir`, run in
// `cwd`: the top level, then the git directories. The common directory may be relative to
// `cwd` ("../.git"), and is joined to it, not normalised.
struct RepoLayout {
  std::string toplevel;
  GitDirs dirs;
};
std::optional<RepoLayout> parse_rev_parse_output(std::string_view output, std::string_view cwd);

// The git directories of a worktree whose top level is `worktree`: `.git` a directory, or
// a file "gitdir: <path>" (submodules, linked worktrees) with an optional `commondir`.
std::optional<GitDirs> git_dirs_of(const std::string& worktree);

struct DirectoryListing {
  std::vector<std::string> subdirectories;  // names; symbolic links are not followed
  bool has_dot_git = false;                 // a `.git` entry of any type
  bool opened = false;
};
DirectoryListing list_directory(const std::string& path);

// Opens the directory at an absolute `path` of any length with `flags` (O_DIRECTORY and
// O_NOFOLLOW added; a link at the end is not followed): one open where the kernel takes the
// path whole, else one piece at a time, each relative to the last, since past PATH_MAX it
// refuses the path with ENAMETOOLONG. A descriptor, or -errno.
int open_directory(const std::string& path, int flags);

// The mount points of the process's mount table (/proc/self/mountinfo) at or below `root`.
std::set<std::string> mount_points_within(const std::string& root);

std::string join_path(std::string_view directory, std::string_view name);
// `path` below `root` or equal to it, component-wise.
bool is_within(std::string_view path, std::string_view root) noexcept;
// The directory holding `path`; empty for a name without a slash.
std::string parent_of(const std::string& path);
// Only the outermost of `paths`, sorted.
std::vector<std::string> outermost(std::vector<std::string> paths);

// What is at a path now, asked of the file system. `path_exists` follows a link at the
// end, `is_directory` does not; `real_path` gives `path` itself when it cannot be resolved.
bool path_exists(const std::string& path);
bool is_directory_following_links(const std::string& path);
bool is_directory(const std::string& path);
bool is_link(const std::string& path);
// A directory to walk: one at `path`, at any length of path, or a path that cannot be
// looked at because a directory on the way is unreadable (mode 000). The walk then fails
// to watch it and keeps it as unreadable, so that the mode change making it readable walks
// it; left out, nothing would.
bool may_be_directory(const std::string& path);
std::string real_path(const std::string& path);
// The process's working directory; empty when it is gone or cannot be named.
std::optional<std::string> working_directory();

// The entries whose change changes what an absolute `path` is, resolved the way the kernel
// resolves it: each link met on the way (in a directory itself resolved), and the last
// entry reached, which is the path's own final entry when it exists and otherwise the
// first one missing. A watch on each entry's directory for its name sees a link
// retargeted, a directory made where one was missing, and the file itself rewritten.
struct PathEntry {
  std::string path;  // the entry: its directory resolved, then its name
  bool is_link = false;
};
std::vector<PathEntry> entries_on_the_way(const std::string& path);

}  // namespace tarnel::watch
