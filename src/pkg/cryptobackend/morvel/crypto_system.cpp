/*
 * Keeps a scheme context with its key holder, makes single RLWE encryptors and decryptors from the
 * current keys, and encrypts rows of reals into CKKS cipher tables and back. UnmarshalBinary and
 * SetContext build a new context and key holder first and replace both together only when both
 * succeed. Every matrix operation runs the CKKS scheme check through CKKSParameters. It then
 * builds a throwaway batch encryptor or decryptor with ProcessorThreads workers around one cached
 * encoder, rebuilt when the context's parameter object changes.
 */
#include "pkg/cryptobackend/morvel/crypto_system.hpp"

#include <thread>

#ifdef __linux__
#include <sched.h>
#endif
#include <utility>

namespace pkg::cryptobackend::morvel {

using pelorin::utils::Errorf;

// On Linux the affinity mask is counted, so a process pinned to 4 of 16 processors gets 4; a
// failed call or an empty mask falls back to hardware_concurrency, whose 0 (unknown) becomes 1.
int ProcessorThreads() {
#ifdef __linux__
  // The processors this process may run on (taskset, container limits).
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

CryptoSystem::CryptoSystem()
    : Context(std::make_shared<schemes::Context>()), Keys(std::make_shared<schemes::Keys>()) {}

std::shared_ptr<CryptoSystem> NewCryptoSystem() { return std::make_shared<CryptoSystem>(); }

Error CryptoSystem::UnmarshalBinary(std::span<const uint8_t> data) {
  auto ctx = std::make_shared<schemes::Context>();
  // The context is read into a local object, so a failure here or in the key holder below leaves
  // Context and Keys as they were.
  if (Error e = ctx->UnmarshalBinary(data)) return e;
  Result<schemes::Keys> keys = schemes::NewKeys(ctx->Parameters.get());
  if (!keys.Ok()) return keys.Err();
  Context = std::move(ctx);
  Keys = std::make_shared<schemes::Keys>(std::move(keys).Value());
  return {};
}

Error CryptoSystem::SetContext(std::shared_ptr<schemes::Parameters> params) {
  // The key holder is made before anything is replaced; on its error params is just dropped.
  Result<schemes::Keys> keys = schemes::NewKeys(params.get());
  if (!keys.Ok()) return keys.Err();
  Context = std::make_shared<schemes::Context>(std::move(params));
  Keys = std::make_shared<schemes::Keys>(std::move(keys).Value());
  return {};
}

Error CryptoSystem::GenEncryptor() {
  std::shared_ptr<const rlwe::EncryptionKey> key;
  // The public key is used only when it is the sole key: with both keys present, or with neither,
  // the secret key is used, made by GetSecretKey when absent.
  if (!Keys->SecretKey && Keys->PublicKey) {
    key = Keys->PublicKey;
  } else {
    Result<std::shared_ptr<const rlwe::SecretKey>> sk = Keys->GetSecretKey();
    if (!sk.Ok()) return sk.Err();
    key = std::move(sk).Value();
  }
  Result<rlwe::Encryptor> enc = rlwe::NewEncryptor(*Context, std::move(key));
  if (!enc.Ok()) return enc.Err();
  Encryptor = std::make_unique<rlwe::Encryptor>(std::move(enc).Value());
  return {};
}

Error CryptoSystem::GenDecryptor() {
  if (!Keys->SecretKey) return Error::New("cannot GenDecryptor: secret-key is nil");
  Result<rlwe::Decryptor> dec = rlwe::NewDecryptor(*Context, Keys->SecretKey);
  if (!dec.Ok()) return dec.Err();
  Decryptor = std::make_unique<rlwe::Decryptor>(std::move(dec).Value());
  return {};
}

Result<const ckks::Parameters*> CryptoSystem::CKKSParameters() const {
  if (!Context) return Error::New("parameters must be loaded");
  const schemes::Type t = Context->SchemeType();
  if (t != schemes::Type::CKKS)
    return Errorf("invalid scheme: want {} but have {}", schemes::String(schemes::Type::CKKS), schemes::String(t));
  // The scheme-type check above is what allows this static_cast; the returned pointer aims into
  // the context's parameter object.
  return &static_cast<const schemes::CKKSParameters&>(*Context->Parameters).Value;
}

rlwe::MetaData MatrixMetaData(const ckks::Parameters& params) {
  rlwe::MetaData md;
  md.scale = params.DefaultScale();
  md.LogDimensions = {0, params.LogMaxSlots()};
  md.IsBatched = true;
  md.IsBitReversed = false;
  md.IsNTT = params.NTTFlag();
  md.IsMontgomery = false;
  return md;
}

const ckks::Encoder& CryptoSystem::matrixEncoder(const ckks::Parameters& params) {
  // The cache is keyed by the identity of the context's parameter object, not its contents, so
  // SetContext or UnmarshalBinary makes a new encoder on the next matrix operation.
  if (!encoder_ || encoderParams_ != Context->Parameters) {
    encoder_ = std::make_unique<ckks::Encoder>(params);
    // The matrix encryptions are under the public key: their encoders take
    // its noise margin from here, computed once for the parameters.
    encoder_->SetNoiseMargin(rlwe::EncryptionNoiseBound(params, true));
    // Holding this shared pointer keeps the old parameter object alive, so its address cannot be
    // reused by a later one and wrongly pass the check above.
    encoderParams_ = Context->Parameters;
  }
  return *encoder_;
}

Result<lib::structs::ckks::Encryptor> CryptoSystem::matrixEncryptor(const ckks::Parameters& params) {
  // A missing public key is derived from the secret key the system already
  // has: replacing that key would make everything encrypted or exported
  // under it undecryptable.
  if (!Keys->PublicKey) {
    if (Error err = Keys->GenPublicKey()) return err;
  }
  // The batch encryptor borrows the cached encoder by pointer; encoder_ is reassigned only in
  // matrixEncoder, which is not called again before the encryptor is used.
  return lib::structs::ckks::NewEncryptor(ProcessorThreads(), Keys->PublicKey, params, &matrixEncoder(params));
}

Result<CipherTable> CryptoSystem::EncryptFloatMatrix(std::span<const std::vector<double>> rows) {
  Result<const ckks::Parameters*> params = CKKSParameters();
  if (!params.Ok()) return params.Err();
  Result<lib::structs::ckks::Encryptor> enc = matrixEncryptor(*params.Value());
  if (!enc.Ok()) return enc.Err();
  // Every row is encrypted at MaxLevel with the same MatrixMetaData.
  return enc.Value().EncryptMatrixNew(rows, params.Value()->MaxLevel(), MatrixMetaData(*params.Value()));
}

Error CryptoSystem::EncryptFloatMatrixForm(std::span<const std::vector<double>> rows,
                                           const std::function<Result<std::span<uint8_t>>(int64_t)>& out) {
  Result<const ckks::Parameters*> params = CKKSParameters();
  if (!params.Ok()) return params.Err();
  Result<lib::structs::ckks::Encryptor> enc = matrixEncryptor(*params.Value());
  if (!enc.Ok()) return enc.Err();
  return enc.Value().EncryptMatrixForm(rows, params.Value()->MaxLevel(), MatrixMetaData(*params.Value()), out);
}

Result<Matrix> CryptoSystem::DecryptCkksCiphertextMatrix(const CipherTable& table) {
  Result<const ckks::Parameters*> params = CKKSParameters();
  if (!params.Ok()) return params.Err();
  // The scheme check comes first, so a non-CKKS context reports that error even without a secret
  // key.
  if (!Keys->SecretKey) return Error::New("cannot decrypt: secret key hasn't been set");
  Result<lib::structs::ckks::Decryptor> dec =
      lib::structs::ckks::NewDecryptor(ProcessorThreads(), Keys->SecretKey, *params.Value(),
                                         &matrixEncoder(*params.Value()));
  if (!dec.Ok()) return dec.Err();
  return dec.Value().DecryptMatrix(table);
}

std::optional<Matrix> CryptoSystem::DecryptCkksMatrixForm(std::span<const uint8_t> form,
                                                          const std::function<Error(const rlwe::Ciphertext&)>& check) {
  Result<const ckks::Parameters*> params = CKKSParameters();
  // Every failure, here or in the batch decryptor, collapses to nullopt and its error is dropped.
  if (!params.Ok() || !Keys->SecretKey) return std::nullopt;
  Result<lib::structs::ckks::Decryptor> dec =
      lib::structs::ckks::NewDecryptor(ProcessorThreads(), Keys->SecretKey, *params.Value(),
                                         &matrixEncoder(*params.Value()));
  if (!dec.Ok()) return std::nullopt;
  return dec.Value().DecryptMatrixForm(form, check);
}

}  // namespace pkg::cryptobackend::morvel
