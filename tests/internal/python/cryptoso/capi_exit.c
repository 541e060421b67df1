/* A C host of libmorvel that calls it while threads and the process end:
 * from its own thread-end destructors and from an exit handler. The C
 * runtime tears down a thread's thread_local objects before the
 * destructors of its pthread keys run, and (at exit, main returning or
 * exit() called) the exiting thread's before the exit handlers run; the
 * library's last error and its other per-thread state must outlive both.
 *
 * Threads: most fail once with a text of its own (a base64url text whose
 * first bad byte is at an offset given by the thread's index) and read it
 * back. They hold values in two keys of the host, one made before the
 * library's first call and one after, so that (where keys are destroyed in
 * the order they were made, as in glibc) their destructors run before and
 * after those of the library's keys: each destructor reads the thread's
 * last failure, exactly, fails once more (an unknown operator) and reads
 * that message. Every fourth thread holds only the later key and calls the
 * library first from its destructor, and two threads make an operator
 * there, as their first call that uses MPFR's per-thread caches: what the
 * library keeps for a thread is then made while the thread ends. Run under
 * LeakSanitizer, whatever a thread leaves behind is reported at exit.
 *
 * Then the main thread fails, and its exit handler reads that message,
 * fails once more and reads the new one; the log must hold one whole line
 * per failure. The process ends with main returning, with exit() called, or
 * (dlclose) with main returning after it closed the library while a thread
 * that failed was still running: that thread's end still runs the
 * library's destructors, so the library must stay loaded.
 *
 *   capi_exit <path of libmorvel> return|exit|dlclose
 */
#include <pthread.h>

#include "capi_common.h"

enum { kThreads = 128 }; /* in groups of 8 at a time */

static id_fn genKeyPair;
static id_fn newOperator;
static char unknownMessage[128]; /* the failure of genKeyPair(kUnknownID) */
static char* b64params;
static pthread_key_t earlyKey, lateKey;
static int logged; /* failures made, updated atomically */
static log_capture captured;
static char mainLast[128];

static const char kUnknownID[] = "00000000-0000-4000-8000-000000000000";

typedef struct {
  int index;
  char last[128]; /* the thread's last failure */
} worker;

/* Threads that call the library only from the destructor of the later key,
 * and threads that make an operator there. */
static int late_only(int index) { return index % 4 == 3; }
static int operator_at_end(int index) { return index == 5 || index == 7; }

/* The last error must be want, exactly. */
static void expect_last(const char* what, int index, const char* want) {
  char e[512];
  last_error(e, sizeof e);
  CHECK(strcmp(e, want) == 0, "%s (thread %d): last error \"%s\", want \"%s\"", what, index, e, want);
}

/* Fails with "illegal base64 data at input byte 4*k" and reads it back. */
static void fail_decoding(const char* what, int index, int k, char* last, size_t cap) {
  char text[4 * kThreads + 8];
  memset(text, 'A', (size_t)(4 * k));
  strcpy(text + 4 * k, "!");
  CHECK(DecodeBase64Url(text) == NULL, "%s (thread %d): bad text decoded", what, index);
  __atomic_add_fetch(&logged, 1, __ATOMIC_RELAXED);
  snprintf(last, cap, "illegal base64 data at input byte %d", 4 * k);
  expect_last(what, index, last);
}

/* Reads the last failure, fails with an unknown operator and reads that. */
static void fail_again(const char* what, int index, char* last, size_t cap) {
  expect_last(what, index, last);
  CHECK(genKeyPair((char*)kUnknownID) == NULL, "%s (thread %d): unknown operator found", what, index);
  __atomic_add_fetch(&logged, 1, __ATOMIC_RELAXED);
  snprintf(last, cap, "%s", unknownMessage);
  expect_last(what, index, last);
}

/* The destructors of the host's keys, run as the thread ends. */
static void at_early_end(void* p) {
  worker* w = (worker*)p;
  fail_again("thread-end destructor", w->index, w->last, sizeof w->last);
}

static void at_late_end(void* p) {
  worker* w = (worker*)p;
  fail_again("thread-end destructor", w->index, w->last, sizeof w->last);
  if (operator_at_end(w->index)) {
    char* id = newOperator(b64params);
    CHECK(id != NULL, "operator made at thread end (thread %d)", w->index);
    free(id);
  }
}

