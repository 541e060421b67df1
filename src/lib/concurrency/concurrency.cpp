#include "lib/concurrency/concurrency.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace lib::concurrency {

using pelorin::utils::Error;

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
  // thread is started.
  const int64_t end0 = rangeEnd(0, 0);
  int64_t here = m;
  int64_t hereStart = 0;
  for (int64_t i = 1, start = end0; i < m; ++i) {
    const int64_t end = rangeEnd(i, start);
    try {
      threads.push_back(StartWorker(work, i, start, end));
    } catch (const std::system_error& e) {
      if (unstarted == Unstarted::kFail) {
        errs[static_cast<size_t>(i)] =
            pelorin::utils::Errorf("DivideFailableTasks: cannot start worker {}: {}", i, e.what());
      } else {
        here = i;
        hereStart = start;
      }
      break;
    }
    start = end;
  }
  work(0, 0, end0);
  for (int64_t i = here, start = hereStart; i < m; ++i) {
    const int64_t end = rangeEnd(i, start);
    work(i, start, end);
    start = end;
  }
  for (std::thread& t : threads) t.join();

  // The failure of the lowest-numbered failed worker, error or exception.
  for (size_t i = 0; i < errs.size(); ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    if (errs[i]) return std::move(errs[i]);
  }
  return {};
}

}  // namespace lib::concurrency
