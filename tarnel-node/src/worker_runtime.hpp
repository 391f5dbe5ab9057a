#pragma once

// The process-wide runtime on which every read runs: one io_context served by two
// threads named "tarnel-git", shared by all JavaScript environments.

#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

namespace tarnel::node {

inline constexpr int RUNTIME_WORKER_THREADS = 2;
inline constexpr const char* RUNTIME_THREAD_NAME = "tarnel-git";

// Load-time: builds the runtime once and parks it until the first environment takes
// it. On failure the process is aborted, since nothing could report the error.
void setup_runtime() noexcept;

// Makes a runtime active if none is: the parked one, or a freshly built one after an
// earlier runtime was retired.
std::expected<void, std::string> activate_runtime();

// Takes the active runtime out of service when `env_count` is zero, checked under the
// same lock that activation takes. The shutdown finishes in the background.
void retire_runtime_if_unused(const std::atomic<std::size_t>& env_count) noexcept;

// The active runtime's executor; empty when no environment holds the runtime.
std::optional<asio::io_context::executor_type> runtime_executor() noexcept;

}  // namespace tarnel::node
