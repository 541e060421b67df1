#pragma once
// Numbered tasks spread over worker threads in contiguous ranges.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace lib::concurrency {

// Makes the calling thread's share of the thread-local storage that the
// library's C++ runtime and MPFR keep per thread (the runtime keeps the
// thread's exceptions there), where it fits, and returns whether the thread
// has it. Loaded with the library by dlopen (an interpreter links neither),
// that storage is made on each thread's first use, from the heap; when the
// heap cannot serve it then, as at a thread's first throw of std::bad_alloc,
// the C library ends the whole process ("cannot allocate memory for
// thread-local data", exit status 127). So every thread that runs the
// library's code calls this first: each worker thread as it starts, the
// host's thread as it enters an export. It makes the storage only where the
// heap still serves 64 KiB; where it does not, the thread must not run any
// code that may throw or touch that storage, and this call itself touched
// none of it, threw nothing and kept nothing it allocated. Once made, a
// flag under a thread-specific key says so (its key made at load by
// MakeThreadStateKey): later calls read it, which allocates nothing, and
// probe nothing.
bool MakeThreadStateWhereItFits() noexcept;

// Makes the key of that flag now rather than on first use (a function-local
// static; see the fork notes of the C interface, frame.cpp).
void MakeThreadStateKey() noexcept;

namespace detail {

// When set, StartWorker calls it before starting a thread; tests set one that
// throws std::system_error as a system without a thread left does, to see
// what the work divisions do then. Never set outside tests.
inline std::atomic<void (*)()> refuseWorkerStart{nullptr};

// Starts a thread running body, once MakeThreadStateWhereItFits has made
// the thread's state on it. Throws std::bad_alloc when the thread cannot
// start for want of memory (its stack or its state does not fit),
// std::system_error when it cannot start for another reason.
std::thread StartThread(std::function<void()> body);

}  // namespace detail

// A worker thread running f(args...): every thread of the library's work
// divisions starts here. The thread's own state (MakeThreadStateWhereItFits)
// exists when it returns, so a worker that is held back until every thread
// of its division has started (StartGate) meets memory that runs out with an
// ordinary std::bad_alloc. Throws std::bad_alloc when the system has no
// memory for the thread, std::system_error when it cannot start it for
// another reason (no thread left).
template <class F, class... A>
std::thread StartWorker(F&& f, A&&... args) {
  if (void (*refuse)() = detail::refuseWorkerStart.load(std::memory_order_relaxed)) refuse();
  return detail::StartThread(std::bind(std::forward<F>(f), std::forward<A>(args)...));
}

// Holds started workers back until every thread of their division has
// started (and made its own state): until then no worker allocates, so
// memory that runs out cannot catch a thread still starting.
class StartGate {
 public:
  void Wait() noexcept {
    while (open_.load(std::memory_order_acquire) == 0) open_.wait(0, std::memory_order_acquire);
  }
  void Open() noexcept {
    open_.store(1, std::memory_order_release);
    open_.notify_all();
  }

 private:
  std::atomic<int> open_{0};
};

// Opens the gate and joins the threads when it goes out of scope, on every
// path: no started thread outlives its division.
class JoinAtExit {
 public:
  JoinAtExit(StartGate& gate, std::vector<std::thread>& threads) : gate_(gate), threads_(threads) {}
  ~JoinAtExit() {
    gate_.Open();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  JoinAtExit(const JoinAtExit&) = delete;
  JoinAtExit& operator=(const JoinAtExit&) = delete;

 private:
  StartGate& gate_;
  std::vector<std::thread>& threads_;
};

// A task: (worker index, task index) -> error (empty on success).
using FailableTask = std::function<pelorin::utils::Error(int64_t worker, int64_t task)>;

// What DivideFailableTasks does with a worker whose thread the system cannot
// start.
enum class Unstarted {
  // The worker fails with that error (with std::bad_alloc when the thread
  // has no memory); later workers are not started.
  kFail,
  // The calling thread runs the ranges of that worker and of the later ones
  // after its own, each in increasing order under its own worker index and
  // stopping at that worker's first failure, as their threads would have:
  // for work that threads only speed up.
  kRunHere,
};

// Runs tasks 0 .. taskCount-1 on m = min(workerCount, taskCount) workers
// (worker 0 on the calling thread, the others on threads of their own).
// Worker i takes the ceil(remaining / (m - i)) tasks after worker i-1's
// range (10 tasks on 4 workers: 0-2, 3-5, 6-7, 8-9), runs them in increasing
// order and stops at its first failure: an error returned or an exception
// thrown by a task. The call joins every worker, then takes the failure of
// the lowest-numbered failed worker, whatever the order in which the
// failures happened: its error is returned unchanged, its exception is
// rethrown. A count of 0 or less starts nothing and succeeds. A thread the
// system cannot start is handled as `unstarted` says.
//
// Whatever a task touches per worker must be made safe by the task itself
// (index it by the worker index).
pelorin::utils::Error DivideFailableTasks(int64_t workerCount, int64_t taskCount, const FailableTask& task,
                                          Unstarted unstarted = Unstarted::kFail);

}  // namespace lib::concurrency
