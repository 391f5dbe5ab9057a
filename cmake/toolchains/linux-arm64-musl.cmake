# Release binary for linux-arm64 (musl): see linux-musl-zig.cmake.
set(TARNEL_PREBUILD_PLATFORM linux-arm64-musl)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/linux-musl-zig.cmake")
