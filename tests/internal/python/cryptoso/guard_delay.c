/* A library preloaded into a host (LD_PRELOAD) that makes visible every
 * function-local static made on first use by a thread other than the main
 * one. Such a static is half-made from the guard's acquisition to its
 * release (__cxa_guard_acquire, __cxa_guard_release); a fork in between
 * leaves it so in the child for good, and the child's first use of it waits
 * forever. This library, in place of the C++ runtime's release, widens that
 * window and names the static:
 *
 *   - each release on another thread is held back 300 ms, so that a fork
 *     made meanwhile finds the static half-made, as a slow making would
 *     leave it;
 *   - each such making is counted (guard_delay_count(), found by the host
 *     with dlsym) and reported on standard error with the object file and
 *     offset of its guard variable (`nm -C` on that file names the static).
 *
 * The main thread is left alone: what a library makes when it is loaded
 * there is not slowed down. Only the timing changes: every release goes on
 * to the C++ runtime's own.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef void (*release_fn)(void*);

static int made; /* statics made by other threads, updated atomically */

int guard_delay_count(void) { return __atomic_load_n(&made, __ATOMIC_RELAXED); }

static void* next_symbol(const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  if (p == NULL) {
    fprintf(stderr, "guard_delay: %s not found: %s\n", name, dlerror());
    abort();
  }
  return p;
}

static int on_main_thread(void) { return (pid_t)syscall(SYS_gettid) == getpid(); }

void __cxa_guard_release(void* guard) {
  static release_fn real;
  release_fn f = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (f == NULL) {
    f = (release_fn)next_symbol("__cxa_guard_release");
    __atomic_store_n(&real, f, __ATOMIC_RELEASE);
  }
  if (!on_main_thread()) {
    __atomic_add_fetch(&made, 1, __ATOMIC_RELAXED);
    Dl_info info;
    if (dladdr(guard, &info) != 0 && info.dli_fname != NULL) {
      fprintf(stderr, "guard_delay: a static made on first use by a thread: guard at %s+0x%lx\n", info.dli_fname,
              (unsigned long)((uintptr_t)guard - (uintptr_t)info.dli_fbase));
    } else {
      fprintf(stderr, "guard_delay: a static made on first use by a thread: guard at %p\n", guard);
    }
    struct timespec t = {0, 300000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
  }
  f(guard);
}
