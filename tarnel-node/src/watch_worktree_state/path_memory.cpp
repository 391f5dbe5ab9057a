/*
 * Builds the `paths` array of a change from the strings of the change before it, making new ones
 * only for the stretch that differs. prepare decides whether the kept array fits the described
 * changes, creates the missing strings natively and lets the compiled splicePaths fill two arrays:
 * one handed to the outcome through StateArrays, one held by a reference for the next call. forget
 * drops that reference, and release also stops any later call from keeping strings.
 */
#include "watch_worktree_state/path_memory.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "binding/builtins.hpp"
#include "encoders/array_chunks.hpp"

namespace tarnel::node {
namespace {

// Fills `shown` (the outcome's array) and `kept` (the watcher's own) with the first `before`
// and last `after` strings of `last` around those of `fresh`. Without a `last`, `fresh` is the
// whole array: `shown` is left empty, and `kept` takes a copy. The text names nothing global
// and calls nothing but `define` (see ElementStores); the arrays read are the watcher's own.
constexpr std::string_view SPLICE_SOURCE = R"js((function splicePaths(last, before, fresh, after, shown, kept, define) {
  'use strict';
  const n = fresh.length;
  if (define === undefined) {
    if (last === undefined) {
      for (let i = 0; i < n; i += 1) kept[i] = fresh[i];
      return;
    }
    let k = 0;
    for (let i = 0; i < before; i += 1) kept[k++] = last[i];
    for (let i = 0; i < n; i += 1) kept[k++] = fresh[i];
    for (let i = last.length - after, end = last.length; i < end; i += 1) kept[k++] = last[i];
    for (let i = 0; i < k; i += 1) shown[i] = kept[i];
    return;
  }
  const put = (array, index, value) => {
    define(array, index, { __proto__: null, value, writable: true, enumerable: true, configurable: true });
  };
  if (last === undefined) {
    for (let i = 0; i < n; i += 1) put(kept, i, fresh[i]);
    return;
  }
  let k = 0;
  for (let i = 0; i < before; i += 1) put(kept, k++, last[i]);
  for (let i = 0; i < n; i += 1) put(kept, k++, fresh[i]);
  for (let i = last.length - after, end = last.length; i < end; i += 1) put(kept, k++, last[i]);
  for (let i = 0; i < k; i += 1) put(shown, i, kept[i]);
}))js";

