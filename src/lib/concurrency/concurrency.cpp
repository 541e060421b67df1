#include "lib/concurrency/concurrency.hpp"

#include <mpfr.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "pelorin/utils/per_thread.hpp"

namespace lib::concurrency {

using pelorin::utils::Error;

namespace {

// Each call reaches its library's thread-local block, which the C library
// makes on the thread's first access, whole (one block per loaded module):
// the C++ runtime's (its exception globals, read by every throw) and
// MPFR's (its exponent range, read by every MPFR operation). These two are
// every block the library's code may make on first use: of the other
// modules it loads, the C library and libgomp (through libb2) keep theirs
// in the static block every thread gets when it is made, and the library
// itself, GMP, libfmt, libb2 and libgcc_s have none. The results go to
// volatile objects, so that the calls are not dropped (the first is
// declared const).
void MakeThreadState() noexcept {
  abi::__cxa_eh_globals* volatile const exceptions = abi::__cxa_get_globals();
  volatile mpfr_exp_t const emin = mpfr_get_emin();
  static_cast<void>(exceptions);
  static_cast<void>(emin);
}

// Room for a thread's thread-local blocks: a few small allocations (under
// 2 KiB in all), each a page of its own at worst (the heap of a new
// thread's arena may not fit where they do).
constexpr size_t kThreadStateRoom = size_t{64} << 10;

// Whether the heap serves size bytes now. The C library makes the
// thread-local blocks with the process's malloc, so that is the check:
// free address space alone is not (a heap that cannot grow by its own
// minimum step may have none to give, and a heap with free chunks serves
// without any). The block goes back at once; the thread's blocks come from
// what it frees. Through a volatile object, so that the pair is not dropped.
bool HeapServes(size_t size) noexcept {
  void* volatile p = std::malloc(size);
  if (p == nullptr) return false;
  std::free(p);
  return true;
}

// The flag of a thread whose state is made: a key of its own, whose value
// (null until made) reads without allocating, where a thread_local flag
// would itself live in a block made on first use.
const pelorin::utils::detail::ThreadKey& MadeKey() noexcept {
  static const pelorin::utils::detail::ThreadKey key(nullptr);
  return key;
}

char madeFlag = 1;  // the flag's value: any address not null

}  // namespace

bool MakeThreadStateWhereItFits() noexcept {
  const pelorin::utils::detail::ThreadKey& key = MadeKey();
  if (key.Get() != nullptr) return true;
  if (!HeapServes(kThreadStateRoom)) return false;
  MakeThreadState();
  // Where the key cannot hold the flag (no key, or no memory for the part
  // of the thread's key table that would hold it), the next call checks
  // again: the state stays made.
  (void)key.Set(&madeFlag);
  return true;
}

void MakeThreadStateKey() noexcept { (void)MadeKey(); }

namespace detail {
namespace {

// Whether size bytes of address space can be mapped now.
bool Fits(size_t size) noexcept {
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, size);
  return true;
}

// Whether a new thread's stack (of the size the C library gives threads by
// default, its guard page and thread block beside it) would not fit the
// address space now.
bool StackDoesNotFit() noexcept {
  size_t size = 0;
#ifdef __GLIBC__
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
#endif
  if (size == 0) {
    rlimit lim{};
    size = getrlimit(RLIMIT_STACK, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<size_t>(lim.rlim_cur)
                                                                                : size_t{8} << 20;
  }
  return !Fits(size + (size_t{64} << 10)) && errno == ENOMEM;
}

}  // namespace

std::thread StartThread(std::function<void()> body) {
  // The new thread makes its state, unless even that would not fit (the C
  // library would end the process), and says which under the lock; this
  // thread returns once it has, and only then may its stack frame (the
  // lock, the flags) go. Meanwhile no other thread of the division runs.
  std::mutex m;
  std::condition_variable cv;
  bool told = false;
  bool made = false;
  std::thread t;
  try {
    t = std::thread([&m, &cv, &told, &made](std::function<void()> run) {
      const bool room = MakeThreadStateWhereItFits();
      {
        const std::lock_guard<std::mutex> lock(m);
        told = true;
        made = room;
        cv.notify_one();
      }
      if (room) run();
    }, std::move(body));
  } catch (const std::system_error& e) {
    // A system out of memory refuses a thread as one out of threads does.
    if (e.code() == std::errc::resource_unavailable_try_again && StackDoesNotFit()) throw std::bad_alloc();
    throw;
  }
  bool ok = false;
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&told] { return told; });
    ok = made;
  }
  if (!ok) {
    t.join();
    throw std::bad_alloc();
  }
  return t;
}

}  // namespace detail

Error DivideFailableTasks(int64_t workerCount, int64_t taskCount, const FailableTask& task, Unstarted unstarted) {
  if (workerCount <= 0 || taskCount <= 0) return {};
  const int64_t m = std::min(workerCount, taskCount);
  // One slot per worker: each worker writes only its own. A worker fails
  // with an error or with an exception, never both.
  std::vector<Error> errs(static_cast<size_t>(m));
  std::vector<std::exception_ptr> thrown(static_cast<size_t>(m));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(m - 1));

  auto work = [&task, &errs, &thrown](int64_t i, int64_t start, int64_t end) noexcept {
    const auto slot = static_cast<size_t>(i);
    try {
      for (int64_t t = start; t < end; ++t) {
        if (Error e = task(i, t)) {
          errs[slot] = std::move(e);
          return;
        }
      }
    } catch (...) {
      thrown[slot] = std::current_exception();
    }
  };
  // The end of worker i's range, which starts at start.
  const auto rangeEnd = [taskCount, m](int64_t i, int64_t start) {
    const int64_t remaining = taskCount - start;
    return start + (remaining + (m - i) - 1) / (m - i);
  };

  // Workers 1 .. m-1 on threads of their own, worker 0 on the calling thread.
  // From the first worker whose thread cannot be started (here) on, no
  // thread is started. The started ones wait at the gate until the last has
  // started.
  StartGate gate;
  const auto held = [&gate, &work](int64_t i, int64_t start, int64_t end) {
    gate.Wait();
    work(i, start, end);
  };
  const int64_t end0 = rangeEnd(0, 0);
  int64_t here = m;
  int64_t hereStart = 0;
  {
    JoinAtExit joinAtExit(gate, threads);
    for (int64_t i = 1, start = end0; i < m; ++i) {
      const int64_t end = rangeEnd(i, start);
      try {
        threads.push_back(StartWorker(held, i, start, end));
      } catch (...) {
        const auto slot = static_cast<size_t>(i);
        if (unstarted == Unstarted::kRunHere) {
          here = i;
          hereStart = start;
        } else {
          try {
            throw;
          } catch (const std::system_error& e) {
            try {
              errs[slot] = pelorin::utils::Errorf("DivideFailableTasks: cannot start worker {}: {}", i, e.what());
            } catch (...) {
              thrown[slot] = std::current_exception();
            }
          } catch (...) {
            thrown[slot] = std::current_exception();
          }
        }
        break;
      }
      start = end;
    }
    gate.Open();
    work(0, 0, end0);
    for (int64_t i = here, start = hereStart; i < m; ++i) {
      const int64_t end = rangeEnd(i, start);
      work(i, start, end);
      start = end;
    }
  }

  // The failure of the lowest-numbered failed worker, error or exception.
  for (size_t i = 0; i < errs.size(); ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    if (errs[i]) return std::move(errs[i]);
  }
  return {};
}

}  // namespace lib::concurrency
