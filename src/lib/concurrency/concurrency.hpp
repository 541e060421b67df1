#pragma once
// Numbered tasks spread over worker threads in contiguous ranges.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "pelorin/utils/errors.hpp"

namespace lib::concurrency {

namespace detail {

// When set, StartWorker calls it before starting a thread; tests set one that
// throws std::system_error as a system without a thread left does, to see
// what the work divisions do then. Never set outside tests.
inline std::atomic<void (*)()> refuseWorkerStart{nullptr};

}  // namespace detail

// A worker thread running f(args...): every thread of the library's work
// divisions starts here. Throws std::system_error when it cannot start.
template <class F, class... A>
std::thread StartWorker(F&& f, A&&... args) {
  if (void (*refuse)() = detail::refuseWorkerStart.load(std::memory_order_relaxed)) refuse();
  return std::thread(std::forward<F>(f), std::forward<A>(args)...);
}

// A task: (worker index, task index) -> error (empty on success).
using FailableTask = std::function<pelorin::utils::Error(int64_t worker, int64_t task)>;

// What DivideFailableTasks does with a worker whose thread the system cannot
// start.
enum class Unstarted {
  // The worker fails with that error; later workers are not started.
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
