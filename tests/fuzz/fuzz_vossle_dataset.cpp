// The data-set loaders and shape-dependent operations on ragged data: the
// input gives the samples (row lengths and values), the label rows and the
// positions asked for. Every loader result must lie within the stored
// lists, and shape refusals must leave the data unchanged.
#include <cstring>

#include "fuzz_check.hpp"
#include "lib/vossle/dataset.hpp"

using namespace lib::vossle;

namespace {

struct In {
  std::span<const uint8_t> d;
  size_t at = 0;
  uint8_t Byte() { return at < d.size() ? d[at++] : 0; }
  int64_t Int() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    // Mostly small positions, sometimes anything.
    return (v >> 63) ? static_cast<int64_t>(v) : static_cast<int64_t>(v % 16) - 4;
  }
  double Value() { return static_cast<double>(static_cast<int8_t>(Byte())) / 4; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  In in{std::span<const uint8_t>(data, size)};
  std::vector<Row> rows(in.Byte() % 8), labels(in.Byte() % 8);
  for (auto* list : {&rows, &labels}) {
    for (Row& r : *list) {
      r.resize(in.Byte() % 4);
      for (double& v : r) v = in.Value();
    }
  }
  auto ds = NewDataSet(rows, labels);
  const int64_t n = ds->Size();
  const auto nl = static_cast<int64_t>(ds->Labels().size());
  for (int i = 0; i < 4; ++i) {
    const int64_t k = in.Int(), b = in.Int();
    if (auto r = ds->LoadSampleBatch(k, b); r.Ok()) {
      FUZZ_REQUIRE(k >= 0 && b >= 0 && k + b <= n, "sample batch ({}, {}) of {}", k, b, n);
      FUZZ_REQUIRE(r.Value().size() == static_cast<size_t>(b), "sample batch size");
    }
    if (auto r = ds->LoadLabelBatch(k, b); r.Ok()) FUZZ_REQUIRE(k >= 0 && b >= 0 && k + b <= nl, "label batch");
    if (auto r = ds->LoadSample(k); r.Ok()) FUZZ_REQUIRE(k >= 0 && k < n, "sample {}", k);
    if (auto r = ds->LoadLabel(k); r.Ok()) FUZZ_REQUIRE(k >= 0 && k < nl, "label {}", k);
  }
  auto copy = ds->Copy();
  FUZZ_REQUIRE(copy->Size() == n, "copy size");
  copy->Shuffle(in.Int());
  copy->ClipAndScale(1.5);
  copy->Normalize();

  auto ms = ds->MeanAndStandardDeviation();
  Matrix mean, sd;
  if (ms.Ok()) {
    mean = ms.Value().first;
    sd = ms.Value().second;
  } else {
    mean.resize(in.Byte() % 3);
    sd.resize(in.Byte() % 3);
    for (Row& r : mean) r.assign(in.Byte() % 4, 1.0);
    for (Row& r : sd) r.assign(in.Byte() % 4, 2.0);
  }
  const std::vector<Sample> before = ds->Samples();
  if (Error e = ds->Standardize(mean, sd)) {
    FUZZ_REQUIRE(ds->Samples() == before, "a refused Standardize changed the data: {}", e);
  }
  return 0;
}
