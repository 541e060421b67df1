#pragma once
// The crypto system: a scheme context with its key holder and, once asked
// for, an RLWE encryptor and decryptor; and the two matrix operations that
// turn rows of reals into cipher tables and back.
//
// The encryptor and decryptor are snapshots: each keeps the keys it was
// built with until GenEncryptor or GenDecryptor is called again. The matrix
// operations build their own batch encryptor or decryptor, with one worker
// per processor thread, from the current keys on every call and keep
// nothing.
//
// A crypto system serves one thread at a time.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/schemes/keys.hpp"
#include "lib/schemes/scheme.hpp"
#include "lib/structs/cipher_vector.hpp"
#include "lib/structs/ckks/batch.hpp"
#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/metadata.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/utils/errors.hpp"

namespace pkg::cryptobackend::morvel {

namespace rlwe = pelorin::core::rlwe;
namespace ckks = pelorin::schemes::ckks;
namespace schemes = lib::schemes;
using lib::structs::CipherTable;
using lib::structs::CipherVector;
using lib::structs::ckks::Matrix;
using pelorin::utils::Error;
using pelorin::utils::Result;

// The number of logical processors this process may run on (its affinity
// where the system tells it, else the number the system reports; at least 1).
int ProcessorThreads();

class CryptoSystem {
 public:
  // A new empty context and an empty key holder (no parameters, no
  // generator, no keys); filled by UnmarshalBinary or SetContext before use.
  CryptoSystem();

  std::shared_ptr<schemes::Context> Context;
  std::shared_ptr<schemes::Keys> Keys;
  std::unique_ptr<rlwe::Encryptor> Encryptor;  // optional
  std::unique_ptr<rlwe::Decryptor> Decryptor;  // optional

  // Reads scheme-context bytes into a new context, then gives the system a
  // new key holder for its parameters. Errors of either step are returned
  // unchanged; the context and keys are replaced only when both succeed.
  // The encryptor and decryptor are not touched.
  Error UnmarshalBinary(std::span<const uint8_t> data);
  // A new context holding params and a new key holder for them (the
  // holder's error unchanged; nothing is replaced then).
  Error SetContext(std::shared_ptr<schemes::Parameters> params);

  // An encryptor under the public key when there is no secret key but a
  // public key; otherwise under the secret key (made when absent). Fails
  // only when the secure random source does or the new secret key is drawn
  // all zero.
  Error GenEncryptor();
  // A decryptor under the secret key; "cannot GenDecryptor: secret-key is
  // nil" without one (no key is made here).
  Error GenDecryptor();

  // Encrypts the rows under the public key at the maximal level, one cipher
  // vector per row. Without a public key one is made: from the current
  // secret key when there is one, else with a new key pair. Errors: the
  // scheme check ("parameters must be loaded", "invalid scheme: want CKKS
  // but have %s"), then those of the batch encryptor.
  Result<CipherTable> EncryptFloatMatrix(std::span<const std::vector<double>> rows);
  // The byte form of EncryptFloatMatrix(rows)'s table, written by the batch
  // encryptor's workers straight into the bytes out(n) gives (see
  // lib::structs::ckks::Encryptor::EncryptMatrixForm); the same errors.
  Error EncryptFloatMatrixForm(std::span<const std::vector<double>> rows,
                               const std::function<Result<std::span<uint8_t>>(int64_t)>& out);
  // Decrypts every cipher vector of the table under the secret key. Errors:
  // the scheme check, "cannot decrypt: secret key hasn't been set", then
  // those of the batch decryptor.
  Result<Matrix> DecryptCkksCiphertextMatrix(const CipherTable& table);
  // DecryptCkksCiphertextMatrix of the table whose byte form is `form`, read
  // and decrypted by the batch decryptor's workers together, each
  // ciphertext first passing `check` (lib::structs::ckks::Decryptor::
  // DecryptMatrixForm): nothing on any failure, including those above.
  std::optional<Matrix> DecryptCkksMatrixForm(std::span<const uint8_t> form,
                                              const std::function<Error(const rlwe::Ciphertext&)>& check);

  // The key holder's operations (the error of a secret key drawn all zero
  // leaves the holder's keys as they were).
  Error GenKeyPair() { return Keys->GenKeyPair(); }
  Error GenSecretKey() { return Keys->GenSecretKey(); }
  Error GenPublicKey() { return Keys->GenPublicKey(); }
  Error GenRelinearizationKey() { return Keys->GenRelinearizationKey(); }
  Result<std::shared_ptr<const rlwe::SecretKey>> GetSecretKey() { return Keys->GetSecretKey(); }
  Result<std::shared_ptr<const rlwe::PublicKey>> GetPublicKey() { return Keys->GetPublicKey(); }
  Result<std::shared_ptr<rlwe::RelinearizationKey>> GetRelinearizationKey() { return Keys->GetRelinearizationKey(); }

  // The CKKS parameters of the context after the scheme check.
  Result<const ckks::Parameters*> CKKSParameters() const;

 private:
  // The encoder whose tables the batch workers share, made on the first
  // matrix operation for the parameters it is tagged with (keyless).
  const ckks::Encoder& matrixEncoder(const ckks::Parameters& params);
  // The batch encryptor of the matrix operations (the public key made when absent).
  Result<lib::structs::ckks::Encryptor> matrixEncryptor(const ckks::Parameters& params);
  std::shared_ptr<schemes::Parameters> encoderParams_;
  std::unique_ptr<ckks::Encoder> encoder_;
};

std::shared_ptr<CryptoSystem> NewCryptoSystem();

// The metadata of the ciphertexts of EncryptFloatMatrix: the default scale,
// LogDimensions (0, LogMaxSlots), batched, not bit-reversed, NTT as the
// parameters say, not Montgomery.
rlwe::MetaData MatrixMetaData(const ckks::Parameters& params);

}  // namespace pkg::cryptobackend::morvel
