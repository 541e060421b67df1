/*
 * Dense row-major double matrices and element-wise vector helpers, with work split over threads by
 * DivideTasks. Each operation takes a thread count. At 1 or below it loops on the caller's thread;
 * above it, RunVec hands out blocks of eight elements and RunTasks hands out whole rows or
 * columns, each task writing its own output elements. Sizes are int64 and pass through Sz, and
 * shape mismatches go to Panicf through Require rather than coming back as errors. Matrices also
 * convert to and from a little-endian byte form, and several methods rearrange values into
 * rotated, diagonal or padded square layouts.
 */
#include "lib/mat/mat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "lib/concurrency/concurrency.hpp"
#include "lib/sampling/source.hpp"
#include "pelorin/config.hpp"

namespace lib::mat {

namespace {

using pelorin::utils::Panicf;

// Every shape and range check in this file goes through here. A failed check is reported through
// Panicf with the message prefixed by "mat: ".
void Require(bool ok, const char* what) {
  if (!ok) Panicf("mat: {}", what);
}

// Converts a size or index to size_t. It panics on a negative value and, where size_t is narrower
// than int64, on a value beyond size_t, so products of Sz results below are taken in size_t.
size_t Sz(int64_t v) {
  Require(v >= 0, "negative size");
  if constexpr (sizeof(size_t) < sizeof(int64_t)) {
    Require(v <= static_cast<int64_t>(std::numeric_limits<size_t>::max()), "size beyond the address space");
  }
  return static_cast<size_t>(v);
}

// Runs body(i) for i < n: inline when threads <= 1, else by blocks of 8 over
// DivideTasks and the n mod 8 tail on the caller's thread.
template <class Body>
void RunVec(int threads, size_t n, const Body& body) {
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  // Example: n = 21 gives blocks 0-7 and 8-15 to the workers. Elements 16-20 then run here after
  // DivideTasks has joined them, so body runs exactly once per index.
  const size_t blocks = n / 8;
  if (blocks > 0) {
    DivideTasks(threads, static_cast<int>(blocks), [&body](int b) {
      const size_t start = static_cast<size_t>(b) * 8;
      for (size_t i = start; i < start + 8; ++i) body(i);
    });
  }
  for (size_t i = blocks * 8; i < n; ++i) body(i);
}

// Runs task(i) for i < n, over DivideTasks when threads > 1.
template <class Body>
void RunTasks(int threads, int64_t n, const Body& body) {
  if (threads <= 1) {
    for (int64_t i = 0; i < n; ++i) body(i);
    return;
  }
  // DivideTasks counts tasks in int, so a larger n stops here instead of being truncated. The
  // single-thread path above has no such limit.
  Require(n <= std::numeric_limits<int>::max(), "too many tasks");
  DivideTasks(threads, static_cast<int>(n), [&body](int i) { body(static_cast<int64_t>(i)); });
}

// Operands may be longer than the first; only its length of elements is read or written.
void CheckLen(std::span<const double> x, size_t n) { Require(x.size() >= n, "operand shorter than the first"); }

// Rotates left in place by k modulo the length, so a negative k rotates right. With length 5 and k
// = -2, -2 % 5 is -2, which becomes 3, and the element at index 3 comes first. An empty span
// returns early, which also keeps the modulo off zero.
void RotateLeft(std::span<double> x, int64_t k) {
  if (x.empty()) return;
  const auto n = static_cast<int64_t>(x.size());
  k %= n;
  if (k < 0) k += n;
  std::rotate(x.begin(), x.begin() + k, x.end());
}

std::vector<double> RotateFloat(std::span<const double> x, int64_t k) {
  std::vector<double> out(x.begin(), x.end());
  RotateLeft(out, k);
  return out;
}

// True when any element's magnitude exceeds threshold; an empty vector gives false.
bool VecAboveThresholdFloat(std::span<const double> v, double threshold) {
  return std::any_of(v.begin(), v.end(), [threshold](double x) { return std::fabs(x) > threshold; });
}

// Rounds up for a ≥ 0 and b > 0: a = 7, b = 3 gives 9 / 3 = 3.
int64_t DivIntCeil(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Writes eight bytes, least significant first; GetLE reads the same order back.
void PutLE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetLE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

enum class Product { AB, AtB, ABt };

// out[i][j] = (add ? out[i][j] : 0) + sum over k, ascending, of the product
// terms. Rows of the output are the tasks; each row's sums are built in a
// row accumulator in the same term order as a per-element loop.
void Product(int threads, FloatMatrix& m, const FloatMatrix& a, const FloatMatrix& b, enum Product kind, bool add) {
  int64_t rows = 0, cols = 0, inner = 0;
  // Only one inner dimension is checked, and b may be larger. Because inner comes from a, b is
  // read only in its first inner rows (AB, AtB) or columns (ABt).
  switch (kind) {
    case Product::AB:
      Require(a.Cols <= b.Rows, "inner dimensions");
      rows = a.Rows, cols = b.Cols, inner = a.Cols;
      break;
    case Product::AtB:
      Require(a.Rows <= b.Rows, "inner dimensions");
      rows = a.Cols, cols = b.Cols, inner = a.Rows;
      break;
    case Product::ABt:
      Require(a.Cols <= b.Cols, "inner dimensions");
      rows = a.Rows, cols = b.Rows, inner = a.Cols;
      break;
  }
  // The receiver must hold rows × cols values. Its own Rows and Cols are neither read nor set.
  Require(m.M.size() >= Sz(rows) * Sz(cols), "receiver too small for the product");
  const size_t C = Sz(cols);
  // Each task owns one output row, so no two threads write the same element.
  RunTasks(threads, rows, [&](int64_t i) {
    double* out = m.M.data() + static_cast<size_t>(i) * C;
    // ABt: a row of a and a row of b are both contiguous, so each element is a single dot product
    // summed in ascending k.
    if (kind == Product::ABt) {
      const double* ar = a.M.data() + static_cast<size_t>(i) * Sz(a.Cols);
      for (size_t j = 0; j < C; ++j) {
        const double* br = b.M.data() + j * Sz(b.Cols);
        double s = 0;
        for (int64_t k = 0; k < inner; ++k) s += ar[k] * br[k];
        out[j] = add ? out[j] + s : s;
      }
      return;
    }
    // The old output row is untouched until every k is summed, so with add the prior value joins
    // the finished sum once, as in the ABt branch.
    std::vector<double> acc(C, 0.0);
    for (int64_t k = 0; k < inner; ++k) {
      // AB reads a(i,k) along row i. AtB reads a(k,i), walking down column i, which is row i of a
      // transposed.
      const double aik = kind == Product::AB ? a.M[static_cast<size_t>(i) * Sz(a.Cols) + Sz(k)]
                                             : a.M[Sz(k) * Sz(a.Cols) + static_cast<size_t>(i)];
      const double* br = b.M.data() + Sz(k) * Sz(b.Cols);
      for (size_t j = 0; j < C; ++j) acc[j] += aik * br[j];
    }
    for (size_t j = 0; j < C; ++j) out[j] = add ? out[j] + acc[j] : acc[j];
  });
}

}  // namespace

// Splits tasks 0..numTasks-1 into min(threads, numTasks) contiguous ranges. Range i holds
// ceil(remaining / (workers - i)) tasks and runs on its own thread, so 10 tasks on 4 threads give
// 0-2, 3-5, 6-7 and 8-9. The caller runs only ranges left without a thread. A count of zero or
// less starts nothing.
void DivideTasks(int threads, int numTasks, const Task& task) {
  const int workers = std::min(threads, numTasks);
  if (workers <= 0) return;
  const auto run = [&task](int start, int end) {
    for (int t = start; t < end; ++t) task(t);
  };
  std::vector<std::thread> pool;
  // With every slot reserved first, push_back never reallocates, so a thread that has just started
  // cannot be destroyed unjoined by a failing push_back.
  pool.reserve(static_cast<size_t>(workers));
  // The started ranges wait at the gate until the last thread has started.
  lib::concurrency::StartGate gate;
  // Workers wait here so that none runs a task, and none allocates, before all threads of the
  // division exist.
  const auto held = [&gate, &run](int start, int end) {
    gate.Wait();
    run(start, end);
  };
  std::exception_ptr thrown;
  {
    lib::concurrency::JoinAtExit joinAtExit(gate, pool);
    int start = 0;
    for (int i = 0; i < workers; ++i) {
      // ceil((numTasks - start) / (workers - i)). When every worker starts, start reaches exactly
      // numTasks.
      const int size = (numTasks - start + (workers - i) - 1) / (workers - i);
      try {
        pool.push_back(lib::concurrency::StartWorker(held, start, start + size));
      } catch (...) {
        break;  // no thread (or no memory for one) left: this range and the later ones run here
      }
      // start advances only for a started range, so after a break it marks the first range that no
      // thread took.
      start += size;
    }
    // Opened before the caller's share so the started threads work alongside it instead of
    // waiting. JoinAtExit opens the gate again on scope exit, which does no harm.
    gate.Open();
    // A task that throws here must not unwind past the started threads.
    try {
      // This range is empty when every worker started; otherwise the unstarted ranges run here in
      // order.
      run(start, numTasks);
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  // Rethrown only after JoinAtExit has joined every thread, so no thread outlives the call even
  // when a task on the caller's thread fails.
  if (thrown) std::rethrow_exception(thrown);
}

// ---- vector functions ----

void ZeroVec(int, std::span<double> x) { std::fill(x.begin(), x.end(), 0.0); }

// x sets the length, and y and out must be at least as long. out may be x or y itself, since each
// index is read before it is written.
void AddVec(int threads, std::span<const double> x, std::span<const double> y, std::span<double> out) {
  CheckLen(y, x.size()), CheckLen(out, x.size());
  RunVec(threads, x.size(), [&](size_t i) { out[i] = x[i] + y[i]; });
}
void SubVec(int threads, std::span<const double> x, std::span<const double> y, std::span<double> out) {
  CheckLen(y, x.size()), CheckLen(out, x.size());
  RunVec(threads, x.size(), [&](size_t i) { out[i] = x[i] - y[i]; });
}
void MulVec(int threads, std::span<const double> x, std::span<const double> y, std::span<double> out) {
  CheckLen(y, x.size()), CheckLen(out, x.size());
  RunVec(threads, x.size(), [&](size_t i) { out[i] = x[i] * y[i]; });
}
void AddConstVec(int threads, std::span<const double> x, double c, std::span<double> out) {
  CheckLen(out, x.size());
  RunVec(threads, x.size(), [&](size_t i) { out[i] = x[i] + c; });
}
void MulConstVec(int threads, std::span<const double> x, double c, std::span<double> out) {
  CheckLen(out, x.size());
  RunVec(threads, x.size(), [&](size_t i) { out[i] = x[i] * c; });
}
// Accumulates into out as out[i] += c·x[i]. Inv uses this with the identity to add multiples of I.
void MulConstAndAddVec(int threads, std::span<const double> x, double c, std::span<double> out) {
  CheckLen(out, x.size());
  RunVec(threads, x.size(), [&](size_t i) { out[i] = out[i] + c * x[i]; });
}
// f receives the index as int along with the value. When threads > 1, f may run on several threads
// at once.
void FuncVec(int threads, std::span<const double> x, const IndexedFunc& f, std::span<double> out) {
  CheckLen(out, x.size());
  RunVec(threads, x.size(), [&](size_t i) { out[i] = f(static_cast<int>(i), x[i]); });
}
// Multiplies out in place by f(i, x[i]).
void FuncAndMulVec(int threads, std::span<const double> x, const IndexedFunc& f, std::span<double> out) {
  CheckLen(out, x.size());
  RunVec(threads, x.size(), [&](size_t i) { out[i] = out[i] * f(static_cast<int>(i), x[i]); });
}

// ---- constructors ----

FloatMatrix NewFloatMatrix(int64_t rows, int64_t cols) {
  // Zero-filled storage of rows × cols values; Sz panics on a negative dimension.
  FloatMatrix m;
  m.Rows = rows;
  m.Cols = cols;
  m.M.assign(Sz(rows) * Sz(cols), 0.0);
  return m;
}

FloatMatrix NewFloatMatrixEye(int64_t n) {
  FloatMatrix m = NewFloatMatrix(n, n);
  // Sets every element of the diagonal to one, at index i·n + i; for n = 3 these are indices 0, 4
  // and 8.
  for (size_t i = 0; i < Sz(n); ++i) m.M[i * Sz(n) + i] = 1;
  return m;
}

// Encodes seed as a 10-byte key. Zigzag moves the sign into the lowest bit (seed -1 gives u = 1,
// seed 100 gives u = 200). The value is then written seven bits per byte, low bits first, with the
// high bit set on every byte but the last. So 200 gives 0xC8, 0x01, and the remaining bytes stay
// zero.
std::vector<uint8_t> RandomMatrixKey(int64_t seed) {
  std::vector<uint8_t> key(10, 0);
  uint64_t u = (static_cast<uint64_t>(seed) << 1) ^ static_cast<uint64_t>(seed >> 63);
  size_t i = 0;
  // A 64-bit u needs at most nine continuation bytes of seven bits each, so the tenth slot always
  // has room for the final byte.
  while (u >= 0x80) {
    key[i++] = static_cast<uint8_t>(u | 0x80);
    u >>= 7;
  }
  key[i] = static_cast<uint8_t>(u);
  return key;
}

FloatMatrix NewRandomFloatMatrix(int64_t seed, double min, double max, int64_t rows, int64_t cols) {
  const std::vector<uint8_t> key = RandomMatrixKey(seed);
  // A 10-byte key is always accepted.
  lib::sampling::Source src = lib::sampling::NewSourceFromKey(key).Value();
  FloatMatrix m = NewFloatMatrix(rows, cols);
  // Values fill in storage order from one stream, so the same seed and shape give the same matrix.
  for (double& v : m.M) {
    double x = 0;
    // The draw is scaled by 2^-63, and a result of exactly 1.0 is drawn again so that x stays
    // below 1.
    do {
      x = static_cast<double>(src.Int63()) * 0x1p-63;
    } while (x == 1.0);
    // Maps x from [0, 1) onto the span that starts at min and runs toward max.
    v = min + x * (max - min);
  }
  return m;
}

// ---- byte form ----

std::vector<uint8_t> FloatMatrix::MarshalBinary() const {
  // Layout: Rows, then Cols, as 8-byte little-endian words, then each value's bit pattern the same
  // way. A 2 × 3 matrix gives 16 + 48 = 64 bytes. The number of values written is M.size(), not
  // Rows × Cols.
  std::vector<uint8_t> out(16 + 8 * M.size());
  PutLE(out.data(), static_cast<uint64_t>(Rows));
  PutLE(out.data() + 8, static_cast<uint64_t>(Cols));
  for (size_t i = 0; i < M.size(); ++i) {
    uint64_t bits = 0;
    std::memcpy(&bits, &M[i], 8);
    PutLE(out.data() + 16 + 8 * i, bits);
  }
  return out;
}

Error FloatMatrix::UnmarshalBinary(std::span<const uint8_t> data) {
  const Error invalid = Error::New("floatmatrix/unmarshalbinary: invalid data stream");
  if (data.size() < 16) return invalid;
  Rows = static_cast<int64_t>(GetLE(data.data()));
  Cols = static_cast<int64_t>(GetLE(data.data() + 8));
  // Counts the whole 8-byte values after the header; a trailing partial value is ignored.
  const uint64_t avail = (data.size() - 16) / 8;
  if (Rows < 0 || Cols < 0) return invalid;
  // An empty matrix backs neither dimension with values; in the 32-bit
  // flavour each must still fit the platform integer, or sizes taken from it
  // later would be cut to their low bits.
  if constexpr (pelorin::kLinux386) {
    if (Rows > std::numeric_limits<int32_t>::max() || Cols > std::numeric_limits<int32_t>::max()) return invalid;
  }
  const auto r = static_cast<uint64_t>(Rows), c = static_cast<uint64_t>(Cols);
  // Compares by division so r × c is never formed before it is known to fit. Rows 2, Cols 3 with
  // 40 value bytes give avail 5 and 5 / 2 = 2 < 3, so the data is rejected. With r = 0, any c
  // passes and the matrix is empty.
  if (r != 0 && c > avail / r) return invalid;
  const uint64_t n = r * c;
  // Existing storage is kept when it already has n values; otherwise it is refilled with zeros
  // before the copy.
  if (M.size() != n) M.assign(static_cast<size_t>(n), 0.0);
  // Only the first n values are read; any bytes beyond them are ignored.
  for (size_t i = 0; i < n; ++i) {
    const uint64_t bits = GetLE(data.data() + 16 + 8 * i);
    std::memcpy(&M[i], &bits, 8);
  }
  return {};
}

// ---- element-wise ----

void FloatMatrix::Zero() { std::fill(M.begin(), M.end(), 0.0); }

FloatMatrix FloatMatrix::Copy() const { return *this; }

void FloatMatrix::Set(const FloatMatrix& a) {
  Rows = a.Rows;
  Cols = a.Cols;
  // Takes a's shape along with its values, unlike SetValues.
  M = std::vector<double>(a.M);
}

void FloatMatrix::SetValues(const FloatMatrix& a) {
  // Copies only as many leading values as both hold. The receiver's shape and any extra values are
  // untouched, which is how Inv hands out its result.
  const size_t n = std::min(M.size(), a.M.size());
  std::copy_n(a.M.begin(), n, M.begin());
}

void FloatMatrix::SetRow(int64_t idx, std::span<const double> row) {
  // row may be longer than Cols and run into the following rows; only the end of M is checked.
  const size_t at = Sz(idx) * Sz(Cols);
  Require(at + row.size() <= M.size(), "row outside the matrix");
  std::copy(row.begin(), row.end(), M.begin() + static_cast<std::ptrdiff_t>(at));
}

std::span<double> FloatMatrix::Row(int64_t i) {
  // Requires the index to lie within Rows and the whole row to lie within M's storage.
  Require(i >= 0 && i < Rows && Sz(i + 1) * Sz(Cols) <= M.size(), "row outside the matrix");
  return std::span<double>(M).subspan(Sz(i) * Sz(Cols), Sz(Cols));
}
std::span<const double> FloatMatrix::Row(int64_t i) const {
  Require(i >= 0 && i < Rows && Sz(i + 1) * Sz(Cols) <= M.size(), "row outside the matrix");
  return std::span<const double>(M).subspan(Sz(i) * Sz(Cols), Sz(Cols));
}

// These pass whole value vectors: a's length sets the count, and b and the receiver must be at
// least as long. Shapes are not compared.
void FloatMatrix::Add(int t, const FloatMatrix& a, const FloatMatrix& b) { AddVec(t, a.M, b.M, M); }
void FloatMatrix::Sub(int t, const FloatMatrix& a, const FloatMatrix& b) { SubVec(t, a.M, b.M, M); }
void FloatMatrix::Dot(int t, const FloatMatrix& a, const FloatMatrix& b) { MulVec(t, a.M, b.M, M); }
void FloatMatrix::AddConst(int t, const FloatMatrix& a, double c) { AddConstVec(t, a.M, c, M); }
void FloatMatrix::MultConst(int t, const FloatMatrix& a, double c) { MulConstVec(t, a.M, c, M); }
void FloatMatrix::MultConstAndAdd(int t, const FloatMatrix& a, double c) { MulConstAndAddVec(t, a.M, c, M); }
void FloatMatrix::Func(int t, const FloatMatrix& a, const IndexedFunc& f) { FuncVec(t, a.M, f, M); }
void FloatMatrix::FuncAndDot(int t, const FloatMatrix& a, const IndexedFunc& f) { FuncAndMulVec(t, a.M, f, M); }

void FloatMatrix::AddConstToRow(int t, int64_t row, const FloatMatrix& a, double c) {
  // Uses the same row of a and of the receiver; both Row calls check the index.
  AddConstVec(t, a.Row(row), c, Row(row));
}

// ---- row sums ----

void FloatMatrix::SumRows(int threads, const FloatMatrix& a) {
  // Column sums: M[c] becomes the sum of column c of a.
  FuncAndSumRows(threads, [](double v) { return v; }, a);
}

void FloatMatrix::FuncAndSumRows(int threads, const std::function<double(double)>& f, const FloatMatrix& a) {
  // The receiver needs a.Cols slots and a needs Rows × Cols values.
  Require(M.size() >= Sz(a.Cols) && a.M.size() >= Sz(a.Rows) * Sz(a.Cols), "operand shape");
  // One task per column, each writing only M[c]. Rows are added in ascending order, so the result
  // does not depend on the thread count.
  RunTasks(threads, a.Cols, [&](int64_t c) {
    double s = 0;
    for (int64_t r = 0; r < a.Rows; ++r) s += f(a.M[Sz(r) * Sz(a.Cols) + Sz(c)]);
    M[Sz(c)] = s;
  });
}

void FloatMatrix::SumRowsThenMultConstAndAdd(int threads, const FloatMatrix& a, double c) {
  Require(M.size() >= Sz(a.Cols) && a.M.size() >= Sz(a.Rows) * Sz(a.Cols), "operand shape");
  RunTasks(threads, a.Cols, [&](int64_t col) {
    double s = 0;
    for (int64_t r = 0; r < a.Rows; ++r) s += a.M[Sz(r) * Sz(a.Cols) + Sz(col)];
    // Adds c times the column sum to the value already there.
    M[Sz(col)] = M[Sz(col)] + c * s;
  });
}

// ---- products ----

void FloatMatrix::Mul(int t, const FloatMatrix& a, const FloatMatrix& b) { Product(t, *this, a, b, Product::AB, false); }
void FloatMatrix::MulAndAdd(int t, const FloatMatrix& a, const FloatMatrix& b) {
  Product(t, *this, a, b, Product::AB, true);
}
void FloatMatrix::MulTransposeLeft(int t, const FloatMatrix& a, const FloatMatrix& b) {
  Product(t, *this, a, b, Product::AtB, false);
}
void FloatMatrix::MulTransposeLeftAndAdd(int t, const FloatMatrix& a, const FloatMatrix& b) {
  Product(t, *this, a, b, Product::AtB, true);
}
void FloatMatrix::MulTransposeRight(int t, const FloatMatrix& a, const FloatMatrix& b) {
  Product(t, *this, a, b, Product::ABt, false);
}
void FloatMatrix::MulTransposeRightAndAdd(int t, const FloatMatrix& a, const FloatMatrix& b) {
  Product(t, *this, a, b, Product::ABt, true);
}

FloatMatrix FloatMatrix::Transpose(int threads) const {
  Require(M.size() >= Sz(Rows) * Sz(Cols), "values shorter than the shape");
  // The result is Cols × Rows. Each task copies source row r into column r of t, so tasks write
  // disjoint elements.
  FloatMatrix t = NewFloatMatrix(Cols, Rows);
  RunTasks(threads, Rows, [&](int64_t r) {
    for (int64_t c = 0; c < Cols; ++c) t.M[Sz(c) * Sz(Rows) + Sz(r)] = M[Sz(r) * Sz(Cols) + Sz(c)];
  });
  return t;
}

// Iterative approximate inverse. It starts from x = a transposed divided by n; each step forms b =
// a·x, builds u as a polynomial in b, and replaces x by x·u. With steps = 0 the result is a
// transposed over n. The result leaves through SetValues, so the receiver's shape is not changed.
void FloatMatrix::Inv(int threads, const FloatMatrix& a, int steps) {
  if (a.Rows != a.Cols) Panicf("matrix is not square");
  const int64_t n = a.Rows;
  const FloatMatrix eye = NewFloatMatrixEye(n);
  FloatMatrix x = a.Transpose(threads);
  MulConstVec(threads, x.M, 1.0 / static_cast<double>(n), x.M);
  FloatMatrix b = NewFloatMatrix(n, n), u = NewFloatMatrix(n, n), tmp = NewFloatMatrix(n, n);
  // After u = b - 7I, each k gives u = b·u + kI. After all five values, u = b^6 - 7b^5 + 21b^4 -
  // 35b^3 + 35b^2 - 21b + 7I.
  static constexpr double kHorner[] = {21, -35, 35, -21, 7};
  for (int s = 0; s < steps; ++s) {
    b.Mul(threads, a, x);
    u.M = b.M;
    MulConstAndAddVec(threads, eye.M, -7, u.M);
    for (double k : kHorner) {
      tmp.Mul(threads, b, u);
      MulConstAndAddVec(threads, eye.M, k, tmp.M);
      // Swapping the value vectors of two n × n matrices moves no data, and the shapes stay equal.
      std::swap(u.M, tmp.M);
    }
    tmp.Mul(threads, x, u);
    std::swap(x.M, tmp.M);
  }
  SetValues(x);
}

void FloatMatrix::Print() const {
  // Builds the whole text first and writes it to stdout in one call, each cell formatted with four
  // decimals and followed by a comma.
  std::string s = "[\n";
  char cell[64];
  for (int64_t r = 0; r < Rows; ++r) {
    s += "[ ";
    for (int64_t c = 0; c < Cols; ++c) {
      std::snprintf(cell, sizeof cell, "%7.4f,", M[Sz(r) * Sz(Cols) + Sz(c)]);
      s += cell;
    }
    s += "],\n";
  }
  s += "]\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
}

// ---- rotations and permutations ----

void FloatMatrix::PermuteRows() {
  // Row r is rotated left by r: row 1 holding [a b c] becomes [b c a].
  for (int64_t r = 0; r < Rows; ++r) RotateLeft(Row(r), r);
}

// Column c is rotated up by c through a copy of the column: element r takes the old element (r +
// c) mod Rows.
void FloatMatrix::PermuteCols() {
  std::vector<double> col(Sz(Rows));
  for (int64_t c = 0; c < Cols; ++c) {
    for (int64_t r = 0; r < Rows; ++r) col[Sz(r)] = M[Sz(r) * Sz(Cols) + Sz(c)];
    RotateLeft(col, c);
    for (int64_t r = 0; r < Rows; ++r) M[Sz(r) * Sz(Cols) + Sz(c)] = col[Sz(r)];
  }
}

void FloatMatrix::RotateCols(int64_t k) {
  Require(k >= 0, "negative rotation");
  // RotateLeft takes k modulo Cols, so any k ≥ 0 is accepted.
  for (int64_t r = 0; r < Rows; ++r) RotateLeft(Row(r), k);
}

// Row r takes the old row (r + k) mod Rows: with 3 rows and k = 4, rows 0, 1 and 2 take old rows
// 1, 2 and 0.
void FloatMatrix::RotateRows(int64_t k) {
  Require(k >= 0, "negative rotation");
  // The early return keeps the modulo off zero rows.
  if (Rows == 0) return;
  std::vector<double> out(M.size());
  for (int64_t r = 0; r < Rows; ++r) {
    const int64_t from = (r + k % Rows) % Rows;
    std::copy_n(M.begin() + static_cast<std::ptrdiff_t>(Sz(from) * Sz(Cols)), Sz(Cols),
                out.begin() + static_cast<std::ptrdiff_t>(Sz(r) * Sz(Cols)));
  }
  M = std::move(out);
}

// Collects the nonzero diagonals of the Cols × Cols part, keyed by offset: k ≥ 0 for the diagonal
// starting at (0, k), -k for the one starting at (k, 0). Each vector has Cols entries indexed by
// row, with zeros where the diagonal has no element. A diagonal is kept only if some magnitude
// exceeds 1e-14.
std::map<int64_t, std::vector<double>> FloatMatrix::Diagonalize() const {
  const int64_t n = Cols;
  Require(M.size() >= Sz(n) * Sz(n), "values shorter than Cols x Cols");
  std::map<int64_t, std::vector<double>> out;
  for (int64_t k = 0; k < n; ++k) {
    std::vector<double> d(Sz(n), 0.0);
    for (int64_t j = 0; j < n - k; ++j) d[Sz(j)] = M[Sz(j) * Sz(n) + Sz(j + k)];
    if (VecAboveThresholdFloat(d, 1e-14)) out.emplace(k, std::move(d));
  }
  for (int64_t k = 1; k < Rows; ++k) {
    std::vector<double> e(Sz(n), 0.0);
    for (int64_t j = 0; j < n - k; ++j) e[Sz(j)] = M[Sz(k + j) * Sz(n) + Sz(j)];
    // e[j] holds the element of row k + j; rotating right by k moves it to index k + j, its row.
    std::vector<double> d = RotateFloat(e, -k);
    if (VecAboveThresholdFloat(d, 1e-14)) out.emplace(-k, std::move(d));
  }
  return out;
}

// Wrapped diagonals of the Rows × Rows part: entry j of diagonal i is the element at row (i + j)
// mod n, column j, found by index modulo n². With n = 3, diagonal 1 reads (1,0), (2,1) and (0,2).
std::map<int64_t, std::vector<double>> FloatMatrix::SqrtMatToDiagMatTransposed() const {
  const int64_t n = Rows;
  const size_t nn = Sz(n) * Sz(n);
  Require(M.size() >= nn, "values shorter than Rows x Rows");
  std::map<int64_t, std::vector<double>> out;
  for (int64_t i = 0; i < n; ++i) {
    std::vector<double> d(Sz(n));
    for (int64_t j = 0; j < n; ++j) d[Sz(j)] = M[(Sz(n) * Sz(i + j) + Sz(j)) % nn];
    if (VecAboveThresholdFloat(d, 1e-14)) out.emplace(i, std::move(d));
  }
  return out;
}

// Lays classes copies of the matrix into an S × S zero square, where S = 2^logSlots, then shifts
// them. F counts row groups of subSamplesDim rows. D is C + classesColOffset × (F - 1) rounded up
// to a multiple of C. Copy i starts at output row i × (R + classesRowOffSet), and every position
// used goes through at, which panics outside the square.
FloatMatrix FloatMatrix::SquarifyToPow2(int64_t classes, int64_t subSamplesDim, int64_t classesColOffset,
                                        int64_t classesRowOffSet, int logSlots) const {
  Require(logSlots >= 0 && logSlots < 31 && subSamplesDim > 0, "layout arguments");
  const int64_t R = Rows, C = Cols, S = int64_t{1} << logSlots;
  const int64_t F = DivIntCeil(R, subSamplesDim);
  const int64_t D = C * DivIntCeil(C + classesColOffset * (F - 1), C);
  FloatMatrix o = NewFloatMatrix(S, S);
  auto at = [&](int64_t idx) -> double& {
    Require(idx >= 0 && Sz(idx) < o.M.size(), "position outside the square");
    return o.M[Sz(idx)];
  };
  for (int64_t i = 0; i < classes; ++i) {
    for (int64_t r = 0; r < R; ++r) {
      const int64_t dst = i * (R + classesRowOffSet) + r;
      for (int64_t c = 0; c < std::min(C, S); ++c) at(dst * S + c) = M[Sz(r) * Sz(C) + Sz(c)];
    }
  }
  for (int64_t i = 0; i < classes; ++i) {
    for (int64_t j = 0; j < F; ++j) {
      for (int64_t k = 0; k < subSamplesDim; ++k) {
        // The last group may be short, so the loop stops once source row R is reached.
        if (j * subSamplesDim + k == R) break;
        const int64_t base = (i * (R + classesRowOffSet) + j * subSamplesDim + k) * S;
        const int64_t moved = base + i * D;
        // For i > 0, each row of copy i swaps its C values at column 0 with those at column i × D.
        if (i > 0) {
          for (int64_t e = 0; e < C; ++e) std::swap(at(base + e), at(moved + e));
        }
        // Then the first j × classesColOffset values swap with those C further on. With C = 4, two
        // values to move and zeros beyond, [v0 v1 v2 v3 0 0] becomes [0 0 v2 v3 v0 v1].
        for (int64_t e = 0; e < j * classesColOffset; ++e) std::swap(at(moved + e), at(moved + C + e));
      }
    }
  }
  return o;
}

}  // namespace lib::mat
