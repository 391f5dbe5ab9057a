#pragma once

// Why a read's git failed, where the directory itself explains it: no repository where git
// looks for one, or a repository without a work tree. Asked only after git status exited
// with 128 (git's code for a fatal error); it reads the file system and, when a repository
// may be there, asks git itself.

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "git/run_options.hpp"
#include "tarnel/failure.hpp"

namespace tarnel {

enum class RepositorySign {
  none,     // nothing on the way up that git could take for a repository
  some,     // a `.git` entry or a `HEAD` file on the way up
  unknown,  // the file system did not say (a directory that cannot be resolved or listed)
};

// What git's discovery could find from `directory` up: at each directory a `.git` entry of
// any type or a `HEAD` (every git directory has one, bare or not), stopping at the root or,
// as git does without GIT_DISCOVERY_ACROSS_FILESYSTEM (the read removes it), before a parent
// on another file system. Looser than git on purpose: what git would refuse to take still
// counts, so `none` holds only where git can find nothing.
RepositorySign repository_sign(const std::string& directory);

// The reason for a failed status run in `directory`, asked with the read's own environment
// and what is left of its budget: not_repository when repository_sign finds none; else
// bare_repository when `git rev-parse --is-inside-work-tree` succeeds and says false; else
// none (a refusal by safe.directory, a damaged repository, a git that cannot tell). A run
// that fails leaves the reason out, except a cancellation, which is returned.
asio::awaitable<std::expected<std::optional<FailureReason>, ReadFailure>> failure_reason(std::string directory,
                                                                                         RunOptions options);

}  // namespace tarnel
