#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnel {

// The order is fixed: the binding indexes its name table by it.
enum class FailureKind : std::uint8_t {
  timeout,
  missing_git,
  missing_worktree,
  failed,
  invalid_output,
  output_limit,
  io,
};

inline constexpr std::size_t FAILURE_KIND_COUNT = 7;

// Canonical name, as it reaches JavaScript.
std::string_view as_str(FailureKind kind) noexcept;

// What a `failed` read's directory is, when that explains the failure; decided from the
// directory and git's own answers, never from git's message text. The order is fixed: the
// binding indexes its name table by it.
enum class FailureReason : std::uint8_t {
  not_repository,   // no repository at the directory or above it, where git looks for one
  bare_repository,  // git finds a repository there without a work tree (bare, or a git directory)
};

inline constexpr std::size_t FAILURE_REASON_COUNT = 2;

// Canonical name, as it reaches JavaScript.
std::string_view as_str(FailureReason reason) noexcept;

struct ReadFailure {
  FailureKind kind;
  std::string message;
  std::string stderr_text;  // git's standard error, lossily decoded; never trimmed
  std::optional<std::int32_t> exit_code;
  std::optional<FailureReason> reason{};  // only on `failed`

  friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};

ReadFailure new_failure(FailureKind kind, std::string_view message);

// Replaces stderr and exit code together; kind and message stay.
ReadFailure with_output(ReadFailure failure, std::span<const std::byte> stderr_bytes,
                        std::optional<std::int32_t> exit_code);
ReadFailure with_output(ReadFailure failure, std::string_view stderr_bytes, std::optional<std::int32_t> exit_code);

}  // namespace tarnel
