#pragma once
// The regression client joined to the backend: encryption of a prediction
// data set read from CSV text, the two records in which the platform returns
// encrypted results, and their decryption.
//
// Byte form of EncryptedLabels (integers 64-bit little-endian): Classes,
// then the cipher vector in a struct frame (its length, then its form; an
// absent cipher vector is written as an empty one).
// Byte form of EncryptedPrediction: P, L, then P frames each holding a
// Prediction, then L frames each holding an EncryptedLabels. A record with
// neither is 16 zero bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/structs/cipher_vector.hpp"
#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/utils/buffer/io.hpp"
#include "pkg/cryptobackend/morvel/ckks_operator.hpp"
#include "pkg/cryptobackend/morvel/crypto_system.hpp"
#include "pkg/cryptobackend/morvel/csv_reader.hpp"
#include "pkg/smc/protocols/regression/parameters.hpp"
#include "pkg/smc/protocols/regression/prediction.hpp"

namespace pkg::cryptobackend::morvel {

namespace regression = pkg::smc::protocols::regression;
using Rows = std::vector<std::vector<double>>;

struct EncryptedLabels {
  std::optional<CipherVector> Value;
  int64_t Classes = 0;

  // "writing classes: %w", "writing ciphervector: %w".
  Result<std::vector<uint8_t>> MarshalBinary() const;
  // "reading classes: %w" (Classes is then 0), "reading ciphervector: %w".
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

struct EncryptedPrediction {
  std::vector<regression::Prediction> Predictions;
  std::vector<EncryptedLabels> Labels;

  // Appends each one that is given.
  void AddPrediction(const regression::Prediction* prediction, const EncryptedLabels* labels);
  // The ciphertexts of every prediction, then of every label record's cipher
  // vector, in order (copies sharing the polynomials).
  std::vector<rlwe::Ciphertext> GetRLWECiphertexts() const;

  // "writing prediction: %w", "writing labels: %w".
  Result<std::vector<uint8_t>> MarshalBinary() const;
  // "reading number of prediction cts: %w", "reading number of labels cts:
  // %w", "reading prediction: %w", "reading labels: %w". Nothing is reserved
  // for the counts; records are added as their frames arrive.
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

// Encrypts the CSV data set (one sample per record) for the model on one
// worker under key, or the key holder's secret key when key is null or a
// secret key without a value. The encryption draws from the system's own
// secret and error distributions, not the model's, and the encoding's noise
// margin is theirs: the platform does not choose the client's noise.
// Errors: the scheme check ("parameters must be loaded", "invalid scheme:
// want CKKS but have %s"), a model whose CKKS
// parameters at the system's ring degree differ from the system's in what
// the encryption or the platform computes with ("the model has Q modulus 1 =
// %d but the operator's parameters have %d"; the ring type; the P moduli
// when the model has any), "cannot EncryptDataSet: both provided key and
// underlying keys are nil", "reading dataset: %w", then those of
// regression::EncryptDataset unchanged (a model of another ring degree or
// number of Q moduli is refused there by the encryptor with the key). failedAt, when given,
// receives where the reading of the data set failed (ReadCSVDataset).
Result<regression::EncryptedDataset> EncryptDataSet(CryptoSystem& cs, pelorin::utils::buffer::Source& datasetData,
                                                    const regression::ModelParameters& modelParams, bool removeHeader,
                                                    std::shared_ptr<const rlwe::EncryptionKey> key,
                                                    CSVFailure* failedAt = nullptr);

struct DecryptedPrediction {
  Rows Predictions;
  Rows Labels;
};

// Decrypts every prediction and label record. Without a decryptor in the
// crypto system one is made from the secret key and kept there ("cannot
// Decrypt: decryptor and secret-key are both nil" without a key); a kept
// decryptor is used as it is, even after new keys. Label failures are
// wrapped as "decrypting labels: %w".
Result<DecryptedPrediction> DecryptPrediction(CkksOperator& op, const EncryptedPrediction& ep);

// Rows of Classes values; an absent cipher vector or one without values
// gives no rows; "decrypting ciphervector: %w", "invalid number of classes:
// %v". Values after the last whole row are dropped.
Result<Rows> DecryptLabels(CkksOperator& op, const EncryptedLabels& labels);

}  // namespace pkg::cryptobackend::morvel
