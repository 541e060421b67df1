/*
 * Env builds its members in dependency order, from parameters to key generator, secret key,
 * encryptor, decryptor, encoder, key set and evaluator. The free helpers around it make
 * parameters, seeded real inputs and a precision score in bits.
 */
#pragma once
// A small CKKS setting for the polynomial evaluation tests: parameters,
// keys, a CKKS scheme evaluator, and helpers that encrypt real slot values
// at a chosen level and decrypt them back.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/schemes/ckks/evaluator.hpp"
#include "testing/result.hpp"

namespace pelorin::circuits::testenv {

namespace ckks = schemes::ckks;
namespace rlwe = core::rlwe;
using C = std::complex<double>;

// ValueOrStop ends the test if the literal is refused, so callers always get usable parameters.
inline ckks::Parameters MakeParams(int logN, std::vector<int64_t> logQ, std::vector<int64_t> logP, int logScale) {
  ckks::ParametersLiteral lit;
  lit.LogN = logN;
  lit.LogQ = std::move(logQ);
  lit.LogP = std::move(logP);
  lit.LogDefaultScale = logScale;
  return testhelp::ValueOrStop(ckks::NewParametersFromLiteral(lit));
}

// LogN 9, one 50-bit modulus and `levels` 40-bit ones, default scale 2^40:
// one modulus per rescaling.
inline ckks::Parameters SmallParams(int levels) {
  // With levels = 5 the chain is {50, 40, 40, 40, 40, 40}, so the maximum level is 5.
  std::vector<int64_t> logQ{50};
  for (int i = 0; i < levels; ++i) logQ.push_back(40);
  return MakeParams(9, logQ, {55}, 40);
}

struct Env {
  ckks::Parameters params;
  std::unique_ptr<rlwe::KeyGenerator> kg;
  std::shared_ptr<rlwe::SecretKey> sk;
  std::unique_ptr<rlwe::Encryptor> enc;
  std::unique_ptr<rlwe::Decryptor> dec;
  std::unique_ptr<ckks::Encoder> ecd;
  std::shared_ptr<rlwe::MemEvaluationKeySet> evk;
  std::unique_ptr<ckks::Evaluator> eval;

  // The order matters: the encryptor, decryptor and relinearization key all need sk, and the
  // evaluator needs the key set. The key set holds only the relinearization key and an empty
  // Galois key list.
  explicit Env(ckks::Parameters p) : params(std::move(p)) {
    kg = std::make_unique<rlwe::KeyGenerator>(rlwe::NewKeyGenerator(params));
    sk = std::make_shared<rlwe::SecretKey>(kg->GenSecretKeyNew().Value());
    enc = std::make_unique<rlwe::Encryptor>(testhelp::ValueOrStop(rlwe::NewEncryptor(params, *sk)));
    dec = std::make_unique<rlwe::Decryptor>(testhelp::ValueOrStop(rlwe::NewDecryptor(params, *sk)));
    ecd = std::make_unique<ckks::Encoder>(params);
    auto rlk = std::make_shared<rlwe::RelinearizationKey>(kg->GenRelinearizationKeyNew(*sk));
    evk = rlwe::NewMemEvaluationKeySet(rlk, std::vector<rlwe::GaloisKey>{});
    eval = std::make_unique<ckks::Evaluator>(ckks::NewEvaluator(params, evk));
  }

  size_t Slots() const { return static_cast<size_t>(params.MaxSlots()); }

  rlwe::Ciphertext Encrypt(const std::vector<C>& v, int level) {
    // Uses the parameters' default scale, 2^40 for SmallParams.
    return Encrypt(v, level, params.DefaultScale());
  }
  rlwe::Ciphertext Encrypt(const std::vector<C>& v, int level, const rlwe::Scale& scale) {
    // The plaintext is created at the requested level and its scale set before encoding, so the
    // encoding uses that scale. An encode failure is reported but a ciphertext is still returned.
    rlwe::Plaintext pt = ckks::NewPlaintext(params, level);
    pt.MetaData->scale = scale;
    EXPECT_TRUE(ecd->Encode(std::span<const C>(v), pt).Ok());
    return testhelp::ValueOrStop(enc->EncryptNew(pt));
  }
  std::vector<C> Decrypt(const rlwe::Ciphertext& ct) {
    rlwe::Plaintext pt = testhelp::ValueOrStop(dec->DecryptNew(ct));
    // The output always has Slots() entries, whatever the ciphertext's level.
    std::vector<C> out(Slots());
    EXPECT_TRUE(ecd->Decode(pt, std::span<C>(out)).Ok());
    return out;
  }
};

// Real values uniform in [lo, hi], fixed seed.
inline std::vector<C> RandomReal(size_t n, uint32_t seed, double lo = -1, double hi = 1) {
  // A fixed seed gives the same inputs every run; tests pass different seeds to get unrelated
  // inputs.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<C> v(n);
  for (auto& x : v) x = C(d(rng), 0);
  return v;
}

// -log2 of the largest absolute difference.
inline double Bits(const std::vector<C>& want, const std::vector<C>& got) {
  // An exact match returns 1000 so it passes any threshold; e.g. a largest error of 2^-25 gives
  // 25. got must be at least as long as want.
  double m = 0;
  for (size_t i = 0; i < want.size(); ++i) m = std::max(m, std::abs(want[i] - got[i]));
  return m == 0 ? 1000 : -std::log2(m);
}

}  // namespace pelorin::circuits::testenv
