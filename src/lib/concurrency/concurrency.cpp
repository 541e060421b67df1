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
  // One slot per started worker: each worker writes only its own.
  std::vector<Error> errs(static_cast<size_t>(m));
  std::vector<std::exception_ptr> thrown(static_cast<size_t>(m));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(m));

  Error startErr;
  int64_t start = 0;
  for (int64_t i = 0; i < m; ++i) {
    const int64_t remaining = taskCount - start;
    const int64_t count = (remaining + (m - i) - 1) / (m - i);
    const int64_t end = start + count;
    const auto slot = static_cast<size_t>(i);
    try {
      threads.emplace_back([&task, &errs, &thrown, slot, i, start, end] {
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
      });
    } catch (const std::system_error& e) {
      startErr = pelorin::utils::Errorf("DivideFailableTasks: cannot start worker {}: {}", i, e.what());
      break;
    }
    start = end;
  }
  for (std::thread& t : threads) t.join();

  for (const std::exception_ptr& p : thrown) {
    if (p) std::rethrow_exception(p);
  }
  for (Error& e : errs) {
    if (e) return std::move(e);
  }
  return startErr;
}

}  // namespace lib::concurrency
