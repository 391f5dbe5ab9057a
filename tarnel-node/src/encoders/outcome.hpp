#pragma once

// What one call hands back from the worker runtime to the JavaScript thread, and how
// it becomes the outcome object.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "binding/napi.hpp"
#include "encoders/state_arrays.hpp"
#include "tarnel/failure.hpp"
#include "tarnel/state.hpp"

namespace tarnel::node {

struct OutcomeError {
  std::string kind;  // a FailureKind name
  std::string message;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> reason;  // a FailureReason name
};

// The outcome object before encoding; exactly one of the two is present. (The core's
// tarnel::ReadOutcome is the read's value-or-failure this is made from.)
struct WorktreeOutcome {
  std::optional<WorktreeState> state;
  std::optional<OutcomeError> error;
};

WorktreeOutcome to_outcome(std::expected<WorktreeState, ReadFailure> result);

// { state: { dirtyCount, statusFingerprint, paths, head?, branch? } } or
// { error: { kind, message, stderr, exitCode?, reason? } }, properties created in that order. A state
// whose details are present (a read with ReadOptions::details) adds, after those,
// upstream?, upstreamInSync? and entries (see encode_details.hpp).
// JavaScript thread only.
NapiResult<napi_value> encode_outcome(napi_env env, WorktreeOutcome outcome);
// The same, where the state's arrays already hold the slices of its read handed over before
// it (the state holds the records after them).
NapiResult<napi_value> encode_outcome(napi_env env, WorktreeOutcome outcome, StateArrays& arrays);

}  // namespace tarnel::node
