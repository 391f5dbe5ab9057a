#pragma once

// What every git run of a read obeys, and the environment it is given: shared by the read
// and by the runs beneath it, which know nothing else of a read's options.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel {

// The budget of one read, from its start (waiting for a process slot included) to git's reap.
inline constexpr std::chrono::seconds READ_TIMEOUT{30};
// The most bytes kept of each of git's two streams; one more fails the read.
inline constexpr std::size_t MAX_OUTPUT_BYTES = 268435456;
// The most git processes of this process alive at once; further reads queue in FIFO order.
inline constexpr std::size_t GIT_PROCESS_LIMIT_PERMITS = 8;
// After git was killed, how long its stderr is still read (a descendant may hold it open).
inline constexpr std::chrono::milliseconds STDERR_DRAIN_WINDOW{100};

// One variable of the environment git runs with.
struct EnvPair {
  std::string name;   // arbitrary bytes
  std::string value;  // arbitrary bytes

  friend bool operator==(const EnvPair&, const EnvPair&) = default;
};
using EnvList = std::vector<EnvPair>;

// What a cancelled read completes with. Callers tell a cancellation by their own record of
// having asked for one, never by this value: a read that had finished when the request
// arrived completes with its real result.
inline constexpr std::string_view CANCELLED_MESSAGE = "git status was cancelled";

}  // namespace tarnel
