/* A library linked into capi_fork ahead of the C library, whose
 * pthread_mutex_lock it stands in for, that holds a fork in libmorvel's fork
 * handler just after the handler has closed the fork gate, the first lock
 * it takes, and before it queues for the export lock:
 *
 *   - the host arms it from a fork handler of its own that runs just before
 *     the library's (fork_hold_arm, on the forking thread); the first mutex
 *     that thread then locks is taken as the gate, and once it is held the
 *     host's function runs, still on the forking thread, before the lock
 *     returns to the library's handler;
 *   - the host disarms it from a fork handler that runs after the library's
 *     (fork_hold_disarm);
 *   - from then on, every other thread that is locking the gate is counted
 *     until its lock returns (fork_hold_waiting): an export that passes the
 *     gate while a fork is being made waits there, counted, until the fork
 *     is done. A thread still waking from the gate of the fork before when
 *     the next one closes it stays counted: it never left the lock.
 *
 * So the host can keep the export lock free for as long as it likes while
 * the gate is closed: a call under the export lock that went past the gate
 * would begin and end in that time, and one that passes the gate is seen
 * waiting there. The gate must be known before a thread comes to it during
 * a fork: the host forks once before its threads start (a thread that read
 * no gate yet would wait there uncounted). Only the timing of the forking
 * thread changes: every lock goes on to the next pthread_mutex_lock (the C
 * library's, or a sanitizer's interceptor before it). Not instrumented.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "fork_hold.h"

typedef int (*lock_fn)(pthread_mutex_t*);

static int armed;             /* between fork_hold_arm and fork_hold_disarm */
static int gateTaken;         /* the forking thread has taken its first lock */
static pthread_t forker;      /* the thread that armed it */
static void (*closed)(void);  /* the host's function, run once the gate is held */
static pthread_mutex_t* gate; /* the forking thread's first lock once armed */
static int waiting;           /* other threads locking the gate */

static lock_fn next_lock(void) {
  static lock_fn next;
  lock_fn f = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (f == NULL) {
    f = (lock_fn)dlsym(RTLD_NEXT, "pthread_mutex_lock");
    if (f == NULL) {
      fprintf(stderr, "fork_hold: pthread_mutex_lock not found: %s\n", dlerror());
      abort();
    }
    __atomic_store_n(&next, f, __ATOMIC_RELEASE);
  }
  return f;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
  const lock_fn lock = next_lock();
  if (__atomic_load_n(&armed, __ATOMIC_ACQUIRE) && pthread_equal(pthread_self(), forker) &&
      !__atomic_load_n(&gateTaken, __ATOMIC_RELAXED)) {
    __atomic_store_n(&gateTaken, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&gate, m, __ATOMIC_RELEASE);
    const int r = lock(m);
    if (closed != NULL) closed();
    return r;
  }
  if (m != __atomic_load_n(&gate, __ATOMIC_ACQUIRE)) return lock(m);
  __atomic_add_fetch(&waiting, 1, __ATOMIC_SEQ_CST);
  const int r = lock(m);
  __atomic_sub_fetch(&waiting, 1, __ATOMIC_SEQ_CST);
  return r;
}

void fork_hold_arm(void (*gate_closed)(void)) {
  forker = pthread_self();
  closed = gate_closed;
  __atomic_store_n(&gateTaken, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&armed, 1, __ATOMIC_RELEASE);
}

void fork_hold_disarm(void) { __atomic_store_n(&armed, 0, __ATOMIC_RELEASE); }

int fork_hold_waiting(void) { return __atomic_load_n(&waiting, __ATOMIC_SEQ_CST); }
