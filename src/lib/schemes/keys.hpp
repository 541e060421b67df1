#pragma once
// The key holder: one client's keys for one parameter set, made on demand.
//
// States: no keys; a secret key alone; a secret key with a public key
// and/or a relinearization key derived from it. A new secret key (by
// GenSecretKey, GenKeyPair, or GenPublicKey/GenRelinearizationKey on a
// holder without one) drops the public, relinearization and Galois keys of
// the old one at once.
//
// The one error of key generation, a secret key drawn all zero (see
// rlwe::KeyGenerator), is returned by every operation that makes a secret
// key, and the holder then keeps the keys it had, no half-made pair.
//
// Key objects are shared and never changed in place: an encryptor,
// decryptor or evaluator built from a key keeps that object alive and keeps
// using it after the holder has dropped or replaced it.
//
// A holder serves one thread at a time (the generator owns scratch and a
// stream).
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/keygen/keygen.hpp"
#include "lib/schemes/scheme.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/evaluation_key.hpp"
#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/utils/errors.hpp"

namespace lib::schemes {

class Keys : public rlwe::Parameters {
 public:
  // No parameters, no generator, no keys (a holder to be replaced before use).
  Keys() = default;
  Keys(rlwe::Parameters params, std::unique_ptr<keygen::KeyGenerator> kg)
      : rlwe::Parameters(std::move(params)), KeyGenerator(std::move(kg)) {}

  std::unique_ptr<keygen::KeyGenerator> KeyGenerator;
  std::shared_ptr<const rlwe::SecretKey> SecretKey;
  std::shared_ptr<const rlwe::PublicKey> PublicKey;
  std::shared_ptr<rlwe::RelinearizationKey> RelinearizationKey;
  // Galois element -> key; absent (null) until a key set fills it.
  std::shared_ptr<rlwe::GaloisKeyMap> GaloisKeys;

  // A new secret key; the public, relinearization and Galois keys are
  // dropped. On an error nothing changes.
  Error GenSecretKey();
  // The public key of the current secret key (GenKeyPair without one).
  Error GenPublicKey();
  // GenSecretKey, then GenPublicKey: always a new secret key.
  Error GenKeyPair();
  // A new relinearization key of the current secret key (made first when
  // absent), default evaluation-key parameters.
  Error GenRelinearizationKey();

  // The key, made first when absent.
  Result<std::shared_ptr<const rlwe::SecretKey>> GetSecretKey();
  Result<std::shared_ptr<const rlwe::PublicKey>> GetPublicKey();
  Result<std::shared_ptr<rlwe::RelinearizationKey>> GetRelinearizationKey();
  // The values of the Galois map, in no fixed order; empty without a map.
  std::vector<rlwe::GaloisKey> GetGaloisKeys() const;
  // A new key set holding the relinearization key (possibly none) and every
  // Galois key filed under its own Galois element.
  std::shared_ptr<rlwe::MemEvaluationKeySet> GetMemEvaluationKeySet() const;

 private:
  keygen::KeyGenerator& generator();
};

// A holder with a copy of the parameters' RLWE parameters, a generator for
// them and no keys. Absent parameters fail with "parameters must be
// loaded"; a failure of the secure random source that keys the generator is
// returned too.
Result<Keys> NewKeys(const schemes::Parameters* params);

namespace detail {
// NewKeys with the generator keyed from the given entropy source.
Result<Keys> NewKeysFromEntropy(const schemes::Parameters* params, rlwe::EntropySource entropy);
}  // namespace detail

}  // namespace lib::schemes
