/*
 * Wraps raw Node-API calls so that a failed status comes back as a NativeError value, and turns
 * such errors into JavaScript ones at the boundary, either thrown or as a rejection reason. Both
 * ways look for a pending exception first and let it win over the native error. Text conversion
 * and value description call each other: a failed conversion describes the value, and the
 * description converts text in turn. Apart from that, a fixed table shared by the whole process
 * collects export rows, which must be recorded before define_exports turns them into functions on
 * a module's exports.
 */
#include "binding/napi.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace tarnel::node {
namespace {

// Indexed by the numeric napi_status, so the order must follow that enum: status 3 gives
// "StringExpected", 10 gives "PendingException". These names become the `code` of JavaScript
// errors, so callers may compare against them.
constexpr std::array<std::string_view, 23> STATUS_NAMES{
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

// Room for more rows than the module has; a fixed array keeps the registry free of
// static destructors.
constexpr std::size_t EXPORT_CAPACITY = 8;
// constinit makes both ready before any load-time initialiser runs, so record_export can be called
// from other source files whatever their initialisation order. Only the first EXPORT_COUNT rows
// hold data.
constinit std::array<ExportRow, EXPORT_CAPACITY> EXPORT_ROWS{};
constinit std::size_t EXPORT_COUNT = 0;

std::string_view type_name(napi_valuetype type) noexcept {
  switch (type) {
    case napi_undefined:
      return "Undefined";
    case napi_null:
      return "Null";
    case napi_boolean:
      return "Boolean";
    case napi_number:
      return "Number";
    case napi_string:
      return "String";
    case napi_symbol:
      return "Symbol";
    case napi_object:
      return "Object";
    case napi_function:
      return "Function";
    case napi_external:
      return "External";
    case napi_bigint:
      return "BigInt";
  }
  // Reached for a type value that the switch does not list, such as one added by a newer engine.
  return "Unknown";
}

// Describing a value may run JavaScript (a `name` getter, a toString); an exception from
// there must not replace the conversion error that is being reported.
std::optional<std::string> string_form(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) {
    clear_pending_exception(env);
    return std::nullopt;
  }
  // The value passed here is already a string, so value_to_string does not fail with a type
  // mismatch and come back here through describe_value; that is what ends the recursion between
  // the three.
  auto converted = value_to_string(env, text);
  if (!converted) return std::nullopt;
  return std::move(*converted);
}

}  // namespace

// The descriptor holds `name` as a bare pointer, so the text must live until the descriptor has
// been used. Callers give either a value or a method and pass nullptr for the other.
napi_property_descriptor property(const char* name, napi_value value, napi_callback method,
                                  napi_property_attributes attributes) noexcept {
  return napi_property_descriptor{
      .utf8name = name,
      .name = nullptr,
      .method = method,
      .getter = nullptr,
      .setter = nullptr,
      .value = value,
      .attributes = attributes,
      .data = nullptr,
  };
}

void clear_pending_exception(napi_env env) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    static_cast<void>(napi_get_and_clear_last_exception(env, &ignored));
  }
}

std::string_view status_name(napi_status status) noexcept {
  const auto index = static_cast<std::size_t>(status);
  // A negative status becomes a huge index through the unsigned cast, so this one comparison
  // covers both ends of the range.
  return index < STATUS_NAMES.size() ? STATUS_NAMES[index] : std::string_view("Unknown");
}

NapiResult<napi_value> create_js_error(napi_env env, const NativeError& error) {
  auto code = create_string(env, status_name(error.status));
  if (!code) return std::unexpected(std::move(code.error()));
  auto message = create_string(env, error.message);
  if (!message) return std::unexpected(std::move(message.error()));
  napi_value js_error = nullptr;
  if (auto made = check(napi_create_error(env, *code, *message, &js_error), "Failed to create error"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return js_error;
}

void throw_native_error(napi_env env, const NativeError& error) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) return;
  if (pending) {
    // The error only says that an exception is pending, so that exception is already the right one
    // to leave in place.
    if (error.status == napi_pending_exception) return;
    napi_value exception = nullptr;
    // The error has another cause, yet the pending exception still wins: it is taken out and
    // thrown again, and the native error is dropped.
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) {
      static_cast<void>(napi_throw(env, exception));
    }
    return;
  }
  if (auto js_error = create_js_error(env, error)) {
    static_cast<void>(napi_throw(env, *js_error));
  }
}

