#include "encoders/state_arrays.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/builtins.hpp"
#include "encoders/array_chunks.hpp"

namespace tarnel::node {
namespace {

// Appends the strings of a later slice to the paths so far. The text names nothing global and
// calls nothing but `define` (see ElementStores), so that nothing a caller replaces changes it;
// the descriptor has no prototype, so that no property a caller adds to Object.prototype is
// read as part of it.
constexpr std::string_view APPEND_ALL_SOURCE = R"js((function appendAll(target, source, define) {
  'use strict';
  const at = target.length, n = source.length;
  if (define === undefined) {
    for (let i = 0; i < n; i += 1) target[at + i] = source[i];
  } else {
    for (let i = 0; i < n; i += 1) {
      define(target, at + i, { __proto__: null, value: source[i], writable: true, enumerable: true, configurable: true });
    }
  }
}))js";

NapiResult<napi_value> reference_value(napi_env env, napi_ref ref) {
  napi_value value = nullptr;
  if (auto got = check(napi_get_reference_value(env, ref, &value), "Failed to get a reference's value"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  return value;
}

NapiResult<void> append_all(napi_env env, napi_value target, napi_value source, napi_value define) {
  auto append = compiled_function(env, APPEND_ALL_SOURCE);
  if (!append) return std::unexpected(std::move(append.error()));
  napi_value undefined = nullptr;
  if (auto got = check(napi_get_undefined(env, &undefined), "Failed to get undefined"); !got) return got;
  const std::array args{target, source, define};
  napi_value result = nullptr;
  return check(napi_call_function(env, undefined, *append, args.size(), args.data(), &result),
               "Failed to add paths to the array");
}

}  // namespace

NapiResult<napi_value> StateArrays::held(napi_env env, napi_ref& ref, napi_value made) {
  if (auto kept = check(napi_create_reference(env, made, 1, &ref), "Failed to create a reference"); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return made;
}

NapiResult<void> StateArrays::add(napi_env env, PathList& paths, const StatusDetails* details) {
  const napi_value adopted = std::exchange(adopted_, nullptr);
  const std::size_t count = adopted != nullptr ? adopted_count_ : paths.size();
  // The first slice's paths are made whole by split, which stores nothing by index; every
  // other store of this call is made as `stores` says, asked once, since nothing of a
  // caller's runs before the call returns.
  std::optional<ElementStores> stores;
  if (details != nullptr || (paths_ != nullptr && count > 0)) {
    auto asked = element_stores(env);
    if (!asked) return std::unexpected(std::move(asked.error()));
    stores = *asked;
  }
  napi_value all = nullptr;
  if (paths_ == nullptr) {
    // The first slice's array is the array: a read of one slice makes it exactly as before.
    auto made = adopted != nullptr ? NapiResult<napi_value>(adopted) : create_path_array(env, paths);
    if (!made) return std::unexpected(std::move(made.error()));
    auto kept = held(env, paths_, *made);
    if (!kept) return std::unexpected(std::move(kept.error()));
    all = *kept;
  } else {
    auto got = reference_value(env, paths_);
    if (!got) return std::unexpected(std::move(got.error()));
    all = *got;
    if (count > 0) {
      auto made = create_path_array(env, paths);
      if (!made) return std::unexpected(std::move(made.error()));
      if (auto appended = append_all(env, all, *made, stores->define); !appended) return appended;
    }
  }
  const std::size_t first_path = path_count_;
  path_count_ += count;
  if (details == nullptr) return {};
  napi_value entries = nullptr;
  if (entries_ == nullptr) {
    auto made = create_entries_array(env);
    if (!made) return std::unexpected(std::move(made.error()));
    auto kept = held(env, entries_, *made);
    if (!kept) return std::unexpected(std::move(kept.error()));
    entries = *kept;
  } else {
    auto got = reference_value(env, entries_);
    if (!got) return std::unexpected(std::move(got.error()));
    entries = *got;
  }
  if (auto appended = append_entries(
          env, *details, PathsAndEntries{.paths = all, .entries = entries},
          EntryPlaces{.first_path = first_path, .path_count = path_count_, .first_entry = entry_count_}, *stores);
      !appended) {
    return appended;
  }
  entry_count_ += details->entries.size();
  return {};
}

NapiResult<PathsAndEntries> StateArrays::arrays(napi_env env) {
  PathsAndEntries out;
  for (auto [ref, value] : {std::pair{paths_, &out.paths}, std::pair{entries_, &out.entries}}) {
    auto got = ref != nullptr ? reference_value(env, ref) : create_entries_array(env);
    if (!got) return std::unexpected(std::move(got.error()));
    *value = *got;
  }
  return out;
}

void StateArrays::release(napi_env env) noexcept {
  // Nothing is left to tell a failure to; the environment frees what it still holds at its end.
  for (napi_ref* ref : {&paths_, &entries_}) {
    if (*ref != nullptr) static_cast<void>(napi_delete_reference(env, *ref));
    *ref = nullptr;
  }
}

NapiResult<void> add_state_slice(napi_env env, StateArrays& arrays, StateSlice slice) {
  return arrays.add(env, slice.paths, slice.details ? &*slice.details : nullptr);
}

}  // namespace tarnel::node
