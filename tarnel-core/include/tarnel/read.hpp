#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tarnel/failure.hpp"
#include "tarnel/git.hpp"
#include "tarnel/state.hpp"

namespace tarnel {

struct ReadOptions {
  std::optional<EnvList> env;  // absent: the process environment
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
  std::size_t max_output_bytes = 268435456;
  bool details = false;  // also fill WorktreeState::details
};

// The output of a git run that exited with status 0.
struct GitOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// One git run under the process limit and the deadline. Must be awaited on a strand.
asio::awaitable<std::expected<GitOutput, ReadFailure>> run_git_status(std::string directory,
                                                                      ReadOptions options);

// Reads the working tree at `directory` once: a state, or exactly one failure.
asio::awaitable<std::expected<WorktreeState, ReadFailure>> read_worktree(std::string directory,
                                                                         ReadOptions options);

}  // namespace tarnel