napi_value rejection_reason(napi_env env, const NativeError& error) noexcept {
  napi_value reason = nullptr;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) return nullptr;
  // With an exception pending, Node-API refuses to settle a promise at all; the exception
  // is what went wrong, so it becomes the reason.
  if (pending) {
    if (napi_get_and_clear_last_exception(env, &reason) != napi_ok) return nullptr;
    return reason;
  }
  if (auto js_error = create_js_error(env, error)) return *js_error;
  // Building the error failed, and that failure may itself have left an exception; taking it gives
  // the promise a reason and leaves nothing pending.
  if (napi_get_and_clear_last_exception(env, &reason) != napi_ok) return nullptr;
  return reason;
}

NapiResult<std::string> value_to_string(napi_env env, napi_value value) {
  // Most names and values are short: one call into a stack buffer. A string that may not
  // have fitted is measured and read again. The engine stops before a character that does
  // not fit whole, so a truncated copy leaves fewer than 4 bytes unused.
  std::array<char, 256> buffer;
  std::size_t copied = 0;
  if (const napi_status status = napi_get_value_string_utf8(env, value, buffer.data(), buffer.size(), &copied);
      status != napi_ok) {
    std::string message = "Failed to convert JavaScript value `";
    message += describe_value(env, value);
    message += "` into text";
    return std::unexpected(NativeError{status, std::move(message)});
  }
  // At most 255 bytes fit beside the NUL. If a 4-byte character is refused, at least 252 were
  // copied, and 252 + 4 is not below 256, so the string is read again. With 251 copied nothing can
  // have been cut off. A complete string of 252 to 255 bytes is read twice, which costs time but
  // changes nothing.
  if (copied + 4 < buffer.size()) return std::string(buffer.data(), copied);
  std::size_t length = 0;
  if (auto measured = check(napi_get_value_string_utf8(env, value, nullptr, 0, &length),
                            "Failed to read JavaScript string");
      !measured) {
    return std::unexpected(std::move(measured.error()));
  }
  std::string text(length, '\0');
  // The buffer size counts the terminating NUL, which lands on text[length].
  if (auto read = check(napi_get_value_string_utf8(env, value, text.data(), length + 1, &copied),
                        "Failed to read JavaScript string");
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  text.resize(copied);
  return text;
}

NapiResult<napi_value> create_string(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  if (auto made = check(napi_create_string_utf8(env, text.data(), text.size(), &value),
                        "Failed to convert a native string into a JavaScript string");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  return value;
}

// Never fails: whatever cannot be read is left out of the text. Symbols are named by type alone
// because converting one to a string throws.
std::string describe_value(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  std::string description;
  switch (type) {
    case napi_undefined:
    case napi_null:
    case napi_symbol:
    case napi_external:
      return std::string(type_name(type));
    case napi_boolean:
    case napi_number:
    case napi_bigint:
    case napi_string:
      description = type_name(type);
      description += ' ';
      description += string_form(env, value).value_or("");
      description += ' ';
      return description;
    case napi_object:
      return std::string(type_name(type));
    case napi_function: {
      description = "function ";
      napi_value name = nullptr;
      if (napi_get_named_property(env, value, "name", &name) == napi_ok) {
        description += string_form(env, name).value_or("");
      } else {
        // A throwing `name` getter must not leave its exception behind, or it would be reported in
        // place of the conversion error; the text is then "function (..) ".
        clear_pending_exception(env);
      }
      description += "(..) ";
      return description;
    }
  }
  return std::string(type_name(type));
}

void record_export(ExportRow row) noexcept {
  // Checked before the write: with a capacity of 8 the eighth row is stored and a ninth stops the
  // process, since no environment is at hand here to throw into.
  if (EXPORT_COUNT == EXPORT_ROWS.size()) {
    std::fputs("tarnel: export registry is full\n", stderr);
    std::abort();
  }
  EXPORT_ROWS[EXPORT_COUNT++] = row;
}

std::span<const ExportRow> recorded_exports() noexcept {
  // The span covers the rows recorded so far; rows added later are not in a span already taken.
  return std::span<const ExportRow>(EXPORT_ROWS.data(), EXPORT_COUNT);
}

namespace {

// Stops at the first failure, leaving earlier constants defined on the function. Values become
// JavaScript numbers, so they are exact only up to 2^53 in magnitude.
NapiResult<void> define_constants(napi_env env, napi_value function, std::span<const ExportConstant> constants) {
  for (const ExportConstant& constant : constants) {
    napi_value value = nullptr;
    if (auto made = check(napi_create_int64(env, constant.value, &value), "Failed to create a number"); !made) {
      return made;
    }
    // Read-only: enumerable, neither writable nor configurable.
    const napi_property_descriptor constant_property = property(constant.name, value, nullptr, napi_enumerable);
    if (auto defined = check(napi_define_properties(env, function, 1, &constant_property),
                             "Failed to define a constant");
        !defined) {
      return defined;
    }
  }
  return {};
}

}  // namespace

// A function is put on `exports` only after all its constants are defined, so JavaScript never
// sees one with some missing. As throw_native_error keeps an exception that is already pending,
// the first failure is the one the loader gets.
void define_exports(napi_env env, napi_value exports, bool with_test_exports) noexcept {
  for (const ExportRow& row : recorded_exports()) {
    if (row.test_only && !with_test_exports) continue;
    napi_value function = nullptr;
    if (const napi_status status = napi_create_function(env, row.js_name.data(), row.js_name.size(), row.callback,
                                                        nullptr, &function);
        status != napi_ok) {
      std::string message = "Failed to register function `";
      message += row.native_name;
      message += '`';
      throw_native_error(env, NativeError{status, std::move(message)});
      continue;
    }
    if (auto defined = define_constants(env, function, row.constants); !defined) {
      throw_native_error(env, defined.error());
      continue;
    }
    // This call takes no length, unlike napi_create_function above, so it relies on js_name being
    // NUL-terminated.
    if (const napi_status status = napi_set_named_property(env, exports, row.js_name.data(), function);
        status != napi_ok) {
      std::string message = "Failed to register export `";
      message += row.js_name;
      message += '`';
      throw_native_error(env, NativeError{status, std::move(message)});
    }
  }
}

napi_value return_or_throw(napi_env env, const NapiResult<napi_value>& started) noexcept {
  if (started) return *started;
  throw_native_error(env, started.error());
  return nullptr;
}

// Out-of-range numbers do not fail: they wrap to their low 32 bits, so 4294967297 reads as 1,
// fractions are cut off and NaN or an infinity gives 0. A caller that needs a range must check it
// on its own.
NapiResult<std::int32_t> int32_value(napi_env env, napi_value value, const char* what) {
  std::int32_t result = 0;
  if (auto read = check(napi_get_value_int32(env, value, &result), what); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return result;
}

NapiResult<napi_value> undefined_value(napi_env env) {
  napi_value value = nullptr;
  if (auto got = check(napi_get_undefined(env, &value), "Failed to get undefined"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  return value;
}

NapiResult<napi_value> null_value(napi_env env) {
  napi_value value = nullptr;
  if (auto got = check(napi_get_null(env, &value), "Failed to get null"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  return value;
}

napi_property_descriptor data_property(const char* name, napi_value value) noexcept {
  return property(name, value, nullptr, napi_default_jsproperty);
}

// Unlike a data property, a method is not enumerable, so it stays out of Object.keys and for-in
// loops.
napi_property_descriptor method_property(const char* name, napi_callback callback) noexcept {
  return property(name, nullptr, callback, napi_default_method);
}

}  // namespace tarnel::node
