// Key switching on the shared modulus chains (bench_common.hpp) at
// N = 2^14, 2^15, 2^16.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench_common.hpp"
#include "pelorin/core/rlwe/evaluator.hpp"
#include "pelorin/core/rlwe/keygen.hpp"

namespace {

using namespace pelorin;
using namespace pelorin::core::rlwe;

// Per-degree inputs shared by all four benchmarks: the parameters, a key set holding the
// relinearization key and the one Galois key for galEl, a degree-1 ciphertext ct1 and a degree-2
// ciphertext ct2.
struct Setup {
  Parameters params;
  std::shared_ptr<MemEvaluationKeySet> keys;
  uint64_t galEl = 0;
  Ciphertext ct1, ct2;
};

// A relinearization key, one Galois key and random ciphertexts of degree 1
// and 2 at the top level, built once per degree.
Setup& Get(int logN) {
  // A function-local static keyed by logN, so key generation runs once per degree on first use and
  // never inside a timed loop. operator[] inserts a null pointer for an unseen degree, and the
  // next line tests for it.
  static std::map<int, std::unique_ptr<Setup>> cache;
  auto& s = cache[logN];
  if (s) return *s;
  bench::Env& env = bench::EnvFor(logN);
  s = std::make_unique<Setup>();
  s->params = env.params;
  KeyGenerator& kg = *env.kg;
  s->keys = std::make_shared<MemEvaluationKeySet>();
  s->keys->RelinearizationKey = std::make_shared<RelinearizationKey>(kg.GenRelinearizationKeyNew(env.sk));
  // The same element is used as the map key below and as the argument of both automorphism
  // benchmarks, so they always find the key.
  s->galEl = s->params.GaloisElement(1);
  s->keys->GaloisKeys = std::make_shared<GaloisKeyMap>();
  // Only galEl is requested, so each returned key is stored under galEl.
  for (auto& gk : kg.GenGaloisKeysNew(std::vector<uint64_t>{s->galEl}, env.sk))
    s->keys->GaloisKeys->emplace(s->galEl, std::move(gk));
  // A fixed seed gives the same ciphertext contents on every run for a given degree.
  std::mt19937_64 rng(1);
  const int level = s->params.MaxLevel();
  s->ct1 = NewCiphertext(s->params, 1, level);
  s->ct2 = NewCiphertext(s->params, 2, level);
  for (Ciphertext* ct : {&s->ct1, &s->ct2}) bench::FillRandom(*ct, s->params.Q(), level, rng);
  return *s;
}

void Relinearize(benchmark::State& state, int logN) {
  Setup& s = Get(logN);
  // The evaluator and a degree-1 output are built before the loop, so only Relinearize(ct2 → out)
  // is timed.
  Evaluator ev = NewEvaluator(s.params, s.keys);
  Ciphertext out = NewCiphertext(s.params, 1, s.params.MaxLevel());
  for (auto _ : state) {
    // Any error ends the loop at once.
    if (bench::Failed(state, ev.Relinearize(s.ct2, out))) break;
  }
}

void Automorphism(benchmark::State& state, int logN) {
  Setup& s = Get(logN);
  Evaluator ev = NewEvaluator(s.params, s.keys);
  Ciphertext out = NewCiphertext(s.params, 1, s.params.MaxLevel());
  for (auto _ : state) {
    // Each call works from ct1 alone. The difference from BM_AutomorphismHoisted is the cost of
    // the decomposition that variant does once.
    if (bench::Failed(state, ev.Automorphism(s.ct1, s.galEl, out))) break;
  }
}

// One decomposition of c1 shared by every rotation: the per-rotation cost.
void AutomorphismHoisted(benchmark::State& state, int logN) {
  Setup& s = Get(logN);
  Evaluator ev = NewEvaluator(s.params, s.keys);
  const int level = s.params.MaxLevel(), levelP = s.params.MaxLevelP();
  std::vector<ringqp::Poly> decomp;
  // One RingQP polynomial per Q modulus receives the decomposition.
  for (int i = 0; i < s.params.QCount(); ++i) decomp.push_back(s.params.RingQP().NewPoly());
  // Decomposes ct1's second component once, before the loop. Each timed iteration then reuses the
  // same decomp, so it measures only the per-rotation work.
  ev.DecomposeNTT(level, levelP, levelP + 1, s.ct1.Value[1], true, decomp);
  Ciphertext out = NewCiphertext(s.params, 1, level);
  for (auto _ : state) {
    if (bench::Failed(state, ev.AutomorphismHoisted(level, s.ct1, decomp, s.galEl, out))) break;
  }
}

void DecomposeNTT(benchmark::State& state, int logN) {
  Setup& s = Get(logN);
  Evaluator ev = NewEvaluator(s.params, s.keys);
  const int level = s.params.MaxLevel(), levelP = s.params.MaxLevelP();
  std::vector<ringqp::Poly> decomp;
  for (int i = 0; i < s.params.QCount(); ++i) decomp.push_back(s.params.RingQP().NewPoly());
  for (auto _ : state) {
    // The same call as the hoisted setup, here timed alone. ClobberMemory keeps the writes to
    // decomp from being optimized away.
    ev.DecomposeNTT(level, levelP, levelP + 1, s.ct1.Value[1], true, decomp);
    benchmark::ClobberMemory();
  }
}

// The lambda runs during static initialization of this file, registering each benchmark for every
// degree RegisterPerDegree covers, reported in milliseconds.
[[maybe_unused]] const bool kRegistered = [] {
  bench::RegisterPerDegree("BM_Relinearize", Relinearize, benchmark::kMillisecond);
  bench::RegisterPerDegree("BM_Automorphism", Automorphism, benchmark::kMillisecond);
  bench::RegisterPerDegree("BM_AutomorphismHoisted", AutomorphismHoisted, benchmark::kMillisecond);
  bench::RegisterPerDegree("BM_DecomposeNTT", DecomposeNTT, benchmark::kMillisecond);
  return true;
}();

}  // namespace
