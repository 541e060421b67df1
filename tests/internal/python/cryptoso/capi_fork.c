/* A host of libmorvel that forks while its other threads are inside the
 * library, as a Python host does when it starts worker processes
 * (multiprocessing forks on Linux). A child has only the forking thread; a
 * lock that another thread held at the fork would stay held in the child
 * for good, and the child's first call that takes it would never return.
 *
 * Three threads call the library: one encrypts and decrypts numbers on a
 * shared operator, calling again at once (exports under the export lock,
 * their rows from the row pool: without the library's fork gate, a fork
 * could wait through many of its calls), one fails on a bad base64url text
 * and makes base64url round trips (exports without the export lock), one
 * fails on an unknown operator (under the export lock; every failure takes
 * the log lock); the two failing ones pause 0.1 ms between calls, which
 * keeps the log short. Meanwhile the main thread forks again and again,
 * 3 ms apart. Each child fails on a bad text and on an unknown operator,
 * reading back both messages, encrypts and decrypts a number of its own,
 * and ends with _exit: 0 when all was right. A child that does not end in
 * time is killed (its own alarm, then the parent's deadline) and counted as
 * hung.
 *
 * The log, shared by parent and children, must hold one whole line per
 * failure. How long fork() waited for the library's fork handler (for the
 * exports running at the moment) is printed: the longest and the mean.
 *
 * Once the library's handler has closed its fork gate, no export under the
 * export lock may begin: each waits at the gate until the fork is done. The
 * test holds every fork right there (fork_hold.c, linked in ahead of the C
 * library, stands in for pthread_mutex_lock), with the export lock still
 * free, until another thread waits at the gate, or a call of the two
 * threads calling under the export lock has begun after the gate closed and
 * ended (in 10 s at most). An export that went past the gate is so seen in
 * every fork, whatever the load of the machine: each call of theirs that
 * begins after the gate closed and ends before the library's handler is
 * done is counted, and there must be none. A first fork, before the
 * threads start, shows fork_hold the gate.
 *
 *   capi_fork <path of libmorvel> [forks [logN]]   (default 20 13)
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include "capi_common.h"
#ifdef CAPI_FORK_NO_HOLD
/* Where no library can stand in for the C library's pthread_mutex_lock. */
static void fork_hold_arm(void (*gate_closed)(void)) { (void)gate_closed; }
static void fork_hold_disarm(void) {}
static int fork_hold_waiting(void) { return 0; }
enum { kForksHeld = 0 };
#else
#include "fork_hold.h"
enum { kForksHeld = 1 };
#endif

enum { kMaxForks = 200, kChildSeconds = 30, kHoldSeconds = 10 };

static id_fn newOperator, genKeyPair, genRelin, instantiate;
static enc_fn encryptNumber;
static dec_fn decryptNumber;
static char* op; /* the shared operator */
static char unknownMessage[128];
static int stop;   /* set when the threads are to end */
static int logged; /* failures made by the parent's threads */

static const char kUnknownID[] = "00000000-0000-4000-8000-000000000000";

/* Odd from the closing of the library's fork gate to the end of the
 * library's handler; even otherwise. */
static unsigned forkPhase;

/* The calls of a thread that begin and end within one fork's wait: the
 * most in one fork, and all of them. */
typedef struct {
  unsigned phase; /* the fork of the current count */
  int count, most, total;
} fork_calls;
static fork_calls numbersCalls, unknownCalls;
static unsigned overrun; /* the last fork phase in which such a call ended */

static unsigned call_begins(void) { return __atomic_load_n(&forkPhase, __ATOMIC_SEQ_CST); }
static void call_ends(fork_calls* c, unsigned begun) {
  if ((begun & 1) == 0 || __atomic_load_n(&forkPhase, __ATOMIC_SEQ_CST) != begun) return;
  c->count = c->phase == begun ? c->count + 1 : 1;
  c->phase = begun;
  if (c->count > c->most) c->most = c->count;
  ++c->total;
  __atomic_store_n(&overrun, begun, __ATOMIC_SEQ_CST);
}

/* Forks held at the closed gate, and those whose hold ran out (forking
 * thread only). */
static int holds, holdsRunOut;

/* Runs on the forking thread in the library's handler, the gate just
 * closed: holds the fork until a call waits at the gate or goes past it. */
static void gate_closed(void) {
  const unsigned phase = __atomic_add_fetch(&forkPhase, 1, __ATOMIC_SEQ_CST);
  const double until = now() + kHoldSeconds;
  struct timespec pause = {0, 20000};
  while (fork_hold_waiting() == 0 && __atomic_load_n(&overrun, __ATOMIC_SEQ_CST) != phase) {
    if (now() > until) {
      ++holdsRunOut;
      break;
    }
    nanosleep(&pause, NULL);
  }
  ++holds;
}

/* A handler registered after the library's, so it runs just before it;
 * the first fork, made before the threads start, is not held. */
static int threadsStarted;
static void note_forking(void) { fork_hold_arm(threadsStarted ? gate_closed : NULL); }

