#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "tarnel/failure.hpp"
#include "tarnel/state.hpp"

namespace tarnel {

// Strict parser of `git status --porcelain=v2 --branch -z` output. The input is borrowed
// for the call only. Failures are kind invalid_output with "invalid git status output: <detail>".
std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output);

namespace detail {
// The same parse with a lower ceiling on counted entries, so that the overflow rule can be
// exercised without four billion records. parse_status_output uses UINT32_MAX.
std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output,
                                                              std::uint32_t max_entries);
}  // namespace detail

}  // namespace tarnel
