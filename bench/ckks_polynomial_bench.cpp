// CKKS polynomial evaluation on full-slot encryptions: a degree-7 monomial
// polynomial at 2^14 (default chain, input at level 6), Chebyshev
// approximations of degree 15 and 63 at 2^15 (the deeper chain), and the
// regression's sigmoid (degree 63 on [-8, 8], 2^14 conjugate-invariant ring,
// 60 + 8 x 49-bit moduli, scale 2^49). Each iteration evaluates on the
// ciphertext from scratch: power basis, baby steps and giant steps.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "pelorin/circuits/ckks/polynomial/evaluator.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"
#include "pelorin/schemes/ckks/evaluator.hpp"

namespace {

using namespace pelorin;
namespace rlwe = pelorin::core::rlwe;
namespace ckks = pelorin::schemes::ckks;
namespace bignum = pelorin::utils::bignum;
namespace poly = pelorin::circuits::ckks::polynomial;

struct Setup {
  ckks::Parameters params;
  std::shared_ptr<rlwe::MemEvaluationKeySet> keys;
  rlwe::Ciphertext ct;
};

// Unwraps a result, throwing its error message on failure; this is used only outside the timing
// loops.
template <class R>
auto Must(R r) {
  if (!r.Ok()) throw std::runtime_error(r.Err().Message());
  return std::move(r).Value();
}

// Keys and an encryption of values in [lo, hi] at `level`.
std::unique_ptr<Setup> Make(const ckks::ParametersLiteral& lit, int level, double lo, double hi) {
  // Each setup has its own key generator and secret key, separate from bench::EnvFor. Only a
  // relinearization key is made and no Galois keys, so evaluation must not rotate.
  auto s = std::make_unique<Setup>();
  s->params = Must(ckks::NewParametersFromLiteral(lit));
  rlwe::KeyGenerator kg = rlwe::NewKeyGenerator(s->params);
  // The secret key lives only inside Make; once it returns, nothing can decrypt the result, which
  // is only timed.
  const rlwe::SecretKey sk = kg.GenSecretKeyNew().Value();
  s->keys = rlwe::NewMemEvaluationKeySet(std::make_shared<rlwe::RelinearizationKey>(kg.GenRelinearizationKeyNew(sk)),
                                         std::vector<rlwe::GaloisKey>{});
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<double> v(static_cast<size_t>(s->params.MaxSlots()));
  for (double& x : v) x = d(rng);
  ckks::Encoder ecd(s->params);
  rlwe::Plaintext pt = ckks::NewPlaintext(s->params, level);
  // Encode returns an error that converts to true when set; that error stops setup with a throw.
  if (auto e = ecd.Encode(v, pt)) throw std::runtime_error(e.Message());
  rlwe::Encryptor enc = Must(rlwe::NewEncryptor(s->params, sk));
  s->ct = Must(enc.EncryptNew(pt));
  return s;
}

Setup& Chain(int logN, int level) {
  // Keyed by degree and input level, so one ciphertext serves every polynomial at the same degree
  // and level, such as the two Chebyshev runs at 2^15.
  static std::map<std::pair<int, int>, std::unique_ptr<Setup>> cache;
  auto& s = cache[{logN, level}];
  if (s) return *s;
  const bench::Chain c = bench::ChainFor(logN);
  ckks::ParametersLiteral lit;
  lit.LogN = logN;
  lit.LogQ = c.logQ;
  lit.LogP = c.logP;
  lit.LogDefaultScale = 45;
  s = Make(lit, level, -1, 1);
  return *s;
}

Setup& Sigmoid() {
  static std::unique_ptr<Setup> s;
  if (s) return *s;
  ckks::ParametersLiteral lit;
  lit.LogN = 14;
  // Nine Q moduli give levels 0 to 8; the input below is encrypted at 8, the top level.
  lit.LogQ = std::vector<int64_t>{60, 49, 49, 49, 49, 49, 49, 49, 49};
  lit.LogP = std::vector<int64_t>{61, 61};
  lit.LogDefaultScale = 49;
  lit.RingType = ring::Type::ConjugateInvariant;
  // The data set is encrypted already mapped onto [-1, 1] (the change of
  // basis of [-8, 8] is 0.125 x + 0).
  s = Make(lit, 8, -1, 1);
  return *s;
}

// Nodes is set to the degree and the interval ends are given 53-bit precision. The approximation
// is computed each time a benchmark function starts, outside its timed loop.
bignum::Polynomial Chebyshev(int degree, double a, double b, double (*f)(double)) {
  bignum::Interval iv;
  iv.Nodes = degree;
  iv.A = bignum::Float(a, 53);
  iv.B = bignum::Float(b, 53);
  return Must(bignum::ChebyshevApproximation(f, iv));
}

void Run(benchmark::State& state, Setup& s, const bignum::Polynomial& p) {
  ckks::Evaluator ev = ckks::NewEvaluator(s.params, s.keys);
  poly::Evaluator pe = poly::NewEvaluator(s.params, ev);
  // The output is asked for at the input's own scale.
  const rlwe::Scale target = s.ct.MetaData->scale;
  for (auto _ : state) {
    auto r = pe.Evaluate(s.ct, p, target);
    // An Ok result maps to an empty Error, so Failed returns false and the loop continues.
    if (bench::Failed(state, r.Ok() ? utils::Error() : r.Err())) break;
    benchmark::DoNotOptimize(r);
  }
}

void Monomial7(benchmark::State& state) {
  // Level 6 is the top of the 2^14 default chain: 7 Q moduli, levels 0 to 6.
  Run(state, Chain(14, 6),
      bignum::NewPolynomial(bignum::Basis::Monomial, std::vector<double>{0.5, -1, 0.75, 0.3, -0.2, 0.6, -0.9, 0.4}));
}

double Tanh(double x) { return std::tanh(x); }
double Sig(double x) { return 1 / (std::exp(-x) + 1); }

void Chebyshev15(benchmark::State& state) {
  // ChainFor(15) has 14 Q moduli, so the input sits at level 13, the top level, matching the
  // "level:13" in the registered name.
  Setup& s = Chain(15, static_cast<int>(bench::ChainFor(15).logQ.size()) - 1);
  Run(state, s, Chebyshev(15, -1, 1, Tanh));
}

void Chebyshev63(benchmark::State& state) {
  Setup& s = Chain(15, static_cast<int>(bench::ChainFor(15).logQ.size()) - 1);
  Run(state, s, Chebyshev(63, -1, 1, Tanh));
}

void SigmoidRegression(benchmark::State& state) { Run(state, Sigmoid(), Chebyshev(63, -8, 8, Sig)); }

[[maybe_unused]] const bool kRegistered = [] {
  // Both tags are computed once and shared by the registrations that use those degrees.
  const std::string t14 = bench::Tag(14), t15 = bench::Tag(15);
  benchmark::RegisterBenchmark(("BM_CkksPolynomial/monomial_deg:7/" + t14 + "/level:6").c_str(), Monomial7)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("BM_CkksPolynomial/chebyshev_deg:15/" + t15 + "/level:13").c_str(), Chebyshev15)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("BM_CkksPolynomial/chebyshev_deg:63/" + t15 + "/level:13").c_str(), Chebyshev63)
      ->Unit(benchmark::kMillisecond);
  // The name is written out in full: the sigmoid chain is built by hand in Sigmoid, not by
  // bench::ChainFor, so bench::Tag cannot describe it.
  benchmark::RegisterBenchmark("BM_CkksPolynomial/sigmoid_deg:63/logN:14/Q9P2/ci/level:8", SigmoidRegression)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
