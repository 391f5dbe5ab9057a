/*
 * Parses output that a script supplies in pieces and gives back a promise for the encoded outcome.
 * The Buffers are first copied on the JavaScript thread by start, which then passes parse_pieces
 * as the work and encode_outcome as the encoder to start_assembling_call. Slices handed over
 * during parsing go through add_state_slice into a StateArrays, and the rest of the outcome comes
 * from the parser's finish.
 */
#include "test_exports/sliced_outcome.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/promise_call.hpp"
#include "encoders/outcome.hpp"
#include "encoders/state_arrays.hpp"
#include "read/status.hpp"

namespace tarnel::node {
namespace {

// Parameters are taken by value so that the coroutine's frame owns them: it may still run after
// start has returned.
asio::awaitable<WorktreeOutcome> parse_pieces(std::vector<std::string> pieces, bool details,
                                              PartSink<StateArrays> slices) {
  StatusStreamParser parser(ParseOptions{.details = details});
  for (const std::string& piece : pieces) {
    parser.feed(piece);
    // With no slice to take, nothing is handed over for this piece, so there can be fewer slices
    // than pieces.
    if (std::optional<StateSlice> slice = parser.take_slice(1)) slices.hand_over(std::move(*slice), add_state_slice);
  }
  co_return to_outcome(parser.finish());
}

NapiResult<std::vector<std::string>> buffers(napi_env env, napi_value array) {
  std::uint32_t length = 0;
  if (auto read = check(napi_get_array_length(env, array, &length), "Expected an array"); !read) {
    return std::unexpected(std::move(read.error()));
  }
  std::vector<std::string> pieces;
  for (std::uint32_t at = 0; at < length; ++at) {
    napi_value element = nullptr;
    if (auto got = check(napi_get_element(env, array, at, &element), "Failed to read an element"); !got) {
      return std::unexpected(std::move(got.error()));
    }
    void* data = nullptr;
    std::size_t size = 0;
    if (auto read = check(napi_get_buffer_info(env, element, &data, &size), "Expected a Buffer"); !read) {
      return std::unexpected(std::move(read.error()));
    }
    // Copied, because the Buffer's memory belongs to JavaScript, which may change or collect it
    // before the runtime parses it.
    pieces.emplace_back(static_cast<const char*>(data), size);
  }
  return pieces;
}

NapiResult<napi_value> start(napi_env env, napi_callback_info info) {
  auto args = callback_args<2>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  auto pieces = buffers(env, args->argv[0]);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  bool details = false;
  if (auto read = check(napi_get_value_bool(env, args->argv[1], &details), "Expected a boolean"); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // Both arguments are converted by now, so a bad one starts no work. The lambda borrows this
  // frame's locals, while parse_pieces gets its own values.
  auto call = start_assembling_call<WorktreeOutcome, StateArrays>(
      env, [&](PartSink<StateArrays> slices) { return parse_pieces(std::move(*pieces), details, std::move(slices)); },
      encode_outcome);
  if (!call) return std::unexpected(std::move(call.error()));
  return call->promise;
}

napi_value sliced_outcome_entry(napi_env env, napi_callback_info info) noexcept {
  return return_or_throw(env, start(env, info));
}

}  // namespace

ExportRow sliced_outcome_export() noexcept {
  return ExportRow{
      .js_name = "testSlicedOutcome",
      .native_name = "sliced_outcome",
      .callback = sliced_outcome_entry,
      .test_only = true,
  };
}

}  // namespace tarnel::node
