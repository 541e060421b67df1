/*
 * Tests the matrix library's thread division and its FloatMatrix operations. DivideTasks must give
 * each thread one contiguous range, with sizes differing by at most one. The calling thread runs
 * the ranges of workers that cannot start, and a throw on its range comes out only after the
 * started workers join. FuncVec must split work into blocks of eight, with the tail left to the
 * caller. The FloatMatrix tests check bit-identical results on 1 and 4 threads, products against
 * their definition, the inverse iteration, diagonals, rotations, squarifying, the byte form,
 * seeded random matrices and printing.
 */
#include "lib/mat/mat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/worker_starts.hpp"

namespace lib::mat {
namespace {

// Entry i is scale * (i mod 7 - 2.5 + 0.1 i): i = 0 gives -2.5 and i = 8 gives -0.7, so no two
// entries repeat and swapped entries show up in a result.
FloatMatrix Seq(int64_t rows, int64_t cols, double scale = 1) {
  FloatMatrix m = NewFloatMatrix(rows, cols);
  for (size_t i = 0; i < m.M.size(); ++i) m.M[i] = scale * (static_cast<double>(i % 7) - 2.5 + 0.1 * static_cast<double>(i));
  return m;
}

// Bit patterns are compared, not values, so 0.0 and -0.0 count as different and a result that only
// rounds differently fails.
bool BitEqual(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return false;
  }
  return true;
}

// Which thread ran each task: the ranges are contiguous and sized 3, 3, 2, 2.
TEST(DivideTasks, SplitsRemainingEvenlyInOrder) {
  struct Case {
    int threads, tasks;
    std::vector<int> sizes;
  };
  // The 0-thread case expects no ranges at all: nothing runs.
  for (const Case& c : std::vector<Case>{{4, 10, {3, 3, 2, 2}}, {8, 3, {1, 1, 1}}, {1, 4, {4}}, {0, 4, {}}}) {
    std::mutex mu;
    std::vector<std::pair<std::thread::id, int>> order;
    DivideTasks(c.threads, c.tasks, [&](int t) {
      std::lock_guard<std::mutex> lock(mu);
      order.emplace_back(std::this_thread::get_id(), t);
    });
    // Tasks are grouped by the thread that ran them; thread ids give no useful order, so the
    // ranges are sorted by content next.
    std::map<std::thread::id, std::vector<int>> by;
    for (auto& [id, t] : order) by[id].push_back(t);
    std::vector<std::vector<int>> ranges;
    for (auto& [id, ts] : by) ranges.push_back(ts);
    // Sorting the vectors lexicographically puts contiguous ranges in order of their first task,
    // and the loop then requires each to start where the last ended, from 0.
    std::sort(ranges.begin(), ranges.end());
    std::vector<int> sizes;
    int next = 0;
    for (auto& r : ranges) {
      for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], next + static_cast<int>(i)) << c.tasks;
      next += static_cast<int>(r.size());
      sizes.push_back(static_cast<int>(r.size()));
    }
    // Sizes are compared largest first, since which thread got which range is not fixed.
    std::sort(sizes.rbegin(), sizes.rend());
    EXPECT_EQ(sizes, c.sizes) << c.threads << " threads, " << c.tasks << " tasks";
  }
}

// 10 tasks on 4 workers (0-2, 3-5, 6-7, 8-9) when only the first k threads
// start: the started workers keep their ranges, the calling thread runs the
// rest in order, and every task runs once.
TEST(DivideTasks, TheCallerRunsTheRangesOfWorkersThatCannotStart) {
  struct Case {
    int started;
    int firstOnCaller;
  };
  // With one start, worker 0 keeps 0-2 and the caller runs from 3; with three starts, workers 0-2
  // cover 0-7 and the caller runs 8-9; with none, the caller runs everything.
  for (const Case& c : std::vector<Case>{{1, 3}, {3, 8}, {0, 0}}) {
    SCOPED_TRACE(c.started);
    pelorin::testhelp::RefuseWorkerStarts refuse(c.started);
    std::atomic<int> ran[10] = {};
    std::thread::id who[10];
    DivideTasks(4, 10, [&](int t) {
      ran[t]++;
      who[t] = std::this_thread::get_id();
    });
    for (int t = 0; t < 10; ++t) {
      EXPECT_EQ(ran[t].load(), 1) << "task " << t;
      // A task ran on the caller exactly when its index is at or past that case's first caller
      // task.
      EXPECT_EQ(who[t] == std::this_thread::get_id(), t >= c.firstOnCaller) << "task " << t;
    }
  }
}

