// seccomp-launch enosys|eperm COMMAND [ARG...]
//
// Runs COMMAND, and everything it starts, as on a system without pidfds (pidfd_refusal.h).

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "support/pidfd_refusal.h"

int main(int argc, char** argv) {
  if (argc < 3 || (strcmp(argv[1], "enosys") != 0 && strcmp(argv[1], "eperm") != 0)) {
    fprintf(stderr, "usage: seccomp-launch enosys|eperm COMMAND [ARG...]\n");
    return 2;
  }
  if (refuse_pidfds(strcmp(argv[1], "enosys") == 0 ? ENOSYS : EPERM) != 0) {
    fprintf(stderr, "seccomp-launch: cannot install the filter: %s\n", strerror(errno));
    return 1;
  }
  execvp(argv[2], argv + 2);
  fprintf(stderr, "seccomp-launch: cannot run %s: %s\n", argv[2], strerror(errno));
  return 127;
}
