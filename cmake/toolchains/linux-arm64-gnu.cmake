# Release binary for linux-arm64 (glibc), with Debian's cross compiler: see
# linux-glibc-sysroot.cmake.
set(TARNEL_PREBUILD_PLATFORM linux-arm64-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# C is enabled too (a bench tool); CMake's own checks, FindThreads among them, compile with
# it: a host cc there found pthread_create in the build machine's libc.
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
include("${CMAKE_CURRENT_LIST_DIR}/linux-glibc-sysroot.cmake")

# Debian's cross compiler searches /usr/aarch64-linux-gnu/include, which holds the current
# glibc's headers beside its C++ headers, before any sysroot. Only the compiler's own
# headers and the sysroot's are named instead.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE _gcc_major
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE _gcc_include
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(_cxx_include /usr/aarch64-linux-gnu/include/c++/${_gcc_major})
set(CMAKE_CXX_FLAGS_INIT "-nostdinc")
set(CMAKE_C_FLAGS_INIT "-nostdinc")
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${_gcc_include} ${CMAKE_SYSROOT}/usr/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
  ${_cxx_include} ${_cxx_include}/aarch64-linux-gnu ${_cxx_include}/backward
  ${_gcc_include} ${CMAKE_SYSROOT}/usr/include)
