#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "tarnel/failure.hpp"
#include "tarnel/state.hpp"

namespace tarnel {

struct ParseOptions {
  // Also keep StatusDetails. Everything else in the result, and every rejection, is the same
  // either way; without it the parse does no work for them.
  bool details = false;
  // Also keep what these name; like details they change nothing else.
  bool counts = false;        // WorktreeState::counts
  bool ahead_behind = false;  // WorktreeState::ahead_behind, from "# branch.ab +N -M"
  bool stash = false;         // WorktreeState::stash_count, from "# stash N" (0 without one)
};

// Strict parser of `git status --porcelain=v2 --branch -z` output. The input is borrowed
// for the call only. Failures are kind invalid_output with "invalid git status output: <detail>".
std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output);
std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output,
                                                              ParseOptions options);

namespace detail {
// The same parse with a lower ceiling on counted entries, so that the overflow rule can be
// exercised without four billion records. parse_status_output uses UINT32_MAX.
std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output,
                                                              std::uint32_t max_entries);
std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output,
                                                              std::uint32_t max_entries,
                                                              ParseOptions options);
}  // namespace detail

}  // namespace tarnel
