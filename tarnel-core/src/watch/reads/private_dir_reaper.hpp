#pragma once

// A small helper process, one per process, that removes this process's private directories
// once it is gone, however it ended: SIGKILL and a signal's default action run no handler of
// ours. It is /bin/sh reading paths from a socket whose other end only this process holds;
// the end of that stream is this process's end. A normal close still removes its directory
// itself, and the helper then finds nothing left.

#include <string>

namespace tarnel::watch {

// Starts this process's helper if it has none yet. Without one (no /bin/sh, no process to
// spare) directories are left for a later sweep, as they would be anyway: never a failure.
void start_private_dir_reaper() noexcept;

// Hands `path` (absolute, without a newline) to the helper, starting it first if need be.
void reap_after_exit(const std::string& path) noexcept;

// Whether this process may start a helper at all: off only where a test shows what is left
// without one.
void set_private_dir_reaper_enabled(bool enabled) noexcept;

}  // namespace tarnel::watch
