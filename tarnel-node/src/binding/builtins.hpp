#pragma once

// JavaScript built-ins taken from each environment once, when the module is registered,
// so that code replacing them later cannot change what the module does.

#include <optional>
#include <string_view>

#include "binding/napi.hpp"

namespace tarnel::node {

// Never leaves an exception pending: a built-in that cannot be read (a throwing getter
// put in its place before the module was loaded) is simply not captured, and its users
// take their slower path.
void capture_builtins(napi_env env) noexcept;

// Array.prototype.push as it was at registration; empty when it could not be captured.
NapiResult<std::optional<napi_value>> original_array_push(napi_env env);

// Whether storing an element by index into an array of the engine's ([[Set]], for an index
// the array does not have) can reach nothing but the array. It walks the prototype chain: the
// realm's Array.prototype (an intrinsic, never replaced), then whatever is its prototype (a
// caller may put an object or a proxy there), then Object.prototype, whose own prototype is
// null for good. So when the one above Array.prototype is Object.prototype and neither has an
// own index key, nothing of a caller's is on the way; Node-API's own operations answer, which
// no caller can replace. A caller's code cannot run between this answer and stores made in
// the same native call.
NapiResult<bool> index_stores_plain(napi_env env);

// Object.defineProperty as it was at registration; empty when it could not be captured.
NapiResult<std::optional<napi_value>> original_define_property(napi_env env);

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
