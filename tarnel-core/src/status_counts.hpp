#pragma once

// The categories of an entry record, from its letters alone.

#include "tarnel/state.hpp"

namespace tarnel {

// Adds one checked record to `counts`: `type` is its first byte ('1', '2', 'u' or '?'),
// `x` and `y` its two status letters and `submodule` whether its <sub> field starts with
// 'S' (both unused for '?').
void count_record(StatusCounts& counts, char type, char x, char y, bool submodule) noexcept;

}  // namespace tarnel
