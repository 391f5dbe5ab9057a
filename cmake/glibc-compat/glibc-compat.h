// Included first in every translation unit of a release binary that links against an old
// glibc (see cmake/prebuild.cmake). It declares the few newer entry points the code calls
// and that glibc-compat.cpp supplies inside the add-on; on a current glibc it is empty.
#pragma once
#include <features.h>

#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 32)
#ifdef __cplusplus
extern "C" {
#endif
const char* strerrordesc_np(int error_number);
#ifdef __cplusplus
}
#endif
#endif

// Kernel headers that old are missing the number; it is 434 on every architecture.
#include <sys/syscall.h>
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
