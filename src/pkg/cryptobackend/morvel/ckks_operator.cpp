/*
 * Builds CKKS operators, either around a new crypto system made from separate keys and parameters
 * or around an existing one, and decrypts cipher vectors with them. Both constructors make an
 * encryptor only for a public key and a decryptor only for a secret key. They then build an
 * evaluator over the evaluation keys and give the operator an encoder that is a shallow copy of
 * the evaluator's. NewCkksOperatorFromCryptoSystem changes the given system only after every step
 * that can fail has succeeded.
 */
#include "pkg/cryptobackend/morvel/ckks_operator.hpp"

#include <utility>

namespace pkg::cryptobackend::morvel {

namespace {

// Wraps the evaluator in a unique_ptr; evk is passed on as given, null included.
std::unique_ptr<ckks::Evaluator> newEvaluator(const ckks::Parameters& params,
                                              std::shared_ptr<const rlwe::EvaluationKeySet> evk) {
  return std::make_unique<ckks::Evaluator>(ckks::NewEvaluator(params, std::move(evk)));
}

}  // namespace

Result<CkksOperator> NewCkksOperator(std::shared_ptr<const rlwe::SecretKey> sk,
                                     std::shared_ptr<const rlwe::PublicKey> pk,
                                     std::shared_ptr<rlwe::MemEvaluationKeySet> evk, const ckks::Parameters& params) {
  // One parameter object is shared by the new context, and its Value feeds the key generator, the
  // encryptor, the decryptor and the copy in op.Params.
  auto held = std::make_shared<schemes::CKKSParameters>(params);
  Result<lib::keygen::KeyGenerator> kg = lib::keygen::NewKeyGenerator(held->Value);
  if (!kg.Ok()) return kg.Err();

  auto cs = std::make_shared<morvel::CryptoSystem>();
  cs->Context = std::make_shared<schemes::Context>(held);
  cs->Keys = std::make_shared<schemes::Keys>(held->Value.GetRLWEParameters(),
                                             std::make_unique<lib::keygen::KeyGenerator>(std::move(kg).Value()));
  // Without a public key the system gets no encryptor; GenEncryptor can add one later.
  if (pk) {
    Result<rlwe::Encryptor> enc = rlwe::NewEncryptor(held->Value, pk);
    if (!enc.Ok()) return enc.Err();
    cs->Encryptor = std::make_unique<rlwe::Encryptor>(std::move(enc).Value());
    cs->Keys->PublicKey = pk;
  }
  if (sk) {
    Result<rlwe::Decryptor> dec = rlwe::NewDecryptor(held->Value, sk);
    if (!dec.Ok()) return dec.Err();
    cs->Decryptor = std::make_unique<rlwe::Decryptor>(std::move(dec).Value());
    cs->Keys->SecretKey = sk;
  }
  CkksOperator op;
  op.Params = held->Value;
  op.Evaluator = newEvaluator(op.Params, evk);
  op.Encoder = std::make_unique<ckks::Encoder>(op.Evaluator->GetEncoder().ShallowCopy());
  // Without evk the key holder keeps no relinearization or Galois keys, though the evaluator above
  // was still made with the null set.
  if (evk) {
    cs->Keys->RelinearizationKey = evk->RelinearizationKey;
    auto galois = std::make_shared<rlwe::GaloisKeyMap>();
    // Each Galois element the set lists is looked up and its key copied into the map; an element
    // whose lookup fails is left out without an error.
    for (const uint64_t galEl : evk->GetGaloisKeysList()) {
      Result<const rlwe::GaloisKey*> gk = evk->GetGaloisKey(galEl);
      if (gk.Ok()) galois->emplace(galEl, *gk.Value());
    }
    cs->Keys->GaloisKeys = std::move(galois);
  }
  op.CryptoSystem = std::move(cs);
  return op;
}

Result<CkksOperator> NewCkksOperatorFromCryptoSystem(std::shared_ptr<morvel::CryptoSystem> cs) {
  if (!cs) return Error::New("parameters must be loaded");
  Result<const ckks::Parameters*> params = cs->CKKSParameters();
  if (!params.Ok()) return params.Err();
  CkksOperator op;
  op.Params = *params.Value();
  // Everything that can fail is made before the crypto system changes.
  std::unique_ptr<rlwe::Encryptor> enc;
  std::unique_ptr<rlwe::Decryptor> dec;
  if (cs->Keys->PublicKey) {
    Result<rlwe::Encryptor> r = rlwe::NewEncryptor(op.Params, cs->Keys->PublicKey);
    if (!r.Ok()) return r.Err();
    enc = std::make_unique<rlwe::Encryptor>(std::move(r).Value());
  }
  if (cs->Keys->SecretKey) {
    Result<rlwe::Decryptor> r = rlwe::NewDecryptor(op.Params, cs->Keys->SecretKey);
    if (!r.Ok()) return r.Err();
    dec = std::make_unique<rlwe::Decryptor>(std::move(r).Value());
  }
  op.Evaluator = newEvaluator(op.Params, cs->Keys->GetMemEvaluationKeySet());
  op.Encoder = std::make_unique<ckks::Encoder>(op.Evaluator->GetEncoder().ShallowCopy());
  // An encryptor or decryptor the system already had stays when no new one was made here.
  if (enc) cs->Encryptor = std::move(enc);
  if (dec) cs->Decryptor = std::move(dec);
  op.CryptoSystem = std::move(cs);
  return op;
}

Error CkksOperator::GenEvaluator() {
  if (!CryptoSystem->Keys->RelinearizationKey) return Error::New("relinearization key must be loaded");
  // The new evaluator keeps the encoder tables and the scratch of the one
  // it replaces.
  Evaluator = std::make_unique<ckks::Evaluator>(Evaluator->WithKey(CryptoSystem->Keys->GetMemEvaluationKeySet()));
  return {};
}

// The secret key is read at call time, not taken from the system's decryptor, and a batch
// decryptor with one worker per processor thread is built on every call around the operator's
// Encoder.
Result<std::vector<double>> CkksOperator::DecryptCiphervector(const CipherVector& cv) {
  std::shared_ptr<const rlwe::SecretKey> sk = CryptoSystem->Keys->SecretKey;
  if (!sk) return Error::New("cannot decrypt: secret key is nil");
  Result<lib::structs::ckks::Decryptor> dec =
      lib::structs::ckks::NewDecryptor(ProcessorThreads(), sk, Params, Encoder.get());
  if (!dec.Ok()) return dec.Err();
  return dec.Value().DecryptVector(cv);
}

}  // namespace pkg::cryptobackend::morvel
