#pragma once

// JavaScript built-ins taken from each environment once, when the module is registered,
// so that code replacing them later cannot change what the module does.

#include <optional>
#include <string_view>

#include "napi.hpp"

namespace tarnel::node {

// Never leaves an exception pending: a built-in that cannot be read (a throwing getter
// put in its place before the module was loaded) is simply not captured, and its users
// take their slower path.
void capture_builtins(napi_env env) noexcept;

// Array.prototype.push as it was at registration; empty when it could not be captured.
NapiResult<std::optional<napi_value>> original_array_push(napi_env env);

// String.prototype.split as it was at registration, and a separator for it that stands for
// "\0" and makes split consult nothing a caller can replace (an own @@split that is
// undefined, an own @@toPrimitive of ours). Empty when either could not be had.
struct NulSplit {
  napi_value split;
  napi_value separator;
};
NapiResult<std::optional<NulSplit>> original_nul_split(napi_env env);

// The function that `source` evaluates to, compiled once per environment on first use and
// kept, so that the engine's optimised code for it lasts from one call to the next.
// `source` must be a constant (it is known by its address) and name nothing global, so
// that what a caller replaces cannot change it.
NapiResult<napi_value> compiled_function(napi_env env, std::string_view source);

}  // namespace tarnel::node
