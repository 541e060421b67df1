// Forward and inverse transform of one residue row, per kernel.
// Reported counter "time_per_butterfly": time / ((N/2) * log2 N).
// Arguments: logN and qbits, the modulus being the largest NTT-friendly prime
// below 2^qbits (61: the key-switching moduli; 45: the usual ciphertext
// moduli, where the 52-bit multiply-add kernel applies).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_common.hpp"
#include "pelorin/ring/detail/ntt_kernel.hpp"
#include "pelorin/ring/primes.hpp"
#include "pelorin/ring/ring.hpp"

namespace {

using namespace pelorin::ring;

struct Fixture {
  Ring ring;
  std::vector<uint64_t> row;
  detail::NTTParams fwd, bwd;
};

// Builds a one-row ring and a random row, and copies the ring's tables into forward and backward
// kernel parameters.
Fixture Make(int logN, int qbits, bool ci) {
  const int N = 1 << logN;
  // The prime must be 1 modulo nth: 2N for the standard ring and 4N for the conjugate-invariant
  // one. For logN 14, that is 32768 or 65536.
  const uint64_t nth = (ci ? 4ULL : 2ULL) * static_cast<uint64_t>(N);
  auto gen = NewNTTFriendlyPrimesGenerator(static_cast<uint64_t>(qbits), nth).Value();
  const uint64_t q = gen.NextDownstreamPrime().Value();
  Fixture f{NewRingFromType(N, {q}, ci ? Type::ConjugateInvariant : Type::Standard).Value(), {}, {}, {}};
  const SubRing& s = *f.ring.SubRings()[0];
  f.row.resize(static_cast<size_t>(N));
  // A fixed-seed 64-bit linear congruential sequence fills the row. Its lowest 3 bits, which have
  // the shortest periods, are shifted off before the reduction modulo q.
  uint64_t x = 12345;
  for (auto& v : f.row) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    v = (x >> 3) % q;
  }
  // Both directions copy the same modulus and reduction constants and differ only in their root
  // tables.
  for (int dir = 0; dir < 2; ++dir) {
    detail::NTTParams& c = dir == 0 ? f.fwd : f.bwd;
    const NTTTable& t = *s.Table;
    c.N = N;
    c.q = q;
    c.qInv = s.MRedConstant;
    c.bred = s.BRedConstant;
    c.roots = dir == 0 ? t.RootsForward.data() : t.RootsBackward.data();
    c.rootsPlain = dir == 0 ? t.RootsForwardPlain.data() : t.RootsBackwardPlain.data();
    c.rootsQuot = dir == 0 ? t.RootsForwardQuot.data() : t.RootsBackwardQuot.data();
    c.nInv = t.NInv;
    c.nInvPlain = t.NInvPlain;
    c.nInvQuot = t.NInvQuot;
  }
  return f;
}

// The fixture is rebuilt for every registered run. The kernel writes into a separate out buffer,
// so every iteration transforms the same unchanged input.
void Run(benchmark::State& st, const detail::NTTKernel* k, bool forward, bool lazy, bool ci) {
  const int logN = static_cast<int>(st.range(0));
  Fixture f = Make(logN, static_cast<int>(st.range(1)), ci);
  std::vector<uint64_t> out(f.row.size());
  detail::NTTKernelFn fn = forward ? (ci ? k->forwardConjugateInvariant : k->forwardStandard)
                                   : (ci ? k->backwardConjugateInvariant : k->backwardStandard);
  const detail::NTTParams& c = forward ? f.fwd : f.bwd;
  for (auto _ : st) {
    fn(f.row.data(), out.data(), c, lazy);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // For logN 14, that is 8192 * 14 = 114688 butterflies per call.
  const double butterflies = static_cast<double>(f.row.size() / 2) * logN;
  bench::TimePer(st, "time_per_butterfly", butterflies);
}

// Registers benchmarks during static initialisation, before the benchmark main runs, for each
// kernel set in the registry.
[[maybe_unused]] const bool kRegistered = [] {
  for (const detail::NTTKernel* k : detail::NTTKernelRegistry().All()) {
    for (int dir = 0; dir < 2; ++dir) {
      for (int lazy = 0; lazy < 2; ++lazy) {
        const bool forward = dir == 0;
        const std::string name = std::string("RingNTT/") + k->name + (forward ? "/Forward" : "/Backward") +
                                 (lazy ? "Lazy" : "");
        // The lambda captures the kernel and flags by value. Each of the four direction/lazy
        // variants runs at logN 12, 14 and 16 with 61-bit primes, plus logN 14 at 45 bits.
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) { Run(st, k, forward, lazy, false); })
            ->ArgsProduct({{12, 14, 16}, {61}})
            ->Args({14, 45})
            ->ArgNames({"logN", "qbits"});
      }
    }
    // The conjugate-invariant ring is timed only for the non-lazy forward transform, at logN 14
    // with a 61-bit prime.
    benchmark::RegisterBenchmark((std::string("RingNTT/") + k->name + "/ConjugateInvariantForward").c_str(),
                                 [=](benchmark::State& st) { Run(st, k, true, false, true); })
        ->Args({14, 61})
        ->ArgNames({"logN", "qbits"});
  }
  return true;
}();

}  // namespace