// A task that throws on the calling thread after a worker could not start:
// the exception comes out of DivideTasks once the started worker, still
// running when it was thrown, has finished its range; the caller's later
// tasks do not run.
TEST(DivideTasks, AThrowOnTheCallersRangeComesOutAfterTheJoin) {
  pelorin::testhelp::RefuseWorkerStarts refuse(1);  // worker 0 (tasks 0-2) starts
  std::atomic<bool> throwing{false};
  std::atomic<int> ran[10] = {};
  // Task 0, on the started worker, waits until task 5 has thrown, so the worker is still busy when
  // the exception starts on the caller.
  const auto task = [&](int t) {
    if (t == 5) {
      throwing = true;
      throw std::runtime_error("task 5");
    }
    if (t == 0) {
      // Bounded: a caller that never throws fails the test rather than hangs.
      for (int i = 0; i < 10000 && !throwing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ran[t]++;
  };
  EXPECT_THROW(DivideTasks(4, 10, task), std::runtime_error);
  // Tasks 0-2 ran on worker 0 and 3-4 on the caller before 5 threw; 6-9 never ran. The count for
  // task 0 shows the join waited for the worker.
  for (int t = 0; t < 10; ++t) EXPECT_EQ(ran[t].load(), t < 5 ? 1 : 0) << "task " << t;
}

// 13 values on 2 threads: one block task (values 0 to 7) on a worker, the
// tail on the caller; 5 values start no worker.
TEST(VectorFunctions, BlocksOfEightAndCallerTail) {
  // n / 8 * 8 is the first value left to the caller: 13 gives 8, so values 8-12 run on the caller;
  // 5 gives 0, so all run there.
  for (size_t n : {size_t{13}, size_t{5}}) {
    std::vector<double> x(n, 1), out(n);
    std::vector<std::thread::id> who(n);
    FuncVec(2, x, [&](int i, double v) {
      who[static_cast<size_t>(i)] = std::this_thread::get_id();
      return v + i;
    }, out);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i], 1.0 + static_cast<double>(i));
      EXPECT_EQ(who[i] == std::this_thread::get_id(), i >= n / 8 * 8) << n << " values, index " << i;
    }
  }
}

