/* A C host that runs the exports with worker threads while memory runs out:
 * each call in a forked child whose address space may grow by X bytes at
 * most, X on a grid. Every child must end by itself with "out of memory"
 * or a result: never by a signal, never with the exit status 127 of the C
 * library's "cannot allocate memory for thread-local data". A result must
 * be the one the call gives without a limit: a worker whose rows were
 * skipped must not pass for a success.
 *
 * The host is C and does not link the C++ runtime, as an interpreter does
 * not: the runtime comes with libmorvel at dlopen, so its thread-local
 * storage (where a thread keeps its exceptions) is made on each thread's
 * first use, from the heap.
 *
 *   capi_memory <path of libmorvel> [grid steps] [step KiB]
 *
 * The grid is 0, step, ..., steps * step (32 steps of 256 KiB: 0 to 8 MB),
 * four times as wide for the long CSV text.
 *
 * Exits with status 77 (skipped) where an address-space limit does not hold,
 * as under qemu-i386, which keeps its guest's limits for itself. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "capi_common.h"
#include "capi_limits.h"

/* What a child reports: a text ("ok", or the last error), and the result
 * the call gave (the payload, none after a failure). */
typedef struct {
  char text[512];
  const void* payload;
  size_t size;
} child_report;

/* Runs f(arg) in a child under a limit of extra bytes. Returns the child's
 * wait status; out gets the child's text, then a NUL and its payload (a
 * new block of *got bytes in all, freed by the caller). */
typedef void (*child_fn)(void* arg, child_report* r);

static int in_child(child_fn f, void* arg, uint64_t extra, char** out, size_t* got) {
  int fds[2];
  *out = NULL;
  *got = 0;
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
    child_report r = {{0}, NULL, 0};
    if (cap_address_space(extra, 0) != 0) {
      snprintf(r.text, sizeof r.text, "setrlimit failed");
    } else {
      f(arg, &r);
    }
    if (write(fds[1], r.text, strlen(r.text) + 1) != (ssize_t)(strlen(r.text) + 1)) _exit(3);
    for (const char* p = (const char*)r.payload; r.size > 0;) {
      const ssize_t n = write(fds[1], p, r.size);
      if (n <= 0) _exit(3);
      p += n;
      r.size -= (size_t)n;
    }
    _exit(0);
  }
  close(fds[1]);
  size_t cap = 1 << 16;
  char* buf = (char*)malloc(cap);
  for (ssize_t n; buf != NULL && (n = read(fds[0], buf + *got, cap - 1 - *got)) > 0;) {
    *got += (size_t)n;
    if (*got + 1 == cap) {
      char* more = (char*)realloc(buf, cap * 2);
      if (more == NULL) free(buf);
      buf = more;
      cap *= 2;
    }
  }
  if (buf != NULL) buf[*got] = '\0';
  *out = buf;
  close(fds[0]);
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

/* The exports under test and what they are called with. */
static enc_fn encryptMatrix;
static dectable_fn decryptTable;
static char* operatorID;

/* The child's report of a call that returned got (a C string, or a block
 * of size bytes): the result itself, kept for the parent (the child ends
 * after sending it). */
static void report_result(void* got, size_t size, child_report* r) {
  if (got == NULL) {
    last_error(r->text, sizeof r->text);
    return;
  }
  snprintf(r->text, sizeof r->text, "ok");
  r->payload = got;
  r->size = size;
}

static void encrypt_matrix(void* csv, child_report* r) {
  void* block = encryptMatrix(operatorID, (char*)csv);
  report_result(block, block == NULL ? 0 : 8 + (size_t)block_size(block), r);
}

static void decrypt_table(void* table, child_report* r) {
  char* text = decryptTable(operatorID, (char*)table + 8, (size_t)block_size(table));
  report_result(text, text == NULL ? 0 : strlen(text), r);
}

/* The results without a limit, which every result under one must match. */
static uint64_t bigTableSize; /* the block of the 400,000-row table (bytes, prefix included) */
static char* plainTable;     /* DecryptCipherTable of the 256-row table */

/* Whether a result matches the one without a limit; the difference is
 * written to why when it does not. */
typedef int (*match_fn)(const char* payload, size_t size, char* why, size_t cap);

