/* A C host whose thread calls the library when the heap is exhausted: a
 * thread that has never called it (fresh) and one that has (warm). The
 * host keeps one malloc arena (every thread then draws from the heap the
 * host exhausted), caps its address space at what it maps, takes every free
 * chunk of the heap, gives back 0, 4 or 64 KiB, and calls EncryptNumber on
 * the thread, each case in a forked child. The child must end by itself,
 * never with the C library's "cannot allocate memory for thread-local
 * data" (exit status 127) and never by a signal; the call must fail with
 * "out of memory" or succeed, and once memory is back the thread's last
 * error is still "out of memory" (after a failure) and a round trip
 * (EncryptNumber, DecryptNumber) gives the number back.
 *
 * The host is C and does not link the C++ runtime, as an interpreter does
 * not: the runtime comes with libmorvel at dlopen, so its thread-local
 * storage (where a thread keeps its exceptions) is made on each thread's
 * first use, from the heap.
 *
 *   capi_first_call <path of libmorvel>
 *
 * Exits with status 77 (skipped) where an address-space limit does not hold,
 * as under qemu-i386, which keeps its guest's limits for itself. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "capi_common.h"
#include "capi_limits.h"

static enc_fn encryptNumber;
static dec_fn decryptNumber;
static char* operatorID;

static int lift_address_space_cap(void) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) != 0) return -1;
  lim.rlim_cur = lim.rlim_max;
  return setrlimit(RLIMIT_AS, &lim);
}

/* Every chunk the heap can still give, linked through the chunks. */
typedef struct chunk {
  struct chunk* next;
} chunk;

static chunk* take_every_chunk(void) {
  chunk* taken = NULL;
  size_t size = (size_t)1 << 20;
  while (size >= 8) {
    chunk* c;
    while ((c = (chunk*)malloc(size)) != NULL) {
      c->next = taken;
      taken = c;
    }
    /* Halving down to 2 KiB, then every size class of the small bins (which
     * serve only their own size). */
    size = size > 2048 ? size / 2 : size - 8;
  }
  return taken;
}

static void give_back(chunk* taken) {
  while (taken != NULL) {
    chunk* next = taken->next;
    free(taken);
    taken = next;
  }
}

/* One case: the budget given back, and whether the thread calls the
 * library once before the heap runs out. */
typedef struct {
  size_t budget;
  int warm;
  char report[512];
} first_call;

static void report_error(first_call* c, const char* when) {
  char message[128];
  last_error(message, sizeof message);
  const size_t n = strlen(c->report);
  snprintf(c->report + n, sizeof c->report - n, "%s: \"%s\"; ", when, message);
}

static void* call_thread(void* arg) {
  first_call* c = (first_call*)arg;
  c->report[0] = '\0';
  if (c->warm) {
    void* block = encryptNumber(operatorID, "7");
    if (block == NULL) {
      report_error(c, "FAIL warm-up call");
      return NULL;
    }
    free(block);
  }
  /* The budget as one chunk, taken before the heap is exhausted. */
  void* budget = c->budget > 0 ? malloc(c->budget) : NULL;
  if (cap_address_space(0, 1) != 0) {
    snprintf(c->report, sizeof c->report, "FAIL setrlimit");
    return NULL;
  }
  chunk* taken = take_every_chunk();
  free(budget);
  void* block = encryptNumber(operatorID, "12345");
  int failed = block == NULL;
  free(block);
  if (failed) {
    /* Read under the same want of memory: a block of the message, or null
     * where not even that is left (nothing given back). */
    char* e = GetLastGoError();
    const int oom = e == NULL ? c->budget == 0 : strncmp(e, "out of memory", 13) == 0;
    char under[128];
    snprintf(under, sizeof under, "%s", e == NULL ? "<null>" : e);
    free(e);
    give_back(taken);
    lift_address_space_cap();
    snprintf(c->report, sizeof c->report, "%s (read at once: \"%s\"); ",
             oom ? "failed" : "FAIL failed, under the limit not \"out of memory\"", under);
  } else {
    give_back(taken);
    lift_address_space_cap();
    strcat(c->report, "succeeded; ");
  }
  /* Memory is back: the thread's last error is kept, and a round trip works. */
  if (failed) {
    char message[128];
    last_error(message, sizeof message);
    const size_t n = strlen(c->report);
    snprintf(c->report + n, sizeof c->report - n, "%slast error \"%s\"; ",
             strncmp(message, "out of memory", 13) == 0 ? "" : "FAIL ", message);
  }
  block = encryptNumber(operatorID, "12345");
  void* raw = block != NULL ? decryptNumber(operatorID, (char*)block + 8, (size_t)block_size(block)) : NULL;
  if (raw == NULL) {
    report_error(c, "FAIL round trip");
  } else if (raw_number(raw) != 12345) {
    const size_t n = strlen(c->report);
    snprintf(c->report + n, sizeof c->report - n, "FAIL round trip gave %lld; ", (long long)raw_number(raw));
  } else {
    strcat(c->report, "round trip");
  }
  free(raw);
  free(block);
  return NULL;
}

