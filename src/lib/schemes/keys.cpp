/*
 * Holds one parameter set's keys and makes each key on demand through an owned key generator. The
 * getters fill an empty slot by calling the matching Gen method. GenSecretKey is the only place a
 * secret key is drawn, and it clears the derived keys before storing the new one, so no public or
 * relinearization key outlives its secret key. Every Gen method reaches generator(), which panics
 * on a holder built without one.
 */
#include "lib/schemes/keys.hpp"

#include <utility>

#include "pelorin/utils/sampling/prng.hpp"

namespace lib::schemes {

keygen::KeyGenerator& Keys::generator() {
  // A panic rather than an error, so a default-constructed holder fails at its first key operation
  // instead of returning a key.
  if (!KeyGenerator) pelorin::utils::Panic("key holder has no key generator: parameters must be loaded");
  return *KeyGenerator;
}

Error Keys::GenSecretKey() {
  Result<rlwe::SecretKey> drawn = generator().GenSecretKeyNew();
  if (!drawn.Ok()) return drawn.Err();
  // The draw is checked before any field is touched, so an error returns with all four key slots
  // as they were.
  auto sk = std::make_shared<const rlwe::SecretKey>(std::move(drawn).Value());
  // Dropping the pointers releases keys that no encryptor, decryptor or
  // evaluator still holds right here.
  PublicKey.reset();
  RelinearizationKey.reset();
  GaloisKeys.reset();
  SecretKey = std::move(sk);
  return {};
}

Error Keys::GenPublicKey() {
  // GenKeyPair makes a secret key and calls back here, where SecretKey is now set, so this
  // recursion goes only one level deep.
  if (!SecretKey) return GenKeyPair();
  PublicKey = std::make_shared<const rlwe::PublicKey>(generator().GenPublicKeyNew(*SecretKey));
  return {};
}

Error Keys::GenKeyPair() {
  // The public key of a secret key in hand cannot fail: a failed draw leaves
  // the old pair whole.
  if (Error err = GenSecretKey()) return err;
  return GenPublicKey();
}

Error Keys::GenRelinearizationKey() {
  if (!SecretKey) {
    if (Error err = GenSecretKey()) return err;
  }
  // Replaces any relinearization key already held; only GetRelinearizationKey reuses an existing
  // one.
  RelinearizationKey = std::make_shared<rlwe::RelinearizationKey>(generator().GenRelinearizationKeyNew(*SecretKey));
  return {};
}

Result<std::shared_ptr<const rlwe::SecretKey>> Keys::GetSecretKey() {
  if (!SecretKey) {
    if (Error err = GenSecretKey()) return err;
  }
  // The caller gets a shared pointer, so its key stays valid after a later GenSecretKey replaces
  // this field.
  return SecretKey;
}

Result<std::shared_ptr<const rlwe::PublicKey>> Keys::GetPublicKey() {
  if (!PublicKey) {
    // GenPublicKey may first make a secret key, which also drops the relinearization and Galois
    // keys held.
    if (Error err = GenPublicKey()) return err;
  }
  return PublicKey;
}

Result<std::shared_ptr<rlwe::RelinearizationKey>> Keys::GetRelinearizationKey() {
  if (!RelinearizationKey) {
    if (Error err = GenRelinearizationKey()) return err;
  }
  return RelinearizationKey;
}

std::vector<rlwe::GaloisKey> Keys::GetGaloisKeys() const {
  std::vector<rlwe::GaloisKey> out;
  if (!GaloisKeys) return out;
  out.reserve(GaloisKeys->size());
  // Only the mapped values are copied; the Galois elements used as map keys are not part of the
  // result.
  for (const auto& [galEl, gk] : *GaloisKeys) out.push_back(gk);
  return out;
}

std::shared_ptr<rlwe::MemEvaluationKeySet> Keys::GetMemEvaluationKeySet() const {
  return rlwe::NewMemEvaluationKeySet(RelinearizationKey, GetGaloisKeys());
}

Result<Keys> detail::NewKeysFromEntropy(const schemes::Parameters* params, rlwe::EntropySource entropy) {
  // Checked before the dereference below; NewKeys passes the caller's pointer straight through.
  if (params == nullptr) return Error::New("parameters must be loaded");
  const rlwe::Parameters& p = params->GetRLWEParameters();
  Result<keygen::KeyGenerator> kg = keygen::detail::NewKeyGeneratorFromEntropy(p, std::move(entropy));
  if (!kg.Ok()) return kg.Err();
  // The constructor takes rlwe::Parameters by value, so the holder keeps its own copy of p.
  return Keys(p, std::make_unique<keygen::KeyGenerator>(std::move(kg).Value()));
}

Result<Keys> NewKeys(const schemes::Parameters* params) {
  // Callers that need a fixed random stream use detail::NewKeysFromEntropy directly.
  return detail::NewKeysFromEntropy(params, pelorin::utils::sampling::SystemRandom);
}

}  // namespace lib::schemes
