// Exports of the cipher tables and numbers family: a matrix of reals given
// as CSV text to a cipher table and back, and one integer to a ciphertext
// and back.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/python/cryptoso/csv.hpp"
#include "internal/python/cryptoso/frame.hpp"
#include "internal/python/cryptoso/host_block.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "internal/python/cryptoso/numbers.hpp"
#include "internal/python/cryptoso/operators.hpp"
#include "lib/structs/cipher_vector.hpp"
#include "pelorin/config.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"

namespace cs = internal::python::cryptoso;
namespace ckks = pelorin::schemes::ckks;
namespace rlwe = pelorin::core::rlwe;
using cs::Bytes;
using pelorin::utils::Error;
using pelorin::utils::Result;
using pelorin::utils::Wrap;

extern "C" {

void* EncryptFloatMatrix(char* id, char* plaintext) {
  return cs::ReturnHostBlock([&]() -> Result<cs::HostBlock> {
    Result<cs::CsvMatrix> m = cs::CsvToMatrix(plaintext == nullptr ? std::string_view() : std::string_view(plaintext), true);
    if (m.Failed()) return m.Err();
    Result<cs::CkksOperator*> op = cs::GetCkksOperator(id);
    if (op.Failed()) return op.Err();
    const ckks::Parameters& params = op.Value()->Params;
    if (Error e = cs::CheckScaleFitsLevel(params.DefaultScale(), params.MaxLevel(), params.LogMaxSlots(), params,
                                          "encrypt", "ciphertext")) {
      return e;
    }
    // The table's byte form goes straight from the workers into the block
    // handed to the host, allocated once at its final size.
    cs::HostBlock block;
    Error allocation;
    Error e = op.Value()->CryptoSystem->EncryptFloatMatrixForm(
        m.Value().rows, [&](int64_t n) -> Result<std::span<uint8_t>> {
          Result<cs::HostBlock> b = cs::HostBlock::New(static_cast<uint64_t>(n));
          if (b.Failed()) {
            allocation = b.Err();
            return allocation;
          }
          block = std::move(b.Value());
          return block.Payload();
        });
    if (allocation) return allocation;
    // A cell that is not finite is named with its value; the log names
    // its place alone (values[r][c]).
    if (e) return Wrap(e, "encrypting");
    return block;
  });
}

char* DecryptCipherTable(char* id, void* ciphertext, size_t textSize) {
  return cs::ReturnHostText([&]() -> Result<cs::HostText> {
    Result<cs::CkksOperator*> op = cs::GetCkksOperator(id);
    if (op.Failed()) return op.Err();
    // Read from the host's bytes in place. The workers read and decrypt the
    // ciphertexts together, straight from the bytes; input that fails goes
    // the long way (the whole table read, every ciphertext checked, then
    // decrypted), which names what is wrong.
    Result<std::span<const uint8_t>> in = cs::BytesView(ciphertext, textSize);
    if (in.Failed()) return in.Err();
    const ckks::Parameters& params = op.Value()->Params;
    std::optional<lib::structs::ckks::Matrix> fast = op.Value()->CryptoSystem->DecryptCkksMatrixForm(
        in.Value(), [&](const rlwe::Ciphertext& ct) { return cs::CheckCiphertextToDecrypt(ct, params); });
    if (fast) return cs::CsvToHostText(*fast);
    lib::structs::CipherTable table;
    if (Error e = table.UnmarshalBinary(in.Value())) return Wrap(e, "unmarshaling ciphertable");
    for (size_t r = 0; r < table.Value.size(); ++r) {
      const auto& cts = table.Value[r].Value;
      for (size_t a = 0; a < cts.size(); ++a) {
        if (Error e = cs::CheckCiphertextToDecrypt(cts[a], params)) {
          return pelorin::utils::Errorf("unmarshaling ciphertable: row {}, ciphertext {}: {}", r, a, e);
        }
      }
    }
    auto rows = op.Value()->CryptoSystem->DecryptCkksCiphertextMatrix(table);
    if (rows.Failed()) return Wrap(rows.Err(), "decrypting ciphertable");
    return cs::CsvToHostText(rows.Value());
  });
}

void* EncryptNumber(char* id, char* number) {
  return cs::ReturnBlock([&]() -> Result<Bytes> {
    Result<int64_t> n = cs::ParseNumber(cs::TextIn(number));
    if (n.Failed()) {
      // The log names the argument, not its text (a user's value).
      cs::SetFailureLog(n.Err().Message().ends_with("value out of range")
                            ? "error during conversion: the number argument is out of range; its text is not logged"
                            : "error during conversion: the number argument is not an integer; its text is not logged");
      return Wrap(n.Err(), "error during conversion");
    }
    Result<cs::CkksOperator*> found = cs::GetCkksOperator(id);
    if (found.Failed()) return found.Err();
    cs::CkksOperator& op = *found.Value();
    if (Error e = cs::CheckScaleFitsLevel(op.Params.DefaultScale(), op.Params.MaxLevel(), op.Params.LogMaxSlots(),
                                          op.Params, "encrypt", "ciphertext")) {
      return e;
    }
    if (!op.CryptoSystem->Encryptor) {
      return Error::New("cannot encrypt: the encryptor has not been generated (GenerateEncryptor or InstantiateScheme)");
    }
    // The operator's encoder encodes only what this export encrypts: it
    // keeps the room for the noise of the current encryptor (under the
    // secret key or a public key), computed again only when that changes.
    op.Encoder->SetNoiseMargin(op.CryptoSystem->Encryptor->NoiseBound());
    rlwe::Plaintext pt = ckks::NewPlaintext(op.Params, op.Params.MaxLevel());
    const double value = static_cast<double>(n.Value());
    if (Error e = op.Encoder->Encode(std::span<const double>(&value, 1), pt)) return Wrap(e, "cannot encrypt the number");
    // Near the ends of the 64-bit range the round trip can carry a number
    // past them: it is decoded here as DecryptNumber will decode it, less
    // the noise, and refused when it would not come back.
    const double noise = mpz_get_d(op.Encoder->NoiseMargin().get_mpz_t());
    const double scale = pt.MetaData->scale.Float64();
    if (cs::NumberNearTheEnds(value, op.Params.N(), noise, scale)) {
      double decoded = 0;
      if (Error e = op.Encoder->Decode(pt, std::span<double>(&decoded, 1))) return Wrap(e, "cannot encrypt the number");
      if (Error e = cs::CheckNumberComesBack(decoded, op.Params.N() * noise / scale)) return e;
    }
    Result<rlwe::Ciphertext> ct = op.CryptoSystem->Encryptor->EncryptNew(pt);
    if (ct.Failed()) return ct.Err();
    return cs::Marshal(ct.Value());
  });
}

void* DecryptNumber(char* id, void* ciphertext, size_t textSize) {
  return cs::ReturnRawBlock([&]() -> Result<Bytes> {
    Result<cs::CkksOperator*> found = cs::GetCkksOperator(id);
    if (found.Failed()) return found.Err();
    cs::CkksOperator& op = *found.Value();
    rlwe::Ciphertext ct;
    if (Error e = cs::ReadInto(ciphertext, textSize, ct, "unmarshaling value")) return e;
    if (Error e = cs::CheckCiphertext(ct, op.Params)) return Wrap(e, "unmarshaling value");
    if (!op.CryptoSystem->Decryptor) {
      return Error::New("cannot decrypt: the decryptor has not been generated (GenerateDecryptor or InstantiateScheme)");
    }
    if (Error e = cs::CheckScaleFitsLevel(ct, op.Params, "decrypt", "ciphertext")) return e;
    Result<rlwe::Plaintext> pt = op.CryptoSystem->Decryptor->DecryptNew(ct);
    if (pt.Failed()) return pt.Err();
    double value = 0;
    if (Error e = op.Encoder->Decode(pt.Value(), std::span<double>(&value, 1))) return e;
    Result<uint64_t> number = cs::NumberBits(value);
    if (number.Failed()) return number.Err();
    const uint64_t bits = number.Value();
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    return out;
  });
}

}  // extern "C"
