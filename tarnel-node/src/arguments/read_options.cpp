#include "read_options.hpp"

#include <utility>

namespace tarnel::node {

ReadOptions to_read_options(std::int32_t bits, EnvMap env) {
  ReadOptions options;
  options.env = to_env_list(std::move(env));
  for (const auto& option : READ_OPTION_BITS) options.*option.field = (bits & option.bit) != 0;
  return options;
}

}  // namespace tarnel::node
