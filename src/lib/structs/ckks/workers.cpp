/*
 * Splits a count of items into contiguous ranges and runs a worker body on n threads, with worker
 * 0 running on the caller's thread. Each worker's error goes into its own slot of a vector indexed
 * by worker number. The call joins every thread it started before it scans that vector, and it
 * returns the first failure in index order. runGuarded turns every exception into an error, so
 * none leaves a thread.
 */
#include "lib/structs/ckks/workers.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <thread>

namespace lib::structs::ckks {

using pelorin::utils::Error;
using pelorin::utils::Errorf;

std::vector<Range> SplitRange(int64_t count, int threads) {
  std::vector<Range> out;
  if (count <= 0) return out;
  // Capping the worker count at count means no range is empty. For example, 3 items on 8 threads
  // give 3 ranges of one item each.
  const int64_t workers = std::min<int64_t>(std::max(threads, 1), count);
  out.reserve(static_cast<size_t>(workers));
  int64_t start = 0;
  for (int64_t i = 0; i < workers; ++i) {
    const int64_t remaining = count - start;
    // Each worker takes the ceiling of what is left over the workers still left. For 10 items on 4
    // workers this gives ceil(10/4)=3, ceil(7/3)=3, ceil(4/2)=2 and then 2.
    const int64_t take = (remaining + (workers - i) - 1) / (workers - i);
    out.push_back({start, start + take});
    start += take;
  }
  return out;
}

namespace {

Error runGuarded(int w, const std::function<Error(int)>& body) noexcept {
  try {
    return body(w);
  } catch (const std::exception& e) {
    try {
      return Errorf("worker {} stopped: {}", w, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      return Errorf("worker {} stopped: unknown exception", w);
    } catch (...) {
    }
  }
  // Not even a message could be made (memory exhausted); an error without
  // a message would read as success, so the process stops.
  std::terminate();
}

}  // namespace

Error RunWorkers(int n, const std::function<Error(int)>& body) {
  if (n <= 0) return {};
  std::vector<Error> errs(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n - 1));
  for (int w = 1; w < n; ++w) {
    try {
      // Each thread writes only its own slot of errs. errs and body stay alive for the threads
      // because every started thread is joined before the function returns.
      threads.emplace_back([&errs, &body, w] { errs[static_cast<size_t>(w)] = runGuarded(w, body); });
    } catch (const std::exception& e) {
      errs[static_cast<size_t>(w)] = Errorf("worker {} not started: {}", w, e.what());
    }
  }
  errs[0] = runGuarded(0, body);
  for (std::thread& t : threads) t.join();
  for (Error& e : errs) {
    if (e) return e;
  }
  return {};
}

}  // namespace lib::structs::ckks
