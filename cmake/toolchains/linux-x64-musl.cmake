# Release binary for linux-x64 (musl): see linux-musl-zig.cmake.
set(TARNEL_PREBUILD_PLATFORM linux-x64-musl)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include("${CMAKE_CURRENT_LIST_DIR}/linux-musl-zig.cmake")
