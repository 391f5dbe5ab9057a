// git_runner DIR RUNS [WARMUP] [PARALLEL]: the floor every Node approach is compared with.
// Starts `git status --porcelain=v2 --branch --untracked-files=all --no-ahead-behind -z`
// in DIR with this process's environment, drains both pipes into nothing and reaps it,
// RUNS times after WARMUP unmeasured runs, keeping at most PARALLEL gits alive (default 1).
// Prints one JSON object: per-run wall times (start to reap), the wall time of the measured
// runs together and the peak RSS of the largest git child.
//
// posix_spawn is glibc's clone(CLONE_VM | CLONE_VFORK), so starting git costs no page-table
// copy however large this process is; the Node approaches do not all get that.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { MAX_PARALLEL = 256 };

struct child {
  pid_t pid;
  int out;
  int err;
  double started_ms;
};

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static void die(const char* what, int error) {
  fprintf(stderr, "git_runner: %s: %s\n", what, strerror(error));
  exit(2);
}

static void start_git(const char* dir, struct child* c) {
  static char* const argv[] = {"git", "status", "--porcelain=v2", "--branch",
                               "--untracked-files=all", "--no-ahead-behind", "-z", NULL};
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe2", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir);
  c->started_ms = now_ms();
  int rc = posix_spawnp(&c->pid, "git", &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("posix_spawnp git", rc);
  close(out[1]);
  close(err[1]);
  c->out = out[0];
  c->err = err[0];
}

// Reads whatever is ready on fd; closes it and returns -1 at end of stream.
static int drain(int fd) {
  static char sink[1 << 16];
  for (;;) {
    ssize_t n = read(fd, sink, sizeof sink);
    if (n > 0) return fd;
    if (n == 0) {
      close(fd);
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return fd;
    die("read", errno);
  }
}

static void reap(const struct child* c) {
  int status = 0;
  while (waitpid(c->pid, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid", errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "git_runner: git status failed (wait status %d)\n", status);
    exit(3);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: git_runner DIR RUNS [WARMUP] [PARALLEL]\n");
    return 2;
  }
  const char* dir = argv[1];
  long runs = strtol(argv[2], NULL, 10);
  long warmup = argc > 3 ? strtol(argv[3], NULL, 10) : 0;
  long parallel = argc > 4 ? strtol(argv[4], NULL, 10) : 1;
  if (runs < 1 || warmup < 0 || parallel < 1 || parallel > MAX_PARALLEL) {
    fprintf(stderr, "git_runner: bad RUNS, WARMUP or PARALLEL\n");
    return 2;
  }
  double* times = calloc((size_t)runs, sizeof *times);
  if (times == NULL) die("calloc", ENOMEM);

  struct child active[MAX_PARALLEL];
  struct pollfd fds[2 * MAX_PARALLEL];
  int owner[2 * MAX_PARALLEL];
  long total = warmup + runs;
  long started = 0;
  long finished = 0;
  int live = 0;
  double measured_start = 0;
  if (warmup == 0) measured_start = now_ms();

  while (finished < total) {
    while (live < parallel && started < total) {
      // Warm-up gits run alone so that the measured window starts with a full pipeline.
      if (started >= warmup && finished < warmup) break;
      if (started == warmup && warmup > 0) measured_start = now_ms();
      start_git(dir, &active[live]);
      ++live;
      ++started;
    }
    int nfds = 0;
    for (int i = 0; i < live; ++i) {
      if (active[i].out >= 0) {
        fds[nfds] = (struct pollfd){.fd = active[i].out, .events = POLLIN};
        owner[nfds++] = i;
      }
      if (active[i].err >= 0) {
        fds[nfds] = (struct pollfd){.fd = active[i].err, .events = POLLIN};
        owner[nfds++] = i;
      }
    }
    if (poll(fds, (nfds_t)nfds, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll", errno);
    }
    for (int k = 0; k < nfds; ++k) {
      if (fds[k].revents == 0) continue;
      struct child* c = &active[owner[k]];
      if (fds[k].fd == c->out) c->out = drain(c->out);
      else c->err = drain(c->err);
    }
    for (int i = 0; i < live;) {
      if (active[i].out >= 0 || active[i].err >= 0) {
        ++i;
        continue;
      }
      reap(&active[i]);
      double took = now_ms() - active[i].started_ms;
      if (finished >= warmup) times[finished - warmup] = took;
      ++finished;
      active[i] = active[--live];
    }
  }
  double measured_ms = now_ms() - measured_start;

  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  printf("{\"runs_ms\":[");
  for (long i = 0; i < runs; ++i) printf("%s%.4f", i ? "," : "", times[i]);
  printf("],\"total_ms\":%.4f,\"parallel\":%ld,\"children_maxrss_kb\":%ld}\n", measured_ms,
         parallel, usage.ru_maxrss);
  free(times);
  return 0;
}
