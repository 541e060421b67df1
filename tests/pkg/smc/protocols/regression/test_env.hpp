/*
 * Builds CKKS parameters over a conjugate-invariant ring from bit sizes, and an Env whose
 * constructor derives every other object from one secret key. The key generator yields the secret
 * key first, then the decryptor, encoder and evaluator follow. Encrypt and Decrypt therefore
 * round-trip through the same key and encoder.
 */
#pragma once
// Small CKKS settings for the regression tests: a conjugate-invariant ring
// of small degree, keys, encoder and evaluators.
#include <memory>
#include <vector>

#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"
#include "pelorin/schemes/ckks/evaluator.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "testing/result.hpp"

namespace regression_test {

namespace ckks = pelorin::schemes::ckks;
namespace rlwe = pelorin::core::rlwe;

inline ckks::Parameters SmallParams(int logN, std::vector<int64_t> logQ, std::vector<int64_t> logP, int64_t logScale) {
  ckks::ParametersLiteral lit;
  lit.LogN = logN;
  lit.LogQ = std::move(logQ);
  // An empty logP leaves LogP at its default, as the tests that pass {} rely on.
  if (!logP.empty()) lit.LogP = std::move(logP);
  lit.LogDefaultScale = logScale;
  lit.RingType = pelorin::ring::Type::ConjugateInvariant;
  return pelorin::testhelp::ValueOrStop(ckks::NewParametersFromLiteral(lit));
}

struct Env {
  ckks::Parameters params;
  std::unique_ptr<rlwe::KeyGenerator> kg;
  std::shared_ptr<rlwe::SecretKey> sk;
  std::unique_ptr<rlwe::Decryptor> dec;
  std::unique_ptr<ckks::Encoder> ecd;
  std::shared_ptr<rlwe::MemEvaluationKeySet> evk;
  std::unique_ptr<ckks::Evaluator> eval;

  explicit Env(ckks::Parameters p) : params(std::move(p)) {
    kg = std::make_unique<rlwe::KeyGenerator>(rlwe::NewKeyGenerator(params));
    sk = std::make_shared<rlwe::SecretKey>(kg->GenSecretKeyNew().Value());
    dec = std::make_unique<rlwe::Decryptor>(pelorin::testhelp::ValueOrStop(rlwe::NewDecryptor(params, *sk)));
    ecd = std::make_unique<ckks::Encoder>(params);
    // The relinearization key is made only when P moduli exist; otherwise evk stays null and the
    // evaluator is built without keys.
    if (params.PCount() > 0) {
      auto rlk = std::make_shared<rlwe::RelinearizationKey>(kg->GenRelinearizationKeyNew(*sk));
      evk = rlwe::NewMemEvaluationKeySet(rlk, std::vector<rlwe::GaloisKey>{});
    }
    eval = std::make_unique<ckks::Evaluator>(ckks::NewEvaluator(params, evk));
  }

  // Encodes at the top level with a fresh secret-key encryptor on each call; an encode error is
  // recorded as a test failure rather than stopping the test.
  rlwe::Ciphertext Encrypt(const std::vector<double>& v) {
    rlwe::Plaintext pt = ckks::NewPlaintext(params, params.MaxLevel());
    EXPECT_FALSE(ecd->Encode(std::span<const double>(v), pt));
    rlwe::Encryptor enc = pelorin::testhelp::ValueOrStop(rlwe::NewEncryptor(params, *sk));
    return pelorin::testhelp::ValueOrStop(enc.EncryptNew(pt));
  }
  std::vector<double> Decrypt(const rlwe::Ciphertext& ct) {
    rlwe::Plaintext pt = pelorin::testhelp::ValueOrStop(dec->DecryptNew(ct));
    // Sized to MaxSlots, so a ring of degree 32 gives back 32 values.
    std::vector<double> out(static_cast<size_t>(params.MaxSlots()));
    EXPECT_FALSE(ecd->Decode(pt, std::span<double>(out)));
    return out;
  }
};

}  // namespace regression_test
