// Basis extension, gadget decomposition and rescaling on the rings of the
// shared modulus chains (bench_common.hpp), whole chain in use.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench_common.hpp"
#include "pelorin/ring/basis_extension.hpp"
#include "pelorin/ring/decomposer.hpp"
#include "pelorin/ring/ring.hpp"

namespace {

using pelorin::ring::BasisExtender;
using pelorin::ring::Decomposer;
using pelorin::ring::Poly;
using pelorin::ring::Ring;

// The raw ring pointers come from the parameters of bench::EnvFor and are valid only while those
// parameters stay alive.
struct Setup {
  const Ring* ringQ = nullptr;
  const Ring* ringP = nullptr;
  Poly polQ, polP;
  int levelQ = 0, levelP = 0;
};

// Caches one Setup per logN. cache[logN] inserts an empty pointer on the first lookup, and the
// null check turns that into a build.
Setup& S(int logN) {
  static std::map<int, std::unique_ptr<Setup>> cache;
  auto& s = cache[logN];
  if (s) return *s;
  const auto& params = bench::EnvFor(logN).params;
  s = std::make_unique<Setup>();
  s->ringQ = params.RingQ().get();
  s->ringP = params.RingP().get();
  // The top levels are stored, so every benchmark uses the whole Q and P chains.
  s->levelQ = params.MaxLevelQ();
  s->levelP = params.MaxLevelP();
  s->polQ = s->ringQ->NewPoly();
  s->polP = s->ringP->NewPoly();
  std::mt19937_64 g(1);
  const std::vector<uint64_t> q = params.Q(), p = params.P();
  // Every row of polQ and of polP gets random words reduced by that row's own modulus, all from
  // one fixed-seed generator, with the Q rows drawn first.
  for (size_t i = 0; i < q.size(); ++i)
    for (auto& x : s->polQ.Coeffs[i]) x = g() % q[i];
  for (size_t i = 0; i < p.size(); ++i)
    for (auto& x : s->polP.Coeffs[i]) x = g() % p[i];
  return *s;
}

// Each benchmark builds its extender once, outside the timed loop; the call does not check the
// result before taking its value.
BasisExtender Extender(const Setup& s) { return pelorin::ring::NewBasisExtender(*s.ringQ, *s.ringP).Value(); }

void ModUpQtoP(benchmark::State& state, int logN) {
  Setup& s = S(logN);
  BasisExtender be = Extender(s);
  Poly out = s.ringP->NewPoly();
  for (auto _ : state) {
    be.ModUpQtoP(s.levelQ, s.levelP, s.polQ, out);
    benchmark::ClobberMemory();
  }
  // Only this benchmark reports items, counting N coefficients per call; for logN 14 that is
  // 16384.
  state.SetItemsProcessed(state.iterations() * (int64_t{1} << logN));
}

void ModUpPtoQ(benchmark::State& state, int logN) {
  Setup& s = S(logN);
  BasisExtender be = Extender(s);
  Poly out = s.ringQ->NewPoly();
  for (auto _ : state) {
    be.ModUpPtoQ(s.levelP, s.levelQ, s.polP, out);
    benchmark::ClobberMemory();
  }
}

void ModDownQPtoQNTT(benchmark::State& state, int logN) {
  Setup& s = S(logN);
  BasisExtender be = Extender(s);
  Poly out = s.ringQ->NewPoly();
  for (auto _ : state) {
    be.ModDownQPtoQNTT(s.levelQ, s.levelP, s.polQ, s.polP, out);
    benchmark::ClobberMemory();
  }
}

// The first digit of the gadget decomposition.
void DecomposeAndSplit(benchmark::State& state, int logN) {
  Setup& s = S(logN);
  const Decomposer dec = pelorin::ring::NewDecomposer(*s.ringQ, s.ringP).Value();
  Poly outQ = s.ringQ->NewPoly(), outP = s.ringP->NewPoly();
  for (auto _ : state) {
    dec.DecomposeAndSplit(s.levelQ, s.levelP, s.levelP + 1, 0, s.polQ, outQ, outP);
    benchmark::ClobberMemory();
  }
}

void DivRoundByLastModulusNTT(benchmark::State& state, int logN) {
  Setup& s = S(logN);
  Poly buff = s.ringQ->NewPoly(), out = s.ringQ->NewPoly();
  for (auto _ : state) {
    // buff is scratch space for the division, and it is allocated once outside the loop.
    s.ringQ->DivRoundByLastModulusNTT(s.polQ, buff, out);
    benchmark::ClobberMemory();
  }
}

// Registers the five operations at static initialisation through bench::RegisterPerDegree, each
// reported in microseconds.
[[maybe_unused]] const bool kRegistered = [] {
  using benchmark::kMicrosecond;
  bench::RegisterPerDegree("RNS/ModUpQtoP", ModUpQtoP, kMicrosecond);
  bench::RegisterPerDegree("RNS/ModUpPtoQ", ModUpPtoQ, kMicrosecond);
  bench::RegisterPerDegree("RNS/ModDownQPtoQNTT", ModDownQPtoQNTT, kMicrosecond);
  bench::RegisterPerDegree("RNS/DecomposeAndSplit/digit0", DecomposeAndSplit, kMicrosecond);
  bench::RegisterPerDegree("RNS/DivRoundByLastModulusNTT", DivRoundByLastModulusNTT, kMicrosecond);
  return true;
}();

}  // namespace
