#pragma once
// Encrypted prediction data sets and encrypted predictions.
//
// With slots = MaxSlots of the CKKS parameters and gap = slots / Classes,
// the ciphertext in row b, column j of an encrypted data set holds, for each
// sample s = b gap + i (i < gap) and class c < Classes, the prepared value of
// feature j of sample s in slot i + gap c. Ciphertext i of a prediction holds
// output k of sample i gap + j in slot j + gap k.
//
// Byte forms (integers unsigned 64-bit little-endian):
//   EncryptedDataset: Size, then the Matrix form of the ciphertexts (row
//     count, then per row its ciphertext count and the ciphertexts).
//   Prediction: Size, Classes, then the Vector form of the ciphertexts.
// The readers refuse a negative Size and one beyond what the ciphertexts
// read can hold (their count times their ring degree).
#include <cstdint>
#include <span>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/structs/matrix.hpp"
#include "pelorin/utils/structs/vector.hpp"
#include "pkg/smc/protocols/regression/parameters.hpp"

namespace pkg::smc::protocols::regression {

namespace buffer = pelorin::utils::buffer;
using buffer::IOResult;
using Rows = std::vector<std::vector<double>>;
// A sample of a data set: its rows of values (only the first is encrypted).
using Sample = std::vector<std::vector<double>>;

struct EncryptedDataset {
  static constexpr std::string_view kTypeName = "*regression.EncryptedDataset";
  pelorin::utils::structs::Matrix<rlwe::Ciphertext> Value;
  int64_t Size = 0;

  int64_t BinarySize() const { return 8 + Value.BinarySize(); }
  IOResult WriteTo(buffer::Writer& w) const;
  IOResult WriteTo(buffer::Sink& s) const {
    return buffer::WithWriter(s, [this](buffer::Writer& w) { return WriteTo(w); });
  }
  IOResult ReadFrom(buffer::Reader& r);
  IOResult ReadFrom(buffer::Source& s) {
    return buffer::WithReader(s, [this](buffer::Reader& r) { return ReadFrom(r); });
  }
  Result<std::vector<uint8_t>> MarshalBinary() const { return buffer::MarshalBinary(*this); }
  Error UnmarshalBinary(std::span<const uint8_t> data) { return buffer::UnmarshalBinary(*this, data); }
};

struct Prediction {
  static constexpr std::string_view kTypeName = "*regression.Prediction";
  pelorin::utils::structs::Vector<rlwe::Ciphertext> Value;
  int64_t Size = 0;
  int64_t Classes = 0;

  int64_t BinarySize() const { return 16 + Value.BinarySize(); }
  IOResult WriteTo(buffer::Writer& w) const;
  IOResult WriteTo(buffer::Sink& s) const {
    return buffer::WithWriter(s, [this](buffer::Writer& w) { return WriteTo(w); });
  }
  IOResult ReadFrom(buffer::Reader& r);
  IOResult ReadFrom(buffer::Source& s) {
    return buffer::WithReader(s, [this](buffer::Reader& r) { return ReadFrom(r); });
  }
  Result<std::vector<uint8_t>> MarshalBinary() const { return buffer::MarshalBinary(*this); }
  Error UnmarshalBinary(std::span<const uint8_t> data) { return buffer::UnmarshalBinary(*this, data); }

  // One row of Classes values per sample. Refused before anything is
  // decrypted: Classes outside 1 to slots ("invalid number of classes: %v"),
  // a Size beyond the samples the ciphertexts hold ("prediction of %v
  // samples exceeds the %v that %v ciphertexts hold"), a ciphertext that does
  // not fit the parameters. Errors of the decryptor and encoder come back
  // unchanged.
  Result<Rows> DecryptAndDecode(const ckks::Parameters& params, rlwe::Decryptor& dec, ckks::Encoder& enc) const;
  // The same from ciphertexts whose first polynomial is the plaintext.
  Result<Rows> Decode(const ckks::Parameters& params) const;

 private:
  Result<Rows> decode(const ckks::Parameters& params, rlwe::Decryptor* dec, ckks::Encoder& enc) const;
};

struct EncryptResult {
  pelorin::utils::structs::Matrix<rlwe::Ciphertext> Value;
  int64_t Size = 0;
};

// Encrypts the first row of every sample for the model, on `threads`
// workers per batch (each with its own encoder, encryptor, buffer and
// plaintext), divided by lib::concurrency::DivideFailableTasks: the failure
// of the lowest failed worker is returned, a worker whose thread cannot
// start included. Refused before any encryption: an invalid activation type,
// Classes outside 1 to slots, an empty data set ("dataset is empty"), a
// first row narrower than Features or a sample narrower than the first,
// Mn or Std shorter than the width under standardisation, and any value
// that is not finite, in the data or after its preparation.
Result<EncryptResult> EncryptDataset(int threads, std::span<const Sample> dataset, const ModelParameters& model,
                                     std::shared_ptr<const rlwe::EncryptionKey> key);

}  // namespace pkg::smc::protocols::regression
