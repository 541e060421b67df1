/*
 * Measures how fast a degree-1 ciphertext is written to bytes and read back from them, at one and
 * four moduli. Each case builds its ciphertext once, outside the timed loop, and stops at the
 * first error through bench::Failed. Each case reports throughput as bytes processed.
 */
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_common.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"

namespace {

namespace rlwe = pelorin::core::rlwe;

// A degree-1 ciphertext with `rows` moduli and N = 2^14, with metadata.
rlwe::Ciphertext MakeCiphertext(int rows) {
  rlwe::Ciphertext ct;
  ct.MetaData = std::make_shared<rlwe::MetaData>();
  for (int i = 0; i < 2; ++i) {
    // The second argument is one less than the row count, so Arg(1) gives one row per polynomial
    // and Arg(4) gives four.
    pelorin::ring::Poly p(1 << 14, rows - 1);
    for (auto& r : p.Coeffs)
      for (size_t k = 0; k < r.size(); ++k) r[k] = k * 0x9E3779B97F4A7C15ULL;
    ct.Value.emplace_back(std::move(p));
  }
  return ct;
}

void BM_CiphertextMarshal(benchmark::State& state) {
  const rlwe::Ciphertext ct = MakeCiphertext(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto b = ct.MarshalBinary();
    if (bench::Failed(state, b.Err())) break;
    benchmark::DoNotOptimize(b.Value().data());
  }
  state.SetBytesProcessed(state.iterations() * ct.BinarySize());
}
BENCHMARK(BM_CiphertextMarshal)->Arg(1)->Arg(4);

// Reading into a ciphertext of the same shape reuses its storage.
void BM_CiphertextUnmarshalReuse(benchmark::State& state) {
  const rlwe::Ciphertext ct = MakeCiphertext(static_cast<int>(state.range(0)));
  // The ciphertext is encoded once, up front, so the loop times only the decode.
  const auto bytes = ct.MarshalBinary().Value();
  rlwe::Ciphertext into = MakeCiphertext(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (bench::Failed(state, into.UnmarshalBinary(bytes))) break;
    // ClobberMemory keeps the writes into `into` from being dropped as dead stores across
    // iterations.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_CiphertextUnmarshalReuse)->Arg(1)->Arg(4);

}  // namespace
