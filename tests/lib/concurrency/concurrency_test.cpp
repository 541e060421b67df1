#include "lib/concurrency/concurrency.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/address_limit.hpp"
#include "testing/worker_starts.hpp"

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

// Errors and exceptions follow one rule: the lowest failed worker's failure
// wins, whichever kind it is and whichever happened first. Worker `late`
// fails only after every other failing worker has.
TEST(DivideFailableTasks, LowestFailureWinsErrorOrException) {
  struct Case {
    const char* name;
    std::vector<int64_t> fail;   // workers returning an error
    std::vector<int64_t> raise;  // workers throwing
    int64_t late;                // the failing worker that fails last
    const char* want;            // "error N" or "thrown N"
  };
  const std::vector<Case> cases = {
      {"exception above a later error", {0}, {2}, 0, "error 0"},
      {"error below a later exception", {1}, {3}, 1, "error 1"},
      {"exception below a later error", {3}, {1}, 1, "thrown 1"},
      {"exception on the calling thread", {}, {0, 2}, 0, "thrown 0"},
      {"errors only", {3, 1}, {}, 1, "error 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t failing = c.fail.size() + c.raise.size();
    std::latch othersFailed(static_cast<std::ptrdiff_t>(failing - 1));
    auto in = [](const std::vector<int64_t>& v, int64_t w) { return std::find(v.begin(), v.end(), w) != v.end(); };
    std::string got;
    try {
      Error e = DivideFailableTasks(4, 4, [&](int64_t w, int64_t) {
        if (!in(c.fail, w) && !in(c.raise, w)) return Error();
        if (w == c.late) {
          othersFailed.wait();
        } else {
          othersFailed.count_down();
        }
        if (in(c.raise, w)) throw std::runtime_error("thrown " + std::to_string(w));
        return Error::New("error " + std::to_string(w));
      });
      got = e ? e.Message() : "";
    } catch (const std::runtime_error& x) {
      got = x.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

// 10 tasks on 4 workers (0-2, 3-5, 6-7, 8-9) when only worker 1's thread
// starts: worker 2 fails for want of a thread, worker 3 is never started, and
// the tasks of workers 0 and 1 run all the same. A failure of worker 0 or 1
// would still come first.
TEST(DivideFailableTasks, AWorkerWhoseThreadCannotStartFailsAndLaterOnesDoNotRun) {
  for (bool worker1Fails : {false, true}) {
    SCOPED_TRACE(worker1Fails ? "worker 1 fails too" : "only the start fails");
    pelorin::testhelp::RefuseWorkerStarts refuse(1);
    std::atomic<int> ran[10] = {};
    const Error failed = Error::New("worker 1 failed");
    Error e = DivideFailableTasks(4, 10, [&](int64_t, int64_t t) {
      ran[t]++;
      return worker1Fails && t == 5 ? failed : Error();
    });
    if (worker1Fails) {
      EXPECT_TRUE(e == failed);
    } else {
      EXPECT_THAT(e.Message(), ::testing::StartsWith("DivideFailableTasks: cannot start worker 2: no thread left"));
    }
    for (int t = 0; t < 10; ++t) EXPECT_EQ(ran[t].load(), t < 6 ? 1 : 0) << "task " << t;
  }
}

// The same when the calling thread runs the ranges of workers whose threads
// cannot start: every task runs once under its own worker's index, those of
// the unstarted workers on the calling thread after worker 0's range, in
// order, and the failures come out as with every thread started (worker 2
// fails at task 6 and skips 7, worker 3 fails at 9 too: worker 2's error).
TEST(DivideFailableTasks, TheCallerRunsTheRangesOfUnstartedWorkersWhenAsked) {
  const int64_t owner[10] = {0, 0, 0, 1, 1, 1, 2, 2, 3, 3};
  const Error at6 = Error::New("task 6"), at9 = Error::New("task 9");
  for (bool fail : {false, true}) {
    for (int started : {0, 1, 3}) {  // threads that start
      const int64_t firstHere = started == 0 ? 3 : started == 1 ? 6 : 10;
      SCOPED_TRACE(::testing::Message() << started << " threads start, failures: " << fail);
      pelorin::testhelp::RefuseWorkerStarts refuse(started);
      std::mutex mu;
      std::vector<int64_t> caller;  // the calling thread's tasks, in the order run
      std::atomic<int> ran[10] = {};
      std::atomic<int64_t> worker[10] = {};
      const std::thread::id self = std::this_thread::get_id();
      Error e = DivideFailableTasks(
          4, 10,
          [&](int64_t w, int64_t t) {
            ran[t]++;
            worker[t] = w;
            if (std::this_thread::get_id() == self) {
              std::lock_guard<std::mutex> l(mu);
              caller.push_back(t);
            }
            if (fail && t == 6) return at6;
            if (fail && t == 9) return at9;
            return Error();
          },
          Unstarted::kRunHere);
      EXPECT_TRUE(fail ? e == at6 : e.Ok()) << e.Message();
      std::vector<int64_t> wantCaller;
      for (int64_t t = 0; t < 10; ++t) {
        const bool skipped = fail && t == 7;
        EXPECT_EQ(ran[t].load(), skipped ? 0 : 1) << "task " << t;
        if (skipped) continue;
        EXPECT_EQ(worker[t].load(), owner[t]) << "task " << t;
        if (t < 3 || t >= firstHere) wantCaller.push_back(t);
      }
      EXPECT_EQ(caller, wantCaller);
    }
  }
}

// Workers whose threads cannot start for want of memory: their stack, or
// their own state after it, does not fit. In forked children whose address
// space may grow by a few KiB to 1 MiB more (a step of 4 KiB), with thread
// stacks of 64 KiB (so that the grid spans every worker's start, and the
// room for a thread's state after its stack), 4 workers divide 64 tasks that
// allocate nothing. Each division must run every task once and succeed, or
// fail with std::bad_alloc (kFail; the export's "out of memory"): never
// succeed with a range not run, never fail as a system without threads.
TEST(DivideFailableTasks, WorkersWithoutMemoryFailOrEveryTaskRuns) {
#ifndef __GLIBC__
  GTEST_SKIP() << "sets the C library's default thread stack size (glibc)";
#else
  if (const std::string why = pelorin::testhelp::AddressLimitUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!pelorin::testhelp::RunningAlone()) return pelorin::testhelp::RunAlone();
  constexpr int kTasks = 64;
  for (Unstarted unstarted : {Unstarted::kFail, Unstarted::kRunHere}) {
    SCOPED_TRACE(unstarted == Unstarted::kFail ? "kFail" : "kRunHere");
    std::map<std::string, int> outcomes;
    for (uint64_t extra = 0; extra <= (uint64_t{1} << 20); extra += 4 << 10) {
      const std::vector<uint8_t> out = pelorin::testhelp::InChild([&] {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, size_t{64} << 10);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
        static std::atomic<int> ran[kTasks];
        const auto report = [](const char* text) {
          return std::vector<uint8_t>(text, text + std::char_traits<char>::length(text));
        };
        if (!pelorin::testhelp::LimitAddressSpace(extra).empty()) return report("no limit");
        try {
          const Error e = DivideFailableTasks(
              4, kTasks,
              [](int64_t, int64_t t) {
                ran[t]++;
                return Error();
              },
              unstarted);
          if (e) return report("an error");
          for (const std::atomic<int>& r : ran) {
            if (r.load() != 1) return report("success with a task not run once");
          }
          return report("every task");
        } catch (const std::bad_alloc&) {
          for (const std::atomic<int>& r : ran) {
            if (r.load() > 1) return report("a task run twice");
          }
          return report("std::bad_alloc");
        } catch (...) {
          return report("another exception");
        }
      });
      const std::string got(out.begin(), out.end());
      ++outcomes[got];
      if (unstarted == Unstarted::kFail) {
        EXPECT_TRUE(got == "every task" || got == "std::bad_alloc") << "+" << (extra >> 10) << " KiB: " << got;
      } else {
        EXPECT_EQ(got, "every task") << "+" << (extra >> 10) << " KiB";
      }
    }
    std::string seen;
    for (const auto& [got, n] : outcomes) seen += got + ": " + std::to_string(n) + "; ";
    // The grid spans the workers' starts: under kFail the division fails at
    // its low end and succeeds at its top.
    EXPECT_TRUE(outcomes["every task"] > 0 && (unstarted == Unstarted::kRunHere || outcomes["std::bad_alloc"] > 0))
        << seen;
    std::printf("%s: %s\n", unstarted == Unstarted::kFail ? "kFail" : "kRunHere", seen.c_str());
  }
#endif
}

}  // namespace
}  // namespace lib::concurrency
