#pragma once

// The arrays of a state, `paths` and (with details) `entries`, built a slice of records at a
// time: while its read still runs, from the slices it hands over, and at its end from the
// records the state itself holds. Every outcome's arrays are built here, from one slice or many.

#include <cstddef>

#include "binding/napi.hpp"
#include "encoders/encode_details.hpp"
#include "tarnel/state.hpp"

namespace tarnel::node {

// JavaScript thread only. Between slices the arrays are held by references, so that they
// outlast the handle scopes of the calls that add to them.
class StateArrays {
 public:
  StateArrays() noexcept = default;
  StateArrays(const StateArrays&) = delete;
  StateArrays& operator=(const StateArrays&) = delete;
  ~StateArrays() = default;

  // Appends the slice's paths (their text taken from `paths`) and, with `details`, its entries,
  // whose positions count from the slice's start.
  NapiResult<void> add(napi_env env, PathList& paths, const StatusDetails* details);
  // The next add() takes `paths` (an array of `count` strings, made by the caller) as its
  // slice's paths instead of making them; that slice must be the first.
  void adopt_paths(napi_value paths, std::size_t count) noexcept {
    adopted_ = paths;
    adopted_count_ = count;
  }
  // The arrays as they stand, each an empty array when nothing was added to it.
  NapiResult<PathsAndEntries> arrays(napi_env env);
  // Lets go of the arrays; what was taken from arrays() stays as it is.
  void release(napi_env env) noexcept;

 private:
  NapiResult<napi_value> held(napi_env env, napi_ref& ref, napi_value made);

  napi_ref paths_ = nullptr;
  napi_ref entries_ = nullptr;
  std::size_t path_count_ = 0;
  std::size_t entry_count_ = 0;
  napi_value adopted_ = nullptr;
  std::size_t adopted_count_ = 0;
};

// A slice handed over while the read runs, added to the read's arrays.
NapiResult<void> add_state_slice(napi_env env, StateArrays& arrays, StateSlice slice);

}  // namespace tarnel::node
