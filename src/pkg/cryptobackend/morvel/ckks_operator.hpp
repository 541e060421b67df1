#pragma once
// The CKKS operator: a crypto system with what CKKS work needs, a copy of
// the CKKS parameters, an encoder and an evaluator. It is the value the C
// interface keeps in its operator registry.
//
// Its encryptor, decryptor and evaluator are snapshots of the keys they were
// built with: new keys in the key holder do not rebuild them;
// GenEncryptor, GenDecryptor and GenEvaluator do. An operator serves one
// thread at a time.
//
// Operators are never released, so what one holds is kept small: the
// operator's encoder shares the evaluator's read-only tables, and the
// evaluators' scratch is made when an operation first needs it.
#include <memory>
#include <vector>

#include "pelorin/core/rlwe/evaluation_key.hpp"
#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"
#include "pelorin/schemes/ckks/evaluator.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pkg/cryptobackend/morvel/crypto_system.hpp"

namespace pkg::cryptobackend::morvel {

class CkksOperator {
 public:
  std::shared_ptr<morvel::CryptoSystem> CryptoSystem;
  ckks::Parameters Params;
  // Decodes, and encodes what EncryptNumber encrypts, with the noise margin
  // of the current encryptor (set there).
  std::unique_ptr<ckks::Encoder> Encoder;
  std::unique_ptr<ckks::Evaluator> Evaluator;

  // A new evaluator for Params and the key holder's evaluation keys;
  // "relinearization key must be loaded" without a relinearization key,
  // and the previous evaluator stays.
  Error GenEvaluator();
  // The values of one cipher vector under the key holder's secret key
  // ("cannot decrypt: secret key is nil" without one).
  Result<std::vector<double>> DecryptCiphervector(const CipherVector& cv);
};

// An operator for params whose key holder starts with the given keys (each
// may be null): the encryptor is made for pk, the decryptor for sk, and the
// evaluator over evk, whose relinearization and Galois keys the holder then
// shares. Errors: a key that does not fit the parameters, a failure of the
// secure random source.
Result<CkksOperator> NewCkksOperator(std::shared_ptr<const rlwe::SecretKey> sk,
                                     std::shared_ptr<const rlwe::PublicKey> pk,
                                     std::shared_ptr<rlwe::MemEvaluationKeySet> evk, const ckks::Parameters& params);

// An operator over the given crypto system itself (not a copy), whose
// context must hold CKKS parameters: the encryptor and decryptor are made
// for the holder's public and secret keys when present, the evaluator over
// the holder's evaluation keys.
Result<CkksOperator> NewCkksOperatorFromCryptoSystem(std::shared_ptr<morvel::CryptoSystem> cs);

}  // namespace pkg::cryptobackend::morvel
