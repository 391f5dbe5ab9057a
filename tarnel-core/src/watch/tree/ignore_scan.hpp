#pragma once

// The directories git ignores below a worktree, asked of git itself: writes there (build
// outputs, dependency folders) must start no read.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "git/run_options.hpp"
#include "tarnel/failure.hpp"

namespace tarnel::watch {

// Ignored directories below `worktree` (its top level), relative to it, without a trailing
// slash; limited to `within` (relative paths) unless that is empty.
asio::awaitable<std::expected<std::vector<std::string>, ReadFailure>> find_ignored_directories(
    std::string worktree, std::vector<std::string> within, RunOptions options);

// Directories below `worktree` that hold no tracked file, ignored or not, each at its top,
// relative, without a trailing slash: for reads that list no untracked file
// (--untracked-files=no), in which nothing there shows until the index gains a file there.
asio::awaitable<std::expected<std::vector<std::string>, ReadFailure>> find_untracked_directories(
    std::string worktree, std::vector<std::string> within, RunOptions options);

// Those of `directories` (relative to `worktree`) that hold a file in the index, asked of
// the index alone: a file force-added or checked out there makes the directory one git
// no longer leaves out.
asio::awaitable<std::expected<std::vector<std::string>, ReadFailure>> find_directories_with_tracked_files(
    std::string worktree, std::vector<std::string> directories, RunOptions options);

}  // namespace tarnel::watch
