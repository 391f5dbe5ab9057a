#pragma once

#include "binding/napi.hpp"

namespace tarnel::node {

// Test-only users of the stream, defined when TARNEL_TEST_EXPORTS=1 at load:
//   testCountingStream(count, periodMs, onValue, onClose, failEncodingAt, closeWithError)
//     delivers 0, 1, .. count - 1 (forever when count < 0), one per period, then closes
//     from the native side (with an Error when closeWithError); the value failEncodingAt
//     fails to encode, with a pending TypeError. Returns the stream's handle.
//   testCountingStreamsRunning() is the number of such works still running.
ExportRow counting_stream_export() noexcept;
ExportRow counting_streams_running_export() noexcept;

}  // namespace tarnel::node
