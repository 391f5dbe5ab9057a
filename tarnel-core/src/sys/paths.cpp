/*
 * Text helpers such as join_path, is_within and parent_of cut and compare paths without touching
 * the disk; the other queries ask the kernel and mostly fold a failure into false or an empty
 * result. open_directory hands back -errno instead, which lets may_be_directory tell a refused
 * lookup from a missing directory. entries_on_the_way walks a path with the text helpers, and
 * mount_points_within filters the mount table through is_within. No state is kept between calls,
 * so an answer holds only for the moment of asking.
 */
#include "sys/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "sys/small_file.hpp"

namespace tarnel {

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

bool is_within(std::string_view path, std::string_view root) noexcept {
  if (!path.starts_with(root)) return false;
  // A shared prefix counts only when it stops at a component boundary: /a/bc starts with /a/b, but
  // the next character is c, so it is outside. A root ending in a slash, such as /, already ends
  // on a boundary.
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
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_directory_following_links(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool may_be_directory(const std::string& path) {
  // O_PATH needs no read permission on the directory itself, so EACCES points to a directory on
  // the way that may not be searched.
  const int fd = open_directory(path, O_PATH);
  if (fd >= 0) ::close(fd);
  return fd >= 0 || fd == -EACCES;
}

bool is_link(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

std::optional<std::string> resolved_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so free must release it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::optional<std::string> working_directory() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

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
      // The links in current are already resolved, so its textual parent is the one the kernel
      // would reach; above the root the walk stays at the root.
      current = parent_of(current);
      if (current.empty()) current = root;
      continue;
    }
    const std::string next = join_path(current, part);
    struct stat info{};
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
    if (++links > MAX_LINKS) return entries;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
    if (length <= 0) return entries;
    target.resize(static_cast<std::size_t>(length));
    // A relative target starts from the directory holding the link, which current still names. Its
    // parts go on top of what is left and resolve first: for /a/l/c with l pointing to b, the walk
    // reports /a/l as a link, then /a/b/c as the final entry.
    if (target.starts_with('/')) current = root;
    push_parts(target);
  }
  return entries;
}

int open_directory(const std::string& path, int flags) {
  flags |= O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // PATH_MAX counts the terminating null byte, so a path of exactly that size is already too long
  // for one call.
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
    if (end - start > PIECE) {
      // The cut falls on the last slash within reach, so no component is split; with no slash past
      // start the walk gives up.
      end = path.rfind('/', start + PIECE);
      if (end == std::string::npos || end <= start) {
        if (at != AT_FDCWD) ::close(at);
        return -ENAMETOOLONG;
      }
    }
    const std::string piece = path.substr(start, end - start);
    const bool last = end == path.size();
    // Inner pieces need only O_PATH, since they just serve as the base of the next openat.
    const int fd = ::openat(at, piece.empty() ? "/" : piece.c_str(), last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Saved first, because close may overwrite errno.
    const int error = errno;
    if (at != AT_FDCWD) ::close(at);
    if (fd < 0) return -error;
    at = fd;
    start = end + 1;
  }
  return at;
}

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
      // A space is written as \040, which decodes to 0 + (4 << 3) + 0 = 32. Decoding comes before
      // is_within, so root is compared with the real name.
      if (line[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        point.push_back(
            static_cast<char>(((line[i + 1] - '0') << 6) | ((line[i + 2] - '0') << 3) | (line[i + 3] - '0')));
        i += 3;
      } else {
        point.push_back(line[i]);
      }
    }
    if (!point.empty() && is_within(point, root)) within.insert(std::move(point));
  }
  return within;
}

}  // namespace tarnel