/* Registered before the library is loaded, so it runs after the library's
 * own fork handler (handlers run before a fork in the reverse order of
 * registration): the time the library's handler took is the time from
 * fork() to this. */
static double prepared;
static void note_prepared(void) {
  fork_hold_disarm();
  prepared = now();
  if (__atomic_load_n(&forkPhase, __ATOMIC_SEQ_CST) & 1) __atomic_add_fetch(&forkPhase, 1, __ATOMIC_SEQ_CST);
}

static int stopping(void) { return __atomic_load_n(&stop, __ATOMIC_RELAXED); }

/* A failing thread's pause between calls, as a host's other work. */
static void pause_briefly(void) {
  struct timespec t = {0, 100000};
  nanosleep(&t, NULL);
}

/* The last error must be want, exactly. */
static void expect_last(const char* who, const char* want) {
  char e[256];
  last_error(e, sizeof e);
  CHECK(strcmp(e, want) == 0, "%s: last error \"%s\", want \"%s\"", who, e, want);
}

/* Fails with "illegal base64 data at input byte 4*k" and reads it back. */
static void fail_decoding(const char* who, int k) {
  char text[64], want[64];
  memset(text, 'A', (size_t)(4 * k));
  strcpy(text + 4 * k, "!");
  CHECK(DecodeBase64Url(text) == NULL, "%s: bad text decoded", who);
  snprintf(want, sizeof want, "illegal base64 data at input byte %d", 4 * k);
  expect_last(who, want);
}

/* calls: where the calls that begin and end within a fork's wait are
 * counted (NULL in a child). */
static void fail_unknown(const char* who, fork_calls* calls) {
  const unsigned begun = call_begins();
  char* id = genKeyPair((char*)kUnknownID);
  if (calls != NULL) call_ends(calls, begun);
  CHECK(id == NULL, "%s: unknown operator found", who);
  expect_last(who, unknownMessage);
}

/* Encrypts v and decrypts it; the number must come back. */
static void round_trip(const char* who, int64_t v, fork_calls* calls) {
  char t[32];
  snprintf(t, sizeof t, "%lld", (long long)v);
  unsigned begun = call_begins();
  void* ct = encryptNumber(op, t);
  if (calls != NULL) call_ends(calls, begun);
  begun = call_begins();
  void* raw = ct == NULL ? NULL : decryptNumber(op, (char*)ct + 8, (size_t)block_size(ct));
  if (calls != NULL) call_ends(calls, begun);
  CHECK(raw != NULL && raw_number(raw) == v, "%s: %lld did not come back", who, (long long)v);
  free(raw);
  free(ct);
}

static void* run_numbers(void* p) {
  (void)p;
  for (int64_t v = 1; !stopping(); ++v) {
    round_trip("numbers thread", v, &numbersCalls); /* and again at once */
  }
  return NULL;
}

static void* run_base64(void* p) {
  (void)p;
  const unsigned char in[] = "fork";
  for (int k = 0; !stopping(); k = (k + 1) % 8) {
    fail_decoding("base64url thread", k);
    __atomic_add_fetch(&logged, 1, __ATOMIC_RELAXED);
    char* text = EncodeBase64Url((void*)in, 4);
    void* raw = text == NULL ? NULL : DecodeBase64Url(text);
    CHECK(raw != NULL && memcmp(raw, in, 4) == 0, "base64url thread: round trip");
    free(raw);
    free(text);
    pause_briefly();
  }
  return NULL;
}

static void* run_unknown(void* p) {
  (void)p;
  while (!stopping()) {
    fail_unknown("unknown-operator thread", &unknownCalls);
    __atomic_add_fetch(&logged, 1, __ATOMIC_RELAXED);
    pause_briefly();
  }
  return NULL;
}

/* What a child does: two failures, one round; its exit status tells. */
static void run_child(int index) {
  alarm(kChildSeconds);
  const int before = failed_checks();
  fail_decoding("child", 1 + index % 8);
  fail_unknown("child", NULL);
  round_trip("child", -1000 - index, NULL);
  _exit(failed_checks() == before ? 0 : 1);
}

