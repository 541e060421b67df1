/* A host of libmorvel that forks while another thread makes the first call
 * of a family of exports that run without the export lock, under the
 * guard_delay library (LD_PRELOAD), which holds back the making of every
 * function-local static on a thread other than the main one.
 *
 * Such an export could make a static on its first call, and the library's
 * fork handlers do not wait for its end (it does not hold the export
 * lock): a fork during that making would leave the static half-made in the
 * child, and the child's first call that needs it would wait for good. So
 * the library makes them all when it is loaded, and the thread's calls must
 * make none.
 *
 * The host loads the library (the main thread: what it makes at load is
 * not held back), starts a thread that makes the family's calls, forks
 * 100 ms later, and the child makes the same calls; its outcome is checked
 * and it must end within its bound (its own alarm, then the parent's
 * deadline kill it and it counts as hung). Then the thread's calls must
 * have made no static (guard_delay_count). One process per family, so that
 * each first call really is the first:
 *
 *   frame           base64url and the last error
 *   params          the fixed CKKS parameter set
 *   postprocessing  the four post-processing exports (main flavour only)
 *   prediction      the test prediction parameters
 *
 *   capi_statics <path of libmorvel> <family> [nofork]   (run with LD_PRELOAD=guard_delay)
 *
 * nofork: the first calls only, and their count of statics; for the
 * AddressSanitizer build, whose runtime (clang 14) does not hold its
 * allocator's locks across a fork, so that a child forked while the thread
 * allocates may wait in the allocator for good (seen there in the
 * Monte-Carlo intervals).
 */
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include "capi_common.h"

enum { kChildSeconds = 30 };

typedef void (*family_fn)(const char* who);
static void* lib;

static void expect_text(const char* who, const char* call, char* got, const char* want) {
  CHECK(got != NULL && strcmp(got, want) == 0, "%s: %s gave \"%s\", want \"%s\"", who, call, got ? got : "<null>",
        want);
  free(got);
}

static void expect_failure(const char* who, const char* call, char* got, const char* want) {
  char e[256];
  last_error(e, sizeof e);
  CHECK(got == NULL && strcmp(e, want) == 0, "%s: %s: last error \"%s\", want \"%s\"", who, call, e, want);
  free(got);
}

/* A result of exactly `lines` lines. */
static void expect_lines(const char* who, const char* call, char* got, int lines) {
  int n = got != NULL && *got != '\0';
  for (const char* p = got; p != NULL && *p != '\0'; ++p) n += *p == '\n';
  CHECK(got != NULL && n == lines, "%s: %s gave \"%s\", want %d lines", who, call, got ? got : "<null>", lines);
  free(got);
}

static void frame_calls(const char* who) {
  char* text = EncodeBase64Url((void*)"fork", 4);
  CHECK(text != NULL && strcmp(text, "Zm9yaw==") == 0, "%s: EncodeBase64Url gave \"%s\"", who, text ? text : "");
  void* raw = text == NULL ? NULL : DecodeBase64Url(text);
  CHECK(raw != NULL && memcmp(raw, "fork", 4) == 0, "%s: DecodeBase64Url", who);
  CHECK(text != NULL && DecodeBase64UrlSize(text) == 4, "%s: DecodeBase64UrlSize", who);
  free(raw);
  free(text);
  expect_failure(who, "DecodeBase64Url", DecodeBase64Url("AAAA!"), "illegal base64 data at input byte 4");
  CHECK(DecodeBase64UrlSize("A") == 0, "%s: DecodeBase64UrlSize of a bad text", who);
}

static void params_calls(const char* who) {
  cstring_fn f = (cstring_fn)dlsym(lib, "NewPolynomialCkksParams");
  if (f == NULL) f = (cstring_fn)must_sym(lib, "NewPolynomialHEFloatParams");
  char* p = f();
  CHECK(p != NULL && strlen(p) > 100, "%s: no parameter set", who);
  free(p);
}

static void prediction_calls(const char* who) {
  char* p = ((cstring_fn)must_sym(lib, "NewTestPredictionParams"))();
  CHECK(p != NULL && strlen(p) > 100, "%s: no prediction parameters", who);
  free(p);
}

