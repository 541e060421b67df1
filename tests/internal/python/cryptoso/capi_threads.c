/* A threaded host of libmorvel: several threads call the exports at once, as
 * a host with threads of its own may (ctypes, for one, drops the
 * interpreter lock around foreign calls). The library serialises the
 * exports that use its registries with one lock and runs the others (text
 * and bytes in and out: base64url, post-processing, the fixed parameter
 * sets) without it; this host checks that calls made at once give what the
 * same calls give one after another. Under ThreadSanitizer it also shows
 * that the lock covers everything the exports share.
 *
 * Every thread runs a call sequence fixed by its index: base64url round
 * trips, numbers encrypted and decrypted, sums, products, polynomials,
 * cipher tables, post-processing texts, failing calls, and operators of its
 * own. Two operators are made first and shared by all threads. The
 * sequences run one thread after another, then all threads at once; each
 * call's outcome (success or failure, and what it decrypts or returns as
 * text) must be right and the same in both runs. Ciphertexts are random, so
 * only what they decrypt to is compared. The last error is kept per thread:
 * after each failing call the thread reads its own message, in both runs.
 *
 * Then four fresh threads, which read "" as their last error before their
 * first failure, fail a few hundred times each with texts of their own
 * (post-processing of a bad cell; in the 32-bit library, which has no
 * post-processing, a number that does not read) and must read back each
 * time the message naming their own text.
 *
 * Last (main flavour), a long Monte-Carlo interval runs in one thread while
 * another encrypts and decrypts numbers: those calls must finish while the
 * interval is still running (held up by the export lock, the first would
 * wait for its end). The latencies are printed beside those of the same
 * calls made alone.
 *
 *   capi_threads <path of libmorvel> [threads [calls [logN [points]]]]   (default 8 16 10 64)
 *
 * points: the time points of the long interval (about 1 ms each in a release
 * build).
 */
#include <inttypes.h>
#include <math.h>
#include <pthread.h>
#include <time.h>

#include "capi_common.h"

/* The exports beyond the frame's; the post-processing ones are absent from
 * the 32-bit library (NULL then). */
static struct {
  id_fn newOperator, genKeyPair, genRelin, genEncryptor, genDecryptor, instantiate, publicKey;
  enc_fn encryptNumber, encryptMatrix;
  dec_fn decryptNumber;
  dectable_fn decryptTable;
  binop_fn add, multiply;
  poly_fn polynomial;
  id_fn postStatistics, postSurvival;
  id2_fn kaplanMeier;
  cstring_fn newParams;
} api;

static char* b64params;     /* the operators' parameters */
static char* shared[2];     /* operators made before the threads run */
static char* publicKeys[2]; /* their public keys */
static char unknownPrefix[96];

static const char kUnknownID[] = "00000000-0000-4000-8000-000000000000";

/* ---- a reproducible sequence per thread ---------------------------------- */

