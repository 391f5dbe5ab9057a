// Runs where a release binary is meant to load (an old distribution's root, qemu-user) and
// proves that the definitions of glibc-compat.cpp behave like glibc's own there, including
// the unwinder's use of _dl_find_object: a thrown exception that is not caught there ends
// the program in std::terminate.
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <stdexcept>
#include <string>

// _dl_find_object, getentropy and arc4random are declared by glibc-compat.h, which the build
// includes first in every file.

namespace {
int failures = 0;

void expect(bool ok, const char* what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

[[gnu::noinline]] void throw_through(int depth) {
  if (depth == 0) throw std::runtime_error("through three frames");
  throw_through(depth - 1);
  asm volatile("");
}
}  // namespace

int main() {
  expect(strcmp(strerrordesc_np(ENOENT), "No such file or directory") == 0, "strerrordesc_np(ENOENT)");
  expect(strerrordesc_np(-1) == nullptr && strerrordesc_np(100000) == nullptr,
         "strerrordesc_np of an unknown number is null");

  unsigned char bytes[256] = {};
  expect(getentropy(bytes, sizeof bytes) == 0, "getentropy of 256 bytes");
  int zero = 0;
  for (unsigned char byte : bytes) zero += byte == 0;
  expect(zero < 32, "getentropy filled the buffer");
  unsigned char more[257];
  errno = 0;
  expect(getentropy(more, sizeof more) == -1 && errno == EIO, "getentropy of 257 bytes fails with EIO");
  expect(arc4random() != arc4random() || arc4random() != arc4random(), "arc4random varies");

  dl_find_object found{};
  auto* code = reinterpret_cast<void*>(&throw_through);
  expect(_dl_find_object(code, &found) == 0 && found.dlfo_map_start <= code && code < found.dlfo_map_end &&
             found.dlfo_eh_frame != nullptr,
         "_dl_find_object finds this program and its unwind table");
  expect(_dl_find_object(reinterpret_cast<void*>(16), &found) == -1, "_dl_find_object of an unmapped address");

  std::string caught;
  try {
    throw_through(3);
  } catch (const std::exception& e) {
    caught = e.what();
  }
  expect(caught == "through three frames", "an exception unwinds and is caught");

  printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
