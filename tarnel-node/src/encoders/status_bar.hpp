#pragma once

// The properties that the status bar's options (ahead/behind, stash, counts, operation;
// their bits are in read_options.hpp) add to a state.

#include <array>
#include <cstdint>

#include "binding/napi.hpp"
#include "tarnel/state.hpp"

namespace tarnel::node {

// Defines, after the state's other properties and only when present: ahead, behind,
// stashCount, counts { staged, modified, deleted, renamed, copied, typeChanged, conflicted,
// untracked, submodules } and operation { kind, step?, total? }. JavaScript thread only.
NapiResult<void> define_status_bar(napi_env env, napi_value object, const WorktreeState& state);

}  // namespace tarnel::node
