#pragma once

// The entries of a state read with details, made from the strings of its paths.

#include <cstddef>

#include "binding/napi.hpp"
#include "encoders/array_chunks.hpp"
#include "tarnel/state.hpp"

namespace tarnel::node {

struct PathsAndEntries {
  napi_value paths = nullptr;
  napi_value entries = nullptr;
};

// Where one slice's entries go: their paths are the strings of `paths` from `first_path`, which
// holds `path_count` strings in all; the first of them is element `first_entry` of `entries`.
struct EntryPlaces {
  std::size_t first_path = 0;
  std::size_t path_count = 0;
  std::size_t first_entry = 0;
};

// Adds one object per entry of `details` (its entries, ignored paths and raw bytes, positions
// counted from their own start) to arrays.entries, in git's order:
//   { kind, path, from?, score?, index?, worktree?, submodule?, pathBytes?, fromBytes? }.
// An entry's path and source are the very strings that arrays.paths holds.
// Every element is put as `stores` says. JavaScript thread only.
NapiResult<void> append_entries(napi_env env, const StatusDetails& details, PathsAndEntries arrays, EntryPlaces places,
                                ElementStores stores);

// A new, empty array for entries.
NapiResult<napi_value> create_entries_array(napi_env env);

}  // namespace tarnel::node
