/*
 * Answers questions about paths by asking the file system directly: which git directories belong
 * to a worktree, what a directory holds, where mounts lie and which links a path passes through.
 * No git is started here; `parse_rev_parse_output` only reads text it is given. The functions
 * share no state, and each call sees the disk as it is at that moment, so two calls may disagree.
 * Directories are opened through `open_directory`, which also handles paths too long for a single
 * open.
 */
#include "layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace tarnel::watch {
namespace {

// Empty only when the open fails; a read error later ends the loop and returns what was gathered.
// The limit is checked before each append, so the content can pass it by up to one chunk: with
// full chunks and the default limit, reading stops at 69632 bytes.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit = 65536) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || content.size() > limit) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string_view first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// A relative path is joined as it stands, so any ".." stays in the result for the kernel to
// resolve.
std::string resolve(std::string_view base, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return join_path(base, path);
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

std::set<std::string> mount_points_within(const std::string& root) {
  std::set<std::string> within;
  const auto table = read_small_file("/proc/self/mountinfo", 1U << 24);
  if (!table) return within;
  std::string_view rest = *table;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // The fifth field is the mount point, with space, tab, newline and backslash as octal.
    for (int field = 0; field < 4 && !line.empty(); ++field) {
      const auto space = line.find(' ');
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    line = line.substr(0, line.find(' '));
    std::string point;
    const auto octal = [&line](std::size_t at) { return at < line.size() && line[at] >= '0' && line[at] <= '7'; };
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        // "\040" becomes (0 << 6) | (4 << 3) | 0 = 32, a space. Adding 3 here and 1 in the loop
        // header steps over all four characters.
        point.push_back(static_cast<char>(((line[i + 1] - '0') << 6) | ((line[i + 2] - '0') << 3) | (line[i + 3] - '0')));
        i += 3;
      } else {
        point.push_back(line[i]);
      }
    }
    if (!point.empty() && is_within(point, root)) within.insert(std::move(point));
  }
  return within;
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

bool is_within(std::string_view path, std::string_view root) noexcept {
  if (!path.starts_with(root)) return false;
  // The character after the prefix must be a slash, so "/a/bc" is not within "/a/b". A root that
  // ends in a slash, such as "/", has already matched its separator.
  return path.size() == root.size() || path[root.size()] == '/' || root.ends_with('/');
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::vector<std::string> outermost(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> kept;
  for (std::string& path : paths) {
    if (!kept.empty() && is_within(path, kept.back())) continue;
    kept.push_back(std::move(path));
  }
  return kept;
}

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_directory_following_links(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool may_be_directory(const std::string& path) {
  // O_PATH needs no read permission on the directory itself, so EACCES here comes from a directory
  // on the way to it.
  const int fd = open_directory(path, O_PATH);
  if (fd >= 0) ::close(fd);
  return fd >= 0 || fd == -EACCES;
}

bool is_link(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

std::optional<std::string> working_directory() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

// `current` is kept fully resolved while `parts` works as a stack. For "/a/b/c" with `b` a link to
// "../x", the link "/a/b" is recorded, then ".." and "x" are resolved from "/a", and "/x/c" is
// recorded as the last entry.
std::vector<PathEntry> entries_on_the_way(const std::string& path) {
  // As many links as the kernel follows in one lookup before it gives ELOOP.
  constexpr int MAX_LINKS = 40;
  std::vector<PathEntry> entries;
  if (!path.starts_with('/')) return entries;
  std::vector<std::string> parts;  // what is left to resolve, the next part last
  auto push_parts = [&parts](std::string_view text) {
    std::vector<std::string> split;
    while (!text.empty()) {
      const auto slash = text.find('/');
      std::string_view part = text.substr(0, slash);
      if (!part.empty() && part != ".") split.emplace_back(part);
      if (slash == std::string_view::npos) break;
      text.remove_prefix(slash + 1);
    }
    // Added in reverse, so the first part of a link's target is taken next, before whatever
    // followed the link.
    parts.insert(parts.end(), split.rbegin(), split.rend());
  };
  push_parts(path);
  const std::string root(1, '/');
  std::string current = root;
  int links = 0;
  while (!parts.empty()) {
    std::string part = std::move(parts.back());
    parts.pop_back();
    if (part == "..") {
      // Cutting off the last name is a true step up only because `current` holds no links. At the
      // root, ".." stays at the root.
      current = parent_of(current);
      if (current.empty()) current = root;
      continue;
    }
    const std::string next = join_path(current, part);
    struct stat info {};
    // Any failure ends the walk, not just a missing entry, since nothing beyond this point can be
    // resolved.
    if (::lstat(next.c_str(), &info) != 0) {
      entries.push_back({next, false});
      return entries;
    }
    if (!S_ISLNK(info.st_mode)) {
      if (parts.empty()) entries.push_back({next, false});
      current = next;
      continue;
    }
    entries.push_back({next, true});
    // The link that passes the limit is still recorded, and a loop of links ends here.
    if (++links > MAX_LINKS) return entries;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
    if (length <= 0) return entries;
    target.resize(static_cast<std::size_t>(length));
    // A relative target continues from `current`, which is still the directory holding the link.
    if (target.starts_with('/')) current = root;
    push_parts(target);
  }
  return entries;
}

std::optional<RepoLayout> parse_rev_parse_output(std::string_view output, std::string_view cwd) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const auto end = output.find('\n');
    lines.push_back(output.substr(0, end));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  // A final newline adds no fourth line, but a newline inside a path does, and such output is
  // refused rather than split wrongly.
  if (lines.size() != 3 || !lines[0].starts_with('/') || !lines[1].starts_with('/') || lines[2].empty()) {
    return std::nullopt;
  }
  return RepoLayout{std::string(lines[0]), GitDirs{std::string(lines[1]), resolve(cwd, lines[2])}};
}

std::optional<GitDirs> git_dirs_of(const std::string& worktree) {
  const std::string dot_git = join_path(worktree, ".git");
  struct stat info {};
  if (::lstat(dot_git.c_str(), &info) != 0) return std::nullopt;
  GitDirs dirs;
  if (S_ISDIR(info.st_mode)) {
    dirs.git_dir = dot_git;
  } else if (S_ISREG(info.st_mode)) {
    auto content = read_small_file(dot_git);
    if (!content) return std::nullopt;
    std::string_view line = first_line(*content);
    constexpr std::string_view PREFIX = "gitdir: ";
    if (!line.starts_with(PREFIX)) return std::nullopt;
    line.remove_prefix(PREFIX.size());
    dirs.git_dir = resolve(worktree, line);
  } else {
    return std::nullopt;
  }
  // Without a `commondir` file both directories are the same. With one, a relative line counts
  // from the git directory, not the worktree: "../.." in "/r/.git/worktrees/w" gives
  // "/r/.git/worktrees/w/../..".
  dirs.common_dir = dirs.git_dir;
  if (auto common = read_small_file(join_path(dirs.git_dir, "commondir"))) {
    std::string_view line = first_line(*common);
    if (!line.empty()) dirs.common_dir = resolve(dirs.git_dir, line);
  }
  return dirs;
}

int open_directory(const std::string& path, int flags) {
  flags |= O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (path.size() < PATH_MAX) {
    const int fd = ::open(path.c_str(), flags);
    return fd >= 0 ? fd : -errno;
  }
  if (!path.starts_with('/')) return -ENAMETOOLONG;
  // Pieces of whole components, each well under the limit; the links inside a piece and
  // at its end are followed as the kernel follows them on the way through a path.
  constexpr std::size_t PIECE = PATH_MAX / 2;
  int at = AT_FDCWD;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.size();
    // The cut falls on the last slash within reach, so no component is split; a component too long
    // to leave a slash there ends the attempt.
    if (end - start > PIECE) {
      end = path.rfind('/', start + PIECE);
      if (end == std::string::npos || end <= start) {
        if (at != AT_FDCWD) ::close(at);
        return -ENAMETOOLONG;
      }
    }
    const std::string piece = path.substr(start, end - start);
    const bool last = end == path.size();
    // Pieces before the last are opened with O_PATH, which needs no read permission on them, and
    // without O_NOFOLLOW. The caller's flags apply to the last alone.
    const int fd = ::openat(at, piece.empty() ? "/" : piece.c_str(), last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Saved first, because the close below may overwrite errno.
    const int error = errno;
    if (at != AT_FDCWD) ::close(at);
    if (fd < 0) return -error;
    at = fd;
    // Skipping the slash keeps the next piece relative to `at`; a leading slash would make openat
    // start from the root.
    start = end + 1;
  }
  return at;
}

DirectoryListing list_directory(const std::string& path) {
  DirectoryListing listing;
  const int fd = open_directory(path, O_RDONLY);
  if (fd < 0) return listing;
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return listing;
  }
  // Tells an empty directory from one that could not be opened, as both have no subdirectories.
  listing.opened = true;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".git") {
      listing.has_dot_git = true;
      continue;
    }
    unsigned char type = entry->d_type;
    // Some file systems leave the type unset, so it is looked up without following links.
    // Everything but a directory is folded into DT_REG, since only DT_DIR matters below; an entry
    // that has vanished meanwhile is skipped.
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) listing.subdirectories.emplace_back(name);
  }
  return listing;
}

}  // namespace tarnel::watch
