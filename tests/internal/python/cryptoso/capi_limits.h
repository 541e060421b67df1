/* What the C hosts that run the library under an address-space limit
 * share: what the process maps, the limit set above it, and the check that
 * a limit holds at all (it does not under qemu-i386, which keeps its
 * guest's limits for itself). Each host includes it once. */
#ifndef MORVEL_CAPI_LIMITS_H
#define MORVEL_CAPI_LIMITS_H

#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* The address space the process maps now, in bytes; 0 when unknown. Free
 * heap space is handed back first, so that a limit set above it leaves
 * about what it says. */
static inline uint64_t mapped_bytes(void) {
  malloc_trim(0);
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == NULL) return 0;
  unsigned long long pages = 0;
  const int n = fscanf(f, "%llu", &pages);
  fclose(f);
  return n == 1 ? pages * (uint64_t)sysconf(_SC_PAGESIZE) : 0;
}

/* Caps the address space at what is mapped now plus extra: the soft limit
 * alone (which can be lifted again) or both; 0 on success. */
static inline int cap_address_space(uint64_t extra, int softOnly) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) != 0) return -1;
  const uint64_t mapped = mapped_bytes();
  if (mapped == 0) return -1;
  lim.rlim_cur = (rlim_t)(mapped + extra);
  if (!softOnly) lim.rlim_max = lim.rlim_cur;
  return setrlimit(RLIMIT_AS, &lim);
}

/* Whether a limit holds: in a forked child, 64 MB beyond a limit of 1 MB
 * must be refused. */
static inline int address_limit_holds(void) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (cap_address_space((uint64_t)1 << 20, 0) != 0) _exit(2);
    void* p = malloc((size_t)64 << 20);
    _exit(p == NULL ? 0 : 1);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#endif
