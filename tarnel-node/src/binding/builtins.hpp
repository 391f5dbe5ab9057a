#pragma once

// JavaScript built-ins taken from each environment once, when the module is registered,
// so that code replacing them later cannot change what the module does.

#include <optional>

#include "napi.hpp"

namespace tarnel::node {

// Never leaves an exception pending: a built-in that cannot be read (a throwing getter
// put in its place before the module was loaded) is simply not captured, and its users
// take their slower path.
void capture_builtins(napi_env env) noexcept;

// Array.prototype.push as it was at registration; empty when it could not be captured.
NapiResult<std::optional<napi_value>> original_array_push(napi_env env);

}  // namespace tarnel::node
