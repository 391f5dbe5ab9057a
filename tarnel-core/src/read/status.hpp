#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "tarnel/failure.hpp"
#include "tarnel/state.hpp"

namespace tarnel {

struct ParseOptions {
  // Also keep StatusDetails. Everything else in the result, and every rejection, is the same
  // either way; without it the parse does no work for them.
  bool details = false;
  // Also fill StatusCounts, as the records are read.
  bool counts = false;
  // Also keep these headers' values; like details they change nothing else.
  bool ahead_behind = false;  // WorktreeState::ahead_behind, from "# branch.ab +N -M"
  bool stash = false;         // WorktreeState::stash_count, from "# stash N" (0 without one)
  // Also fill WorktreeState::record_keys, a hash of each counted record's bytes; the stream
  // parse then hands over no slices.
  bool record_keys = false;
};

// Strict parser of `git status --porcelain=v2 --branch -z` output. The input is borrowed
// for the call only. Failures are kind invalid_output with "invalid git status output: <detail>".
std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output);
std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output, ParseOptions options);

// The same parse of a stream that arrives in pieces (git's output as it is read): feed()
// each piece in order, then finish() once. Records are parsed and the fingerprint hashed as
// the pieces come, and the outcome is the one parse_status_output gives for all of them
// joined, however the stream is cut. Pieces are borrowed for the call only.
class StatusStreamParser {
 public:
  // `size_hint`: the stream's length, when known at the start, to size the result once.
  explicit StatusStreamParser(ParseOptions options = {}, std::uint32_t max_entries = UINT32_MAX,
                              std::size_t size_hint = 0);
  StatusStreamParser(StatusStreamParser&&) noexcept;
  StatusStreamParser& operator=(StatusStreamParser&&) = delete;
  ~StatusStreamParser();

  void feed(std::string_view bytes);
  // Between feeds: the records parsed so far and not yet taken, as a slice, when there are at
  // least `min_paths` paths among them (ignored ones included) and no failure; the outcome of
  // finish() then holds only the records after it. Empty otherwise.
  std::optional<StateSlice> take_slice(std::size_t min_paths);
  std::expected<WorktreeState, ReadFailure> finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// The same parse with a lower ceiling on counted entries, so that the overflow rule can be
// exercised without four billion records. parse_status_output uses UINT32_MAX.
std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output, std::uint32_t max_entries);
std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output, std::uint32_t max_entries,
                                                              ParseOptions options);
}  // namespace detail

}  // namespace tarnel
