/*
 * Turns failure kinds and reasons into fixed names through tables indexed by enumerator value, and
 * builds the ReadFailure values that reads return. new_failure makes one with only a kind and a
 * message; with_output then adds a run's stderr and exit code.
 */
#include "tarnel/failure.hpp"

#include <array>
#include <utility>

#include "sys/text.hpp"

namespace tarnel {

namespace {

// Entries must stand in the enum's order. A missing one would still compile, as an empty name,
// since the array's size comes from the count.
constexpr std::array<std::string_view, FAILURE_KIND_COUNT> FAILURE_KIND_NAMES = {
    "timeout", "missing_git", "missing_worktree", "failed", "invalid_output", "output_limit", "io",
};

static_assert(static_cast<std::size_t>(FailureKind::io) + 1 == FAILURE_KIND_COUNT);

constexpr std::array<std::string_view, FAILURE_REASON_COUNT> FAILURE_REASON_NAMES = {"not_repository",
                                                                                     "bare_repository"};

static_assert(static_cast<std::size_t>(FailureReason::bare_repository) + 1 == FAILURE_REASON_COUNT);

}  // namespace

std::string_view as_str(FailureKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  // A value outside the enumeration can only come from a cast; name it rather than read past the table.
  return index < FAILURE_KIND_NAMES.size() ? FAILURE_KIND_NAMES[index] : std::string_view{"io"};
}

std::string_view as_str(FailureReason reason) noexcept {
  const auto index = static_cast<std::size_t>(reason);
  return index < FAILURE_REASON_NAMES.size() ? FAILURE_REASON_NAMES[index] : std::string_view{"not_repository"};
}

// Copies the message, so a caller may pass a view of a local string, as classify_spawn_error does.
ReadFailure new_failure(FailureKind kind, std::string_view message) {
  return ReadFailure{kind, std::string(message), std::string(), std::nullopt, std::nullopt};
}

// Overwrites both fields, so an absent exit code clears an earlier one; kind, message and reason
// stay.
ReadFailure with_output(ReadFailure failure, std::string_view stderr_bytes, std::optional<std::int32_t> exit_code) {
  failure.stderr_text = lossy_utf8(stderr_bytes);
  failure.exit_code = exit_code;
  return failure;
}

ReadFailure with_output(ReadFailure failure, std::span<const std::byte> stderr_bytes,
                        std::optional<std::int32_t> exit_code) {
  const std::string_view bytes(reinterpret_cast<const char*>(stderr_bytes.data()), stderr_bytes.size());
  // The string_view argument selects the overload above, so this does not call itself.
  return with_output(std::move(failure), bytes, exit_code);
}

}  // namespace tarnel
