/*
 * Implements the in-memory data set declared in the header: per-row norm helpers, the seed key
 * used for shuffling, and a private dataSet that holds samples X and labels Y. The row-wise
 * operations (Clip, ClipAndScale, Normalize) pass every row of every sample through eachRow. The
 * statistics and standardisation code first uses checkShapes to confirm that each sample has the
 * first sample's rows x cols. The loaders return spans into X and Y, which stay valid only until
 * those vectors are resized or reassigned. NewDataSet wraps each input row as a one-row sample.
 */
#include "lib/vossle/dataset.hpp"

#include <algorithm>
#include <cmath>

namespace lib::vossle {

using pelorin::utils::Errorf;

double L2Norm(std::span<const double> row) {
  double acc = 0;
  // Each step computes v*v + acc with a single rounding; for (3, 4) the running sum goes 9, then
  // 25, and the result is 5.
  for (double v : row) acc = std::fma(v, v, acc);
  return std::sqrt(acc);
}

void Normalize(std::span<double> row) {
  const double n = L2Norm(row);
  // A zero-norm row would turn every value into 0 / 0, so it is left as it is.
  if (n == 0) return;
  for (double& v : row) v /= n;
}

void Clip(std::span<double> row, double c) {
  const double n = L2Norm(row);
  // For (3, 4) and c = 1 the norm 5 exceeds c, so the row is scaled by 0.2 to (0.6, 0.8); a row
  // already within c is untouched.
  if (c < n) Scale(row, c / n);
}

void Scale(std::span<double> row, double factor) {
  for (double& v : row) v *= factor;
}

std::vector<uint8_t> SeedKey(int64_t seed) {
  // Zig-zag in unsigned arithmetic: (seed << 1) ^ (seed >> 63).
  const auto s = static_cast<uint64_t>(seed);
  // The xor term is all ones for a negative seed and zero otherwise, as an arithmetic shift by 63
  // would give; seed 150 gives u = 300 and seed -1 gives u = 1.
  uint64_t u = (s << 1) ^ (seed < 0 ? ~uint64_t{0} : uint64_t{0});
  // Ten bytes hold any 64-bit value at 7 bits a byte, so i never passes index 9.
  std::vector<uint8_t> key(10, 0);
  size_t i = 0;
  // For u = 300 the first byte is 0xAC (the low 7 bits, 44, with the continuation bit set), and u
  // becomes 2, which is written as the final byte.
  while (u >= 0x80) {
    key[i++] = static_cast<uint8_t>(u | 0x80);
    u >>= 7;
  }
  key[i] = static_cast<uint8_t>(u);
  return key;
}

namespace {

// rows shaped rowCount x rowLen, each filled from src up to the shorter length.
Sample Reshape(const std::vector<Row>& src, size_t rowCount, size_t rowLen) {
  // Unfilled positions stay 0: a source row of 2 values reshaped to length 3 ends in one 0, and
  // source rows beyond rowCount are dropped.
  Sample out(rowCount, Row(rowLen, 0.0));
  for (size_t r = 0; r < rowCount && r < src.size(); ++r) {
    const size_t n = std::min(rowLen, src[r].size());
    std::copy_n(src[r].begin(), n, out[r].begin());
  }
  return out;
}

// Whether every sample has rows x cols values.
bool Shaped(const std::vector<Row>& m, size_t rows, size_t cols) {
  if (m.size() != rows) return false;
  return std::all_of(m.begin(), m.end(), [cols](const Row& r) { return r.size() == cols; });
}

// Whether [k, k + b) lies within [0, n).
bool InRange(int64_t k, int64_t b, size_t n) {
  // Written as k <= n - b so that k + b cannot overflow; for n = 10, k = 8 passes with b = 2 and
  // fails with b = 3.
  return k >= 0 && b >= 0 && k <= static_cast<int64_t>(n) - b;
}

class dataSet final : public DataSet {
 public:
  dataSet(std::vector<Sample> x, std::vector<Row> y) : X(std::move(x)), Y(std::move(y)) {}

  void Clip(double c) override {
    // Each row is clipped on its own, so the rows of one sample can end up with different norms,
    // all at most c.
    eachRow([c](Row& r) { vossle::Clip(r, c); });
  }
  void ClipAndScale(double c) override {
    eachRow([c](Row& r) {
      vossle::Clip(r, c);
      // After clipping, each row's norm is at most c, so scaling by 1 / c leaves it at most 1.
      Scale(r, 1 / c);
    });
  }
  void Normalize() override {
    eachRow([](Row& r) { vossle::Normalize(r); });
  }

  std::unique_ptr<DataSet> Copy() const override {
    std::vector<Sample> x;
    if (!X.empty()) {
      const size_t rows = X[0].size();
      // A first sample without rows gives width 0, and every copied sample then has no rows.
      const size_t cols = rows == 0 ? 0 : X[0][0].size();
      x.reserve(X.size());
      for (const Sample& s : X) x.push_back(Reshape(s, rows, cols));
    }
    std::vector<Row> y;
    if (!Y.empty()) y = Reshape(Y, Y.size(), Y[0].size());
    return std::make_unique<dataSet>(std::move(x), std::move(y));
  }

