/* A C host that runs the exports with worker threads while memory runs out:
 * each call in a forked child whose address space may grow by X bytes at
 * most, X on a grid. Every child must end by itself with "out of memory"
 * or a result: never by a signal, never with the exit status 127 of the C
 * library's "cannot allocate memory for thread-local data".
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

/* The address space the process maps now, in bytes; 0 when unknown. Free
 * heap space is handed back first, so that the limit set above it leaves
 * the child about what it says. */
static uint64_t mapped_bytes(void) {
  malloc_trim(0);
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == NULL) return 0;
  unsigned long long pages = 0;
  const int n = fscanf(f, "%llu", &pages);
  fclose(f);
  return n == 1 ? pages * (uint64_t)sysconf(_SC_PAGESIZE) : 0;
}

/* Caps the address space at what is mapped now plus extra; 0 on success. */
static int limit_address_space(uint64_t extra) {
  const uint64_t mapped = mapped_bytes();
  if (mapped == 0) return -1;
  const struct rlimit lim = {(rlim_t)(mapped + extra), (rlim_t)(mapped + extra)};
  return setrlimit(RLIMIT_AS, &lim);
}

/* Runs f(arg) in a child under a limit of extra bytes; f writes its report
 * (at most cap - 1 bytes) to out. Returns the child's wait status, with the
 * report in out. */
typedef void (*child_fn)(void* arg, char* out, size_t cap);

static int in_child(child_fn f, void* arg, uint64_t extra, char* out, size_t cap) {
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
    char report[512];
    if (limit_address_space(extra) != 0) {
      snprintf(report, sizeof report, "setrlimit failed");
    } else {
      f(arg, report, sizeof report);
    }
    const size_t n = strlen(report);
    if (write(fds[1], report, n) != (ssize_t)n) _exit(3);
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

/* Whether a limit holds: 64 MB more than it allows must be refused. */
static void try_beyond(void* arg, char* out, size_t cap) {
  (void)arg;
  void* p = malloc((size_t)64 << 20);
  snprintf(out, cap, "%s", p == NULL ? "refused" : "allocated");
  free(p);
}

/* The exports under test and what they are called with. */
static enc_fn encryptMatrix;
static dectable_fn decryptTable;
static char* operatorID;

static void report_text(char* got, char* out, size_t cap) {
  if (got == NULL) {
    last_error(out, cap);
  } else {
    snprintf(out, cap, "ok");
  }
  free(got);
}

static void encrypt_matrix(void* csv, char* out, size_t cap) {
  report_text((char*)encryptMatrix(operatorID, (char*)csv), out, cap);
}

static void decrypt_table(void* table, char* out, size_t cap) {
  report_text(decryptTable(operatorID, (char*)table + 8, (size_t)block_size(table)), out, cap);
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
 * checks each child's end; prints what the children gave. */
static void grid(const char* name, child_fn call, void* arg, int steps, uint64_t step) {
  int ok = 0, oom = 0, other = 0, died127 = 0, signalled = 0, bad = 0;
  char report[1024];
  for (int i = 0; i <= steps; ++i) {
    const uint64_t extra = (uint64_t)i * step;
    const int status = in_child(call, arg, extra, report, sizeof report);
    if (status == -1) {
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
    } else if (strcmp(report, "ok") == 0) {
      ++ok;
    } else if (strstr(report, "out of memory") != NULL) {
      ++oom;
    } else {
      ++other;
      CHECK(0, "%s, limit +%llu KiB: \"%s\", want \"out of memory\" or a result", name,
            (unsigned long long)(extra >> 10), report);
    }
  }
  printf("%s: %d limits: %d results, %d out of memory, %d other errors, %d exit 127, %d signals, %d other ends\n",
         name, steps + 1, ok, oom, other, died127, signalled, bad);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: capi_memory <libmorvel> [grid steps] [step KiB]\n");
    return 2;
  }
  const int steps = parse_arg("capi_memory", argc, argv, 2, 32, 1, 100000);
  const uint64_t step = (uint64_t)parse_arg("capi_memory", argc, argv, 3, 256, 1, 1 << 20) << 10;

  char report[256];
  int status = in_child(try_beyond, NULL, (uint64_t)1 << 20, report, sizeof report);
  if (status != 0 || strcmp(report, "refused") != 0) {
    printf("skipped: an address-space limit does not hold here (64 MB beyond it: %s)\n",
           status != 0 ? "no report" : report);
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

  const double t = now();
  grid("EncryptFloatMatrix, 400,000 rows", encrypt_matrix, big, steps, 4 * step);
  grid("EncryptFloatMatrix, 256 rows", encrypt_matrix, small_csv, steps, step);
  grid("DecryptCipherTable, 256 rows", decrypt_table, table, steps, step);
  printf("%.1f s\n", now() - t);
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