/* Runs the case in a forked child: the thread is started before the heap
 * is exhausted (its stack would not fit after), and the child writes the
 * thread's report to the pipe. Returns the child's wait status. */
static int in_child(first_call* c, char* out, size_t cap) {
  int fds[2];
  out[0] = '\0';
  if (pipe(fds) != 0) return -1;
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(60);
    /* Its log lines would only fill the output. */
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    pthread_t t;
    if (pthread_create(&t, NULL, call_thread, c) != 0) {
      snprintf(c->report, sizeof c->report, "FAIL no thread");
    } else {
      pthread_join(t, NULL);
    }
    const size_t n = strlen(c->report);
    if (write(fds[1], c->report, n) != (ssize_t)n) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  size_t got = 0;
  for (ssize_t n; got + 1 < cap && (n = read(fds[0], out + got, cap - 1 - got)) > 0;) got += (size_t)n;
  out[got] = '\0';
  close(fds[0]);
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: capi_first_call <libmorvel>\n");
    return 2;
  }
  /* One arena: a thread's allocations come from the heap exhausted here
   * (with an arena of its own a new thread would find no room at all). */
  mallopt(M_ARENA_MAX, 1);
  if (!address_limit_holds()) {
    printf("skipped: an address-space limit does not hold here\n");
    return 77;
  }

  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "capi_first_call: %s\n", dlerror());
    return 2;
  }
  bind_frame(lib);
  id_fn newOperator = (id_fn)dlsym(lib, "NewCkksOperatorFromB64Parameters");
  if (newOperator == NULL) newOperator = (id_fn)must_sym(lib, "NewHEFloatOperatorFromB64Parameters");
  id_fn steps[3] = {(id_fn)must_sym(lib, "GenKeyPair"), (id_fn)must_sym(lib, "GenerateEncryptor"),
                    (id_fn)must_sym(lib, "GenerateDecryptor")};
  encryptNumber = (enc_fn)must_sym(lib, "EncryptNumber");
  decryptNumber = (dec_fn)must_sym(lib, "DecryptNumber");

  static const char small[] = "{\"LogN\":10,\"LogQ\":[55],\"LogP\":[61],\"LogDefaultScale\":40}";
  char* b64 = EncodeBase64Url((void*)small, sizeof small - 1);
  operatorID = newOperator(b64);
  free(b64);
  CHECK(operatorID != NULL, "operator");
  if (operatorID == NULL) return 1;
  for (int k = 0; k < 3; ++k) {
    char* done = steps[k](operatorID);
    CHECK(done != NULL, "operator step %d", k);
    free(done);
  }

  static const size_t budgets[] = {0, 4 << 10, 64 << 10};
  char report[1024];
  for (size_t b = 0; b < sizeof budgets / sizeof budgets[0]; ++b) {
    for (int warm = 0; warm <= 1; ++warm) {
      first_call c = {budgets[b], warm, {0}};
      const int status = in_child(&c, report, sizeof report);
      const char* thread = warm ? "warm" : "fresh";
      const unsigned kib = (unsigned)(budgets[b] >> 10);
      if (status == -1) {
        CHECK(0, "%s thread, %u KiB given back: no child", thread, kib);
      } else if (WIFSIGNALED(status)) {
        CHECK(0, "%s thread, %u KiB given back: signal %d", thread, kib, WTERMSIG(status));
      } else if (WEXITSTATUS(status) != 0) {
        CHECK(0, "%s thread, %u KiB given back: exit status %d", thread, kib, WEXITSTATUS(status));
      } else {
        CHECK(strstr(report, "FAIL") == NULL && strstr(report, "round trip") != NULL, "%s thread, %u KiB given back: %s",
              thread, kib, report);
      }
      printf("%s thread, %u KiB given back: status %d: %s\n", thread, kib,
             status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, report);
    }
  }
  free(operatorID);
  if (failed_checks() != 0) {
    fprintf(stderr, "%d checks failed\n", failed_checks());
    return 1;
  }
  return 0;
}
