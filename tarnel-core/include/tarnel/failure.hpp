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

struct ReadFailure {
  FailureKind kind;
  std::string message;
  std::string stderr_text;  // git's standard error, lossily decoded; never trimmed
  std::optional<std::int32_t> exit_code;

  friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};

ReadFailure new_failure(FailureKind kind, std::string_view message);

// Replaces stderr and exit code together; kind and message stay.
ReadFailure with_output(ReadFailure failure, std::span<const std::byte> stderr_bytes,
                        std::optional<std::int32_t> exit_code);
ReadFailure with_output(ReadFailure failure, std::string_view stderr_bytes,
                        std::optional<std::int32_t> exit_code);

}  // namespace tarnel
