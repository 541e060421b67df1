#pragma once
// PIR answers: decryption, recombination of the chunks and the 16-bit values.
//
// Byte form of an answer: an 8-byte little-endian count c, then c times the
// pair (b, a) in the polynomial byte form; b in the coefficient domain, a in
// the NTT domain. b has one row (modulo q0) when QuantizeAfterEvalc0 is set
// and two rows otherwise (a second row is accepted and ignored when it is
// set), likewise a with QuantizeAfterEvalc1; every row has N coefficients
// below its modulus. Ciphertext i carries object coefficients i*N ..
// i*N + N - 1, so c is at most ceil(ObjectSize / N); the whole form must be
// consumed exactly.
//
// Recombination: each decrypted coefficient v in [0, q0) becomes the chunk
// round(v / UpScale), UpScale = q0 / 2^(ChunkSize + 1) (0 for v >= q0/2), and
// the object is B = sum of chunk_i * 2^(ChunkSize * i). Only the low bytes
// of B that the caller keeps are computed, in a small multi-word
// accumulator, with a flag for whether B reaches beyond them.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/utils/errors.hpp"
#include "pkg/smc/protocols/pir/parameters.hpp"

namespace pkg::smc::protocols::pir {

using Response = std::vector<uint8_t>;

class Encoder {
 public:
  explicit Encoder(const Parameters& params);

  // q0 / 2^(ChunkSize + 1).
  double UpScale() const { return upScale_; }

  // The chunk of a decrypted coefficient.
  uint64_t Chunk(uint64_t v) const;
  // Turns the decrypted coefficients into the object's chunks (in place),
  // then writes the big-endian bytes of B without leading zero bytes into
  // the end of out, keeping only the last out.size() bytes when B is longer;
  // the leading bytes of out that B does not reach are left unchanged.
  void Decode(std::span<uint64_t> values, std::span<uint8_t> out) const;

 private:
  uint64_t q0_ = 0;
  uint64_t halfQ0_ = 0;
  int64_t chunkSize_ = 0;
  double upScale_ = 0;
  mutable std::vector<uint64_t> acc_;
};

class Decryptor {
 public:
  Decryptor(std::shared_ptr<const rlwe::SecretKey> sk, const Parameters& params);

  // Decrypts an answer and writes the object's low-order bytes into out.
  Error Decrypt(std::span<const uint8_t> response, std::span<uint8_t> out);

  const Parameters& Params() const { return params_; }

 private:
  Error readPoly(pelorin::utils::buffer::Reader& r, pelorin::ring::Poly& p, int minRows, const char* what,
                 int64_t* read);

  Parameters params_;
  std::shared_ptr<const rlwe::SecretKey> sk_;
  Encoder ecd_;
  pelorin::ring::Poly buffA_;
  pelorin::ring::Poly buffB_;
  std::vector<uint64_t> value_;
};

inline Decryptor NewDecryptor(std::shared_ptr<const rlwe::SecretKey> sk, const Parameters& params) {
  return Decryptor(std::move(sk), params);
}

// One value per entry of ValueNames: value k = out[2k] * 256 + out[2k + 1]
// of the decrypted object's last 2V bytes. Errors: "decrypting: ...".
Result<std::vector<uint16_t>> DecryptVector(Decryptor& dec, std::span<const uint8_t> response);

}  // namespace pkg::smc::protocols::pir
