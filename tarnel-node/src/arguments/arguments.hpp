#pragma once

// The directory and environment that readWorktreeState and watchWorktreeState take,
// converted on the JavaScript thread into plain native values.

#include <string>
#include <unordered_map>

#include "binding/napi.hpp"
#include "tarnel/read.hpp"

namespace tarnel::node {

// The caller's environment object, names to values.
using EnvMap = std::unordered_map<std::string, std::string>;

struct WorktreeArguments {
  std::string directory;
  EnvMap env;
};

// The directory first (its error wins), then the environment: every enumerable string
// key, own and inherited, is converted before any value is read, then each value is read
// exactly once. Undefined values are left out; any other value must be a string. NUL
// characters pass through: git's start refuses them, as an outcome.
NapiResult<WorktreeArguments> read_arguments(napi_env env, napi_value directory, napi_value environment);

// Asked once the arguments are converted, before anything starts: `aborted` is undefined,
// or a function that says (true) whether the caller's signal was aborted meanwhile, as a
// getter of the environment may do. Anything but `true` lets the call start.
NapiResult<bool> aborted_during_conversion(napi_env env, napi_value aborted);

// The caller's environment as the core takes it, for a read and for a watch.
EnvList to_env_list(EnvMap env);

}  // namespace tarnel::node