// Every operation gives bit-identical values on 1 and 4 threads.
TEST(FloatMatrix, ThreadCountDoesNotChangeResults) {
  // a and c are 9 x 11, b is 11 x 9, and sq is 9 x 9, so every product and the inverse get shapes
  // they accept.
  const FloatMatrix a = Seq(9, 11), b = Seq(11, 9, 0.3), c = Seq(9, 11, -1.7), sq = Seq(9, 9, 0.01);
  const IndexedFunc f = [](int i, double v) { return std::sin(v) * i; };
  using Op = std::function<FloatMatrix(int)>;
  // Each call builds a fresh target from Seq, so the accumulating variants start from the same
  // contents on both thread counts.
  auto into = [](int64_t r, int64_t col, auto fn) {
    return [r, col, fn](int t) {
      FloatMatrix m = Seq(r, col, 0.5);
      fn(m, t);
      return m;
    };
  };
  const std::vector<std::pair<const char*, Op>> ops = {
      {"Add", into(9, 11, [&](FloatMatrix& m, int t) { m.Add(t, a, c); })},
      {"Sub", into(9, 11, [&](FloatMatrix& m, int t) { m.Sub(t, a, c); })},
      {"Dot", into(9, 11, [&](FloatMatrix& m, int t) { m.Dot(t, a, c); })},
      {"AddConst", into(9, 11, [&](FloatMatrix& m, int t) { m.AddConst(t, a, 0.7); })},
      {"AddConstToRow", into(9, 11, [&](FloatMatrix& m, int t) { m.AddConstToRow(t, 3, a, 0.7); })},
      {"MultConst", into(9, 11, [&](FloatMatrix& m, int t) { m.MultConst(t, a, 0.7); })},
      {"MultConstAndAdd", into(9, 11, [&](FloatMatrix& m, int t) { m.MultConstAndAdd(t, a, 0.7); })},
      {"Func", into(9, 11, [&](FloatMatrix& m, int t) { m.Func(t, a, f); })},
      {"FuncAndDot", into(9, 11, [&](FloatMatrix& m, int t) { m.FuncAndDot(t, a, f); })},
      {"SumRows", into(1, 11, [&](FloatMatrix& m, int t) { m.SumRows(t, a); })},
      {"FuncAndSumRows", into(1, 11, [&](FloatMatrix& m, int t) { m.FuncAndSumRows(t, [](double v) { return v * v; }, a); })},
      {"SumRowsThenMultConstAndAdd", into(1, 11, [&](FloatMatrix& m, int t) { m.SumRowsThenMultConstAndAdd(t, a, 3); })},
      {"Mul", into(9, 9, [&](FloatMatrix& m, int t) { m.Mul(t, a, b); })},
      {"MulAndAdd", into(9, 9, [&](FloatMatrix& m, int t) { m.MulAndAdd(t, a, b); })},
      {"MulTransposeLeft", into(11, 11, [&](FloatMatrix& m, int t) { m.MulTransposeLeft(t, a, c); })},
      {"MulTransposeLeftAndAdd", into(11, 11, [&](FloatMatrix& m, int t) { m.MulTransposeLeftAndAdd(t, a, c); })},
      {"MulTransposeRight", into(9, 9, [&](FloatMatrix& m, int t) { m.MulTransposeRight(t, a, c); })},
      {"MulTransposeRightAndAdd", into(9, 9, [&](FloatMatrix& m, int t) { m.MulTransposeRightAndAdd(t, a, c); })},
      {"Transpose", [&](int t) { return a.Transpose(t); }},
      {"Inv", into(9, 9, [&](FloatMatrix& m, int t) { m.Inv(t, sq, 2); })},
  };
  // Each operation runs once on 1 thread and once on 4, and the results must match bit for bit.
  for (const auto& [name, op] : ops) EXPECT_TRUE(BitEqual(op(1).M, op(4).M)) << name;
}

// The products against the definition, summed in index order.
TEST(FloatMatrix, ProductsMatchDefinition) {
  // a is 4 x 3 and b is 3 x 5, so m = a b is 4 x 5, tl = a^T c is 3 x 5, and tr = b b^T is 3 x 3.
  const FloatMatrix a = Seq(4, 3), b = Seq(3, 5, 0.5), c = Seq(4, 5, 2);
  FloatMatrix m = NewFloatMatrix(4, 5), tl = NewFloatMatrix(3, 5), tr = NewFloatMatrix(3, 3);
  m.Mul(1, a, b);
  tl.MulTransposeLeft(1, a, c);
  tr.MulTransposeRight(1, b, b);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 5; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += a.M[i * 3 + k] * b.M[k * 5 + j];
      // Exact equality holds only if the library sums over k in the same index order as this loop.
      EXPECT_EQ(m.M[i * 5 + j], s);
    }
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 5; ++j) {
      double s = 0;
      for (int r = 0; r < 4; ++r) s += a.M[r * 3 + i] * c.M[r * 5 + j];
      EXPECT_EQ(tl.M[i * 5 + j], s);
    }
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 5; ++k) s += b.M[i * 5 + k] * b.M[j * 5 + k];
      EXPECT_EQ(tr.M[i * 3 + j], s);
    }
  }
}

TEST(FloatMatrix, InvStartsAtScaledTransposeAndConverges) {
  FloatMatrix a = NewFloatMatrixEye(3);
  a.M = {0.5, 0.1, 0, 0.1, 0.6, 0.1, 0, 0.1, 0.4};  // small enough for A^T / n to start it
  FloatMatrix m = NewFloatMatrix(3, 3);
  // Zero iterations leave the starting point, the transpose divided by n = 3.
  m.Inv(1, a, 0);
  const FloatMatrix t = a.Transpose(1);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(m.M[i], t.M[i] / 3);
  // Six iterations bring a times the result within 1e-12 of the identity.
  m.Inv(1, a, 6);
  FloatMatrix id = NewFloatMatrix(3, 3);
  id.Mul(1, a, m);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(id.M[i * 3 + j], i == j ? 1 : 0, 1e-12);
  }
  FloatMatrix rect = NewFloatMatrix(2, 3);
  // A 2 x 3 matrix is not square and raises a Fault.
  EXPECT_THROW(m.Inv(1, rect, 1), pelorin::utils::Fault);
}

