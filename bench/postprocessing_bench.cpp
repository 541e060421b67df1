// Monte-Carlo intervals of the post-processing at the sizes the exports
// meet: a Kaplan-Meier curve over 1000 time points and the statistics
// interval, both with 10000 draws; plus the keyed source's word draw and the
// making of a randomly keyed source (one per unit variate in the statistics
// interval).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_common.hpp"
#include "lib/postprocessing/postprocessing.hpp"
#include "lib/sampling/source.hpp"

namespace {

namespace pp = lib::postprocessing;
namespace ls = lib::sampling;

void BM_KaplanMeierInterval(benchmark::State& state) {
  const size_t m = static_cast<size_t>(state.range(0));
  pp::Row group(2 * m);
  for (size_t t = 0; t < m; ++t) {
    group[2 * t] = static_cast<double>(10 * (m - t) + 5);  // at risk
    group[2 * t + 1] = 3;                                  // events
  }
  for (auto _ : state) {
    auto ci = pp::KaplanMeierConfidenceInterval(group, 10000, 1.0, 0.95);
    if (bench::Failed(state, ci.Err())) break;
    benchmark::DoNotOptimize(ci.Value().data());
  }
}
BENCHMARK(BM_KaplanMeierInterval)->Arg(1000)->Unit(benchmark::kMillisecond);

// k statistics, a weight matrix with one unit variable per value.
void BM_StatisticsInterval(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  pp::Row values;
  std::vector<pp::Row> W(3 * k, pp::Row(3 * k, 0));
  for (size_t i = 0; i < k; ++i) values.insert(values.end(), {200, 400, 999});
  for (size_t i = 0; i < 3 * k; ++i) W[i][i] = 2;
  for (auto _ : state) {
    auto rows = pp::DefaultConfidenceIntervalStatistics(values, W);
    if (bench::Failed(state, rows.Err())) break;
    benchmark::DoNotOptimize(rows.Value().data());
  }
}
BENCHMARK(BM_StatisticsInterval)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_SourceUint64(benchmark::State& state) {
  ls::Source s = ls::NewSourceFromKey(std::vector<uint8_t>(16, 1)).Value();
  for (auto _ : state) benchmark::DoNotOptimize(s.Uint64());
}
BENCHMARK(BM_SourceUint64);

void BM_NewSource(benchmark::State& state) {
  for (auto _ : state) {
    auto s = ls::NewSource();
    if (bench::Failed(state, s.Err())) break;
    benchmark::DoNotOptimize(s.Value().Uint64());
  }
}
BENCHMARK(BM_NewSource);

}  // namespace
