// Basis extension, gadget decomposition and rescaling at N = 2^14 with 7 Q
// moduli and 2 P moduli (the shape of a CKKS key-switching setting).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "pelorin/ring/basis_extension.hpp"
#include "pelorin/ring/decomposer.hpp"
#include "pelorin/ring/ring.hpp"

namespace {

using pelorin::ring::BasisExtender;
using pelorin::ring::Decomposer;
using pelorin::ring::Poly;
using pelorin::ring::Ring;

constexpr int kLogN = 14;

// Primes 1 mod 2^16.
const std::vector<uint64_t> kQ = {0x1fffffffffe10001ULL, 0x7fffffffe90001ULL, 0x7fffffffbf0001ULL,
                                  0x7fffffffbd0001ULL,   0x7fffffffba0001ULL, 0x7fffffffaa0001ULL,
                                  0x7fffffffa50001ULL};
const std::vector<uint64_t> kP = {0xffffffffffc0001ULL, 0xfffffffff840001ULL};

struct Setup {
  Ring ringQ, ringP;
  Poly polQ, polP;

  Setup() {
    auto rq = pelorin::ring::NewRing(1 << kLogN, kQ);
    auto rp = pelorin::ring::NewRing(1 << kLogN, kP);
    if (!rq.Ok() || !rp.Ok()) throw std::runtime_error("ring construction failed");
    ringQ = std::move(rq).Value();
    ringP = std::move(rp).Value();
    polQ = ringQ.NewPoly();
    polP = ringP.NewPoly();
    std::mt19937_64 g(1);
    for (size_t i = 0; i < kQ.size(); ++i) {
      for (auto& x : polQ.Coeffs[i]) x = g() % kQ[i];
    }
    for (size_t i = 0; i < kP.size(); ++i) {
      for (auto& x : polP.Coeffs[i]) x = g() % kP[i];
    }
  }
};

Setup& S() {
  static Setup s;
  return s;
}

BasisExtender Extender() { return pelorin::ring::NewBasisExtender(S().ringQ, S().ringP).Value(); }

void BM_ModUpQtoP(benchmark::State& state) {
  BasisExtender be = Extender();
  Poly out = S().ringP.NewPoly();
  for (auto _ : state) {
    be.ModUpQtoP(6, 1, S().polQ, out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (1 << kLogN));
}
BENCHMARK(BM_ModUpQtoP)->Name("RNS/ModUpQtoP/Q7toP2/N16384")->Unit(benchmark::kMicrosecond);

void BM_ModUpPtoQ(benchmark::State& state) {
  BasisExtender be = Extender();
  Poly out = S().ringQ.NewPoly();
  for (auto _ : state) {
    be.ModUpPtoQ(1, 6, S().polP, out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ModUpPtoQ)->Name("RNS/ModUpPtoQ/P2toQ7/N16384")->Unit(benchmark::kMicrosecond);

void BM_ModDownQPtoQNTT(benchmark::State& state) {
  BasisExtender be = Extender();
  Poly out = S().ringQ.NewPoly();
  for (auto _ : state) {
    be.ModDownQPtoQNTT(6, 1, S().polQ, S().polP, out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ModDownQPtoQNTT)->Name("RNS/ModDownQPtoQNTT/Q7P2/N16384")->Unit(benchmark::kMicrosecond);

void BM_DecomposeAndSplit(benchmark::State& state) {
  const Decomposer dec = pelorin::ring::NewDecomposer(S().ringQ, &S().ringP).Value();
  Poly outQ = S().ringQ.NewPoly(), outP = S().ringP.NewPoly();
  for (auto _ : state) {
    dec.DecomposeAndSplit(6, 1, 2, 0, S().polQ, outQ, outP);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecomposeAndSplit)->Name("RNS/DecomposeAndSplit/Q7P2/digit0/N16384")->Unit(benchmark::kMicrosecond);

void BM_DivRoundByLastModulusNTT(benchmark::State& state) {
  Poly buff = S().ringQ.NewPoly(), out = S().ringQ.NewPoly();
  for (auto _ : state) {
    S().ringQ.DivRoundByLastModulusNTT(S().polQ, buff, out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DivRoundByLastModulusNTT)->Name("RNS/DivRoundByLastModulusNTT/Q7/N16384")->Unit(benchmark::kMicrosecond);

}  // namespace
