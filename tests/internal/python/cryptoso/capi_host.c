/* A C host of libmorvel: loads the library with dlopen, as a foreign-function
 * host does, and runs the scenarios of the frame exports. Built in both
 * flavours; in the 32-bit one it is how the library is exercised (a 64-bit
 * Python cannot load it).
 *
 *   capi_host <path of libmorvel>
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef char* (*cstring_fn)(void);
typedef char* (*encode_fn)(void*, size_t);
typedef void* (*decode_fn)(char*);
typedef size_t (*size_fn)(char*);

static cstring_fn GetLastGoError;
static encode_fn EncodeBase64Url;
static decode_fn DecodeBase64Url;
static size_fn DecodeBase64UrlSize;

static int failures;
static FILE* report; /* stderr: stdout carries the library's log */

#define CHECK(cond, ...)                                           \
  do {                                                             \
    if (!(cond)) {                                                 \
      fprintf(report, "FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(report, __VA_ARGS__);                                \
      fprintf(report, "\n");                                       \
      ++failures;                                                  \
    }                                                              \
  } while (0)

static void* must_sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (p == NULL) {
    fprintf(stderr, "capi_host: %s not exported: %s\n", name, dlerror());
    exit(2);
  }
  return p;
}

/* The last error, copied, with the library's block freed. */
static void last_error(char* out, size_t cap) {
  char* e = GetLastGoError();
  if (e == NULL) {
    snprintf(out, cap, "<null>");
    return;
  }
  snprintf(out, cap, "%s", e);
  free(e);
}

static void expect_error(const char* what, const char* want_prefix) {
  char e[512];
  last_error(e, sizeof e);
  CHECK(strncmp(e, want_prefix, strlen(want_prefix)) == 0, "%s: last error \"%s\", want \"%s...\"", what, e,
        want_prefix);
}

static void encode_case(const unsigned char* in, size_t n, const char* want) {
  char* got = EncodeBase64Url((void*)in, n);
  CHECK(got != NULL && strcmp(got, want) == 0, "EncodeBase64Url gave \"%s\", want \"%s\"", got ? got : "<null>", want);
  free(got);
}

int main(int argc, char** argv) {
  report = stderr;
  if (argc != 2) {
    fprintf(stderr, "usage: capi_host <libmorvel>\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "capi_host: %s\n", dlerror());
    return 2;
  }
  GetLastGoError = (cstring_fn)must_sym(lib, "GetLastGoError");
  EncodeBase64Url = (encode_fn)must_sym(lib, "EncodeBase64Url");
  DecodeBase64Url = (decode_fn)must_sym(lib, "DecodeBase64Url");
  DecodeBase64UrlSize = (size_fn)must_sym(lib, "DecodeBase64UrlSize");

  /* The log goes to standard output: catch it in a file. */
  char logname[] = "/tmp/capi_host_log_XXXXXX";
  int logfd = mkstemp(logname);
  if (logfd < 0) {
    perror("mkstemp");
    return 2;
  }
  unlink(logname);
  fflush(stdout);
  int saved = dup(1);
  dup2(logfd, 1);

  /* A fresh process has no last error; two calls give two blocks. */
  char* e1 = GetLastGoError();
  char* e2 = GetLastGoError();
  CHECK(e1 != NULL && e2 != NULL && e1 != e2 && e1[0] == '\0' && e2[0] == '\0', "fresh last error");
  free(e1);
  free(e2);

  /* Encoding: the URL alphabet with padding; an empty buffer gives "". */
  static const unsigned char fbff[] = {0xfb, 0xff}, abc[] = {'a', 'b', 'c'};
  encode_case(fbff, 2, "-_8=");
  encode_case(abc, 3, "YWJj");
  encode_case(abc, 1, "YQ==");
  encode_case(abc, 0, "");

  /* Failures: each one logs one line and sets the last error. */
  int logged = 0;
  CHECK(EncodeBase64Url(NULL, 0) == NULL, "null pointer, size 0");
  expect_error("null pointer", "no bytes passed");
  ++logged;
  CHECK(EncodeBase64Url(NULL, 4) == NULL, "null pointer, size 4");
  expect_error("null pointer", "no bytes passed");
  ++logged;
  /* Sizes of 2^31 or more are refused, never cut to fewer bits; the small
   * buffer behind the pointer must not be read. */
  CHECK(EncodeBase64Url((void*)abc, (size_t)1 << 31) == NULL, "size 2^31");
  expect_error("size 2^31", "buffer of 2147483648 bytes refused");
  ++logged;
  CHECK(EncodeBase64Url((void*)abc, (size_t)-1) == NULL, "size max");
  expect_error("size max", "buffer of ");
  ++logged;
#if SIZE_MAX > 0xffffffffu
  /* Its low 32 bits say 3: a truncating reader would encode "abc". */
  CHECK(EncodeBase64Url((void*)abc, ((size_t)1 << 32) + 3) == NULL, "size 2^32 + 3");
  expect_error("size 2^32 + 3", "buffer of 4294967299 bytes refused");
  ++logged;
#endif

  /* Decoding. */
  void* raw = DecodeBase64Url("-_8=");
  CHECK(raw != NULL && memcmp(raw, fbff, 2) == 0, "DecodeBase64Url(-_8=)");
  free(raw);
  CHECK(DecodeBase64UrlSize("-_8=") == 2, "DecodeBase64UrlSize(-_8=)");
  CHECK(DecodeBase64UrlSize("YQ==") == 1, "DecodeBase64UrlSize(YQ==)");
  CHECK(DecodeBase64UrlSize("YW\r\nJj") == 3, "line breaks are skipped");

  CHECK(DecodeBase64Url("YQ") == NULL, "missing padding");
  expect_error("missing padding", "illegal base64 data at input byte 0");
  ++logged;
  CHECK(DecodeBase64UrlSize("YW+j") == 0, "standard alphabet");
  expect_error("standard alphabet", "illegal base64 data at input byte 2");
  ++logged;

  /* An empty text: an empty non-null block and a count of 0 that leaves the
   * last error alone; successes keep the last failure's message. */
  raw = DecodeBase64Url("");
  CHECK(raw != NULL, "empty text gives a block");
  free(raw);
  raw = DecodeBase64Url(NULL);
  CHECK(raw != NULL, "null text gives a block");
  free(raw);
  CHECK(DecodeBase64UrlSize("") == 0 && DecodeBase64UrlSize(NULL) == 0, "empty count");
  expect_error("after successes", "illegal base64 data at input byte 2");

  /* The log: one line per failure, each "[VarnexMorvel] Error: ...". */
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  lseek(logfd, 0, SEEK_SET);
  FILE* lf = fdopen(logfd, "r");
  char line[1024];
  int lines = 0;
  while (lf != NULL && fgets(line, sizeof line, lf) != NULL) {
    ++lines;
    CHECK(strncmp(line, "[VarnexMorvel] Error: ", 22) == 0, "log line \"%s\"", line);
  }
  if (lf != NULL) fclose(lf);
  CHECK(lines == logged, "%d log lines, want %d", lines, logged);

  if (failures != 0) {
    fprintf(stderr, "capi_host: %d checks failed\n", failures);
    return 1;
  }
  printf("capi_host: all checks passed (%zu-bit size_t)\n", sizeof(size_t) * 8);
  return 0;
}
