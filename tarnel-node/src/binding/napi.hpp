#pragma once

// The checked layer between the module and the raw Node-API C interface: native errors
// and how they become JavaScript errors, text conversions, and the export registry.

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarnel::node {

// "Ok" .. "NoExternalBuffersAllowed" for 0..22, "Unknown" beyond.
std::string_view status_name(napi_status status) noexcept;

struct NativeError {
  napi_status status;
  std::string message;
};

template <typename T>
using NapiResult = std::expected<T, NativeError>;

inline NapiResult<void> check(napi_status status, std::string_view message) {
  if (status == napi_ok) return {};
  return std::unexpected(NativeError{status, std::string(message)});
}

// A fault whose text is known to be fixed, so it can reach JavaScript as the rejection
// message. Any other exception escaping the work is reported without its text.
class FixedFault : public std::exception {
 public:
  explicit FixedFault(const char* text) noexcept : text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

// An Error whose message is the native message and whose `code` is the status name.
NapiResult<napi_value> create_js_error(napi_env env, const NativeError& error);

// A pending exception is passed on (left in place for PendingException, rethrown
// otherwise); without one, a new Error is thrown.
void throw_native_error(napi_env env, const NativeError& error) noexcept;

// The value a function entry returns: the started call's value, or nullptr with the error
// thrown by the rule above.
napi_value return_or_throw(napi_env env, const NapiResult<napi_value>& started) noexcept;

// The arguments of a call (missing ones are undefined), its receiver and its data.
template <std::size_t N>
struct CallbackArgs {
  std::array<napi_value, N> argv{};
  napi_value self = nullptr;
  void* data = nullptr;
};

template <std::size_t N>
NapiResult<CallbackArgs<N>> callback_args(napi_env env, napi_callback_info info) {
  CallbackArgs<N> args;
  std::size_t argc = N;
  if (auto read = check(napi_get_cb_info(env, info, &argc, N == 0 ? nullptr : args.argv.data(), &args.self, &args.data),
                        "Failed to initialize napi function call.");
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return args;
}

// A number as int32 (napi_get_value_int32's conversion); anything else fails with `what`.
NapiResult<std::int32_t> int32_value(napi_env env, napi_value value, const char* what);

NapiResult<napi_value> undefined_value(napi_env env);
NapiResult<napi_value> null_value(napi_env env);

// Descriptors for napi_define_properties: a writable, enumerable, configurable data
// property, and a method as classes have them.
napi_property_descriptor property(const char* name, napi_value value, napi_callback method,
                                  napi_property_attributes attributes) noexcept;
napi_property_descriptor data_property(const char* name, napi_value value) noexcept;
napi_property_descriptor method_property(const char* name, napi_callback callback) noexcept;

// Drops the pending exception, if any: for work whose failure is not reported (a
// built-in that cannot be captured, a description that could not be had).
void clear_pending_exception(napi_env env) noexcept;

// The value a promise rejects with for `error`: the pending exception when there is one
// (which is cleared), else a new Error. Empty only when neither can be had.
napi_value rejection_reason(napi_env env, const NativeError& error) noexcept;

// UTF-8 of a JavaScript string; anything else fails with StringExpected and a message
// that describes the value.
NapiResult<std::string> value_to_string(napi_env env, napi_value value);

// A JavaScript string from UTF-8 of explicit length, so NUL characters survive.
NapiResult<napi_value> create_string(napi_env env, std::string_view text);

// "Undefined", "Number 42 ", "Object", "function name(..) ": the form in which a wrongly
// typed value appears in a conversion message. An object is named by its type alone: its
// contents may be secrets (a whole process.env passed by mistake), and reading them would
// run the caller's getters and toJSON while an error is being built.
std::string describe_value(napi_env env, napi_value value);

// A number the JavaScript side must agree on with the native side (a bit of a mode, a
// kind of event, a limit): read from the function it belongs to, never restated.
struct ExportConstant {
  const char* name;  // a string literal
  std::int64_t value;
};

struct ExportRow {
  std::string_view js_name;      // a string literal, so it is NUL-terminated
  std::string_view native_name;  // as it appears in messages
  napi_callback callback;
  // Defined only when TARNEL_TEST_EXPORTS=1 is set in the environment at load.
  bool test_only = false;
  // Read-only properties of the function; the array must be a static.
  std::span<const ExportConstant> constants = {};
};

// Filled by load-time initialisers; read by every module entry.
void record_export(ExportRow row) noexcept;
std::span<const ExportRow> recorded_exports() noexcept;

// Creates every recorded function on `exports` (the test-only ones when asked to); a
// failing row is thrown into the environment and the remaining rows still run.
void define_exports(napi_env env, napi_value exports, bool with_test_exports) noexcept;

}  // namespace tarnel::node
