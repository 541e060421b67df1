/* What the C hosts of libmorvel share: the check macro, symbol lookup, and
 * the readers of the library's result blocks. Each host includes it once.
 * The checks may run on several threads at once: the failure count is
 * atomic, and each report holds standard error until its line is written
 * (standard output carries the library's log). */
#ifndef MORVEL_CAPI_COMMON_H
#define MORVEL_CAPI_COMMON_H

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The shapes of the exports. */
typedef char* (*cstring_fn)(void);
typedef char* (*encode_fn)(void*, size_t);
typedef void* (*decode_fn)(char*);
typedef size_t (*size_fn)(char*);
typedef char* (*id_fn)(char*);
typedef void* (*enc_fn)(char*, char*);
typedef void* (*dec_fn)(char*, void*, size_t);
typedef char* (*dectable_fn)(char*, void*, size_t);
typedef void* (*binop_fn)(char*, void*, void*, size_t, size_t);
typedef void* (*poly_fn)(char*, char*, size_t, void*, size_t);
typedef char* (*id2_fn)(char*, char*);
typedef void* (*blockid_fn)(char*);

static int failures; /* checks failed, updated atomically */

/* Seconds on the monotonic clock. */
static inline double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* argv[i] as a whole number in [lo, hi], or fallback when not given; the
 * host (named by who) exits with status 2 on anything else. */
static inline int parse_arg(const char* who, int argc, char** argv, int i, int fallback, int lo, int hi) {
  if (argc <= i) return fallback;
  char* end;
  const long v = strtol(argv[i], &end, 10);
  if (*end != '\0' || v < lo || v > hi) {
    fprintf(stderr, "%s: argument %d must be a whole number in [%d, %d]\n", who, i, lo, hi);
    exit(2);
  }
  return (int)v;
}

#define CHECK(cond, ...)                                              \
  do {                                                                \
    if (!(cond)) {                                                    \
      flockfile(stderr);                                              \
      fprintf(stderr, "FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                   \
      fprintf(stderr, "\n");                                          \
      funlockfile(stderr);                                            \
      __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);             \
    }                                                                 \
  } while (0)

static inline int failed_checks(void) { return __atomic_load_n(&failures, __ATOMIC_RELAXED); }

/* An export of lib; exits with status 2 when it is missing. */
static inline void* must_sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (p == NULL) {
    fprintf(stderr, "%s not exported: %s\n", name, dlerror());
    exit(2);
  }
  return p;
}

/* The payload length of a length-prefixed block. */
static inline uint64_t block_size(const void* block) {
  const unsigned char* b = (const unsigned char*)block;
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | b[i];
  return n;
}

/* The 8 bytes of DecryptNumber as a signed integer. */
static inline int64_t raw_number(const void* raw) { return (int64_t)block_size(raw); }

/* The exports of the frame, bound by bind_frame. */
static cstring_fn GetLastGoError;
static encode_fn EncodeBase64Url;
static decode_fn DecodeBase64Url;
static size_fn DecodeBase64UrlSize;

/* The last error, copied, with the library's block freed. */
static inline void last_error(char* out, size_t cap) {
  char* e = GetLastGoError();
  if (e == NULL) {
    snprintf(out, cap, "<null>");
    return;
  }
  snprintf(out, cap, "%s", e);
  free(e);
}

/* Binds the four exports above. */
static inline void bind_frame(void* lib) {
  GetLastGoError = (cstring_fn)must_sym(lib, "GetLastGoError");
  EncodeBase64Url = (encode_fn)must_sym(lib, "EncodeBase64Url");
  DecodeBase64Url = (decode_fn)must_sym(lib, "DecodeBase64Url");
  DecodeBase64UrlSize = (size_fn)must_sym(lib, "DecodeBase64UrlSize");
}

/* Standard output, where the library logs every failure, caught in an
 * unlinked temporary file. */
typedef struct {
  int fd;    /* the file */
  int saved; /* standard output before */
} log_capture;

static inline int capture_log(log_capture* c) {
  char name[] = "/tmp/morvel_capi_log_XXXXXX";
  c->fd = mkstemp(name);
  if (c->fd < 0) {
    perror("mkstemp");
    return -1;
  }
  unlink(name);
  fflush(stdout);
  c->saved = dup(1);
  dup2(c->fd, 1);
  return 0;
}

/* Gives standard output back and checks the log: want lines, each one
 * "[VarnexMorvel] Error: ..." whole (a line cut by another would fail). */
static inline void check_log(log_capture* c, int want) {
  fflush(stdout);
  dup2(c->saved, 1);
  close(c->saved);
  lseek(c->fd, 0, SEEK_SET);
  FILE* lf = fdopen(c->fd, "r");
  char line[1024];
  int lines = 0;
  while (lf != NULL && fgets(line, sizeof line, lf) != NULL) {
    ++lines;
    CHECK(strncmp(line, "[VarnexMorvel] Error: ", 22) == 0, "log line \"%s\"", line);
  }
  if (lf != NULL) fclose(lf);
  CHECK(lines == want, "%d log lines, want %d", lines, want);
}

#endif /* MORVEL_CAPI_COMMON_H */
