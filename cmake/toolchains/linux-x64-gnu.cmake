# Release binary for linux-x64 (glibc): see linux-glibc-sysroot.cmake.
set(TARNEL_PREBUILD_PLATFORM linux-x64)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER g++)
include("${CMAKE_CURRENT_LIST_DIR}/linux-glibc-sysroot.cmake")
