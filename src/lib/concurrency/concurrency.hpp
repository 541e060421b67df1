#pragma once
// Numbered tasks spread over worker threads in contiguous ranges.
#include <cstdint>
#include <functional>

#include "pelorin/utils/errors.hpp"

namespace lib::concurrency {

// A task: (worker index, task index) -> error (empty on success).
using FailableTask = std::function<pelorin::utils::Error(int64_t worker, int64_t task)>;

// Runs tasks 0 .. taskCount-1 on m = min(workerCount, taskCount) threads.
// Worker i takes the ceil(remaining / (m - i)) tasks after worker i-1's
// range (10 tasks on 4 workers: 0-2, 3-5, 6-7, 8-9), runs them in increasing
// order and stops at its first failure. The call joins every worker and
// returns the failure of the lowest-numbered failed worker, unchanged,
// whatever the order in which the failures happened. A count of 0 or less
// starts nothing and succeeds.
//
// Whatever a task touches per worker must be made safe by the task itself
// (index it by the worker index). An exception thrown by a task ends that
// worker; once every worker has finished, the exception of the lowest
// worker that threw is rethrown here (before any failure is returned). A
// thread the system cannot start is reported as an error after the workers
// already started have been joined.
pelorin::utils::Error DivideFailableTasks(int64_t workerCount, int64_t taskCount, const FailableTask& task);

}  // namespace lib::concurrency
