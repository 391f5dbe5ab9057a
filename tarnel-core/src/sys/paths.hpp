#pragma once

// Paths and what is at them, asked of the file system: nothing here knows of git.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel {

std::string join_path(std::string_view directory, std::string_view name);
// `path` below `root` or equal to it, component-wise.
bool is_within(std::string_view path, std::string_view root) noexcept;
// The directory holding `path`; empty for a name without a slash.
std::string parent_of(const std::string& path);
// Only the outermost of `paths`, sorted.
std::vector<std::string> outermost(std::vector<std::string> paths);

// Opens the directory at an absolute `path` of any length with `flags` (O_DIRECTORY and
// O_NOFOLLOW added; a link at the end is not followed): one open where the kernel takes the
// path whole, else one piece at a time, each relative to the last, since past PATH_MAX it
// refuses the path with ENAMETOOLONG. A descriptor, or -errno.
int open_directory(const std::string& path, int flags);

// The mount points of the process's mount table (/proc/self/mountinfo) at or below `root`.
std::set<std::string> mount_points_within(const std::string& root);

// What is at a path now, asked of the file system. `path_exists` follows a link at the
// end, `is_directory` does not; `real_path` gives `path` itself when it cannot be resolved.
bool path_exists(const std::string& path);
bool is_directory_following_links(const std::string& path);
bool is_directory(const std::string& path);
// A directory to walk: one at `path`, at any length of path, or a path that cannot be
// looked at because a directory on the way is unreadable (mode 000). The walk then fails
// to watch it and keeps it as unreadable, so that the mode change making it readable walks
// it; left out, nothing would.
bool may_be_directory(const std::string& path);
bool is_link(const std::string& path);
std::string real_path(const std::string& path);
// `path` resolved (links, `.`, `..`); nothing when it cannot be.
std::optional<std::string> resolved_path(const std::string& path);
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

}  // namespace tarnel
