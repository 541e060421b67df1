#pragma once
// Address-space limits for the tests of memory that runs out, each set in a
// forked child (pelorin::testhelp::InChild). A limit holds only where the
// system applies it: not under the sanitizers, which reserve terabytes of
// address space for their shadow memory, and not under qemu-i386, which
// keeps its guest's limits for itself (the 32-bit tests run there where the
// kernel cannot run 32-bit programs). A test checks AddressLimitUnavailable
// first and is skipped, with the reason, where a limit does not hold.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/in_child.hpp"

namespace pelorin::testhelp {

// The address space the process maps now, in bytes; 0 when unknown.
inline uint64_t MappedBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long pages = 0;
  const int n = std::fscanf(f, "%llu", &pages);
  std::fclose(f);
  return n == 1 ? pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// The bytes of the process's anonymous mappings that are reserved, not yet
// usable (mapped without access): the malloc arenas of other threads keep
// their heaps so and open them up as they grow, with no new mapping.
inline uint64_t ReservedBytes() {
  std::FILE* f = std::fopen("/proc/self/maps", "r");
  if (f == nullptr) return 0;
  uint64_t total = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long from = 0, to = 0, inode = 0;
    char perms[8] = {0};
    int path = 0;
    if (std::sscanf(line, "%llx-%llx %7s %*s %*s %llu %n", &from, &to, perms, &inode, &path) >= 4 &&
        std::string(perms) == "---p" && inode == 0 && (line[path] == '\0' || line[path] == '\n')) {
      total += to - from;
    }
  }
  std::fclose(f);
  return total;
}

// Caps the calling process's address space so that it can take about
// allowance bytes more than it holds. What it has mapped already and not
// used counts: earlier tests may have grown the heap and started threads,
// whose arenas keep free chunks and reserved heap space, usable with no new
// mapping. So the free top of the heap is handed back first, and what
// stays free or reserved inside the mapping comes off the allowance, with alsoFree: free memory mapped by the caller's own
// allocators (the row pool's free blocks and slabs). Empty on success, else
// what failed.
inline std::string LimitAddressSpace(uint64_t allowance, uint64_t alsoFree = 0) {
  malloc_trim(0);
  const uint64_t mapped = MappedBytes();
  if (mapped == 0) return "cannot read the mapped size";
  uint64_t free = alsoFree + ReservedBytes();
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  free += mallinfo2().fordblks;
#endif
  const uint64_t cap = mapped + (free < allowance ? allowance - free : 0);
  const rlimit lim{static_cast<rlim_t>(cap), static_cast<rlim_t>(cap)};
  return setrlimit(RLIMIT_AS, &lim) == 0 ? std::string() : "setrlimit failed";
}

// Why an address-space limit does not hold here, or empty where it does:
// checked once, in a child that must be refused 64 MB beyond a limit of 1 MB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVEL_SANITIZED_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MORVEL_SANITIZED_ADDRESS_SPACE 1
#endif
#endif

inline std::string AddressLimitUnavailable() {
#ifdef MORVEL_SANITIZED_ADDRESS_SPACE
  if (true) return "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  static const std::string why = [] {
    const std::vector<uint8_t> out = InChild([] {
      std::string report = LimitAddressSpace(uint64_t{1} << 20);
      if (report.empty()) {
        void* p = std::malloc(size_t{64} << 20);
        report = p == nullptr ? "" : "64 MB beyond an address-space limit of 1 MB were allocated (an emulator?)";
        std::free(p);
      }
      return std::vector<uint8_t>(report.begin(), report.end());
    });
    return std::string(out.begin(), out.end());
  }();
  return why;
}

// Whether the running test runs alone in a process of its own. Where it does
// not (the whole program run at once), RunAlone runs it so and the caller
// returns: earlier tests leave a process with malloc arenas of their threads
// that hold free and reserved memory by the hundred MB, which a forked
// child uses with no new mapping (malloc turns to another arena when its
// own cannot grow), whatever its address-space limit.
inline bool RunningAlone() {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(t->test_suite_name()) + "." + t->name();
  const char* alone = std::getenv("MORVEL_TEST_ALONE");
  return (alone != nullptr && name == alone) || ::testing::UnitTest::GetInstance()->test_to_run_count() == 1;
}

// Runs the running test again, alone, in a fresh process of this program
// (its output goes where this one's goes), and fails when that run fails.
inline void RunAlone() {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(t->test_suite_name()) + "." + t->name();
  const std::string filter = "--gtest_filter=" + name;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("MORVEL_TEST_ALONE", name.c_str(), 1);
    char* const argv[] = {const_cast<char*>("alone"), const_cast<char*>(filter.c_str()), nullptr};
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  int status = 0;
  ASSERT_TRUE(pid > 0 && waitpid(pid, &status, 0) == pid) << "cannot run " << name << " alone";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " run alone ended with status " << status;
}

}  // namespace pelorin::testhelp
