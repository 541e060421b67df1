#pragma once
// PIR queries.
//
// A query selects one database entry with gadget-decomposed one-hot
// vectors and, when an entry holds several objects, rotates the wanted
// object to the front with an encryption of X^-offset. Every ciphertext
// travels compressed: only b = -a*s + e + m; the uniform a components are
// derived by both sides from the 64-byte seed at the head of the query.
//
// Byte form: the seed (64 bytes), then the b of the gadget ciphertext, then
// (only when an entry holds several objects) the b of the 2*BDK rows
// (i, j) of the object-selection ciphertext, j varying fastest; each b is a
// two-row polynomial in the NTT domain in the polynomial byte form.
//
// Randomness (a wire contract for a): the seed keys the BLAKE2Xb stream,
// one uniform sampler reads it (1024-byte buffer, big-endian words masked
// to the modulus bit length, rejected at or above the modulus), and each a
// takes row 0 then row 1 in the order of the b components. The errors come
// only from the encryptor's own stream, keyed from the operating system, so
// that the seed, which the platform knows, tells nothing about the secret.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/utils/errors.hpp"
#include "pkg/smc/protocols/pir/parameters.hpp"

namespace pkg::smc::protocols::pir {

using Query = std::vector<uint8_t>;

// Fills its whole buffer or returns an error.
using SeedSource = std::function<Error(std::span<uint8_t>)>;

inline constexpr size_t kQuerySeedSize = 64;

class QueryGenerator {
 public:
  QueryGenerator(Parameters params, std::shared_ptr<const rlwe::SecretKey> sk);

  const Parameters& Params() const { return params_; }

  // The query for an object position (taken modulo the database size).
  // Errors: "crypto rand error: ...", "sampling.NewKeyedPRNG: ...", a
  // parameter set whose query does not fit the ring or whose database is
  // empty, and encryption failures; no partial query is returned.
  Result<Query> GenQuery(uint64_t position);

  // Length of a query in bytes.
  uint64_t QueryByteLen() const;

  // The plaintext of the gadget ciphertext for the position's entry, in the
  // coefficient domain, written into a zero two-row polynomial; values are
  // written as they stand (powers of two below 2^61, not reduced).
  void GenQueryPolynomial(uint64_t position, pelorin::ring::Poly& p) const;
  // X^-offset, offset = (position mod objects per entry) * ObjectSize, into
  // a zero two-row polynomial.
  void GenXiPolynomial(uint64_t position, pelorin::ring::Poly& p) const;

  // Where the seed comes from (the operating system's secure source by
  // default). Tests replace it to replay a seed.
  void SetSeedSourceForTesting(SeedSource src) { seed_ = std::move(src); }

 private:
  Parameters params_;
  std::shared_ptr<const rlwe::SecretKey> sk_;
  SeedSource seed_;
};

inline QueryGenerator NewQueryGenerator(Parameters params, std::shared_ptr<const rlwe::SecretKey> sk) {
  return QueryGenerator(std::move(params), std::move(sk));
}

}  // namespace pkg::smc::protocols::pir
