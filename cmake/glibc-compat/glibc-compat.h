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

// The rest is what glibc-compat.cpp defines and its check program calls; nothing else uses
// it. Declared once here so that the two agree.
#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 35) && defined(__cplusplus)
#include <stddef.h>
#include <stdint.h>
extern "C" {
// glibc's layout for every architecture but 32-bit x86 and Arm, which we do not build for.
struct dl_find_object {
  unsigned long long dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  struct link_map* dlfo_link_map;
  void* dlfo_eh_frame;
  unsigned long long dlfo_reserved[7];
};
int _dl_find_object(void* address, struct dl_find_object* result);
int getentropy(void* buffer, size_t length);
uint32_t arc4random(void);
}
#endif

// Kernel headers that old are missing the number; it is 434 on every architecture.
#include <sys/syscall.h>
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
