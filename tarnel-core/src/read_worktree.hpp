#pragma once

// What the read shares with the core's other users of git (the watcher's helper runs).

#include "git/run_options.hpp"
#include "tarnel/read.hpp"

namespace tarnel {

// The part of a read's options that its git runs obey.
RunOptions run_options(ReadOptions options);

}  // namespace tarnel
