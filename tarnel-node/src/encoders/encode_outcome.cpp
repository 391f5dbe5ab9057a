/*
 * Turns the native result of a worktree read into a JavaScript object with an optional state and
 * an optional error. Values are made first and then attached to a new object, and the first
 * Node-API call that fails ends the encoding, its error passed up unchanged through each caller.
 * Path and entry arrays are built by a StateArrays, either local to one call or supplied by the
 * caller. Encoding uses up the outcome, because the text of its paths is taken and not copied.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "encoders/outcome.hpp"

#include "binding/builtins.hpp"
#include "encoders/state_arrays.hpp"
#include "encoders/status_bar.hpp"

namespace tarnel::node {
namespace {

NapiResult<napi_value> create_object(napi_env env) {
  napi_value object = nullptr;
  if (auto made = check(napi_create_object(env, &object), "Failed to create object"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return object;
}

// A new object whose first properties are defined in one call, in the given order.
NapiResult<napi_value> create_object_with(napi_env env, std::span<const napi_property_descriptor> properties) {
  // The order of the descriptors is the order in which JavaScript lists the keys. Whatever
  // set_property adds later comes after them.
  auto object = create_object(env);
  if (!object) return object;
  if (auto defined = check(napi_define_properties(env, *object, properties.size(), properties.data()),
                           "Failed to define properties");
      !defined) {
    return std::unexpected(std::move(defined.error()));
  }
  return object;
}

NapiResult<void> set_property(napi_env env, napi_value object, const char* name, napi_value value) {
  // An ordinary assignment, used for properties that are present only sometimes, after the object
  // has its fixed ones.
  return check(napi_set_named_property(env, object, name, value), "Failed to set property");
}

NapiResult<void> set_string_property(napi_env env, napi_value object, const char* name, const std::string& text) {
  auto value = create_string(env, text);
  if (!value) return std::unexpected(std::move(value.error()));
  return set_property(env, object, name, *value);
}

// upstream?, upstreamInSync?, entries: defined, as data properties no setter of a caller sees.
NapiResult<void> define_details(napi_env env, napi_value object, const StatusDetails& details, napi_value entries) {
  // Sized for the largest case. Slots are filled without gaps and only the first `count` are
  // passed on: with no upstream but a known sync flag, upstreamInSync takes slot 0, entries slot
  // 1, and count is 2.
  std::array<napi_property_descriptor, 3> properties{};
  std::size_t count = 0;
  if (details.upstream) {
    auto upstream = create_string(env, *details.upstream);
    if (!upstream) return std::unexpected(std::move(upstream.error()));
    properties[count++] = data_property("upstream", *upstream);
  }
  // Tests whether the flag is known, not its value: a known false still defines upstreamInSync as
  // false, while an unknown one leaves the property out.
  if (details.upstream_in_sync) {
    napi_value in_sync = nullptr;
    if (auto got = check(napi_get_boolean(env, *details.upstream_in_sync, &in_sync), "Failed to get a boolean"); !got) {
      return got;
    }
    properties[count++] = data_property("upstreamInSync", in_sync);
  }
  properties[count++] = data_property("entries", entries);
  return check(napi_define_properties(env, object, count, properties.data()), "Failed to define properties");
}

// Takes the text of the state's paths, the last slice of its arrays.
NapiResult<napi_value> encode_state(napi_env env, WorktreeState& state, StateArrays& arrays) {
  napi_value dirty_count = nullptr;
  if (auto made = check(napi_create_uint32(env, state.dirty_count, &dirty_count),
                        "Failed to convert an unsigned 32-bit value into a JavaScript number");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  auto fingerprint = create_string(env, state.status_fingerprint);
  if (!fingerprint) return fingerprint;
  // With details, the entries take their paths from the strings made for `paths`.
  if (auto added = arrays.add(env, state.paths, state.details ? &*state.details : nullptr); !added) {
    return std::unexpected(std::move(added.error()));
  }
  // From here on state.paths may be empty, since arrays.add took its text, so nothing below may
  // rely on it.
  auto both = arrays.arrays(env);
  if (!both) return std::unexpected(std::move(both.error()));
  napi_value paths = both->paths;
  // Used only when the state has details; without them the object gets no entries property at all.
  napi_value entries = both->entries;

  const std::array properties{
      data_property("dirtyCount", dirty_count),
      data_property("statusFingerprint", *fingerprint),
      data_property("paths", paths),
  };
  auto object = create_object_with(env, properties);
  if (!object) return object;
  // A missing head or branch leaves its property off the object, rather than setting it to null or
  // undefined.
  if (state.head) {
    if (auto set = set_string_property(env, *object, "head", *state.head); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (state.branch) {
    if (auto set = set_string_property(env, *object, "branch", *state.branch); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (state.details) {
    if (auto added = define_details(env, *object, *state.details, entries); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  if (auto added = define_status_bar(env, *object, state); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return object;
}

// The three texts are always present, even when empty; exitCode and reason appear only when the
// error carries them.
NapiResult<napi_value> encode_error(napi_env env, const OutcomeError& error) {
  auto kind = create_string(env, error.kind);
  if (!kind) return kind;
  auto message = create_string(env, error.message);
  if (!message) return message;
  auto stderr_text = create_string(env, error.stderr_text);
  if (!stderr_text) return stderr_text;

  const std::array properties{
      data_property("kind", *kind),
      data_property("message", *message),
      data_property("stderr", *stderr_text),
  };
  auto object = create_object_with(env, properties);
  if (!object) return object;
  // Checks for presence, so an exit code of 0 is still reported.
  if (error.exit_code) {
    napi_value exit_code = nullptr;
    if (auto made = check(napi_create_int32(env, *error.exit_code, &exit_code),
                          "Failed to convert a signed 32-bit value into a JavaScript number");
        !made) {
      return std::unexpected(std::move(made.error()));
    }
    if (auto set = set_property(env, *object, "exitCode", exit_code); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (error.reason) {
    if (auto set = set_string_property(env, *object, "reason", *error.reason); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return object;
}

}  // namespace

NapiResult<napi_value> encode_outcome(napi_env env, WorktreeOutcome outcome) {
  StateArrays arrays;
  auto encoded = encode_outcome(env, std::move(outcome), arrays);
  // Runs whether encoding succeeded or failed, which is why the result is held in `encoded` and
  // not returned directly.
  arrays.release(env);
  return encoded;
}

// Leaves `arrays` unreleased on every path, including failures, so the caller that owns it must
// call release. State and error are independent: both may be set, and with neither the result is
// an empty object.
NapiResult<napi_value> encode_outcome(napi_env env, WorktreeOutcome outcome, StateArrays& arrays) {
  auto object = create_object(env);
  if (!object) return object;
  if (outcome.state) {
    auto state = encode_state(env, *outcome.state, arrays);
    if (!state) return state;
    if (auto set = set_property(env, *object, "state", *state); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (outcome.error) {
    auto error = encode_error(env, *outcome.error);
    if (!error) return error;
    if (auto set = set_property(env, *object, "error", *error); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return object;
}

}  // namespace tarnel::node
