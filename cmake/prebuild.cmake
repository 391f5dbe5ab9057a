# Included at the end of project() by the prebuild presets (CMAKE_PROJECT_INCLUDE): turns
# the ordinary build into one that yields the release binaries of the npm package. The
# toolchain file gives an old glibc as sysroot; this file keeps our current g++ and its
# static libstdc++ working against it.

# The libstdc++ headers come from the compiler, configured against Debian's current glibc:
# its c++config.h promises pthread_cond_clockwait and pthread_mutex_clocklock (glibc 2.30),
# which the inline code of <mutex> and <condition_variable> then calls. A copy without those
# promises, found first, makes the headers use the older timed calls.
set(_cxxconfig "")
foreach(dir IN LISTS CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(EXISTS "${dir}/bits/c++config.h")
    set(_cxxconfig "${dir}/bits/c++config.h")
    break()
  endif()
endforeach()
if(NOT _cxxconfig)
  message(FATAL_ERROR "bits/c++config.h not found in ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}")
endif()
file(READ "${_cxxconfig}" _text)
foreach(macro _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
              _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK)
  string(REGEX REPLACE "\n#define ${macro} 1" "\n/* #undef ${macro} (older glibc) */" _text "${_text}")
endforeach()
set(_overlay "${CMAKE_BINARY_DIR}/glibc-compat-include")
file(CONFIGURE OUTPUT "${_overlay}/bits/c++config.h" CONTENT "${_text}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_cxxconfig}")

include_directories(BEFORE SYSTEM "${_overlay}")
add_compile_options(-include "${CMAKE_CURRENT_LIST_DIR}/glibc-compat/glibc-compat.h")

# No libstdc++ or libgcc_s of the user's system; stripped, as shipped.
string(APPEND CMAKE_MODULE_LINKER_FLAGS " -static-libstdc++ -static-libgcc -s")

add_library(tarnel-glibc-compat OBJECT "${CMAKE_CURRENT_LIST_DIR}/glibc-compat/glibc-compat.cpp")
# Made before the root file sets its defaults for every target.
set_target_properties(tarnel-glibc-compat PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden)
# The add-on's target and the project's warning set exist only once the root directory has
# been read.
function(_tarnel_prebuild_finish)
  target_link_libraries(tarnel-node PRIVATE tarnel-glibc-compat)
  target_compile_options(tarnel-glibc-compat PRIVATE ${TARNEL_WARNINGS})
  target_compile_options(glibc-compat-check PRIVATE ${TARNEL_WARNINGS})
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _tarnel_prebuild_finish)

# Run by scripts/configs/portability-test.sh where the binaries are meant to load.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static-libstdc++ -static-libgcc")
add_executable(glibc-compat-check "${CMAKE_CURRENT_LIST_DIR}/glibc-compat/glibc-compat-check.cpp")
target_link_libraries(glibc-compat-check PRIVATE tarnel-glibc-compat)
set_target_properties(glibc-compat-check PROPERTIES EXCLUDE_FROM_ALL ON)
