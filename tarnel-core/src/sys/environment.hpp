#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarnel/git_run.hpp"

namespace tarnel {

// The value of `name` in `env` when given (its first pair of that name), else in the process
// environment.
std::optional<std::string> env_value(const std::optional<EnvList>& env, std::string_view name);

// The OS temporary directory as Node's os.tmpdir() finds it: TMPDIR, TMP, TEMP, then /tmp,
// without a trailing '/'. From `env` when given, else from the process environment.
std::string temp_directory(const std::optional<EnvList>& env);

}  // namespace tarnel
