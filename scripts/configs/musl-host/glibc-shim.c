// The glibc-only entry points that Debian's libstdc++.so.6 and libgcc_s.so.1 (built for
// glibc) call, for a test host that loads those two under musl's dynamic loader. Only the
// test host uses this file; the release binaries carry their own C++ runtime.
#include <locale.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <time.h>

// libstdc++ skips its locking for a process that never started a thread; 0 keeps it on.
char __libc_single_threaded = 0;

// libgcc_s's own copies carry a non-default symbol version, which musl's loader does not bind.
struct cpu_model {
  unsigned int vendor, type, subtype, features[1];
} __cpu_model;
int __cpu_indicator_init(void) { return 0; }

// "Not found": the unwinder then walks the loaded objects with dl_iterate_phdr.
int _dl_find_object(void *pc, void *result) {
  (void)pc;
  (void)result;
  return -1;
}

uint32_t arc4random(void) {
  uint32_t value;
  while (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value) {
  }
  return value;
}

size_t __strftime_l(char *out, size_t size, const char *format, const struct tm *time, locale_t locale) {
  return strftime_l(out, size, format, time, locale);
}

unsigned long __getauxval(unsigned long type) { return getauxval(type); }

// Destructors of thread_local objects, run when their thread ends.
struct thread_dtor {
  void (*dtor)(void *);
  void *object;
  struct thread_dtor *next;
};
static pthread_key_t dtor_key;
static pthread_once_t dtor_once = PTHREAD_ONCE_INIT;

static void run_dtors(void *head) {
  for (struct thread_dtor *d = head; d != NULL;) {
    struct thread_dtor *next = d->next;
    d->dtor(d->object);
    free(d);
    d = next;
  }
}

static void make_key(void) { pthread_key_create(&dtor_key, run_dtors); }

int __cxa_thread_atexit_impl(void (*dtor)(void *), void *object, void *dso) {
  (void)dso;
  pthread_once(&dtor_once, make_key);
  struct thread_dtor *d = malloc(sizeof *d);
  if (d == NULL) return -1;
  d->dtor = dtor;
  d->object = object;
  d->next = pthread_getspecific(dtor_key);
  pthread_setspecific(dtor_key, d);
  return 0;
}