/* A table too large for any limit of the grid: its size is all to compare. */
static int match_big_table(const char* payload, size_t size, char* why, size_t cap) {
  (void)payload;
  if ((uint64_t)size == bigTableSize) return 1;
  snprintf(why, cap, "a table of %zu bytes, want %llu", size, (unsigned long long)bigTableSize);
  return 0;
}

/* Two CSV texts of decrypted values: the same rows of the same number of
 * values, each within 1e-6 (the scheme's error is near 1e-9 here; a row
 * skipped decrypts to zeros or goes missing). */
static int same_values(const char* got, const char* want, char* why, size_t cap) {
  int row = 0, col = 0;
  while (*got != '\0' && *want != '\0') {
    char* gotEnd;
    char* wantEnd;
    const double g = strtod(got, &gotEnd);
    const double w = strtod(want, &wantEnd);
    if (gotEnd == got || *gotEnd != *wantEnd || !(g - w < 1e-6 && w - g < 1e-6)) {
      snprintf(why, cap, "row %d, value %d: \"%.40s\", want \"%.40s\"", row, col, got, want);
      return 0;
    }
    if (*wantEnd == '\n') {
      ++row;
      col = 0;
    } else {
      ++col;
    }
    got = *gotEnd == '\0' ? gotEnd : gotEnd + 1;
    want = *wantEnd == '\0' ? wantEnd : wantEnd + 1;
  }
  if (*got != *want) {
    snprintf(why, cap, "%s ends at row %d, value %d", *got == '\0' ? "the result" : "the text without a limit", row, col);
    return 0;
  }
  return 1;
}

/* A table encrypted under a limit decrypts (without one) to the values of
 * the table encrypted without one. */
static int match_small_table(const char* payload, size_t size, char* why, size_t cap) {
  if (size < 8 || block_size(payload) != size - 8) {
    snprintf(why, cap, "a block of %zu bytes whose prefix says %llu", size,
             size < 8 ? 0ULL : (unsigned long long)block_size(payload));
    return 0;
  }
  char* text = decryptTable(operatorID, (char*)payload + 8, size - 8);
  if (text == NULL) {
    last_error(why, cap);
    return 0;
  }
  const int same = same_values(text, plainTable, why, cap);
  free(text);
  return same;
}

/* Decryption is deterministic: the very text. */
static int match_plain_table(const char* payload, size_t size, char* why, size_t cap) {
  if (size == strlen(plainTable) && memcmp(payload, plainTable, size) == 0) return 1;
  if (same_values(payload, plainTable, why, cap)) snprintf(why, cap, "the same values, another text");
  return 0;
}

/* A CSV text of rows x 4 small values after a header line. */
static char* csv_text(int rows) {
  char* s = (char*)malloc((size_t)rows * 16 + 16);
  if (s == NULL) return NULL;
  char* p = s + sprintf(s, "a,b,c,d\n");
  for (int i = 0; i < rows; ++i) p += sprintf(p, "%d,0.5,-%d,1\n", i % 1000, i % 100);
  return s;
}

/* Runs call under the grid of limits 0, step, ..., steps * step bytes and
 * checks each child's end, and each result against the one without a
 * limit; prints what the children gave. */
