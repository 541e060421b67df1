// Samplers at N = 2^14, one row (60-bit prime): uniform, discrete Gaussian
// (sigma 3.2, bound 19.2) and ternary (density 2/3, density 1/2, weight 192).
// Reported per coefficient as the "time_per_coeff" counter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench_common.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/ring/sampler_gaussian.hpp"
#include "pelorin/ring/sampler_ternary.hpp"
#include "pelorin/ring/sampler_uniform.hpp"
#include "pelorin/utils/sampling/prng.hpp"

namespace {

using namespace pelorin::ring;
using pelorin::utils::sampling::KeyedPRNG;

constexpr int kLogN = 14;
constexpr uint64_t kQ60 = 1152921504606584833ULL;  // 1 mod 2^16

// A fresh single-row ring of degree 16384 is built for each benchmark.
Ring BenchRing() { return NewRing(1 << kLogN, {kQ60}).Value(); }

// Every call makes a new stream with the same 32-byte key, so each benchmark draws the same
// sequence from the start.
std::shared_ptr<KeyedPRNG> BenchStream() {
  std::vector<uint8_t> key(32, 7);
  return std::make_shared<KeyedPRNG>(pelorin::utils::sampling::NewKeyedPRNG(key).Value());
}

void Report(benchmark::State& state) {
  // double{1 << kLogN} is 16384.0, the divisor for the per-coefficient time.
  bench::TimePer(state, "time_per_coeff", double{1 << kLogN});
}

void BM_UniformRow(benchmark::State& state) {
  Ring r = BenchRing();
  auto s = NewUniformSampler(BenchStream(), r);
  Poly p = r.NewPoly();
  for (auto _ : state) {
    s->Read(p);
    benchmark::DoNotOptimize(p.Coeffs[0].data());
  }
  Report(state);
}
BENCHMARK(BM_UniformRow)->Unit(benchmark::kMicrosecond);

void BM_GaussianRow(benchmark::State& state) {
  Ring r = BenchRing();
  // The sampler is configured from sigma and the bound given in the header note above.
  auto s = NewGaussianSampler(BenchStream(), r, DiscreteGaussian{3.2, 19.2}, false).Value();
  Poly p = r.NewPoly();
  for (auto _ : state) {
    s->Read(p);
    benchmark::DoNotOptimize(p.Coeffs[0].data());
  }
  Report(state);
}
BENCHMARK(BM_GaussianRow)->Unit(benchmark::kMicrosecond);

void BM_TernaryRow(benchmark::State& state) {
  Ring r = BenchRing();
  // range(0) selects the mode. Case 0 uses density 2/3 and case 1 density 1/2, both with H = 0.
  // Case 2 uses a fixed weight of H = 192, with P left at 0.
  const int64_t H = state.range(0) == 2 ? 192 : 0;
  const double P = state.range(0) == 0 ? 2.0 / 3.0 : (state.range(0) == 1 ? 0.5 : 0);
  auto s = NewTernarySampler(BenchStream(), r, H, false, P).Value();
  Poly p = r.NewPoly();
  for (auto _ : state) {
    s->Read(p);
    benchmark::DoNotOptimize(p.Coeffs[0].data());
  }
  // The label names the selected mode, so the three runs can be told apart in the output.
  state.SetLabel(state.range(0) == 0 ? "P=2/3" : (state.range(0) == 1 ? "P=1/2" : "H=192"));
  Report(state);
}
BENCHMARK(BM_TernaryRow)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
