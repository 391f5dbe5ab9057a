// Definitions that a release binary links in when it is built against an old glibc: entry
// points that our code, libcrypto or the static libstdc++ and libgcc (built against Debian's
// current glibc) call and that the oldest glibc we load on lacks, or that the old sysroot
// cannot bind to a version. All of them stay hidden (the version script exports only the
// module's entry point), so they never stand in for glibc's own in another object.
#include <errno.h>
#include <link.h>
#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// The sysroot's kernel headers predate getrandom (Linux 3.17).
#ifndef SYS_getrandom
#if defined(__x86_64__)
#define SYS_getrandom 318
#elif defined(__aarch64__)
#define SYS_getrandom 278
#else
#error "getrandom's system call number is not known for this architecture"
#endif
#endif

extern "C" {

// glibc 2.32. In the C locale strerror_l gives the table's untranslated text, which has
// static storage, and is thread-safe; only for a number it does not know does it format
// "Unknown error N" where this one returns null. (The table itself, sys_errlist, links only
// with a deprecation warning.)
const char* strerrordesc_np(int error_number) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (c_locale == locale_t{}) return nullptr;
  const char* text = strerror_l(error_number, c_locale);
  return strncmp(text, "Unknown error", 13) == 0 ? nullptr : text;
}

// glibc 2.32; libstdc++ skips atomic reference counting while this says the process has one
// thread. Never claiming so is always correct: the add-on starts threads of its own anyway.
char __libc_single_threaded = 0;

// glibc 2.25 (libcrypto's seeding, std::random_device): the same contract over the system
// call it wraps, which every kernel that Node 18 supports has.
int getentropy(void* buffer, size_t length) {
  if (length > 256) {
    errno = EIO;
    return -1;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    long got = syscall(SYS_getrandom, out, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    out += got;
    length -= static_cast<size_t>(got);
  }
  return 0;
}

// glibc 2.36 (std::random_device's default source). It cannot fail, so neither may this.
uint32_t arc4random() {
  uint32_t value;
  if (getentropy(&value, sizeof value) != 0) abort();
  return value;
}

// glibc 2.35. libgcc's unwinder asks it for the unwind tables of the object holding a code
// address and has no other way once it was built against a glibc that has it (struct
// dl_find_object is declared in glibc-compat.h).

namespace {
struct FindObject {
  uintptr_t address;
  dl_find_object* result;
  bool found;
};

int find_object_in(dl_phdr_info* info, size_t, void* data) {
  auto* query = static_cast<FindObject*>(data);
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  bool contains = false;
  void* eh_frame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      uintptr_t end = start + segment.p_memsz;
      if (start < low) low = start;
      if (end > high) high = end;
      if (query->address >= start && query->address < end) contains = true;
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      eh_frame = reinterpret_cast<void*>(start);
    }
  }
  if (!contains) return 0;
  *query->result = dl_find_object{};
  query->result->dlfo_map_start = reinterpret_cast<void*>(low);
  query->result->dlfo_map_end = reinterpret_cast<void*>(high);
  query->result->dlfo_eh_frame = eh_frame;
  query->found = true;
  return 1;
}
}  // namespace

int _dl_find_object(void* address, dl_find_object* result) {
  FindObject query{reinterpret_cast<uintptr_t>(address), result, false};
  dl_iterate_phdr(find_object_in, &query);
  return query.found ? 0 : -1;
}

}
