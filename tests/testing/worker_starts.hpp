#pragma once
// A system that runs out of threads, for the tests of the work divisions:
// while a RefuseWorkerStarts lives, the first `allowed` worker threads start
// and every later start throws std::system_error (EAGAIN), as std::thread
// does when the system cannot make a thread.
#include <atomic>
#include <cerrno>
#include <system_error>

#include "lib/concurrency/concurrency.hpp"

namespace pelorin::testhelp {

class RefuseWorkerStarts {
 public:
  explicit RefuseWorkerStarts(int allowed) {
    left_ = allowed;
    lib::concurrency::detail::refuseWorkerStart = &Refuse;
  }
  ~RefuseWorkerStarts() { lib::concurrency::detail::refuseWorkerStart = nullptr; }
  RefuseWorkerStarts(const RefuseWorkerStarts&) = delete;
  RefuseWorkerStarts& operator=(const RefuseWorkerStarts&) = delete;

 private:
  static void Refuse() {
    if (left_.fetch_sub(1) <= 0) throw std::system_error(EAGAIN, std::generic_category(), "no thread left");
  }
  static inline std::atomic<int> left_{0};
};

}  // namespace pelorin::testhelp
