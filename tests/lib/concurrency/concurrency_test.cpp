#include "lib/concurrency/concurrency.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lib::concurrency {
namespace {

using pelorin::utils::Error;

// Which worker ran each task, collected per worker.
std::vector<std::vector<int64_t>> Ranges(int64_t workers, int64_t tasks) {
  std::mutex mu;
  std::vector<std::vector<int64_t>> seen(static_cast<size_t>(std::max<int64_t>(workers, 0)));
  Error e = DivideFailableTasks(workers, tasks, [&](int64_t w, int64_t t) {
    std::lock_guard<std::mutex> l(mu);
    seen[static_cast<size_t>(w)].push_back(t);
    return Error();
  });
  EXPECT_TRUE(e.Ok());
  return seen;
}

TEST(DivideFailableTasks, ContiguousRangesInOrder) {
  using V = std::vector<int64_t>;
  EXPECT_EQ(Ranges(4, 10), (std::vector<V>{{0, 1, 2}, {3, 4, 5}, {6, 7}, {8, 9}}));
  EXPECT_EQ(Ranges(8, 3), (std::vector<V>{{0}, {1}, {2}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(Ranges(1, 3), (std::vector<V>{{0, 1, 2}}));
}

TEST(DivideFailableTasks, NoWorkersOrNoTasksRunNothing) {
  for (auto [w, t] : {std::pair<int64_t, int64_t>{0, 5}, {5, 0}, {-1, 5}, {5, -3}}) {
    int runs = 0;
    Error e = DivideFailableTasks(w, t, [&](int64_t, int64_t) {
      ++runs;
      return Error();
    });
    EXPECT_TRUE(e.Ok());
    EXPECT_EQ(runs, 0);
  }
}

// Worker 2 fails first; worker 0 fails only after that. Worker 0's failure is
// returned, each failing worker skips the rest of its range, the others run on.
TEST(DivideFailableTasks, LowestFailedWorkerWinsWhateverTheOrder) {
  std::latch laterFailed(1);
  std::atomic<int> ran[12] = {};
  const Error first = Error::New("worker 0 failed");
  const Error second = Error::New("worker 2 failed");
  Error e = DivideFailableTasks(4, 12, [&](int64_t w, int64_t t) {
    ran[t]++;
    if (t == 7) {  // worker 2 (tasks 6-8)
      laterFailed.count_down();
      return second;
    }
    if (t == 1) {  // worker 0 (tasks 0-2)
      laterFailed.wait();
      return first;
    }
    (void)w;
    return Error();
  });
  EXPECT_TRUE(e == first);
  const int want[12] = {1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1};
  for (int t = 0; t < 12; ++t) EXPECT_EQ(ran[t].load(), want[t]) << "task " << t;
}

TEST(DivideFailableTasks, AnExceptionOfATaskReachesTheCallerAfterTheJoin) {
  std::atomic<int> runs = 0;
  EXPECT_THROW((void)DivideFailableTasks(3, 9,
                                         [&](int64_t, int64_t t) {
                                           runs++;
                                           if (t == 4) throw std::runtime_error("boom");
                                           return Error();
                                         }),
               std::runtime_error);
  EXPECT_EQ(runs.load(), 8);
}

}  // namespace
}  // namespace lib::concurrency