static char* ready_operator(const char* b64params) {
  char* id = newOperator((char*)b64params);
  if (id == NULL) return NULL;
  char* steps[3] = {genKeyPair(id), genRelin(id), instantiate(id)};
  const int ready = steps[0] != NULL && steps[1] != NULL && steps[2] != NULL;
  for (int k = 0; k < 3; ++k) free(steps[k]);
  if (ready) return id;
  free(id);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: capi_fork <libmorvel> [forks [logN]]\n");
    return 2;
  }
  const int forks = parse_arg("capi_fork", argc, argv, 2, 20, 1, kMaxForks);
  const int logN = parse_arg("capi_fork", argc, argv, 3, 13, 4, 16);
  if (pthread_atfork(note_prepared, NULL, NULL) != 0) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "capi_fork: %s\n", dlerror());
    return 2;
  }
  if (pthread_atfork(note_forking, NULL, NULL) != 0) return 2;
  bind_frame(lib);
  /* The 32-bit library names the operator's constructor and kind differently. */
  const int heFloat = dlsym(lib, "NewHEFloatOperatorFromB64Parameters") != NULL;
  newOperator =
      (id_fn)must_sym(lib, heFloat ? "NewHEFloatOperatorFromB64Parameters" : "NewCkksOperatorFromB64Parameters");
  snprintf(unknownMessage, sizeof unknownMessage, "%s with id %s does not exist",
           heFloat ? "HEFloatOperator" : "CkksOperator", kUnknownID);
  genKeyPair = (id_fn)must_sym(lib, "GenKeyPair");
  genRelin = (id_fn)must_sym(lib, "GenRelinearizationKey");
  instantiate = (id_fn)must_sym(lib, "InstantiateScheme");
  encryptNumber = (enc_fn)must_sym(lib, "EncryptNumber");
  decryptNumber = (dec_fn)must_sym(lib, "DecryptNumber");

  log_capture log;
  if (capture_log(&log) != 0) return 2;
  /* Rows of 2^logN words: from the row pool from logN 13 (64 KiB) up. */
  char json[96];
  const int n =
      snprintf(json, sizeof json, "{\"LogN\":%d,\"LogQ\":[55,45],\"LogP\":[61],\"LogDefaultScale\":45}", logN);
  char* b64params = EncodeBase64Url(json, (size_t)n);
  op = b64params == NULL ? NULL : ready_operator(b64params);
  if (op == NULL) {
    check_log(&log, 0);
    fprintf(stderr, "capi_fork: cannot make the operator\n");
    return 1;
  }

  /* The first fork, which shows fork_hold the gate. */
  const pid_t first = fork();
  if (first == 0) _exit(0);
  if (first < 0 || waitpid(first, NULL, 0) != first) return 2;

  enum { kThreads = 3 };
  void* (*const work[kThreads])(void*) = {run_numbers, run_base64, run_unknown};
  pthread_t ids[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    if (pthread_create(&ids[t], NULL, work[t], NULL) != 0) return 2;
  }
  threadsStarted = 1;
  /* Forks a little apart, while the threads are busy. */
  pid_t children[kMaxForks];
  double longestFork = 0, longestWait = 0, waitTotal = 0;
  struct timespec gap = {0, 3000000};
  for (int k = 0; k < forks; ++k) {
    nanosleep(&gap, NULL);
    const double t0 = now();
    const pid_t pid = fork();
    if (pid == 0) run_child(k);
    const double took = now() - t0, waited = prepared - t0;
    if (pid < 0) {
      perror("fork");
      return 2;
    }
    children[k] = pid;
    waitTotal += waited;
    if (waited > longestWait) longestWait = waited;
    if (took > longestFork) longestFork = took;
  }
  __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
  for (int t = 0; t < kThreads; ++t) pthread_join(ids[t], NULL);

  /* Each child's outcome; those still running at the deadline hang. */
  int ok = 0, hung = 0, wrong = 0;
  const double deadline = now() + kChildSeconds + 10;
  for (int k = 0; k < forks; ++k) {
    int status = 0;
    pid_t got;
    while ((got = waitpid(children[k], &status, WNOHANG)) == 0 && now() < deadline) {
      struct timespec pause = {0, 10000000};
      nanosleep(&pause, NULL);
    }
    if (got == 0) {
      kill(children[k], SIGKILL);
      waitpid(children[k], &status, 0);
      ++hung;
    } else if (got < 0) {
      fprintf(stderr, "capi_fork: waitpid: %s\n", strerror(errno));
      ++wrong;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++ok;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      ++hung;
    } else {
      ++wrong;
    }
  }
  /* Two failures logged by each child that ran through. */
  check_log(&log, __atomic_load_n(&logged, __ATOMIC_RELAXED) + 2 * ok);
  printf("capi_fork: %d children at LogN %d: %d ok, %d hung, %d failed\n", forks, logN, ok, hung, wrong);
  printf("capi_fork: fork() waited for the library's locks %.2f ms at most, %.2f ms on average; took %.1f ms at most\n",
         longestWait * 1e3, waitTotal / forks * 1e3, longestFork * 1e3);
  printf("capi_fork: calls begun and ended while a fork waited at its closed gate: %d and %d (at most %d and %d in one"
         " fork)\n",
         numbersCalls.total, unknownCalls.total, numbersCalls.most, unknownCalls.most);
  CHECK(ok == forks, "%d of %d children hung, %d failed", hung, forks, wrong);
  CHECK(holds == (kForksHeld ? forks : 0) && holdsRunOut == 0, "%d of %d forks held at the gate, %d of them for %d s without a call",
        holds, forks, holdsRunOut, kHoldSeconds);
  CHECK(numbersCalls.total == 0 && unknownCalls.total == 0,
        "a fork waited for calls begun after its gate closed: %d of the numbers thread, %d of the unknown-operator "
        "thread",
        numbersCalls.total, unknownCalls.total);
  free(op);
  free(b64params);
  if (failed_checks() != 0) {
    fprintf(stderr, "capi_fork: %d checks failed\n", failed_checks());
    return 1;
  }
  return 0;
}
