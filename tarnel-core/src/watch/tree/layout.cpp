/*
 * Turns git's own answer, or what lies on disk, into the paths the watch needs. The git
 * directories come either from three lines of command output or from a worktree's `.git` and the
 * `commondir` file beyond it. Directory listing is separate and goes one level deep, leaving
 * descent to the caller. No state is kept between calls, so a caller may simply ask again after a
 * failure.
 */
#include "watch/tree/layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "sys/paths.hpp"
#include "sys/small_file.hpp"

namespace tarnel::watch {
namespace {

std::string_view first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

std::string resolve(std::string_view base, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return join_path(base, path);
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

std::optional<RepoLayout> parse_rev_parse_output(std::string_view output, std::string_view cwd) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const auto end = output.find('\n');
    lines.push_back(output.substr(0, end));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  // The final newline adds no fourth line, since the loop ends once the output is empty. Only the
  // third path may be relative: with cwd "/r", ".git" is joined to "/r".
  if (lines.size() != 3 || !lines[0].starts_with('/') || !lines[1].starts_with('/') || lines[2].empty()) {
    return std::nullopt;
  }
  return RepoLayout{std::string(lines[0]), GitDirs{std::string(lines[1]), resolve(cwd, lines[2])}};
}

std::optional<GitDirs> git_dirs_of(const std::string& worktree) {
  const std::string dot_git = join_path(worktree, ".git");
  struct stat info{};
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
  // Without a usable `commondir` both paths stay equal, which callers compare to avoid watching
  // one directory twice.
  dirs.common_dir = dirs.git_dir;
  if (auto common = read_small_file(join_path(dirs.git_dir, "commondir"))) {
    std::string_view line = first_line(*common);
    // A relative entry counts from the git directory, not from the worktree.
    if (!line.empty()) dirs.common_dir = resolve(dirs.git_dir, line);
  }
  return dirs;
}

DirectoryListing list_directory(const std::string& path) {
  DirectoryListing listing;
  const int fd = open_directory(path, O_RDONLY);
  if (fd < 0) return listing;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  // The stream owns the descriptor only once fdopendir succeeds; until then it must be closed by
  // hand.
  if (!dir) {
    ::close(fd);
    return listing;
  }
  // Tells an empty directory from one that could not be opened.
  listing.opened = true;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".git") {
      listing.has_dot_git = true;
      continue;
    }
    unsigned char type = entry->d_type;
    // Some filesystems give no type. Links are not followed, so a link to a directory is not
    // listed as one; DT_REG here means anything else.
    if (type == DT_UNKNOWN) {
      struct stat info{};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) listing.subdirectories.emplace_back(name);
  }
  return listing;
}

}  // namespace tarnel::watch