TEST(FloatMatrix, Diagonals) {
  FloatMatrix d = NewFloatMatrix(3, 3);
  d.M = {1, 1e-14, 0, 0, 2, 0, -1e-14, 0, 3};
  // Entries of plus or minus 1e-14 off the diagonal are treated as zero, so only diagonal 0 is
  // returned.
  auto diags = d.Diagonalize();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags.at(0), (std::vector<double>{1, 2, 3}));

  FloatMatrix g = NewFloatMatrix(3, 3);
  g.M = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  diags = g.Diagonalize();
  // Entry i of diagonal k is g[i][i + k], with 0 where that falls outside: diagonal 1 is g[0][1] =
  // 2, g[1][2] = 6, then 0, and diagonal -1 is 0, g[1][0] = 4, g[2][1] = 8.
  EXPECT_EQ(diags.at(1), (std::vector<double>{2, 6, 0}));
  EXPECT_EQ(diags.at(2), (std::vector<double>{3, 0, 0}));
  EXPECT_EQ(diags.at(-1), (std::vector<double>{0, 4, 8}));
  EXPECT_EQ(diags.at(-2), (std::vector<double>{0, 0, 7}));
  // Here the diagonals wrap: entry i of diagonal k is g[(i + k) mod 3][i], so diagonal 1 is 4, 8,
  // 3.
  auto wrapped = g.SqrtMatToDiagMatTransposed();
  EXPECT_EQ(wrapped.at(0), (std::vector<double>{1, 5, 9}));
  EXPECT_EQ(wrapped.at(1), (std::vector<double>{4, 8, 3}));
  EXPECT_EQ(wrapped.at(2), (std::vector<double>{7, 2, 6}));
}

TEST(FloatMatrix, RotationsAndPermutations) {
  FloatMatrix g = NewFloatMatrix(3, 3);
  g.M = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  FloatMatrix p = g.Copy();
  // Row i is rotated left by i: row 1 becomes 5, 6, 4 and row 2 becomes 9, 7, 8.
  p.PermuteRows();
  EXPECT_EQ(p.M, (std::vector<double>{1, 2, 3, 5, 6, 4, 9, 7, 8}));
  p = g.Copy();
  // Column j is rotated up by j: column 1 becomes 5, 8, 2 and column 2 becomes 9, 3, 6.
  p.PermuteCols();
  EXPECT_EQ(p.M, (std::vector<double>{1, 5, 9, 4, 8, 3, 7, 2, 6}));
  p = g.Copy();
  // Rotations are taken modulo the width, so 4 shifts each row left by 1.
  p.RotateCols(4);
  EXPECT_EQ(p.M, (std::vector<double>{2, 3, 1, 5, 6, 4, 8, 9, 7}));
  FloatMatrix r1 = g.Copy(), r4 = g.Copy();
  r1.RotateRows(1);
  r4.RotateRows(4);
  EXPECT_EQ(r1.M, (std::vector<double>{4, 5, 6, 7, 8, 9, 1, 2, 3}));
  // RotateRows also works modulo the row count, so 4 rows equals 1.
  EXPECT_EQ(r1.M, r4.M);
}

