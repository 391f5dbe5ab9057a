#pragma once

// The process-wide runtime on which every read runs: one io_context served by two
// threads named "tarnel-git", shared by all JavaScript environments.

#include <optional>

#include <asio/io_context.hpp>

#include "binding/napi.hpp"

namespace tarnel::node {

inline constexpr int RUNTIME_WORKER_THREADS = 2;
inline constexpr const char* RUNTIME_THREAD_NAME = "tarnel-git";

// Load-time: builds the runtime once and parks it until the first environment takes
// it. On failure the process is aborted, since nothing could report the error.
void setup_runtime() noexcept;

// Holds the runtime for `env` from now until the environment's teardown: the first
// holder makes a runtime active (the parked one, or a fresh one after an earlier runtime
// was retired), the last one to go retires it. Main thread and worker threads alike.
NapiResult<void> hold_runtime(napi_env env) noexcept;

// The active runtime's executor; empty when no environment holds the runtime.
std::optional<asio::io_context::executor_type> runtime_executor() noexcept;

}  // namespace tarnel::node
