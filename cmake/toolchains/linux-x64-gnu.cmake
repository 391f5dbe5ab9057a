# Release binary for linux-x64 (glibc): see linux-glibc-sysroot.cmake.
set(TARNEL_PREBUILD_PLATFORM linux-x64-gnu)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER g++)
# C is enabled too (a bench tool); CMake's own checks, FindThreads among them, compile with
# it, so it must link against the sysroot as well.
set(CMAKE_C_COMPILER gcc)
include("${CMAKE_CURRENT_LIST_DIR}/linux-glibc-sysroot.cmake")