  std::vector<Row>& Labels() override { return Y; }
  std::vector<Sample>& Samples() override { return X; }
  int64_t Size() const override { return static_cast<int64_t>(X.size()); }

  Result<std::span<double>> LoadLabel(int64_t k) override {
    // The bounds are compared as signed values before the cast, so a negative k is refused rather
    // than wrapped to a huge index.
    if (k < 0 || k >= static_cast<int64_t>(Y.size())) return Error::New("LoadLabel: k >= len(X)");
    return std::span<double>(Y[static_cast<size_t>(k)]);
  }
  Result<std::span<Row>> LoadLabelBatch(int64_t k, int64_t b) override {
    if (!InRange(k, b, Y.size())) return Error::New("LoadLabelBatch: k + batchSize >= len(X)");
    return std::span<Row>(Y).subspan(static_cast<size_t>(k), static_cast<size_t>(b));
  }
  Result<std::span<Row>> LoadSample(int64_t k) override {
    if (k < 0 || k >= static_cast<int64_t>(X.size())) return Error::New("LoadSample: k >= len(X)");
    return std::span<Row>(X[static_cast<size_t>(k)]);
  }
  Result<std::span<Sample>> LoadSampleBatch(int64_t k, int64_t b) override {
    if (!InRange(k, b, X.size())) return Error::New("LoadSampleBatch: k + batchSize >= len(X)");
    return std::span<Sample>(X).subspan(static_cast<size_t>(k), static_cast<size_t>(b));
  }

  Result<std::pair<Matrix, Matrix>> MeanAndStandardDeviation() const override {
    if (X.empty()) return Error::New("MeanAndStandardDeviation: the data set has no samples");
    const size_t rows = X[0].size();
    if (rows == 0) return Error::New("MeanAndStandardDeviation: the first sample has no rows");
    const size_t cols = X[0][0].size();
    // Every sample is compared with the first one's rows and cols here, so each s[r][c] read below
    // is in range.
    if (Error e = checkShapes("MeanAndStandardDeviation", rows, cols)) return e;
    const auto n = static_cast<double>(X.size());
    Matrix mean(rows, Row(cols, 0.0));
    Matrix sd(rows, Row(cols, 0.0));
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < cols; ++c) {
        double sum = 0;
        // The mean of each position is found first and the squared deviations are summed from it;
        // for values 1 and 3 the mean is 2 and the deviation is sqrt((1 + 1) / 2) = 1.
        for (const Sample& s : X) sum += s[r][c];
        const double m = sum / n;
        double sq = 0;
        for (const Sample& s : X) {
          const double d = s[r][c] - m;
          sq = std::fma(d, d, sq);
        }
        mean[r][c] = m;
        sd[r][c] = std::sqrt(sq / n);
      }
    }
    return std::make_pair(std::move(mean), std::move(sd));
  }

  Error Standardize(const Matrix& mean, const Matrix& std) override {
    // With no samples there is nothing to change, so mean and std are not examined.
    if (X.empty()) return {};
    const size_t rows = X[0].size();
    if (mean.size() != rows || std.size() != rows) return Error::New("len(mean) or len(std) != len(X[0])");
    if (rows == 0) return {};
    const size_t cols = X[0][0].size();
    if (mean[0].size() != cols || std[0].size() != cols)
      return Error::New("len(mean[0]) or len(std[0]) != len(X[0][0])");
    // Every position read below must exist: checked before anything changes.
    if (!Shaped(mean, rows, cols) || !Shaped(std, rows, cols))
      return Error::New("Standardize: the rows of mean and std are not all len(X[0][0]) long");
    if (Error e = checkShapes("Standardize", rows, cols)) return e;
    for (Sample& s : X)
      for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) s[r][c] = (s[r][c] - mean[r][c]) / std[r][c];
    return {};
  }

  void Shuffle(int64_t seed) override {
    // The same seed drives both calls, so samples and labels of equal length stay paired after the
    // permutation.
    ShuffleData(X, seed);
    ShuffleData(Y, seed);
  }

 private:
  template <class F>
  void eachRow(F&& f) {
    for (Sample& s : X)
      for (Row& r : s) f(r);
  }

  Error checkShapes(const char* op, size_t rows, size_t cols) const {
    for (size_t i = 0; i < X.size(); ++i) {
      if (!Shaped(X[i], rows, cols))
        return Errorf("{}: sample {} is not shaped like the first sample ({} rows of {} values)", op, i, rows, cols);
    }
    return {};
  }

  std::vector<Sample> X;
  std::vector<Row> Y;
};

}  // namespace

// The rows are moved out of the argument; the labels are not checked against the number of rows.
std::unique_ptr<DataSet> NewDataSet(std::vector<Row> rows, std::vector<Row> labels) {
  std::vector<Sample> x;
  x.reserve(rows.size());
  for (Row& r : rows) x.push_back(Sample{std::move(r)});
  return std::make_unique<dataSet>(std::move(x), std::move(labels));
}

}  // namespace lib::vossle
