// The CKKS evaluator on the shared modulus chains (bench_common.hpp) at
// N = 2^14, 2^15, 2^16, scale 2^45: products with and without
// relinearization, multiply-then-add into an accumulator, rescaling,
// rotations (plain and hoisted) and additions.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench_common.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/schemes/ckks/evaluator.hpp"

namespace {

using namespace pelorin;
namespace rlwe = pelorin::core::rlwe;
using pelorin::schemes::ckks::Evaluator;
using pelorin::schemes::ckks::Parameters;

// The number of rotations (steps 1 to kHoisted) that get Galois keys in Get, that RotateHoisted
// performs each iteration, and that divides its time into per_rotation.
constexpr int kHoisted = 4;

// One per ring degree: CKKS parameters, the relinearization and Galois keys, two degree-1 operand
// ciphertexts at the top level, and the rotation steps.
struct Setup {
  Parameters params;
  std::shared_ptr<rlwe::MemEvaluationKeySet> keys;
  rlwe::Ciphertext a, b;
  std::vector<int> rotations;
};

// Built on the first run of any benchmark at this degree and cached for the rest. Keys come from
// bench::EnvFor's key generator and secret key, so they belong to the same key pair as the shared
// environment.
Setup& Get(int logN) {
  static std::map<int, std::unique_ptr<Setup>> cache;
  auto& s = cache[logN];
  if (s) return *s;
  bench::Env& env = bench::EnvFor(logN);
  s = std::make_unique<Setup>();
  pelorin::schemes::ckks::ParametersLiteral lit;
  lit.LogN = logN;
  // The moduli themselves are copied, not their bit sizes, so these CKKS parameters use exactly
  // the ring in which the environment's secret key was made.
  lit.Q = env.params.Q();
  lit.P = env.params.P();
  lit.LogDefaultScale = 45;
  auto p = pelorin::schemes::ckks::NewParametersFromLiteral(lit);
  // Get runs inside a benchmark body, so a failure here throws out of the benchmark rather than
  // going through bench::Failed.
  if (!p.Ok()) throw std::runtime_error(p.Err().Message());
  s->params = std::move(p).Value();
  rlwe::KeyGenerator& kg = *env.kg;
  std::vector<uint64_t> els;
  // Rotation steps 1 to 4 and their Galois elements, which drive the Galois keys below.
  for (int k = 1; k <= kHoisted; ++k) {
    s->rotations.push_back(k);
    els.push_back(s->params.GaloisElement(k));
  }
  s->keys = rlwe::NewMemEvaluationKeySet(std::make_shared<rlwe::RelinearizationKey>(kg.GenRelinearizationKeyNew(env.sk)),
                                         kg.GenGaloisKeysNew(els, env.sk));
  std::mt19937_64 rng(1);
  const int level = s->params.MaxLevel();
  s->a = pelorin::schemes::ckks::NewCiphertext(s->params, 1, level);
  s->b = pelorin::schemes::ckks::NewCiphertext(s->params, 1, level);
  // Random residues rather than real encryptions: the outputs decrypt to nothing meaningful, but
  // the shapes and levels are those of real operands, which is all the timing needs.
  for (rlwe::Ciphertext* ct : {&s->a, &s->b}) bench::FillRandom(*ct, s->params.Q(), level, rng);
  return *s;
}

void Mul(benchmark::State& state, int logN) {
  Setup& s = Get(logN);
  Evaluator ev = schemes::ckks::NewEvaluator(s.params, s.keys);
  // Degree 2: a product without relinearization has three polynomials.
  rlwe::Ciphertext out = pelorin::schemes::ckks::NewCiphertext(s.params, 2, s.params.MaxLevel());
  for (auto _ : state)
    if (bench::Failed(state, ev.Mul(s.a, s.b, out))) break;
}

void MulRelin(benchmark::State& state, int logN) {
  Setup& s = Get(logN);
  Evaluator ev = schemes::ckks::NewEvaluator(s.params, s.keys);
  // Relinearization brings the product back to two polynomials, so the output has degree 1.
  rlwe::Ciphertext out = pelorin::schemes::ckks::NewCiphertext(s.params, 1, s.params.MaxLevel());
  for (auto _ : state)
    if (bench::Failed(state, ev.MulRelin(s.a, s.b, out))) break;
}

// The accumulator carries the product's scale: no raising, pure accumulation.
void MulThenAdd(benchmark::State& state, int logN) {
  Setup& s = Get(logN);
  Evaluator ev = schemes::ckks::NewEvaluator(s.params, s.keys);
  rlwe::Ciphertext acc = pelorin::schemes::ckks::NewCiphertext(s.params, 2, s.params.MaxLevel());
  // A product's scale is the product of its operands' scales; with 2^45 operands the accumulator
  // carries 2^90.
  acc.MetaData->scale = s.a.MetaData->scale.Mul(s.b.MetaData->scale);
  for (auto _ : state)
    if (bench::Failed(state, ev.MulThenAdd(s.a, s.b, acc))) break;
}

void MulRelinThenAdd(benchmark::State& state, int logN) {
  Setup& s = Get(logN);
  Evaluator ev = schemes::ckks::NewEvaluator(s.params, s.keys);
  rlwe::Ciphertext acc = pelorin::schemes::ckks::NewCiphertext(s.params, 1, s.params.MaxLevel());
  acc.MetaData->scale = s.a.MetaData->scale.Mul(s.b.MetaData->scale);
  for (auto _ : state)
    if (bench::Failed(state, ev.MulRelinThenAdd(s.a, s.b, acc))) break;
}

void Rescale(benchmark::State& state, int logN) {
  Setup& s = Get(logN);
  Evaluator ev = schemes::ckks::NewEvaluator(s.params, s.keys);
  // Rescaling drops the top modulus, so the output sits one level below the input.
  rlwe::Ciphertext out = pelorin::schemes::ckks::NewCiphertext(s.params, 1, s.params.MaxLevel() - 1);
  for (auto _ : state)
    if (bench::Failed(state, ev.Rescale(s.a, out))) break;
}

void Add(benchmark::State& state, int logN) {
  Setup& s = Get(logN);
  Evaluator ev = schemes::ckks::NewEvaluator(s.params, s.keys);
  rlwe::Ciphertext out = pelorin::schemes::ckks::NewCiphertext(s.params, 1, s.params.MaxLevel());
  for (auto _ : state)
    if (bench::Failed(state, ev.Add(s.a, s.b, out))) break;
}

void Rotate(benchmark::State& state, int logN) {
  Setup& s = Get(logN);
  Evaluator ev = schemes::ckks::NewEvaluator(s.params, s.keys);
  rlwe::Ciphertext out = pelorin::schemes::ckks::NewCiphertext(s.params, 1, s.params.MaxLevel());
  // Rotation by 1 uses the Galois key for step 1 made in Get; a step without a key would fail
  // through bench::Failed.
  for (auto _ : state)
    if (bench::Failed(state, ev.Rotate(s.a, 1, out))) break;
}

// kHoisted rotations sharing one decomposition; "per_rotation" is the
// amortised cost.
void RotateHoisted(benchmark::State& state, int logN) {
  Setup& s = Get(logN);
  Evaluator ev = schemes::ckks::NewEvaluator(s.params, s.keys);
  pelorin::schemes::ckks::RotationMap outs;
  // One output per rotation step is made before timing, so the iterations write into existing
  // ciphertexts.
  for (int k : s.rotations) outs.emplace(k, pelorin::schemes::ckks::NewCiphertext(s.params, 1, s.params.MaxLevel()));
  for (auto _ : state)
    if (bench::Failed(state, ev.RotateHoisted(s.a, s.rotations, outs))) break;
  // With kHoisted = 4, per_rotation is the iteration time divided by 4.
  bench::TimePer(state, "per_rotation", kHoisted);
}

// Runs during static initialization, before main calls RunSpecifiedBenchmarks. Each call registers
// the function once per degree in bench::kLogNs under name/Tag(logN).
[[maybe_unused]] const bool kRegistered = [] {
  bench::RegisterPerDegree("BM_CkksMul", Mul, benchmark::kMillisecond);
  bench::RegisterPerDegree("BM_CkksMulRelin", MulRelin, benchmark::kMillisecond);
  bench::RegisterPerDegree("BM_CkksMulThenAdd", MulThenAdd, benchmark::kMillisecond);
  bench::RegisterPerDegree("BM_CkksMulRelinThenAdd", MulRelinThenAdd, benchmark::kMillisecond);
  bench::RegisterPerDegree("BM_CkksRescale", Rescale, benchmark::kMillisecond);
  bench::RegisterPerDegree("BM_CkksAdd", Add, benchmark::kMillisecond);
  bench::RegisterPerDegree("BM_CkksRotate", Rotate, benchmark::kMillisecond);
  bench::RegisterPerDegree("BM_CkksRotateHoisted", RotateHoisted, benchmark::kMillisecond);
  return true;
}();

}  // namespace
