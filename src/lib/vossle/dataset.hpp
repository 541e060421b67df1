#pragma once
// In-memory machine-learning data sets: samples (each a small matrix of
// values, a list of rows) with optional labels (one row per sample), and
// the usual preparations of such data: shuffling, batching,
// standardisation, normalisation and clipping.
//
// A data set owns exactly its two lists; Samples, Labels and the loaders
// hand out the stored lists themselves (changes through them are seen by the
// data set). Absent labels are an empty list. Not safe for concurrent use.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "lib/sampling/source.hpp"
#include "pelorin/utils/errors.hpp"

namespace lib::vossle {

using pelorin::utils::Error;
using pelorin::utils::Result;

using Row = std::vector<double>;
using Sample = std::vector<Row>;
using Matrix = std::vector<Row>;

class DataSet {
 public:
  virtual ~DataSet() = default;

  // Every row of every sample clipped to Euclidean norm c (see Clip).
  virtual void Clip(double c) = 0;
  // Clip(c), then every value multiplied by 1 / c.
  virtual void ClipAndScale(double c) = 0;
  // A deep copy in the shape of the first sample: every sample gets the
  // first sample's row count and every row the first sample's first-row
  // length; values are copied up to the shorter length, the rest is 0 (rows
  // missing from a shorter sample are all 0). Labels likewise in rows as
  // long as the first label row. Empty lists stay empty.
  virtual std::unique_ptr<DataSet> Copy() const = 0;
  virtual std::vector<Row>& Labels() = 0;
  // Label row k: "LoadLabel: k >= len(X)" unless 0 <= k < number of label rows.
  virtual Result<std::span<double>> LoadLabel(int64_t k) = 0;
  // Label rows k .. k+batchSize-1: "LoadLabelBatch: k + batchSize >= len(X)"
  // when that passes the end (a batch ending at the last row is returned) or
  // k or batchSize is negative.
  virtual Result<std::span<Row>> LoadLabelBatch(int64_t k, int64_t batchSize) = 0;
  // Sample k: "LoadSample: k >= len(X)" unless 0 <= k < number of samples.
  virtual Result<std::span<Row>> LoadSample(int64_t k) = 0;
  // Samples k .. k+batchSize-1: "LoadSampleBatch: k + batchSize >= len(X)"
  // on the same terms as LoadLabelBatch.
  virtual Result<std::span<Sample>> LoadSampleBatch(int64_t k, int64_t batchSize) = 0;
  // Per-position mean and population standard deviation (divided by n) over
  // the samples, shaped like the first sample. Refused: no samples, a first
  // sample without rows, and samples not shaped like the first one.
  virtual Result<std::pair<Matrix, Matrix>> MeanAndStandardDeviation() const = 0;
  // Every row of every sample divided by its norm (zero rows unchanged).
  virtual void Normalize() = 0;
  virtual std::vector<Sample>& Samples() = 0;
  // The same permutation of samples and labels (when both have the same
  // length), drawn from a keyed source made from seed.
  virtual void Shuffle(int64_t seed) = 0;
  virtual int64_t Size() const = 0;
  // In place: X[s][r][c] = (X[s][r][c] - mean[r][c]) / std[r][c]. A standard
  // deviation of 0 is not refused (infinities or NaN follow). Refused, with
  // nothing changed: "len(mean) or len(std) != len(X[0])", "len(mean[0]) or
  // len(std[0]) != len(X[0][0])", and samples or mean/std rows not shaped
  // like the first sample.
  virtual Error Standardize(const Matrix& mean, const Matrix& std) = 0;
};

// Each row becomes a sample holding that one row; the labels are kept as given.
std::unique_ptr<DataSet> NewDataSet(std::vector<Row> rows, std::vector<Row> labels = {});

// ---- one row ----------------------------------------------------------------

// sqrt of the sum of squares, accumulated in index order with fused multiply-adds.
double L2Norm(std::span<const double> row);
// Divides by the norm when it is not 0.
void Normalize(std::span<double> row);
// Scales by c / norm when c < norm.
void Clip(std::span<double> row, double c);
void Scale(std::span<double> row, double factor);

// ---- shuffling --------------------------------------------------------------

// The 10-byte key of a seed: its zig-zag varint (2*seed, or -2*seed-1 for a
// negative seed, 7 bits a byte, least significant group first, the top bit
// set on every byte but the last), then zeros.
std::vector<uint8_t> SeedKey(int64_t seed);

// The seeded Fisher-Yates shuffle of the outer list (inner lists move
// whole), driven by a source keyed with SeedKey(seed). Two lists of equal
// length shuffled with one seed undergo the same permutation.
template <class T>
void ShuffleData(std::vector<T>& data, int64_t seed) {
  const std::vector<uint8_t> key = SeedKey(seed);
  pelorin::utils::Result<sampling::Source> src = sampling::NewSourceFromKey(key);
  // A 10-byte key is always accepted.
  if (src.Failed()) pelorin::utils::Panic(src.Err().Message());
  sampling::Rand r = src.Value().GetRand();
  r.Shuffle(static_cast<int64_t>(data.size()), [&data](int64_t i, int64_t j) {
    std::swap(data[static_cast<size_t>(i)], data[static_cast<size_t>(j)]);
  });
}

}  // namespace lib::vossle
