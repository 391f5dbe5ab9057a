/*
 * Keeps JavaScript functions taken from the environment at registration, so that later calls use
 * them even if a script has since replaced the globals or prototypes. capture_builtins stores them
 * as references in the environment's instance data, and the original_ functions turn them back
 * into values, or give an empty optional when a capture did not succeed. compiled_function adds to
 * the same instance data as sources are first compiled. index_stores_plain stands apart: it keeps
 * nothing and inspects the prototypes as they are at the time of the call.
 */
#include "binding/builtins.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel::node {
namespace {

// One per environment, held as its instance data. A null reference means that the capture failed,
// which is a normal state that readers must test for. string_split and nul_separator are set
// together or not at all, as each is of use only with the other.
struct CapturedBuiltins {
  napi_ref array_push = nullptr;
  napi_ref string_split = nullptr;
  napi_ref nul_separator = nullptr;
  napi_ref define_property = nullptr;
  // Functions compiled on first use, by the address of their source text.
  std::vector<std::pair<const char*, napi_ref>> compiled;
};

// Serves both as the finalizer of the instance data and as the direct cleanup when that data could
// not be set. The unique_ptr frees the struct on return, after its references are gone. The
// compiled list needs no null test, because an entry is added only once its reference exists.
void delete_builtins(napi_env env, void* data, void* /*hint*/) noexcept {
  const std::unique_ptr<CapturedBuiltins> builtins(static_cast<CapturedBuiltins*>(data));
  // The environment is going away; a failed delete leaves nothing to clean up.
  for (napi_ref ref :
       {builtins->array_push, builtins->string_split, builtins->nul_separator, builtins->define_property}) {
    if (ref != nullptr) static_cast<void>(napi_delete_reference(env, ref));
  }
  for (const auto& [source, function] : builtins->compiled) static_cast<void>(napi_delete_reference(env, function));
}

// Reads push through a fresh array, and so from Array.prototype as it is at that moment. The
// initial count of 1 makes the reference strong, which keeps the function alive after a script
// replaces it. Failure is not reported: any exception is cleared, so module loading goes on, and
// null tells readers to do without.
napi_ref capture_array_push(napi_env env) noexcept {
  napi_value array = nullptr;
  napi_value push = nullptr;
  napi_valuetype type = napi_undefined;
  napi_ref ref = nullptr;
  if (napi_create_array(env, &array) != napi_ok || napi_get_named_property(env, array, "push", &push) != napi_ok ||
      napi_typeof(env, push, &type) != napi_ok || type != napi_function ||
      napi_create_reference(env, push, 1, &ref) != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  return ref;
}

napi_ref capture_define_property(napi_env env) noexcept {
  napi_value global = nullptr;
  napi_value object = nullptr;
  napi_value define = nullptr;
  napi_valuetype type = napi_undefined;
  napi_ref ref = nullptr;
  // The type is checked before the reference is made, since a script that ran earlier may have put
  // something else under this name.
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "Object", &object) != napi_ok ||
      napi_get_named_property(env, object, "defineProperty", &define) != napi_ok ||
      napi_typeof(env, define, &type) != napi_ok || type != napi_function ||
      napi_create_reference(env, define, 1, &ref) != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  return ref;
}

NapiResult<napi_value> prototype_of(napi_env env, napi_value object) {
  napi_value prototype = nullptr;
  if (auto got = check(napi_get_prototype(env, object, &prototype), "Failed to get a prototype"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  return prototype;
}

// Whether the object has an own property whose key is an array index. Ordinary objects list
// those keys first (in ascending order), so the first key tells.
NapiResult<bool> has_own_index(napi_env env, napi_value object) {
  napi_value keys = nullptr;
  // Keeping numbers matters: index keys then come back as numbers instead of text such as "0".
  // With symbols skipped, a first key that is not a string can only be an index.
  if (auto got = check(napi_get_all_property_names(env, object, napi_key_own_only, napi_key_skip_symbols,
                                                   napi_key_keep_numbers, &keys),
                       "Failed to get property names");
      !got) {
    return std::unexpected(std::move(got.error()));
  }
  std::uint32_t count = 0;
  if (auto got = check(napi_get_array_length(env, keys, &count), "Failed to get an array's length"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  if (count == 0) return false;
  napi_value first = nullptr;
  napi_valuetype type = napi_undefined;
  if (auto got = check(napi_get_element(env, keys, 0, &first), "Failed to get an element"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  if (auto got = check(napi_typeof(env, first, &type), "Failed to get a type"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  return type != napi_string;
}

// Called by the engine as the separator's Symbol.toPrimitive, each time split converts the
// separator to a string.
napi_value nul_text(napi_env env, napi_callback_info /*info*/) noexcept {
  napi_value text = nullptr;
  static_cast<void>(napi_create_string_latin1(env, "", 1, &text));
  return text;
}

// The well-known symbol Symbol[name], as it is at registration.
bool well_known_symbol(napi_env env, const char* name, napi_value* symbol) noexcept {
  // A false result may leave an exception pending; capture_nul_split clears it.
  napi_value global = nullptr;
  napi_value constructor = nullptr;
  napi_valuetype type = napi_undefined;
  return napi_get_global(env, &global) == napi_ok &&
         napi_get_named_property(env, global, "Symbol", &constructor) == napi_ok &&
         napi_get_named_property(env, constructor, name, symbol) == napi_ok &&
         napi_typeof(env, *symbol, &type) == napi_ok && type == napi_symbol;
}

// A split replaced before the module was loaded is not the engine's: tried once on a
// known text, one that does not split it as the engine does is not used.
bool splits_on_nul(napi_env env, napi_value split, napi_value separator) noexcept {
  // The explicit size is needed because the text contains a NUL: a, NUL, b and the two UTF-8 bytes
  // of one accented letter make five bytes. The expected pieces are the first byte and the last
  // three, so the trial also covers a character outside ASCII.
  constexpr std::string_view TEXT("a\0b\xc3\xa9", 5);
  napi_value text = nullptr;
  napi_value pieces = nullptr;
  bool is_array = false;
  std::uint32_t length = 0;
  // The text is the receiver and the separator the only argument, just as in a real split. An
  // exception thrown by a replaced split is left pending for the caller to clear.
  if (napi_create_string_utf8(env, TEXT.data(), TEXT.size(), &text) != napi_ok ||
      napi_call_function(env, text, split, 1, &separator, &pieces) != napi_ok ||
      napi_is_array(env, pieces, &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env, pieces, &length) != napi_ok || length != 2) {
    return false;
  }
  for (std::uint32_t at = 0; at < 2; ++at) {
    napi_value piece = nullptr;
    if (napi_get_element(env, pieces, at, &piece) != napi_ok) return false;
    auto converted = value_to_string(env, piece);
    if (!converted || *converted != (at == 0 ? TEXT.substr(0, 1) : TEXT.substr(2))) return false;
  }
  return true;
}

// split(separator) looks up separator[@@split] (on a string, String.prototype's, which a
// caller may define) and then converts the separator to a string; an object of ours that
// has both as own properties leaves the caller's nothing to change.
void capture_nul_split(napi_env env, CapturedBuiltins& builtins) noexcept {
  napi_value empty = nullptr;
  napi_value split = nullptr;
  napi_valuetype type = napi_undefined;
  napi_value split_symbol = nullptr;
  napi_value to_primitive_symbol = nullptr;
  napi_value undefined = nullptr;
  napi_value to_primitive = nullptr;
  napi_value separator = nullptr;
  if (napi_create_string_latin1(env, "", 0, &empty) != napi_ok ||
      napi_get_named_property(env, empty, "split", &split) != napi_ok || napi_typeof(env, split, &type) != napi_ok ||
      type != napi_function || !well_known_symbol(env, "split", &split_symbol) ||
      !well_known_symbol(env, "toPrimitive", &to_primitive_symbol) || napi_get_undefined(env, &undefined) != napi_ok ||
      napi_create_function(env, "nul", NAPI_AUTO_LENGTH, nul_text, nullptr, &to_primitive) != napi_ok ||
      napi_create_object(env, &separator) != napi_ok) {
    clear_pending_exception(env);
    return;
  }
  // An own @@split of undefined makes split skip that hook without looking at the prototypes, and
  // go on to the string conversion, where the own @@toPrimitive answers before any inherited
  // toString or valueOf. With napi_default both properties are neither writable nor configurable.
  const std::array properties{
      napi_property_descriptor{nullptr, split_symbol, nullptr, nullptr, nullptr, undefined, napi_default, nullptr},
      napi_property_descriptor{nullptr, to_primitive_symbol, nullptr, nullptr, nullptr, to_primitive, napi_default,
                               nullptr},
  };
  // The order matters: the separator is complete and frozen before the trial, and references are
  // made only for a pair that passed it.
  if (napi_define_properties(env, separator, properties.size(), properties.data()) != napi_ok ||
      napi_object_freeze(env, separator) != napi_ok || !splits_on_nul(env, split, separator) ||
      napi_create_reference(env, split, 1, &builtins.string_split) != napi_ok ||
      napi_create_reference(env, separator, 1, &builtins.nul_separator) != napi_ok) {
    clear_pending_exception(env);
    // Reached with a reference here only if the separator's own reference failed. Dropping it
    // keeps the pair all or nothing.
    if (builtins.string_split != nullptr) static_cast<void>(napi_delete_reference(env, builtins.string_split));
    builtins.string_split = nullptr;
  }
}

}  // namespace

// Meant to run once as the module is registered, since whatever the globals hold at that moment is
// what gets kept. Each capture fails on its own without stopping the others, and nothing is
// reported to the caller.
void capture_builtins(napi_env env) noexcept {
  auto builtins = std::make_unique<CapturedBuiltins>();
  builtins->array_push = capture_array_push(env);
  capture_nul_split(env, *builtins);
  builtins->define_property = capture_define_property(env);
  if (napi_set_instance_data(env, builtins.get(), delete_builtins, nullptr) != napi_ok) {
    // Without instance data no finalizer would run, so the references are deleted here. Later
    // lookups then find no captures.
    delete_builtins(env, builtins.release(), nullptr);
    return;
  }
  // Owned by the environment from here; delete_builtins frees it.
  static_cast<void>(builtins.release());
}

// Three outcomes: an error when Node-API fails, an empty optional when nothing was captured, and
// otherwise the function as a handle for the current scope.
NapiResult<std::optional<napi_value>> original_array_push(napi_env env) {
  void* data = nullptr;
  if (auto got = check(napi_get_instance_data(env, &data), "Failed to get instance data"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  const auto* builtins = static_cast<const CapturedBuiltins*>(data);
  if (builtins == nullptr || builtins->array_push == nullptr) return std::optional<napi_value>();
  napi_value push = nullptr;
  if (auto got = check(napi_get_reference_value(env, builtins->array_push, &push), "Failed to get reference value");
      !got) {
    return std::unexpected(std::move(got.error()));
  }
  return std::optional<napi_value>(push);
}

// Tells whether assigning to a new index of an array just creates an element. Such an assignment
// first searches the prototype chain, where an indexed setter or read-only property would
// intercept it. The answer is true only if the chain is Array.prototype and then Object.prototype,
// with no index keys on either. It holds just for now, as any script that runs later can change
// both.
NapiResult<bool> index_stores_plain(napi_env env) {
  napi_value array = nullptr;
  napi_value object = nullptr;
  if (auto made = check(napi_create_array(env, &array), "Failed to create napi Array"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (auto made = check(napi_create_object(env, &object), "Failed to create napi Object"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  auto array_prototype = prototype_of(env, array);
  if (!array_prototype) return std::unexpected(std::move(array_prototype.error()));
  auto object_prototype = prototype_of(env, object);
  if (!object_prototype) return std::unexpected(std::move(object_prototype.error()));
  auto above = prototype_of(env, *array_prototype);
  if (!above) return std::unexpected(std::move(above.error()));
  bool same = false;
  if (auto compared = check(napi_strict_equals(env, *above, *object_prototype, &same), "Failed to compare values");
      !compared) {
    return std::unexpected(std::move(compared.error()));
  }
  // Something else above Array.prototype, perhaps a proxy, could intercept stores in ways that a
  // list of keys would not show.
  if (!same) return false;
  for (napi_value prototype : {*array_prototype, *object_prototype}) {
    auto indexed = has_own_index(env, prototype);
    if (!indexed) return indexed;
    if (*indexed) return false;
  }
  return true;
}

NapiResult<std::optional<napi_value>> original_define_property(napi_env env) {
  void* data = nullptr;
  if (auto got = check(napi_get_instance_data(env, &data), "Failed to get instance data"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  const auto* builtins = static_cast<const CapturedBuiltins*>(data);
  if (builtins == nullptr || builtins->define_property == nullptr) return std::optional<napi_value>();
  napi_value define = nullptr;
  if (auto got = check(napi_get_reference_value(env, builtins->define_property, &define),
                       "Failed to get reference value");
      !got) {
    return std::unexpected(std::move(got.error()));
  }
  return std::optional<napi_value>(define);
}

NapiResult<std::optional<NulSplit>> original_nul_split(napi_env env) {
  void* data = nullptr;
  if (auto got = check(napi_get_instance_data(env, &data), "Failed to get instance data"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  const auto* builtins = static_cast<const CapturedBuiltins*>(data);
  // Both halves are required, because the captured split is protected from the caller's changes
  // only when used with the frozen separator.
  if (builtins == nullptr || builtins->string_split == nullptr || builtins->nul_separator == nullptr) {
    return std::optional<NulSplit>();
  }
  NulSplit split{};
  if (auto got = check(napi_get_reference_value(env, builtins->string_split, &split.split),
                       "Failed to get reference value");
      !got) {
    return std::unexpected(std::move(got.error()));
  }
  if (auto got = check(napi_get_reference_value(env, builtins->nul_separator, &split.separator),
                       "Failed to get reference value");
      !got) {
    return std::unexpected(std::move(got.error()));
  }
  return std::optional<NulSplit>(split);
}

// The cache compares addresses, not text, so a source must stay at one address, unchanged, for the
// environment's life, as a string literal does. Equal text at another address is compiled again,
// while two views that start at the same address but differ in length would share one entry.
NapiResult<napi_value> compiled_function(napi_env env, std::string_view source) {
  void* data = nullptr;
  if (auto got = check(napi_get_instance_data(env, &data), "Failed to get instance data"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  auto* builtins = static_cast<CapturedBuiltins*>(data);
  if (builtins != nullptr) {
    for (const auto& [text, function] : builtins->compiled) {
      if (text != source.data()) continue;
      napi_value value = nullptr;
      if (auto got = check(napi_get_reference_value(env, function, &value), "Failed to get reference value"); !got) {
        return std::unexpected(std::move(got.error()));
      }
      return value;
    }
  }
  auto text = create_string(env, source);
  if (!text) return text;
  napi_value function = nullptr;
  // The result is the value of the script's last expression, so the source has to evaluate to the
  // function itself, for example a function expression in parentheses.
  if (auto ran = check(napi_run_script(env, *text, &function), "Failed to compile a function"); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  // Without instance data the function is compiled again next time, and works all the same.
  if (builtins != nullptr) {
    napi_ref ref = nullptr;
    if (auto made = check(napi_create_reference(env, function, 1, &ref), "Failed to create reference"); !made) {
      return std::unexpected(std::move(made.error()));
    }
    // Recorded only after the reference was made, so a failure above leaves the list unchanged and
    // the next call compiles afresh.
    builtins->compiled.emplace_back(source.data(), ref);
  }
  return function;
}

}  // namespace tarnel::node
