// git_rusage: stands in for git on a benchmark's PATH. Runs the real git
// ($TARNEL_BENCH_REAL_GIT) with the same arguments, streams and environment, waits for it,
// appends "<voluntary> <involuntary>\n" (its context switches) to $TARNEL_BENCH_RUSAGE_OUT
// and exits as git did. It lets a benchmark count how often git itself waited, whoever
// started it: a process that blocks on a full pipe gives up the CPU voluntarily.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  const char* real = getenv("TARNEL_BENCH_REAL_GIT");
  const char* out = getenv("TARNEL_BENCH_RUSAGE_OUT");
  if (real == NULL || out == NULL) {
    fprintf(stderr, "git_rusage: TARNEL_BENCH_REAL_GIT and TARNEL_BENCH_RUSAGE_OUT must be set\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    argv[0] = (char*)real;
    execv(real, argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 2;
  }
  int fd = open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[64];
    int n = snprintf(line, sizeof line, "%ld %ld\n", usage.ru_nvcsw, usage.ru_nivcsw);
    if (n > 0 && write(fd, line, (size_t)n) < 0) {
    }
    close(fd);
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
