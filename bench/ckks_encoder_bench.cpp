// CKKS encoding and decoding of full slot vectors at the top level.
// Double path: Q = 60 + 6 x 45 bits, P = 2 x 61 bits, scale 2^45 (the default
// set at N = 2^14; the same chain at 2^15 and 2^16). Arbitrary-precision path:
// Q = 7 x 60 bits, scale 2^60 (precision 60 bits).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "pelorin/schemes/ckks/encoder.hpp"

namespace {

using namespace pelorin::schemes::ckks;

struct Setup {
  Parameters params;
  std::unique_ptr<Encoder> enc;
  std::vector<double> values;
  pelorin::core::rlwe::Plaintext pt;
};

Setup& Get(int logN, int logScale) {
  static std::map<std::pair<int, int>, std::unique_ptr<Setup>> cache;
  auto& s = cache[{logN, logScale}];
  if (s) return *s;
  ParametersLiteral lit;
  lit.LogN = logN;
  lit.LogQ = logScale > 53 ? std::vector<int64_t>{60, 60, 60, 60, 60, 60, 60}
                           : std::vector<int64_t>{60, 45, 45, 45, 45, 45, 45};
  lit.LogP = std::vector<int64_t>{61, 61};
  lit.LogDefaultScale = logScale;
  s = std::make_unique<Setup>();
  s->params = std::move(NewParametersFromLiteral(lit)).Value();
  s->enc = std::make_unique<Encoder>(s->params);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> d(-1, 1);
  s->values.resize(static_cast<size_t>(s->params.MaxSlots()));
  for (auto& x : s->values) x = d(rng);
  s->pt = NewPlaintext(s->params, s->params.MaxLevel());
  return *s;
}

void Label(benchmark::State& state, const Setup& s) {
  state.SetLabel("N=2^" + std::to_string(s.params.LogN()) + " slots=" + std::to_string(s.params.MaxSlots()) +
                 " Q=" + std::to_string(s.params.QCount()) + " prec=" + std::to_string(s.enc->Prec()));
}

void BM_CkksEncode(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto err = s.enc->Encode(std::span<const double>(s.values), s.pt);
    benchmark::DoNotOptimize(err);
  }
  Label(state, s);
}

// The same encoding without the check that every coefficient fits its level
// (EmbedUnchecked): its time beside BM_CkksEncode's is the check's cost.
void BM_CkksEncodeUnchecked(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto err = s.enc->EmbedUnchecked(std::span<const double>(s.values), *s.pt.MetaData, &s.pt.Value.get());
    benchmark::DoNotOptimize(err);
  }
  Label(state, s);
}

void BM_CkksDecode(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto err = s.enc->Encode(std::span<const double>(s.values), s.pt);
  benchmark::DoNotOptimize(err);
  std::vector<double> out(s.values.size());
  for (auto _ : state) {
    auto e = s.enc->Decode(s.pt, std::span<double>(out));
    benchmark::DoNotOptimize(e);
  }
  // Precision of the round trip: -log2 of the largest absolute error.
  double m = 0;
  for (size_t i = 0; i < out.size(); ++i) m = std::max(m, std::fabs(out[i] - s.values[i]));
  state.counters["prec_bits"] = -std::log2(m);
  Label(state, s);
}

void BM_CkksEncoderNew(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    Encoder e(s.params);
    benchmark::DoNotOptimize(e);
  }
  Label(state, s);
}

// Named by degree and scale (the scale sets the chain): BM_CkksEncode/logN:14/logScale:45.
BENCHMARK(BM_CkksEncode)
    ->Args({14, 45})->Args({15, 45})->Args({16, 45})->Args({14, 60})
    ->ArgNames({"logN", "logScale"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CkksEncodeUnchecked)
    ->Args({14, 45})->Args({14, 60})
    ->ArgNames({"logN", "logScale"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CkksDecode)
    ->Args({14, 45})->Args({15, 45})->Args({16, 45})->Args({14, 60})
    ->ArgNames({"logN", "logScale"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CkksEncoderNew)->Args({14, 45})->ArgNames({"logN", "logScale"})->Unit(benchmark::kMillisecond);

}  // namespace
