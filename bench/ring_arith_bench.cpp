// Coefficient-wise Montgomery products, lazy accumulations and the gather of
// an automorphism, per coefficient of one row, at N = 2^14.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench_common.hpp"
#include "pelorin/ring/modular.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/ring/ring_automorphism.hpp"
#include "pelorin/ring/detail/vec_kernels.hpp"
#include "pelorin/ring/detail/vec_kernels_fast.hpp"

namespace {

using namespace pelorin::ring;

// N = 16384 coefficients per row.
constexpr size_t kN = size_t{1} << 14;
constexpr uint64_t kQ = 0x1fffffffffe00001ULL;

// Three rows of N words, drawn from a fixed seed and reduced below kQ, so every Rows object starts
// with identical contents.
struct Rows {
  std::vector<uint64_t> a, b, c;
  Rows() : a(kN), b(kN), c(kN) {
    std::mt19937_64 rng(1);
    // The comma operator sequences the three draws, so a, b and c take consecutive outputs of the
    // generator in that order.
    for (size_t j = 0; j < kN; ++j) a[j] = rng() % kQ, b[j] = rng() % kQ, c[j] = rng() % kQ;
  }
};

// Every kernel set, by index into detail::MontgomeryKernelRegistry().All(); the time per
// coefficient is reported as the "time_per_coeff" counter.
template <int kWhich>
void BM_Montgomery(benchmark::State& state) {
  // Only kernel sets listed by the registry can run; an index past its end is skipped with an
  // error rather than read out of bounds.
  const auto all = detail::MontgomeryKernelRegistry().All();
  if (static_cast<size_t>(state.range(0)) >= all.size()) {
    state.SkipWithError("kernel set not available on this processor");
    return;
  }
  const detail::MontgomeryKernels& k = *all[static_cast<size_t>(state.range(0))];
  // The order of this array fixes what kWhich means, and it must match the names registered below
  // for 0 to 4.
  const detail::MontgomeryKernelFn fns[] = {k.mulcoeffsmontgomery, k.mulcoeffsmontgomerythenaddlazy,
                                             k.mulcoeffsmontgomerylazythenaddlazy, k.mulcoeffsmontgomerylazy,
                                             k.mulcoeffsmontgomerythenadd};
  const detail::MontgomeryKernelFn fn = fns[kWhich];
  Rows r;
  // The Montgomery reduction constant for kQ is computed once and passed to every kernel call.
  const uint64_t qInv = GenMRedConstant(kQ);
  for (auto _ : state) {
    // The accumulating kernels let c grow (wrapping words are harmless here:
    // only the products need a canonical factor).
    fn(r.a.data(), r.b.data(), r.c.data(), kN, kQ, qInv);
    benchmark::DoNotOptimize(r.c.data());
    // ClobberMemory forces the writes to c to count as observable, so repeated calls are not
    // merged.
    benchmark::ClobberMemory();
  }
  state.SetLabel(k.name);
  // Time per iteration is divided by kN; for example, 8192 ns per call would give 0.5 ns per
  // coefficient.
  bench::TimePer(state, "time_per_coeff", static_cast<double>(kN));
}
// Arguments 0 and 1 select the first two registered kernel sets; a set missing from the registry
// is reported as skipped.
BENCHMARK(BM_Montgomery<0>)->Name("MulCoeffsMontgomery")->DenseRange(0, 1);
BENCHMARK(BM_Montgomery<1>)->Name("MulCoeffsMontgomeryThenAddLazy")->DenseRange(0, 1);
BENCHMARK(BM_Montgomery<2>)->Name("MulCoeffsMontgomeryLazyThenAddLazy")->DenseRange(0, 1);
BENCHMARK(BM_Montgomery<3>)->Name("MulCoeffsMontgomeryLazy")->DenseRange(0, 1);
BENCHMARK(BM_Montgomery<4>)->Name("MulCoeffsMontgomeryThenAdd")->DenseRange(0, 1);

void BM_Barrett(benchmark::State& state) {
  Rows r;
  const BRedConstantT u = GenBRedConstant(kQ);
  for (auto _ : state) {
    detail::mulcoeffsbarrettvec(r.a.data(), r.b.data(), r.c.data(), kN, kQ, u);
    benchmark::DoNotOptimize(r.c.data());
    benchmark::ClobberMemory();
  }
  bench::TimePer(state, "time_per_coeff", static_cast<double>(kN));
}
BENCHMARK(BM_Barrett)->Name("MulCoeffsBarrett");

void BM_Add(benchmark::State& state) {
  Rows r;
  for (auto _ : state) {
    detail::addvec(r.a.data(), r.b.data(), r.c.data(), kN, kQ);
    benchmark::DoNotOptimize(r.c.data());
    benchmark::ClobberMemory();
  }
  bench::TimePer(state, "time_per_coeff", static_cast<double>(kN));
}
BENCHMARK(BM_Add)->Name("Add");

void BM_AutomorphismNTT(benchmark::State& state) {
  // A single-modulus ring over kQ; if NewRing fails, the benchmark is skipped with its error
  // message.
  auto ring = NewRing(static_cast<int64_t>(kN), {kQ});
  if (!ring.Ok()) {
    state.SkipWithError(ring.Err().Message().c_str());
    return;
  }
  const Ring& r = ring.Value();
  // The gather index is computed once from (N, 2N, 5), so the loop times only the permutation
  // through it.
  const auto index = AutomorphismNTTIndex(static_cast<int64_t>(kN), 2 * kN, 5).Value();
  Poly in = r.NewPoly(), out = r.NewPoly();
  // The input holds 0 through N-1, so distinct positions carry distinct values.
  for (size_t j = 0; j < kN; ++j) in.Coeffs[0][j] = j;
  for (auto _ : state) {
    r.AutomorphismNTTWithIndex(in, index, out);
    benchmark::DoNotOptimize(out.Coeffs[0].data());
  }
  bench::TimePer(state, "time_per_coeff", static_cast<double>(kN));
}
BENCHMARK(BM_AutomorphismNTT)->Name("AutomorphismNTTWithIndex");

}  // namespace
