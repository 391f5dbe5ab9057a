#pragma once

// Where a repository keeps what its status depends on, found on disk without git.

#include <optional>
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

}  // namespace tarnel::watch