static uint64_t next(uint64_t* s) {
  uint64_t z = (*s += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

static int64_t pick(uint64_t* s, int64_t lo, int64_t hi) {
  return lo + (int64_t)(next(s) % (uint64_t)(hi - lo + 1));
}

/* Outcomes are compared by a digest of their text (FNV-1a). */
static uint64_t digest(uint64_t h, const char* text) {
  if (h == 0) h = 0xcbf29ce484222325u;
  for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; ++p) h = (h ^ *p) * 0x100000001b3u;
  return h;
}

/* The digest of a named integer. */
static uint64_t digest_int(const char* name, long long v) {
  char t[64];
  snprintf(t, sizeof t, "%s %lld", name, v);
  return digest(0, t);
}

/* One call of a sequence: its thread, its number, its random source. */
typedef struct {
  int thread, call;
  uint64_t* rng;
} call_ctx;

#define WHERE "thread %d call %d: "
#define AT(c) (c)->thread, (c)->call

/* ---- the calls ------------------------------------------------------------- */

static void* encrypt_number(const char* op, int64_t v) {
  char t[32];
  snprintf(t, sizeof t, "%" PRId64, v);
  return api.encryptNumber((char*)op, t);
}

/* The number a ciphertext block decrypts to; 0 when either is missing. */
static int decrypt_number(const char* op, void* block, int64_t* out) {
  if (block == NULL) return 0;
  void* raw = api.decryptNumber((char*)op, (char*)block + 8, (size_t)block_size(block));
  if (raw == NULL) return 0;
  *out = raw_number(raw);
  free(raw);
  return 1;
}

/* The digest of an integer result against the value it must have. */
static uint64_t integer_outcome(call_ctx* c, const char* what, int ok, int64_t got, int64_t want) {
  CHECK(ok && got == want, WHERE "%s gave %lld (%s), want %lld", AT(c), what, (long long)got, ok ? "ok" : "failed",
        (long long)want);
  return ok ? digest_int(what, (long long)got) : digest(0, "failed");
}

static uint64_t call_base64(call_ctx* c) {
  unsigned char in[48];
  const size_t n = (size_t)pick(c->rng, 0, sizeof in - 1);
  for (size_t k = 0; k < n; ++k) in[k] = (unsigned char)next(c->rng);
  char* text = EncodeBase64Url(in, n);
  CHECK(text != NULL, WHERE "EncodeBase64Url", AT(c));
  if (text == NULL) return digest(0, "failed");
  const size_t m = DecodeBase64UrlSize(text);
  void* raw = DecodeBase64Url(text);
  CHECK(m == n && raw != NULL && (n == 0 || memcmp(raw, in, n) == 0), WHERE "\"%s\" decodes to %zu bytes, want %zu",
        AT(c), text, m, n);
  const uint64_t h = digest(0, text);
  free(raw);
  free(text);
  return h;
}

static uint64_t call_number(call_ctx* c, const char* op) {
  const int64_t v = pick(c->rng, -1000000, 1000000);
  void* ct = encrypt_number(op, v);
  int64_t got = 0;
  const int ok = decrypt_number(op, ct, &got);
  free(ct);
  return integer_outcome(c, "number", ok, got, v);
}

/* a + b, or a * b when product is set. */
static uint64_t call_binary(call_ctx* c, const char* op, int product) {
  const int64_t bound = product ? 100 : 1000;
  const int64_t a = pick(c->rng, -bound, bound), b = pick(c->rng, -bound, bound);
  void* ca = encrypt_number(op, a);
  void* cb = encrypt_number(op, b);
  void* r = NULL;
  if (ca != NULL && cb != NULL) {
    const size_t na = (size_t)block_size(ca), nb = (size_t)block_size(cb);
    r = (product ? api.multiply : api.add)((char*)op, (char*)ca + 8, (char*)cb + 8, na, nb);
  }
  int64_t got = 0;
  const int ok = decrypt_number(op, r, &got);
  free(ca);
  free(cb);
  free(r);
  return integer_outcome(c, product ? "product" : "sum", ok, got, product ? a * b : a + b);
}

static uint64_t call_polynomial(call_ctx* c, const char* op) {
  const int64_t x = pick(c->rng, -3, 3);
  int64_t k[3];
  for (int i = 0; i < 3; ++i) k[i] = pick(c->rng, -5, 5);
  char coefficients[48];
  const int n = snprintf(coefficients, sizeof coefficients, "%lld,%lld,%lld", (long long)k[0], (long long)k[1],
                         (long long)k[2]);
  void* cx = encrypt_number(op, x);
  void* y = cx ? api.polynomial((char*)op, coefficients, (size_t)n, (char*)cx + 8, (size_t)block_size(cx)) : NULL;
  int64_t got = 0;
  const int ok = decrypt_number(op, y, &got);
  free(cx);
  free(y);
  return integer_outcome(c, "polynomial", ok, got, k[0] + k[1] * x + k[2] * x * x);
}

/* A table of up to three rows of one to three eighths; the outcome is the
 * decrypted table rounded to three decimals. */
static uint64_t call_table(call_ctx* c, const char* op) {
  double want[9];
  int lengths[3];
  const int rows = (int)pick(c->rng, 1, 3);
  char csv[256] = "h";
  size_t used = strlen(csv);
  int values = 0;
  for (int r = 0; r < rows; ++r) {
    lengths[r] = (int)pick(c->rng, 1, 3);
    for (int k = 0; k < lengths[r]; ++k) {
      want[values] = (double)pick(c->rng, -800, 800) / 8;
      used += (size_t)snprintf(csv + used, sizeof csv - used, "%s%g", k == 0 ? "\n" : ",", want[values]);
      ++values;
    }
  }
  void* table = api.encryptMatrix((char*)op, csv);
  char* text = table ? api.decryptTable((char*)op, (char*)table + 8, (size_t)block_size(table)) : NULL;
  free(table);
  CHECK(text != NULL, WHERE "cipher table of \"%s\"", AT(c), csv);
  if (text == NULL) return digest(0, "failed");
  uint64_t h = 0;
  char* p = text;
  int v = 0, ok = 1;
  for (int r = 0; r < rows && ok; ++r) {
    for (int k = 0; k < lengths[r] && ok; ++k, ++v) {
      const double got = strtod(p, &p);
      const char sep = k + 1 < lengths[r] ? ',' : r + 1 < rows ? '\n' : '\0';
      ok = *p == sep && fabs(got - want[v]) < 1e-6;
      if (*p != '\0') ++p;
      char t[32];
      snprintf(t, sizeof t, "%.3f%c", got, sep == '\0' ? ';' : sep);
      h = digest(h, t);
    }
  }
  CHECK(ok && v == values, WHERE "\"%s\" decrypted to \"%s\"", AT(c), csv, text);
  free(text);
  return h;
}

/* Post-processing texts (main flavour) and the shared operators' public
 * keys. */
static uint64_t call_text(call_ctx* c, const char* op, int which) {
  char in[128];
  char* out = NULL;
  uint64_t h = 0;
  switch (api.postStatistics != NULL ? (int)pick(c->rng, 0, 4) : 3 + (int)pick(c->rng, 0, 1)) {
    case 0: {  /* mean and variance of (count, sum, sum of squares) */
      const int64_t n = pick(c->rng, 2, 20), m = pick(c->rng, -10, 10), q = pick(c->rng, 0, 50);
      snprintf(in, sizeof in, "%lld,%lld,%lld", (long long)n, (long long)(n * m), (long long)(n * m * m + q));
      out = api.postStatistics(in);
      CHECK(out != NULL && strncmp(out, "[{\"mean\":", 9) == 0, WHERE "statistics of %s gave \"%s\"", AT(c), in,
            out ? out : "<null>");
      break;
    }
    case 1: {  /* a noisy survival table denoised */
      snprintf(in, sizeof in, "n0,d0,n1,d1\n%.1f,%.1f,%.1f,%.1f", (double)pick(c->rng, 80, 120) / 2,
               (double)pick(c->rng, 0, 20) / 2, (double)pick(c->rng, 40, 70) / 2, (double)pick(c->rng, -2, 10) / 2);
      out = api.postSurvival(in);
      CHECK(out != NULL && strchr(out, '\n') == NULL, WHERE "survival table \"%s\" gave \"%s\"", AT(c), in,
            out ? out : "<null>");
      break;
    }
    case 2: {  /* a Monte-Carlo interval: fresh randomness, only its shape is compared */
      snprintf(in, sizeof in, "n0,d0\n%lld,%lld", (long long)pick(c->rng, 10, 100), (long long)pick(c->rng, 0, 9));
      out = api.kaplanMeier(in, "1");
      const char* nl = out ? strchr(out, '\n') : NULL;
      CHECK(nl != NULL && strchr(nl + 1, '\n') == NULL, WHERE "interval of \"%s\" gave \"%s\"", AT(c), in,
            out ? out : "<null>");
      free(out);
      return digest(0, nl != NULL ? "two rows" : "failed");
    }
    case 4: /* the fixed parameter set: always the same text */
      out = api.newParams();
      CHECK(out != NULL && strlen(out) > 100, WHERE "the fixed parameter set", AT(c));
      break;
    default:
      out = api.publicKey((char*)op);
      CHECK(out != NULL && strcmp(out, publicKeys[which]) == 0, WHERE "public key of operator %d", AT(c), which);
      break;
  }
  h = digest(0, out != NULL ? out : "failed");
  free(out);
  return h;
}

/* Failing calls: each returns its failure value, logs one line, and sets the
 * last error to its message. */
enum { kFailures = 7 };
static const char* failure_prefix(int k) {
  static const char* const prefixes[kFailures] = {
      unknownPrefix,
      unknownPrefix,
      "illegal base64 data at input byte 0",
      "illegal base64 data at input byte 2",
      "unmarshaling value: ",
      "strconv.ParseFloat: parsing \"a\": invalid syntax",
      "error during conversion: strconv.Atoi: parsing \"12a\": invalid syntax",
  };
  return prefixes[k];
}

static uint64_t call_failure(call_ctx* c, const char* op, int* logged) {
  const int k = (int)pick(c->rng, 0, kFailures - 1);
  static const unsigned char junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int failed = 0;
  switch (k) {
    case 0: {
      char* r = api.genKeyPair((char*)kUnknownID);
      failed = r == NULL;
      free(r);
      break;
    }
    case 1: {
      void* r = api.encryptNumber((char*)kUnknownID, "1");
      failed = r == NULL;
      free(r);
      break;
    }
    case 2: {
      void* r = DecodeBase64Url("YQ");
      failed = r == NULL;
      free(r);
      break;
    }
    case 3:
      failed = DecodeBase64UrlSize("YW+j") == 0;
      break;
    case 4: {
      void* r = api.decryptNumber((char*)op, (void*)junk, sizeof junk);
      failed = r == NULL;
      free(r);
      break;
    }
    case 5: {
      void* x = encrypt_number(op, 2);
      void* r = x ? api.polynomial((char*)op, "1,a", 3, (char*)x + 8, (size_t)block_size(x)) : NULL;
      failed = x != NULL && r == NULL;
      free(x);
      free(r);
      break;
    }
    default: {
      void* r = api.encryptNumber((char*)op, "12a");
      failed = r == NULL;
      free(r);
      break;
    }
  }
  CHECK(failed, WHERE "failure case %d succeeded", AT(c), k);
  if (!failed) return digest(0, "succeeded");
  ++*logged;
  char e[512];
  last_error(e, sizeof e);
  /* The thread's last error is this call's message, whatever the others do. */
  CHECK(strncmp(e, failure_prefix(k), strlen(failure_prefix(k))) == 0, WHERE "failure case %d: last error \"%s\"",
        AT(c), k, e);
  return digest_int("failure", k);
}

/* ---- each thread's own last error ------------------------------------------ */

enum { kOwnThreads = 4, kOwnRounds = 300 };

typedef struct {
  int thread, logged;
  pthread_barrier_t* start;
} own_errors;

static void* fail_with_own_text(void* arg) {
  own_errors* o = (own_errors*)arg;
  char e[512], in[48], want[160];
  last_error(e, sizeof e);
  CHECK(e[0] == '\0', "thread %d: last error \"%s\" before its first failure", o->thread, e);
  pthread_barrier_wait(o->start);
  for (int k = 0; k < kOwnRounds; ++k) {
    snprintf(in, sizeof in, "t%dr%d", o->thread, k);
    void* r;
    if (api.postStatistics != NULL) {
      char csv[64];
      snprintf(csv, sizeof csv, "3,4,%s", in);
      r = api.postStatistics(csv);
      snprintf(want, sizeof want, "strconv.ParseFloat: parsing \"%s\": invalid syntax", in);
    } else {
      r = api.encryptNumber((char*)kUnknownID, in);
      snprintf(want, sizeof want, "error during conversion: strconv.Atoi: parsing \"%s\": invalid syntax", in);
    }
    CHECK(r == NULL, "thread %d: \"%s\" was accepted", o->thread, in);
    free(r);
    ++o->logged;
    last_error(e, sizeof e);
    CHECK(strcmp(e, want) == 0, "thread %d round %d: last error \"%s\", want \"%s\"", o->thread, k, e, want);
  }
  return NULL;
}

/* Returns the failures logged. */
static int own_last_errors(void) {
  own_errors o[kOwnThreads];
  pthread_t ids[kOwnThreads];
  pthread_barrier_t start;
  pthread_barrier_init(&start, NULL, kOwnThreads);
  for (int t = 0; t < kOwnThreads; ++t) {
    o[t] = (own_errors){t, 0, &start};
    if (pthread_create(&ids[t], NULL, fail_with_own_text, &o[t]) != 0) {
      fprintf(stderr, "capi_threads: cannot start thread %d\n", t);
      exit(2);
    }
  }
  int logged = 0;
  for (int t = 0; t < kOwnThreads; ++t) {
    pthread_join(ids[t], NULL);
    logged += o[t].logged;
  }
  pthread_barrier_destroy(&start);
  return logged;
}

/* An operator of the thread's own: keys, encryptor, decryptor, a number. */
static uint64_t call_own_operator(call_ctx* c) {
  char* id = api.newOperator(b64params);
  CHECK(id != NULL, WHERE "new operator", AT(c));
  if (id == NULL) return digest(0, "failed");
  char* steps[3] = {api.genKeyPair(id), api.genEncryptor(id), api.genDecryptor(id)};
  const int ready = steps[0] != NULL && steps[1] != NULL && steps[2] != NULL;
  for (int k = 0; k < 3; ++k) free(steps[k]);
  const int64_t v = pick(c->rng, -1000, 1000);
  void* ct = ready ? encrypt_number(id, v) : NULL;
  int64_t got = 0;
  const int ok = decrypt_number(id, ct, &got);
  free(ct);
  free(id);
  return integer_outcome(c, "own operator", ok, got, v);
}

/* ---- the sequences ------------------------------------------------------------ */

enum { kBase64, kNumber, kSum, kProduct, kPolynomial, kTable, kText, kFailure, kOwnOperator };
static const char* const kKindNames[] = {"base64url", "number", "sum",     "product",     "polynomial",
                                         "table",     "text",   "failure", "own operator"};
/* The mix: one draw in 16 picks a kind. */
static const int kMix[16] = {kBase64, kBase64, kNumber, kNumber,  kSum,     kSum,     kProduct,    kPolynomial,
                             kPolynomial, kTable, kTable, kText, kText, kFailure, kFailure, kOwnOperator};

typedef struct {
  int thread, calls;
  uint64_t* outcomes; /* one per call */
  int* kinds;         /* one per call */
  int logged;         /* failing calls: one log line each */
  pthread_barrier_t* start;
} sequence;

static void* run_sequence(void* arg) {
  sequence* s = (sequence*)arg;
  uint64_t rng = 0x5eed0000u + (uint64_t)s->thread;
  if (s->start != NULL) pthread_barrier_wait(s->start);
  for (int k = 0; k < s->calls; ++k) {
    call_ctx c = {s->thread, k, &rng};
    const uint64_t draw = next(&rng);
    const int which = (int)((draw >> 8) & 1);
    const char* op = shared[which];
    const int kind = kMix[draw % 16];
    uint64_t h = 0;
    switch (kind) {
      case kBase64: h = call_base64(&c); break;
      case kNumber: h = call_number(&c, op); break;
      case kSum: h = call_binary(&c, op, 0); break;
      case kProduct: h = call_binary(&c, op, 1); break;
      case kPolynomial: h = call_polynomial(&c, op); break;
      case kTable: h = call_table(&c, op); break;
      case kText: h = call_text(&c, op, which); break;
      case kFailure: h = call_failure(&c, op, &s->logged); break;
      default: h = call_own_operator(&c); break;
    }
    s->kinds[k] = kind;
    s->outcomes[k] = h;
  }
  return NULL;
}

/* ---- a long export beside short ones ---------------------------------------- */

typedef struct {
  const char* csv;
  double seconds; /* the interval's duration */
  int running;    /* set before the thread starts, cleared once the call returned */
  int ok;
} long_call;

static void* run_interval(void* arg) {
  long_call* l = (long_call*)arg;
  const double t = now();
  char* out = api.kaplanMeier((char*)l->csv, "0.5");
  __atomic_store_n(&l->running, 0, __ATOMIC_SEQ_CST);
  l->seconds = now() - t;
  l->ok = out != NULL;
  free(out);
  return NULL;
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Encrypts and decrypts a number on op while *running (or cap calls);
 * each call's seconds go to out. Returns the number of calls. */
static int encrypt_while(const char* op, const int* running, int cap, double* out) {
  int n = 0;
  while (n < cap && (running == NULL || __atomic_load_n(running, __ATOMIC_SEQ_CST))) {
    const double t = now();
    void* ct = encrypt_number(op, n);
    int64_t got = -1;
    const int ok = decrypt_number(op, ct, &got);
    free(ct);
    const double seconds = now() - t;
    CHECK(ok && got == n, "number %d beside the interval", n);
    out[n++] = seconds;
  }
  return n;
}

/* A Kaplan-Meier interval over `points` time points in one thread while this
 * one encrypts numbers: with the interval outside the export lock, the
 * numbers are not held up by it. */
static int long_call_beside(const char* op, int points) {
  enum { kCap = 4096 };
  static double alone[kCap], beside[kCap];
  const int nAlone = encrypt_while(op, NULL, 16, alone);
  char* csv = malloc((size_t)points * 24 + 16);
  size_t used = 0;
  for (int k = 0; k < points; ++k) used += (size_t)sprintf(csv + used, "%sn%d,d%d", k ? "," : "", k, k);
  for (int k = 0; k < points; ++k) used += (size_t)sprintf(csv + used, "%c%d,%d", k ? ',' : '\n', 1000 - 10 * k, 3);
  /* The interval alone first: T. */
  const double t0 = now();
  char* first = api.kaplanMeier(csv, "0.5");
  const double alone_seconds = now() - t0;
  CHECK(first != NULL, "the Kaplan-Meier interval of %d time points failed", points);
  free(first);
  long_call l = {csv, 0, 1, 0};
  pthread_t t;
  if (pthread_create(&t, NULL, run_interval, &l) != 0) {
    fprintf(stderr, "capi_threads: cannot start the interval's thread\n");
    exit(2);
  }
  /* A quarter of T later the interval is surely computing (under the export
   * lock, if it took it). */
  const struct timespec quarter = {(time_t)(alone_seconds / 4), (long)(fmod(alone_seconds / 4, 1) * 1e9)};
  nanosleep(&quarter, NULL);
  const int nBeside = encrypt_while(op, &l.running, kCap, beside);
  pthread_join(t, NULL);
  free(csv);
  CHECK(l.ok, "the Kaplan-Meier interval of %d time points failed", points);
  qsort(alone, (size_t)nAlone, sizeof *alone, compare_doubles);
  qsort(beside, (size_t)(nBeside > 0 ? nBeside : 1), sizeof *beside, compare_doubles);
  const double longest = nBeside > 0 ? beside[nBeside - 1] : l.seconds;
  printf("capi_threads: a Kaplan-Meier interval of %d time points took %.3f s alone, %.3f s beside numbers "
         "encrypted and decrypted in another thread: %d of them, median %.2f ms, longest %.2f ms (alone: median "
         "%.2f ms)\n",
         points, alone_seconds, l.seconds, nBeside, nBeside > 0 ? beside[nBeside / 2] * 1e3 : 0.0, longest * 1e3,
         alone[nAlone / 2] * 1e3);
  /* Held up by the interval, the first number would wait out the three
   * quarters of it that are left, and no second one would start before it
   * ended. No bound on the latencies: on a loaded machine a thread may be
   * starved for a while, which says nothing of the lock. */
  return nBeside >= 2;
}

/* A shared operator: keys, relinearization key, all three snapshots. */
static char* ready_operator(void) {
  char* id = api.newOperator(b64params);
  CHECK(id != NULL, "operator for the parameters");
  if (id == NULL) return NULL;
  char* steps[3] = {api.genKeyPair(id), api.genRelin(id), api.instantiate(id)};
  for (int k = 0; k < 3; ++k) {
    CHECK(steps[k] != NULL, "operator step %d", k);
    free(steps[k]);
  }
  return id;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 6) {
    fprintf(stderr, "usage: capi_threads <libmorvel> [threads [calls [logN [points]]]]\n");
    return 2;
  }
  const int threads = parse_arg("capi_threads", argc, argv, 2, 8, 1, 256);
  const int calls = parse_arg("capi_threads", argc, argv, 3, 16, 1, 1000000);
  const int logN = parse_arg("capi_threads", argc, argv, 4, 10, 4, 16);
  const int points = parse_arg("capi_threads", argc, argv, 5, 64, 1, 100000);
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "capi_threads: %s\n", dlerror());
    return 2;
  }
  bind_frame(lib);
  /* The 32-bit library names the operator's constructor and kind differently. */
  const int heFloat = dlsym(lib, "NewHEFloatOperatorFromB64Parameters") != NULL;
  api.newOperator =
      (id_fn)must_sym(lib, heFloat ? "NewHEFloatOperatorFromB64Parameters" : "NewCkksOperatorFromB64Parameters");
  snprintf(unknownPrefix, sizeof unknownPrefix, "%s with id %s does not exist",
           heFloat ? "HEFloatOperator" : "CkksOperator", kUnknownID);
  api.genKeyPair = (id_fn)must_sym(lib, "GenKeyPair");
  api.genRelin = (id_fn)must_sym(lib, "GenRelinearizationKey");
  api.genEncryptor = (id_fn)must_sym(lib, "GenerateEncryptor");
  api.genDecryptor = (id_fn)must_sym(lib, "GenerateDecryptor");
  api.instantiate = (id_fn)must_sym(lib, "InstantiateScheme");
  api.publicKey = (id_fn)must_sym(lib, "GetPublicKeyB64");
  api.encryptNumber = (enc_fn)must_sym(lib, "EncryptNumber");
  api.decryptNumber = (dec_fn)must_sym(lib, "DecryptNumber");
  api.encryptMatrix = (enc_fn)must_sym(lib, "EncryptFloatMatrix");
  api.decryptTable = (dectable_fn)must_sym(lib, "DecryptCipherTable");
  api.add = (binop_fn)must_sym(lib, "Add");
  api.multiply = (binop_fn)must_sym(lib, "Multiply");
  api.polynomial = (poly_fn)must_sym(lib, "PolynomialEvaluation");
  api.postStatistics = (id_fn)dlsym(lib, "PostProcessStatistics");
  api.postSurvival = (id_fn)dlsym(lib, "PostProcessSurvivalDP");
  api.kaplanMeier = (id2_fn)dlsym(lib, "KaplanMeierConfidenceInterval");
  api.newParams = (cstring_fn)must_sym(lib, heFloat ? "NewPolynomialHEFloatParams" : "NewPolynomialCkksParams");
  CHECK(heFloat == (api.postStatistics == NULL), "post-processing exactly in the main library");

  log_capture log;
  if (capture_log(&log) != 0) return 2;

  /* Two levels above the polynomial's two; the LogN 10 set of the Python tests. */
  char json[96];
  const int n = snprintf(json, sizeof json, "{\"LogN\":%d,\"LogQ\":[55,45,45,45],\"LogP\":[61],\"LogDefaultScale\":45}",
                         logN);
  b64params = EncodeBase64Url(json, (size_t)n);
  for (int k = 0; k < 2; ++k) {
    shared[k] = ready_operator();
    publicKeys[k] = shared[k] ? api.publicKey(shared[k]) : NULL;
    if (publicKeys[k] == NULL) {
      check_log(&log, 0);
      fprintf(stderr, "capi_threads: cannot make the shared operators\n");
      return 1;
    }
  }

  sequence* serial = calloc((size_t)threads, sizeof *serial);
  sequence* together = calloc((size_t)threads, sizeof *together);
  pthread_t* ids = calloc((size_t)threads, sizeof *ids);
  for (int t = 0; t < threads; ++t) {
    sequence* both[2] = {&serial[t], &together[t]};
    for (int k = 0; k < 2; ++k) {
      both[k]->thread = t;
      both[k]->calls = calls;
      both[k]->outcomes = calloc((size_t)calls, sizeof(uint64_t));
      both[k]->kinds = calloc((size_t)calls, sizeof(int));
    }
  }

  /* One thread after another, then all at once from a common start. */
  const double t0 = now();
  for (int t = 0; t < threads; ++t) run_sequence(&serial[t]);
  const double t1 = now();
  pthread_barrier_t start;
  pthread_barrier_init(&start, NULL, (unsigned)threads);
  for (int t = 0; t < threads; ++t) {
    together[t].start = &start;
    if (pthread_create(&ids[t], NULL, run_sequence, &together[t]) != 0) {
      fprintf(stderr, "capi_threads: cannot start thread %d\n", t);
      return 2;
    }
  }
  for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
  const double t2 = now();
  pthread_barrier_destroy(&start);

  int logged = 0, differ = 0, kindCount[9] = {0};
  for (int t = 0; t < threads; ++t) {
    logged += serial[t].logged + together[t].logged;
    for (int k = 0; k < calls; ++k) {
      ++kindCount[serial[t].kinds[k]];
      if (serial[t].outcomes[k] != together[t].outcomes[k] && ++differ <= 10) {
        CHECK(0, "thread %d call %d (%s): the outcome at once differs from the one after another", t, k,
              kKindNames[serial[t].kinds[k]]);
      }
    }
    free(serial[t].outcomes);
    free(serial[t].kinds);
    free(together[t].outcomes);
    free(together[t].kinds);
  }
  CHECK(differ == 0, "%d outcomes differ", differ);
  logged += own_last_errors();
  check_log(&log, logged);
  if (api.kaplanMeier != NULL) {
    /* A loaded machine may starve this thread through one interval: three tries. */
    int beside = 0;
    for (int k = 0; k < 3 && !beside; ++k) beside = long_call_beside(shared[0], points);
    CHECK(beside, "numbers beside the interval were held up in three tries (the export lock?)");
  }

  for (int k = 0; k < 2; ++k) {
    free(shared[k]);
    free(publicKeys[k]);
  }
  free(b64params);
  free(serial);
  free(together);
  free(ids);

  printf("capi_threads: %d threads x %d calls at LogN %d:", threads, calls, logN);
  for (int k = 0; k < 9; ++k) printf(" %s %d%s", kKindNames[k], kindCount[k], k < 8 ? "," : "\n");
  printf("capi_threads: one after another %.2f s, at once %.2f s\n", t1 - t0, t2 - t1);
  if (failed_checks() != 0) {
    fprintf(stderr, "capi_threads: %d checks failed\n", failed_checks());
    return 1;
  }
  printf("capi_threads: all outcomes right and equal\n");
  return 0;
}
