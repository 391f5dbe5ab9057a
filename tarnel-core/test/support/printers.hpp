#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "git/run_git_status.hpp"
#include "tarnel/failure.hpp"
#include "tarnel/read.hpp"
#include "tarnel/state.hpp"

// GoogleTest printers, found by argument-dependent lookup, so that a failed comparison
// shows the records field by field with unprintable bytes escaped.
namespace tarnel {

void PrintTo(const ReadFailure& failure, std::ostream* os);
void PrintTo(const WorktreeState& state, std::ostream* os);
void PrintTo(const PathList& paths, std::ostream* os);
void PrintTo(const GitOutput& output, std::ostream* os);
void PrintTo(const EnvPair& pair, std::ostream* os);

template <class T>
void PrintTo(const std::expected<T, ReadFailure>& result, std::ostream* os) {
  if (result) {
    PrintTo(*result, os);
  } else {
    PrintTo(result.error(), os);
  }
}

}  // namespace tarnel

namespace tarnel::test {

std::string escaped(std::string_view bytes);

}  // namespace tarnel::test