// One class of a 2 x 2 matrix in a 4 x 4 square, and two classes with a
// row offset: the second class's block moves right by the class span.
TEST(FloatMatrix, SquarifyToPow2) {
  FloatMatrix g = NewFloatMatrix(2, 2);
  g.M = {1, 2, 3, 4};
  FloatMatrix o = g.SquarifyToPow2(1, 2, 0, 0, 2);
  EXPECT_EQ(o.Rows, 4);
  EXPECT_EQ(o.M, (std::vector<double>{1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  o = g.SquarifyToPow2(2, 2, 0, 0, 2);
  // The second class's copy sits in rows 2-3 and columns 2-3.
  EXPECT_EQ(o.M, (std::vector<double>{1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4}));
}

TEST(FloatMatrix, ByteForm) {
  FloatMatrix m = NewFloatMatrix(2, 3);
  m.M = {1, -2, 0.5, 0, 3, 4};
  const std::vector<uint8_t> b = m.MarshalBinary();
  // 64 bytes are two 8-byte dimensions and six 8-byte doubles.
  ASSERT_EQ(b.size(), 64u);
  // Known answer: 2, 3, then 1.0 = 0x3FF0000000000000 and -2.0 = 0xC000000000000000.
  const std::vector<uint8_t> head = {2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));

  FloatMatrix r;
  // A default Error is success, so ASSERT_FALSE means the bytes were read.
  ASSERT_FALSE(r.UnmarshalBinary(b));
  EXPECT_EQ(r.Rows, 2);
  EXPECT_EQ(r.M, m.M);
  std::vector<uint8_t> longer = b;
  longer.push_back(7);
  // One extra trailing byte is still read without error.
  EXPECT_FALSE(r.UnmarshalBinary(longer));
  const std::string msg = "floatmatrix/unmarshalbinary: invalid data stream";
  FloatMatrix keep = m.Copy();
  // One byte short, the read fails and leaves keep's values as they were.
  Error e = keep.UnmarshalBinary(std::span<const uint8_t>(b).first(63));
  EXPECT_EQ(e.Message(), msg);
  EXPECT_EQ(keep.M, m.M);  // old values stay
  // Fifteen bytes cannot even hold both dimensions.
  EXPECT_EQ(FloatMatrix().UnmarshalBinary(std::span<const uint8_t>(b).first(15)).Message(), msg);
  // Negative dimensions (-1 x -1 would otherwise claim one value) and
  // products that overflow are refused.
  std::vector<uint8_t> neg(24, 0xFF);
  EXPECT_EQ(FloatMatrix().UnmarshalBinary(neg).Message(), msg);
  std::vector<uint8_t> huge(24, 0);
  // Bytes 7 and 15 are the top bytes of the little-endian rows and cols, so each is 2^62 and their
  // product overflows.
  huge[7] = 0x40, huge[15] = 0x40;
  EXPECT_EQ(FloatMatrix().UnmarshalBinary(huge).Message(), msg);
  // 0 x 2^32 holds no value, so only the platform integer bounds it: the
  // 32-bit flavour refuses it instead of cutting Cols to 0.
  std::vector<uint8_t> wide(16, 0);
  // Byte 12 is bit 32 of the column count, which sits in bytes 8-15: 0 rows by 2^32 columns.
  wide[12] = 1;
  FloatMatrix w;
  Error we = w.UnmarshalBinary(wide);
  if constexpr (sizeof(size_t) < 8) {
    EXPECT_EQ(we.Message(), msg);
  } else {
    EXPECT_FALSE(we);
    EXPECT_EQ(w.Cols, int64_t{1} << 32);
  }
}

TEST(FloatMatrix, RandomMatrices) {
  EXPECT_EQ(RandomMatrixKey(1), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(RandomMatrixKey(64), (std::vector<uint8_t>{0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(RandomMatrixKey(-1), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(RandomMatrixKey(INT64_MIN),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  // The same arguments give bit-identical matrices, and changing the first one from 5 to 6 gives
  // different values.
  const FloatMatrix a = NewRandomFloatMatrix(5, -0.1, 0.1, 7, 9), b = NewRandomFloatMatrix(5, -0.1, 0.1, 7, 9);
  EXPECT_TRUE(BitEqual(a.M, b.M));
  EXPECT_FALSE(BitEqual(a.M, NewRandomFloatMatrix(6, -0.1, 0.1, 7, 9).M));
  // Every value lies in the half-open range [-0.1, 0.1).
  for (double v : a.M) {
    EXPECT_GE(v, -0.1);
    EXPECT_LT(v, 0.1);
  }
}

TEST(FloatMatrix, Print) {
  FloatMatrix m = NewFloatMatrix(1, 2);
  m.M = {1.5, -2};
  testing::internal::CaptureStdout();
  m.Print();
  // Each value prints with four decimals and a trailing comma; each row and the whole matrix sit
  // in brackets.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[\n[  1.5000,-2.0000,],\n]\n");
}

}  // namespace
}  // namespace lib::mat
