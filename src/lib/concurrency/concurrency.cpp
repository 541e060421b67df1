#include "lib/concurrency/concurrency.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace lib::concurrency {

using pelorin::utils::Error;

Error DivideFailableTasks(int64_t workerCount, int64_t taskCount, const FailableTask& task) {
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

  // Workers 1 .. m-1 on threads of their own, worker 0 on the calling thread.
  // A worker whose thread cannot be started fails with that error; the
  // workers after it are not started.
  int64_t start = 0;
  int64_t end0 = 0;
  for (int64_t i = 0; i < m; ++i) {
    const int64_t remaining = taskCount - start;
    const int64_t end = start + (remaining + (m - i) - 1) / (m - i);
    if (i == 0) {
      end0 = end;
    } else {
      try {
        threads.push_back(StartWorker(work, i, start, end));
      } catch (const std::system_error& e) {
        errs[static_cast<size_t>(i)] =
            pelorin::utils::Errorf("DivideFailableTasks: cannot start worker {}: {}", i, e.what());
        break;
      }
    }
    start = end;
  }
  work(0, 0, end0);
  for (std::thread& t : threads) t.join();

  // The failure of the lowest-numbered failed worker, error or exception.
  for (size_t i = 0; i < errs.size(); ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    if (errs[i]) return std::move(errs[i]);
  }
  return {};
}

}  // namespace lib::concurrency
