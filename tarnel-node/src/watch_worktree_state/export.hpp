#pragma once

#include "binding/napi.hpp"

namespace tarnel::node {

// watchWorktreeState(dir, env, settings) as the native module exports it; lib/watcher.js
// checks the options and builds the watcher. dir and env are converted as for
// readWorktreeState, with the same errors. settings, an object:
//   debounceMs, pollMs   the intervals; pollMs below zero means events
//   readBits             the read options, as readWorktreeState's mode has them (its DETAILS,
//                        AHEAD_BEHIND, STASH, COUNTS and OPERATION; see arguments/read_options.hpp)
//   fastReads,           optional booleans: reads on git's caches (true when absent), and each
//   verifyFastReads      of them checked against plain reads (tests only; false when absent)
//   onEvent, onClose     onEvent gets each [kind, payload, id] (see event.hpp); onClose gets
//                        undefined, or an Error when the native side failed
//   aborted              asked as readWorktreeState asks it: when it returns true nothing
//                        starts and the call returns null
// Returns the watcher's one native handle: refresh(id), close() (the watch's close, after
// which onClose follows once the last read is reaped), ref() and unref(), which hold or
// release the event loop, readPath(), and releasePaths(), which lets go of the strings
// kept for the next change's paths (see path_memory.hpp) once the watcher has closed. The
// event kinds and the limits of the options are properties of the function.
ExportRow watch_worktree_state_export() noexcept;

}  // namespace tarnel::node
