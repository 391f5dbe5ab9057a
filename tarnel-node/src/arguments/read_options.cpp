/*
 * Unpacks the integer that JavaScript passes into the core's options: single-bit flags through a
 * table, then two multi-bit fields by division and remainder.
 */
#include "arguments/read_options.hpp"

#include <utility>

namespace tarnel::node {

ReadOptions to_read_options(std::int32_t bits, EnvMap env) {
  ReadOptions options;
  options.env = to_env_list(std::move(env));
  for (const auto& option : READ_OPTION_BITS) options.*option.field = (bits & option.bit) != 0;
  // JavaScript gives only the bits of the values listed; anything else reads as not given.
  switch ((bits / UNTRACKED_FILES_UNIT) % 4) {
    case 1:
      options.untracked_files = UntrackedFiles::normal;
      break;
    case 2:
      options.untracked_files = UntrackedFiles::no;
      break;
    default:
      break;
  }
  // For 1668 (1024 + 512 + 128 + 4), 1668 / 512 % 8 is 3, dirty, and 1668 / 128 % 4 is 1, normal.
  // Indexes without a case keep the default.
  switch ((bits / IGNORE_SUBMODULES_UNIT) % 8) {
    case 1:
      options.ignore_submodules = IgnoreSubmodules::none;
      break;
    case 2:
      options.ignore_submodules = IgnoreSubmodules::untracked;
      break;
    case 3:
      options.ignore_submodules = IgnoreSubmodules::dirty;
      break;
    case 4:
      options.ignore_submodules = IgnoreSubmodules::all;
      break;
    default:
      break;
  }
  return options;
}

}  // namespace tarnel::node
