#pragma once

// The arguments of readWorktreeState, converted on the JavaScript thread into plain
// native values.

#include <string>
#include <unordered_map>

#include "../binding/napi.hpp"

namespace tarnel::node {

// The caller's environment object, names to values.
using EnvMap = std::unordered_map<std::string, std::string>;

struct ReadArguments {
  std::string directory;
  EnvMap env;
  bool details = false;  // also encode the entries and the upstream
};

// The directory first (its error wins), then the environment: every enumerable string
// key, own and inherited, is converted before any value is read, then each value is read
// exactly once. Undefined values are left out; any other value must be a string. NUL
// characters pass through: git's start refuses them, as an outcome.
NapiResult<ReadArguments> read_arguments(napi_env env, napi_value directory, napi_value environment);

}  // namespace tarnel::node
