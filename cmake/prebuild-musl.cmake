# Included at the end of project() by the musl prebuild presets (CMAKE_PROJECT_INCLUDE):
# the release binary for musl, stripped as shipped. zig links libc++ in statically by
# itself; musl has no symbol versions, so there is no compatibility layer as for glibc.

# Asio 1.22's execution headers use std::terminate, std::make_exception_ptr and
# std::runtime_error without including <exception> or <stdexcept>; libstdc++ and older
# libc++ brought those in through <memory>, libc++ 19 in C++23 mode no longer does. Every
# Asio header starts with "asio/detail/config.hpp", so a copy of that one header that names
# the two includes Asio needs, then goes on to the real one, mends the lot. The quoted
# include is looked up in the include path, so the overlay found first wins.
set(_overlay "${CMAKE_BINARY_DIR}/asio-include-overlay")
file(CONFIGURE OUTPUT "${_overlay}/asio/detail/config.hpp" CONTENT [[
// Written by cmake/prebuild-musl.cmake: the standard headers Asio 1.22 uses without including.
#include <exception>
#include <stdexcept>
#include_next "asio/detail/config.hpp"
]])
include_directories(BEFORE SYSTEM "${_overlay}")

string(APPEND CMAKE_MODULE_LINKER_FLAGS " -s")