static void postprocessing_calls(const char* who) {
  id_fn statistics = (id_fn)must_sym(lib, "PostProcessStatistics");
  id_fn survival = (id_fn)must_sym(lib, "PostProcessSurvivalDP");
  id2_fn kaplanMeier = (id2_fn)must_sym(lib, "KaplanMeierConfidenceInterval");
  id2_fn interval = (id2_fn)must_sym(lib, "StatisticsConfidenceInterval");
  expect_text(who, "PostProcessStatistics", statistics("3,6,14"), "[{\"mean\":2,\"variance\":1}]");
  expect_failure(who, "PostProcessStatistics", statistics("3,x,14"),
                 "strconv.ParseFloat: parsing \"x\": invalid syntax");
  expect_failure(who, "PostProcessStatistics", statistics("3,NaN,14"), "value 1 is not a finite number (got NaN)");
  /* Stray quotes and a short record: failures whose messages this host
   * does not pin, reached for the CSV reader's errors. */
  static const char* const bad[] = {"1,a\"b", "1,\"2\"x", "1\n2,3"};
  for (size_t k = 0; k < sizeof bad / sizeof bad[0]; ++k) {
    char* got = statistics((char*)bad[k]);
    CHECK(got == NULL, "%s: PostProcessStatistics of \"%s\" gave \"%s\"", who, bad[k], got);
    free(got);
  }
  expect_text(who, "PostProcessSurvivalDP", survival("n0,d0,n1,d1,n2,d2\n9.8,2.2,6.4,0.9,3.7,-0.4\n10,2,7,1,4,0"),
              "10,2,7,1,4,0\n10,2,7,1,4,0");
  expect_failure(who, "PostProcessSurvivalDP", survival(""), "can't read first line");
  expect_lines(who, "KaplanMeierConfidenceInterval", kaplanMeier("n0,d0\n100,10", "1"), 2);
  expect_failure(who, "KaplanMeierConfidenceInterval", kaplanMeier("n0,d0\n10,2", " 1"),
                 "strconv.ParseFloat: parsing \" 1\": invalid syntax");
  expect_lines(who, "StatisticsConfidenceInterval", interval("200,400,999", "1,0,0\n0,4,0\n0,0,30"), 2);
  expect_failure(who, "StatisticsConfidenceInterval", interval("1,2,3", ""), "noise weight matrix has no row");
}

static const struct {
  const char* name;
  family_fn calls;
} kFamilies[] = {
    {"frame", frame_calls},
    {"params", params_calls},
    {"postprocessing", postprocessing_calls},
    {"prediction", prediction_calls},
};

static double firstTook; /* seconds, set by the thread before it ends */

static void* run_first(void* calls) {
  const double t0 = now();
  ((family_fn)calls)("first call");
  firstTook = now() - t0;
  return NULL;
}

int main(int argc, char** argv) {
  family_fn calls = NULL;
  const int forking = argc == 3;
  for (size_t k = 0; (forking || (argc == 4 && strcmp(argv[3], "nofork") == 0)) &&
                     k < sizeof kFamilies / sizeof kFamilies[0];
       ++k) {
    if (strcmp(argv[2], kFamilies[k].name) == 0) calls = kFamilies[k].calls;
  }
  if (calls == NULL) {
    fprintf(stderr, "usage: capi_statics <libmorvel> frame|params|postprocessing|prediction [nofork]\n");
    return 2;
  }
  int (*made)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "guard_delay_count");
  if (made == NULL) {
    fprintf(stderr, "capi_statics: run it with the guard_delay library preloaded (LD_PRELOAD)\n");
    return 2;
  }
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "capi_statics: %s\n", dlerror());
    return 2;
  }
  bind_frame(lib);

  const double t0 = now();
  pthread_t first;
  if (pthread_create(&first, NULL, run_first, (void*)calls) != 0) return 2;
  if (!forking) {
    pthread_join(first, NULL);
    printf("capi_statics %s: the first call made %d statics on first use and took %.2f s\n", argv[2], made(),
           firstTook);
    CHECK(made() == 0, "the first %s call made %d statics on first use (guards listed above: nm -C names them)",
          argv[2], made());
    return failed_checks() == 0 ? 0 : 1;
  }
  struct timespec gap = {0, 100000000};
  nanosleep(&gap, NULL);
  const pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    alarm(kChildSeconds);
    const int before = failed_checks();
    calls("child");
    _exit(failed_checks() == before ? 0 : 1);
  }

  int status = 0;
  pid_t got;
  const double deadline = now() + kChildSeconds + 2;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && now() < deadline) {
    struct timespec pause = {0, 10000000};
    nanosleep(&pause, NULL);
  }
  const char* outcome = "ok";
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    outcome = "hung (killed)";
  } else if (got < 0) {
    outcome = "lost (waitpid failed)";
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    outcome = "hung (its alarm rang)";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome = "wrong";
  }
  const double childEnd = now() - t0;
  pthread_join(first, NULL);
  const int statics = made();
  printf("capi_statics %s: child %s after %.2f s; the first call made %d statics on first use and took %.2f s\n",
         argv[2], outcome, childEnd, statics, firstTook);
  CHECK(strcmp(outcome, "ok") == 0, "the child forked during the first %s call: %s", argv[2], outcome);
  CHECK(statics == 0, "the first %s call made %d statics on first use (guards listed above: nm -C names them)", argv[2],
        statics);
  if (failed_checks() != 0) {
    fprintf(stderr, "capi_statics: %d checks failed\n", failed_checks());
    return 1;
  }
  return 0;
}
