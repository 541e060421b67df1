/*
 * Compares the dispatching Mul64 with Mul64Portable. Each product's low word feeds the next
 * operand a and an accumulator, so calls cannot be hoisted or dropped.
 */
#include <benchmark/benchmark.h>

#include "pelorin/utils/wide.hpp"

namespace {

using pelorin::utils::Mul64;
using pelorin::utils::Mul64Portable;

template <auto F>
void BM_Mul64(benchmark::State& state) {
  uint64_t a = 0x9e3779b97f4a7c15ULL, b = 0xbf58476d1ce4e5b9ULL, acc = 0;
  for (auto _ : state) {
    auto p = F(a, b);
    acc += p.hi ^ p.lo;
    a += p.lo;
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_Mul64<Mul64>)->Name("Mul64/dispatch");
BENCHMARK(BM_Mul64<Mul64Portable>)->Name("Mul64/portable");

}  // namespace