static void* run_worker(void* p) {
  worker* w = (worker*)p;
  pthread_setspecific(lateKey, w);
  if (late_only(w->index)) return NULL;
  pthread_setspecific(earlyKey, w);
  fail_decoding("thread", w->index, w->index, w->last, sizeof w->last);
  return NULL;
}

/* Fails, then waits for main to close the library before it ends. */
static int closing[2], closed[2];
static void* run_past_dlclose(void* p) {
  worker* w = (worker*)p;
  pthread_setspecific(lateKey, w);
  fail_decoding("thread past dlclose", w->index, w->index, w->last, sizeof w->last);
  char c = 0;
  CHECK(write(closing[1], &c, 1) == 1 && read(closed[0], &c, 1) == 1, "pipe");
  return NULL;
}

static void at_exit(void) {
  fail_again("exit handler", 0, mainLast, sizeof mainLast);
  check_log(&captured, __atomic_load_n(&logged, __ATOMIC_RELAXED));
  if (failed_checks() != 0) {
    fprintf(stderr, "capi_exit: %d checks failed\n", failed_checks());
    _exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[2], "return") != 0 && strcmp(argv[2], "exit") != 0 &&
                    strcmp(argv[2], "dlclose") != 0)) {
    fprintf(stderr, "usage: capi_exit <libmorvel> return|exit|dlclose\n");
    return 2;
  }
  if (pthread_key_create(&earlyKey, at_early_end) != 0) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "capi_exit: %s\n", dlerror());
    return 2;
  }
  bind_frame(lib);
  genKeyPair = (id_fn)must_sym(lib, "GenKeyPair");
  /* The 32-bit library names the operator's constructor and kind differently. */
  const int heFloat = dlsym(lib, "NewHEFloatOperatorFromB64Parameters") != NULL;
  newOperator =
      (id_fn)must_sym(lib, heFloat ? "NewHEFloatOperatorFromB64Parameters" : "NewCkksOperatorFromB64Parameters");
  snprintf(unknownMessage, sizeof unknownMessage, "%s with id %s does not exist",
           heFloat ? "HEFloatOperator" : "CkksOperator", kUnknownID);
  static const char json[] = "{\"LogN\":10,\"LogQ\":[55,45],\"LogP\":[61],\"LogDefaultScale\":45}";
  if (capture_log(&captured) != 0) return 2;
  b64params = EncodeBase64Url((void*)json, sizeof json - 1);
  /* An operator first: the library's keys then all come before the later one. */
  char* first = b64params == NULL ? NULL : newOperator(b64params);
  if (first == NULL || pthread_key_create(&lateKey, at_late_end) != 0) return 2;
  free(first);

  worker* workers = calloc(kThreads, sizeof *workers);
  pthread_t ids[8];
  for (int t = 0; t < kThreads; t += 8) {
    for (int k = 0; k < 8; ++k) {
      workers[t + k].index = t + k;
      if (pthread_create(&ids[k], NULL, run_worker, &workers[t + k]) != 0) return 2;
    }
    for (int k = 0; k < 8; ++k) pthread_join(ids[k], NULL);
  }
  free(workers);

  if (strcmp(argv[2], "dlclose") == 0) {
    worker w = {.index = 9, .last = ""};
    pthread_t id;
    char c = 0;
    if (pipe(closing) != 0 || pipe(closed) != 0 || pthread_create(&id, NULL, run_past_dlclose, &w) != 0) return 2;
    CHECK(read(closing[0], &c, 1) == 1, "pipe");
    dlclose(lib);
    void* again = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    CHECK(again != NULL, "the library was unloaded while a thread holds its state");
    if (again != NULL) dlclose(again);
    CHECK(write(closed[1], &c, 1) == 1, "pipe");
    pthread_join(id, NULL);
  }

  fail_decoding("main", 0, 3, mainLast, sizeof mainLast);
  atexit(at_exit);
  if (strcmp(argv[2], "exit") == 0) exit(failed_checks() != 0);
  return failed_checks() != 0;
}