// Of its length at once: filling an empty one by index grows it again and again.
NapiResult<napi_value> new_array(napi_env env, std::size_t length) {
  napi_value array = nullptr;
  if (auto made = check(napi_create_array_with_length(env, length, &array), "Failed to create an array"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return array;
}

// A double holds every integer up to 2^53 exactly, far beyond the longest JavaScript array.
NapiResult<napi_value> number(napi_env env, std::size_t value) {
  napi_value result = nullptr;
  if (auto made = check(napi_create_double(env, static_cast<double>(value), &result), "Failed to create a number");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  return result;
}

}  // namespace

NapiResult<void> PathMemory::prepare(napi_env env, WorktreeOutcome& outcome, const OutcomeChanges& changes,
                                     const std::shared_ptr<const PathList>& shared, StateArrays& arrays) {
  // An outcome without a state has no paths to keep, so the next change makes all its strings
  // anew.
  if (!outcome.state) {
    forget(env);
    return {};
  }
  const PathList& source = shared ? *shared : outcome.state->paths;
  const std::size_t count = source.size();
  // The counts in `changes` are relative to the tracker's previous list, so they apply only if the
  // kept array has that list's length. The last condition keeps count - after from wrapping below
  // zero and the two unchanged ends from overlapping in the new list.
  const bool reuse = !released_ && kept_ != nullptr && !changes.everything && changes.previous_count == kept_count_ &&
                     changes.same_before + changes.same_after <= count;
  // Otherwise every string is made from the outcome's own list, as for any outcome.
  if (!reuse && shared) outcome.state->paths = *shared;
  // This return comes after the copy above because no array is adopted here: encode_outcome then
  // needs the outcome's own list to make the strings.
  if (released_) {
    forget(env);
    return {};
  }
  PathList& paths = outcome.state->paths;
  napi_value last = nullptr;
  if (reuse) {
    if (auto got = check(napi_get_reference_value(env, kept_, &last), "Failed to get a reference's value"); !got) {
      return got;
    }
  }
  auto splice = compiled_function(env, SPLICE_SOURCE);
  if (!splice) return std::unexpected(std::move(splice.error()));
  // When `define` is undefined, splicePaths uses plain assignment. Otherwise it defines each
  // element, because assigning to an empty slot would run a setter found at that index on
  // Array.prototype.
  auto stores = element_stores(env);
  if (!stores) return std::unexpected(std::move(stores.error()));
  auto kept = new_array(env, count);
  if (!kept) return std::unexpected(std::move(kept.error()));
  napi_value undefined = nullptr;
  if (auto got = check(napi_get_undefined(env, &undefined), "Failed to get undefined"); !got) return got;
  napi_value shown = undefined;
  napi_value fresh = nullptr;
  std::size_t before = 0;
  std::size_t after = 0;
  if (last != nullptr) {
    before = changes.same_before;
    after = changes.same_after;
    PathList middle;
    // If a, b, c, d, e becomes a, b, x, d, e, then before and after are 2 and only index 2 is
    // copied, giving one new string. If c is just removed, count is 4 and the middle is empty.
    for (std::size_t i = before; i < count - after; ++i) middle.push_back(source[i]);
    auto made = create_path_array(env, middle);
    if (!made) return std::unexpected(std::move(made.error()));
    fresh = *made;
    auto array = new_array(env, count);
    if (!array) return std::unexpected(std::move(array.error()));
    shown = *array;
  } else {
    // Nothing to reuse: `fresh` holds all the strings and is itself handed out, while `kept`
    // receives a copy of its elements. `shown` stays undefined.
    auto made = create_path_array(env, paths);
    if (!made) return std::unexpected(std::move(made.error()));
    fresh = *made;
  }
  auto before_value = number(env, before);
  if (!before_value) return std::unexpected(std::move(before_value.error()));
  auto after_value = number(env, after);
  if (!after_value) return std::unexpected(std::move(after_value.error()));
  // The order must match the parameters of splicePaths.
  const std::array args{
      last == nullptr ? undefined : last, *before_value, fresh, *after_value, shown, *kept, stores->define};
  napi_value result = nullptr;
  if (auto called = check(napi_call_function(env, undefined, *splice, args.size(), args.data(), &result),
                          "Failed to make the paths");
      !called) {
    return called;
  }
  // The old reference goes only now, after its strings were copied, and before kept_ is
  // overwritten, which would otherwise leak it. The new one has a count of 1, so it keeps the
  // array alive between events.
  forget(env);
  if (auto made = check(napi_create_reference(env, *kept, 1, &kept_), "Failed to create a reference"); !made) {
    // With the count already zeroed by forget, the next change starts without anything to reuse.
    kept_ = nullptr;
    return made;
  }
  kept_count_ = count;
  // The outcome gets `fresh` or `shown` but never `kept`, so a caller that edits its paths cannot
  // alter what the next change copies.
  arrays.adopt_paths(last == nullptr ? fresh : shown, count);
  return {};
}

// Can be called repeatedly: with nothing kept it only resets the fields.
void PathMemory::forget(napi_env env) noexcept {
  if (kept_ != nullptr) static_cast<void>(napi_delete_reference(env, kept_));
  kept_ = nullptr;
  kept_count_ = 0;
}

void PathMemory::release(napi_env env) noexcept {
  forget(env);
  // Never set back, so a change encoded after this still gets its paths but leaves nothing behind.
  released_ = true;
}

}  // namespace tarnel::node
