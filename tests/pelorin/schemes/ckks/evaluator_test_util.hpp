/*
 * Builds a one-key CKKS test setting and numeric helpers for checking results. Env creates its
 * members in a fixed order: the key generator, then the secret key, then an encryptor and
 * decryptor bound to that key, then the encoder and an evaluation key set. Eval hands that key set
 * to a new evaluator on each call. Encrypt goes through Encode, and Bits turns the worst slot
 * error into bits of precision. The rational helpers let tests compare scales exactly instead of
 * as doubles.
 */
#pragma once
// A small CKKS setting for the evaluator tests: parameters, keys, an
// encryptor and decryptor under the secret key, and helpers that encrypt
// slot vectors at a chosen level and scale and decrypt them back.
#include <gtest/gtest.h>
#include <mpfr.h>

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

namespace pelorin::schemes::ckks::testenv {

using C = std::complex<double>;

// The parameter literal is unwrapped with testhelp::ValueOrStop rather than returned as a result.
inline Parameters MakeParams(int logN, std::vector<int64_t> logQ, std::vector<int64_t> logP, int logScale,
                             ring::Type t = ring::Type::Standard) {
  ParametersLiteral lit;
  lit.LogN = logN;
  lit.LogQ = std::move(logQ);
  lit.LogP = std::move(logP);
  lit.RingType = t;
  lit.LogDefaultScale = logScale;
  return testhelp::ValueOrStop(NewParametersFromLiteral(lit));
}

struct Env {
  Parameters params;
  std::unique_ptr<rlwe::KeyGenerator> kg;
  std::shared_ptr<rlwe::SecretKey> sk;
  std::unique_ptr<rlwe::Encryptor> enc;
  std::unique_ptr<rlwe::Decryptor> dec;
  std::unique_ptr<Encoder> ecd;
  std::shared_ptr<rlwe::MemEvaluationKeySet> evk;

  // Galois keys for the rotations given (and conjugation when asked).
  explicit Env(Parameters p, std::vector<int> rotations = {}, bool conj = false, bool relin = true)
      : params(std::move(p)) {
    // The secret key must exist before the encryptor, the decryptor and the key generation below,
    // since they all take *sk.
    kg = std::make_unique<rlwe::KeyGenerator>(rlwe::NewKeyGenerator(params));
    sk = std::make_shared<rlwe::SecretKey>(kg->GenSecretKeyNew().Value());
    enc = std::make_unique<rlwe::Encryptor>(testhelp::ValueOrStop(rlwe::NewEncryptor(params, *sk)));
    dec = std::make_unique<rlwe::Decryptor>(testhelp::ValueOrStop(rlwe::NewDecryptor(params, *sk)));
    ecd = std::make_unique<Encoder>(params);
    std::vector<uint64_t> els;
    // Each rotation step k becomes its Galois element, keeping the order and any repeats of
    // rotations.
    for (int k : rotations) els.push_back(params.GaloisElement(k));
    if (conj) els.push_back(params.GaloisElementForComplexConjugation());
    std::shared_ptr<rlwe::RelinearizationKey> rlk;
    // With relin false, rlk stays null and the key set holds no relinearization key.
    if (relin) rlk = std::make_shared<rlwe::RelinearizationKey>(kg->GenRelinearizationKeyNew(*sk));
    // With no rotations and no conjugation, no Galois keys are generated and an empty list is
    // passed.
    evk = rlwe::NewMemEvaluationKeySet(rlk, els.empty() ? std::vector<rlwe::GaloisKey>{} : kg->GenGaloisKeysNew(els, *sk));
  }

  // Each call builds a new evaluator that shares the same evk pointer.
  Evaluator Eval() { return NewEvaluator(params, evk); }
  size_t Slots() const { return static_cast<size_t>(params.MaxSlots()); }

  rlwe::Plaintext Encode(const std::vector<C>& v, int level, const rlwe::Scale& scale) {
    rlwe::Plaintext pt = NewPlaintext(params, level);
    // The scale is set before Encode, so the plaintext carries the requested scale rather than a
    // default.
    pt.MetaData->scale = scale;
    // An encoding failure is only recorded, so the test goes on and pt is still returned.
    EXPECT_TRUE(ecd->Encode(std::span<const C>(v), pt).Ok());
    return pt;
  }
  rlwe::Ciphertext Encrypt(const std::vector<C>& v, int level, const rlwe::Scale& scale) {
    return testhelp::ValueOrStop(enc->EncryptNew(Encode(v, level, scale)));
  }
  rlwe::Ciphertext Encrypt(const std::vector<C>& v, int level) { return Encrypt(v, level, params.DefaultScale()); }
  std::vector<C> Decrypt(const rlwe::Ciphertext& ct) {
    rlwe::Plaintext pt = testhelp::ValueOrStop(dec->DecryptNew(ct));
    // out always has Slots() entries, however many values were encrypted.
    std::vector<C> out(Slots());
    EXPECT_TRUE(ecd->Decode(pt, std::span<C>(out)).Ok());
    return out;
  }
};

inline std::vector<C> Random(size_t n, uint32_t seed, double bound = 1) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-bound, bound);
  std::vector<C> v(n);
  // The real part is drawn before the imaginary part, so the same seed always gives the same
  // vector.
  for (auto& x : v) x = C(d(rng), d(rng));
  return v;
}

// -log2 of the largest absolute difference.
inline double Bits(const std::vector<C>& want, const std::vector<C>& got) {
  double m = 0;
  // Only want.size() entries are compared, so got must be at least that long; a largest difference
  // of 2^-20 gives 20.
  for (size_t i = 0; i < want.size(); ++i) m = std::max(m, std::abs(want[i] - got[i]));
  // Identical vectors or an empty want give 1000 instead of an infinite result.
  return m == 0 ? 1000 : -std::log2(m);
}

// The exact rational value of a scale.
inline mpq_class Exact(const rlwe::Scale& s) {
  mpq_class q;
  // Every finite MPFR value is a dyadic rational, so this conversion is exact.
  mpfr_get_q(q.get_mpq_t(), s.Value.get());
  return q;
}

// x rounded to 128 bits (to nearest): what a quotient of scales holds.
inline mpq_class Round128(const mpq_class& x) {
  mpfr_t f;
  mpfr_init2(f, 128);
  mpfr_set_q(f, x.get_mpq_t(), MPFR_RNDN);
  mpq_class q;
  mpfr_get_q(q.get_mpq_t(), f);
  mpfr_clear(f);
  return q;
}

// The decimal string carries the full 64-bit value into mpz_class.
inline mpq_class Q(uint64_t q) { return mpq_class(mpz_class(std::to_string(q))); }

// std::ldexp(1.0, e) is exactly 2^e within double's exponent range; for example, Pow2(40) is 2^40
// held at 128-bit precision.
inline rlwe::Scale Pow2(int e) { return rlwe::NewScale(utils::bignum::Float(std::ldexp(1.0, e), 128)); }

// Deep equality of polynomials and metadata.
inline bool Same(const rlwe::Ciphertext& a, const rlwe::Ciphertext& b) { return a.Equal(b); }

}  // namespace pelorin::schemes::ckks::testenv
