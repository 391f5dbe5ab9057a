/*
 * Adds the status bar's optional values to a state object that already exists. define_status_bar
 * gathers a descriptor for each value that is present, building the nested counts and operation
 * objects on the way, and defines them all with one Node-API call at the end. A failed step hands
 * its error straight up, so a value that could not be made leaves the state object without any of
 * these properties.
 */
#include "encoders/status_bar.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tarnel::node {
namespace {

NapiResult<napi_value> number(napi_env env, std::uint32_t value) {
  napi_value result = nullptr;
  if (auto made = check(napi_create_uint32(env, value, &result),
                        "Failed to convert an unsigned 32-bit value into a JavaScript number");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  return result;
}

// Makes an object from the first `count` descriptors. Callers with optional fields fill the array
// from the front, so the slots after `count` are still zeroed and must not reach
// napi_define_properties.
template <std::size_t N>
NapiResult<napi_value> object_with(napi_env env, const std::array<napi_property_descriptor, N>& properties,
                                   std::size_t count) {
  napi_value object = nullptr;
  if (auto made = check(napi_create_object(env, &object), "Failed to create object"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (auto defined = check(napi_define_properties(env, object, count, properties.data()),
                           "Failed to define properties");
      !defined) {
    return std::unexpected(std::move(defined.error()));
  }
  return object;
}

// All nine counts are defined, zeros included, in the order of `fields`. The size 9 is written for
// both arrays and must be changed in both when a count is added.
NapiResult<napi_value> counts_object(napi_env env, const StatusCounts& counts) {
  const std::array<std::pair<const char*, std::uint32_t>, 9> fields{{
      {"staged", counts.staged},
      {"modified", counts.modified},
      {"deleted", counts.deleted},
      {"renamed", counts.renamed},
      {"copied", counts.copied},
      {"typeChanged", counts.type_changed},
      {"conflicted", counts.conflicted},
      {"untracked", counts.untracked},
      {"submodules", counts.submodules},
  }};
  std::array<napi_property_descriptor, 9> properties{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto value = number(env, fields[i].second);
    if (!value) return value;
    properties[i] = data_property(fields[i].first, *value);
  }
  return object_with(env, properties, properties.size());
}

// These strings are what JavaScript sees as operation.kind, so changing one changes the interface.
// The switch has no default.
std::string_view kind_name(OperationKind kind) noexcept {
  switch (kind) {
    case OperationKind::merge:
      return "merge";
    case OperationKind::rebase:
      return "rebase";
    case OperationKind::rebase_interactive:
      return "rebase-interactive";
    case OperationKind::am:
      return "am";
    case OperationKind::cherry_pick:
      return "cherry-pick";
    case OperationKind::revert:
      return "revert";
    case OperationKind::bisect:
      return "bisect";
  }
  // Reached only by a value that none of the cases names; the function still has to return
  // something.
  return "merge";
}

// `count` is both the next free slot and the number filled. With a total of 5 and no step, kind
// takes slot 0 and total slot 1, and object_with gets 2, so no gap is left where step would be.
NapiResult<napi_value> operation_object(napi_env env, const Operation& operation) {
  std::array<napi_property_descriptor, 3> properties{};
  std::size_t count = 0;
  auto kind = create_string(env, kind_name(operation.kind));
  if (!kind) return kind;
  properties[count++] = data_property("kind", *kind);
  if (operation.step) {
    auto step = number(env, *operation.step);
    if (!step) return step;
    properties[count++] = data_property("step", *step);
  }
  if (operation.total) {
    auto total = number(env, *operation.total);
    if (!total) return total;
    properties[count++] = data_property("total", *total);
  }
  return object_with(env, properties, count);
}

}  // namespace

// Five slots are enough for everything: ahead and behind come as a pair, the other three singly.
// Presence is what is tested, not the value, so a stash count of 0 is still defined as stashCount:
// 0.
NapiResult<void> define_status_bar(napi_env env, napi_value object, const WorktreeState& state) {
  std::array<napi_property_descriptor, 5> properties{};
  std::size_t count = 0;
  if (state.ahead_behind) {
    auto ahead = number(env, state.ahead_behind->ahead);
    if (!ahead) return std::unexpected(std::move(ahead.error()));
    auto behind = number(env, state.ahead_behind->behind);
    if (!behind) return std::unexpected(std::move(behind.error()));
    properties[count++] = data_property("ahead", *ahead);
    properties[count++] = data_property("behind", *behind);
  }
  if (state.stash_count) {
    auto stash = number(env, *state.stash_count);
    if (!stash) return std::unexpected(std::move(stash.error()));
    properties[count++] = data_property("stashCount", *stash);
  }
  if (state.counts) {
    auto counts = counts_object(env, *state.counts);
    if (!counts) return std::unexpected(std::move(counts.error()));
    properties[count++] = data_property("counts", *counts);
  }
  if (state.operation) {
    auto operation = operation_object(env, *state.operation);
    if (!operation) return std::unexpected(std::move(operation.error()));
    properties[count++] = data_property("operation", *operation);
  }
  // With nothing present the object is left untouched.
  if (count == 0) return {};
  return check(napi_define_properties(env, object, count, properties.data()), "Failed to define properties");
}

}  // namespace tarnel::node
