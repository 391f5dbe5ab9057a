#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "tarnel/failure.hpp"
#include "tarnel/read.hpp"

namespace tarnel {

// The output of a git run that exited with status 0.
struct GitOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// One git run under the process limit and the deadline, cancellable as read_worktree is.
// Must be awaited on a strand.
asio::awaitable<std::expected<GitOutput, ReadFailure>> run_git_status(std::string directory,
                                                                      ReadOptions options);

}  // namespace tarnel
