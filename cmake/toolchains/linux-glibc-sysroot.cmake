# Shared part of the release-binary toolchains: Debian's g++ 12 compiles, and links against
# the old glibc in the sysroot that scripts/release/prebuilds.sh unpacked, so that the binary binds
# only to symbol versions that old; libcrypto and Asio come from the staged dependency
# folder, never from the build machine's /usr. Expects TARNEL_PREBUILD_PLATFORM.
set(CMAKE_SYSTEM_NAME Linux)
get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/../../build/prebuild/${TARNEL_PREBUILD_PLATFORM}" ABSOLUTE)
set(CMAKE_SYSROOT "${_root}/sysroot")
if(NOT EXISTS "${CMAKE_SYSROOT}/usr/include/features.h")
  message(FATAL_ERROR "no glibc sysroot in ${CMAKE_SYSROOT}: run `npm run prebuilds`")
endif()
set(CMAKE_FIND_ROOT_PATH "${_root}/deps")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# g++ searches its own prefix (/usr/lib/<triplet>, the build machine's glibc) before the
# sysroot; the sysroot's library folders named first win.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${CMAKE_SYSROOT}/usr/lib -L${CMAKE_SYSROOT}/lib")
endforeach()
