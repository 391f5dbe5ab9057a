#pragma once

// The arrays of a state read with details: its paths and its entries, built together.

#include "../binding/napi.hpp"
#include "tarnel/state.hpp"

namespace tarnel::node {

struct PathsAndEntries {
  napi_value paths = nullptr;
  napi_value entries = nullptr;
};

// `paths` exactly as without details, and `entries`: one object per entry of
// state.details (which must be present), in git's order,
//   { kind, path, from?, score?, index?, worktree?, submodule?, pathBytes?, fromBytes? }.
// An entry's path and source are the very strings that `paths` holds.
// JavaScript thread only.
NapiResult<PathsAndEntries> create_paths_and_entries(napi_env env, WorktreeState& state);

}  // namespace tarnel::node
