// Key switching at the default CKKS sizes: 7 Q moduli (60 + 6 x 45 bits) and
// 2 P moduli of 61 bits, N = 2^14, 2^15, 2^16.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "pelorin/core/rlwe/evaluator.hpp"
#include "pelorin/core/rlwe/keygen.hpp"

namespace {

using namespace pelorin;
using namespace pelorin::core::rlwe;

struct Setup {
  Parameters params;
  std::shared_ptr<MemEvaluationKeySet> keys;
  uint64_t galEl = 0;
  Ciphertext ct1, ct2;
};

Setup& Get(int logN) {
  static std::map<int, std::unique_ptr<Setup>> cache;
  auto& s = cache[logN];
  if (s) return *s;
  s = std::make_unique<Setup>();
  ParametersLiteral lit;
  lit.LogN = logN;
  lit.LogQ = std::vector<int64_t>{60, 45, 45, 45, 45, 45, 45};
  lit.LogP = std::vector<int64_t>{61, 61};
  lit.NTTFlag = true;
  s->params = NewParametersFromLiteral(lit).Value();
  KeyGenerator kg = NewKeyGenerator(s->params);
  SecretKey sk = kg.GenSecretKeyNew();
  s->keys = std::make_shared<MemEvaluationKeySet>();
  s->keys->RelinearizationKey = std::make_shared<RelinearizationKey>(kg.GenRelinearizationKeyNew(sk));
  s->galEl = s->params.GaloisElement(1);
  s->keys->GaloisKeys = std::make_shared<GaloisKeyMap>();
  for (auto& gk : kg.GenGaloisKeysNew(std::vector<uint64_t>{s->galEl}, sk)) s->keys->GaloisKeys->emplace(s->galEl, std::move(gk));
  std::mt19937_64 rng(1);
  const int level = s->params.MaxLevel();
  s->ct1 = NewCiphertext(s->params, 1, level);
  s->ct2 = NewCiphertext(s->params, 2, level);
  for (Ciphertext* ct : {&s->ct1, &s->ct2})
    for (auto& p : ct->Value)
      for (int i = 0; i <= level; ++i) {
        const uint64_t q = s->params.Q()[static_cast<size_t>(i)];
        for (auto& v : p->Row(i)) v = rng() % q;
      }
  return *s;
}

void BM_Relinearize(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  Evaluator ev = NewEvaluator(s.params, s.keys);
  Ciphertext out = NewCiphertext(s.params, 1, s.params.MaxLevel());
  for (auto _ : state) {
    pelorin::utils::Error err = ev.Relinearize(s.ct2, out);
    benchmark::DoNotOptimize(err);
  }
}

void BM_Automorphism(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  Evaluator ev = NewEvaluator(s.params, s.keys);
  Ciphertext out = NewCiphertext(s.params, 1, s.params.MaxLevel());
  for (auto _ : state) {
    pelorin::utils::Error err = ev.Automorphism(s.ct1, s.galEl, out);
    benchmark::DoNotOptimize(err);
  }
}

// One decomposition of c1 shared by every rotation: the per-rotation cost.
void BM_AutomorphismHoisted(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  Evaluator ev = NewEvaluator(s.params, s.keys);
  const int level = s.params.MaxLevel(), levelP = s.params.MaxLevelP();
  std::vector<ringqp::Poly> decomp;
  for (int i = 0; i < s.params.QCount(); ++i) decomp.push_back(s.params.RingQP().NewPoly());
  ev.DecomposeNTT(level, levelP, levelP + 1, s.ct1.Value[1], true, decomp);
  Ciphertext out = NewCiphertext(s.params, 1, level);
  for (auto _ : state) {
    pelorin::utils::Error err = ev.AutomorphismHoisted(level, s.ct1, decomp, s.galEl, out);
    benchmark::DoNotOptimize(err);
  }
}

void BM_DecomposeNTT(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  Evaluator ev = NewEvaluator(s.params, s.keys);
  const int level = s.params.MaxLevel(), levelP = s.params.MaxLevelP();
  std::vector<ringqp::Poly> decomp;
  for (int i = 0; i < s.params.QCount(); ++i) decomp.push_back(s.params.RingQP().NewPoly());
  for (auto _ : state) ev.DecomposeNTT(level, levelP, levelP + 1, s.ct1.Value[1], true, decomp);
}

BENCHMARK(BM_Relinearize)->Arg(14)->Arg(15)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Automorphism)->Arg(14)->Arg(15)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutomorphismHoisted)->Arg(14)->Arg(15)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecomposeNTT)->Arg(14)->Arg(15)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