static void grid(const char* name, child_fn call, void* arg, match_fn match, int steps, uint64_t step) {
  int ok = 0, oom = 0, other = 0, died127 = 0, signalled = 0, bad = 0, wrong = 0;
  for (int i = 0; i <= steps; ++i) {
    const uint64_t extra = (uint64_t)i * step;
    char* report;
    size_t got;
    const int status = in_child(call, arg, extra, &report, &got);
    const char* text = report != NULL ? report : "";
    const size_t textSize = report != NULL ? strlen(report) + 1 : 0;
    if (status == -1 || report == NULL) {
      ++bad;
      CHECK(0, "%s, limit +%llu KiB: no child", name, (unsigned long long)(extra >> 10));
    } else if (WIFSIGNALED(status)) {
      ++signalled;
      CHECK(0, "%s, limit +%llu KiB: signal %d", name, (unsigned long long)(extra >> 10), WTERMSIG(status));
    } else if (WEXITSTATUS(status) == 127) {
      ++died127;
      CHECK(0, "%s, limit +%llu KiB: exit status 127", name, (unsigned long long)(extra >> 10));
    } else if (WEXITSTATUS(status) != 0) {
      ++bad;
      CHECK(0, "%s, limit +%llu KiB: exit status %d", name, (unsigned long long)(extra >> 10),
            WEXITSTATUS(status));
    } else if (strcmp(text, "ok") == 0) {
      char why[256] = "";
      if (match(report + textSize, got - textSize, why, sizeof why)) {
        ++ok;
      } else {
        ++wrong;
        CHECK(0, "%s, limit +%llu KiB: a result that is not the one without a limit: %s", name,
              (unsigned long long)(extra >> 10), why);
      }
    } else if (strstr(text, "out of memory") != NULL) {
      ++oom;
    } else {
      ++other;
      CHECK(0, "%s, limit +%llu KiB: \"%s\", want \"out of memory\" or a result", name,
            (unsigned long long)(extra >> 10), text);
    }
    free(report);
  }
  printf("%s: %d limits: %d results, %d wrong results, %d out of memory, %d other errors, %d exit 127, "
         "%d signals, %d other ends\n",
         name, steps + 1, ok, wrong, oom, other, died127, signalled, bad);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: capi_memory <libmorvel> [grid steps] [step KiB]\n");
    return 2;
  }
  const int steps = parse_arg("capi_memory", argc, argv, 2, 32, 1, 100000);
  const uint64_t step = (uint64_t)parse_arg("capi_memory", argc, argv, 3, 256, 1, 1 << 20) << 10;

  if (!address_limit_holds()) {
    printf("skipped: an address-space limit does not hold here\n");
    return 77;
  }

  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "capi_memory: %s\n", dlerror());
    return 2;
  }
  bind_frame(lib);
  id_fn newOperator = (id_fn)dlsym(lib, "NewCkksOperatorFromB64Parameters");
  if (newOperator == NULL) newOperator = (id_fn)must_sym(lib, "NewHEFloatOperatorFromB64Parameters");
  id_fn genKeyPair = (id_fn)must_sym(lib, "GenKeyPair");
  encryptMatrix = (enc_fn)must_sym(lib, "EncryptFloatMatrix");
  decryptTable = (dectable_fn)must_sym(lib, "DecryptCipherTable");

  static const char small[] = "{\"LogN\":10,\"LogQ\":[55],\"LogP\":[61],\"LogDefaultScale\":40}";
  char* b64 = EncodeBase64Url((void*)small, sizeof small - 1);
  operatorID = newOperator(b64);
  free(b64);
  CHECK(operatorID != NULL, "operator");
  if (operatorID == NULL) return 1;
  char* keys = genKeyPair(operatorID);
  CHECK(keys != NULL, "GenKeyPair");
  free(keys);

  /* A CSV of 400,000 rows (6.4 MB), read by several threads, whose rows
   * take about 30 MB and whose table would take 6.5 GB; a table of 256 rows
   * (4 MB), encrypted and decrypted by several threads. */
  char* big = csv_text(400000);
  char* small_csv = csv_text(256);
  void* table = big && small_csv ? encryptMatrix(operatorID, small_csv) : NULL;
  CHECK(table != NULL, "EncryptFloatMatrix without a limit");
  if (table == NULL) return 1;
  plainTable = decryptTable(operatorID, (char*)table + 8, (size_t)block_size(table));
  CHECK(plainTable != NULL, "DecryptCipherTable without a limit");
  /* A table's block grows by the same bytes with every row. */
  char* one_row = csv_text(1);
  void* row = one_row ? encryptMatrix(operatorID, one_row) : NULL;
  CHECK(row != NULL, "EncryptFloatMatrix of one row without a limit");
  if (plainTable == NULL || row == NULL) return 1;
  const uint64_t perRow = (block_size(table) - block_size(row)) / 255;
  bigTableSize = 8 + block_size(row) + 399999 * perRow;

  const double t = now();
  grid("EncryptFloatMatrix, 400,000 rows", encrypt_matrix, big, match_big_table, steps, 4 * step);
  grid("EncryptFloatMatrix, 256 rows", encrypt_matrix, small_csv, match_small_table, steps, step);
  grid("DecryptCipherTable, 256 rows", decrypt_table, table, match_plain_table, steps, step);
  printf("%.1f s\n", now() - t);
  free(row);
  free(one_row);
  free(plainTable);
  free(table);
  free(big);
  free(small_csv);
  free(operatorID);
  if (failed_checks() != 0) {
    fprintf(stderr, "%d checks failed\n", failed_checks());
    return 1;
  }
  return 0;
}
