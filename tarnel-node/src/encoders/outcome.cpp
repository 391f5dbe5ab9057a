/*
 * Moves a finished read's value or failure into the WorktreeOutcome that encode_outcome takes,
 * filling exactly one of its two members.
 */
#include "encoders/outcome.hpp"

#include <string>
#include <utility>

namespace tarnel::node {

WorktreeOutcome to_outcome(std::expected<WorktreeState, ReadFailure> result) {
  if (result) return WorktreeOutcome{.state = std::move(*result), .error = std::nullopt};
  // `result` was taken by value, so its strings can be moved out.
  ReadFailure& failure = result.error();
  return WorktreeOutcome{
      .state = std::nullopt,
      .error =
          OutcomeError{
              .kind = std::string(as_str(failure.kind)),
              .message = std::move(failure.message),
              .stderr_text = std::move(failure.stderr_text),
              .exit_code = failure.exit_code,
              .reason = failure.reason ? std::optional<std::string>(as_str(*failure.reason)) : std::nullopt,
          },
  };
}

}  // namespace tarnel::node
