#pragma once
// The keyed pseudo-random byte stream behind every random draw.
//
// The stream is BLAKE2Xb (blake2xb.hpp) with the stream key as key, an empty
// message and an output length not fixed in advance (XOF length field
// 0xFFFFFFFF). It is a pure function of the key: peers rebuild seeded
// uniform polynomials from it byte for byte, so these bytes are a wire
// contract.
//
// End of the stream. The stream holds 2^38 bytes (2^32 blocks of 64).
//   * A Read that reaches the end delivers only the bytes that are left: the
//     count is below the buffer length and the error is empty.
//   * A Read at the end delivers nothing and returns ErrEOF().
// A short count therefore never comes with an error. A caller that needs
// the whole buffer (every sampler does) must compare the count with the
// buffer length and treat a shortfall as a fault, never use the partly
// filled buffer as randomness; ReadFull does exactly that check.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/sampling/blake2xb.hpp"

namespace pelorin::utils::sampling {

// A count of delivered bytes and an error.
struct [[nodiscard]] ReadResult {
  int64_t n = 0;
  Error err;
};

// A source of random bytes. Not synchronised: one thread at a time.
class PRNG {
 public:
  virtual ~PRNG() = default;
  // Fills p with the next bytes of the stream; see the end-of-stream rules
  // above for when fewer than p.size() bytes arrive.
  virtual ReadResult Read(std::span<uint8_t> p) = 0;
};

// Reads exactly p.size() bytes. A short read, with or without an error,
// gives "random stream: short read (n of m bytes)" with the stream's error
// (end of stream when it gave none) as cause; the bytes in p must then not
// be used.
Error ReadFull(PRNG& prng, std::span<uint8_t> p);

// Keyed BLAKE2Xb stream. Copies are independent streams at the same position.
class KeyedPRNG final : public PRNG {
 public:
  static constexpr std::string_view kTypeName = "*sampling.KeyedPRNG";

  // Next bytes of the stream: p.size() of them, fewer only at the end of
  // the stream (see the top of this file). A read of 0 bytes before the end
  // delivers nothing and leaves the position unchanged.
  ReadResult Read(std::span<uint8_t> p) override;

  // Rewinds to the first byte; the same key.
  void Reset();

  // A copy of the stored key: the 64 drawn bytes after NewPRNG, empty after
  // NewKeyedPRNG.
  std::vector<uint8_t> Key() const { return key_; }

  ~KeyedPRNG() override;
  KeyedPRNG(const KeyedPRNG&) = default;
  KeyedPRNG(KeyedPRNG&&) = default;
  KeyedPRNG& operator=(const KeyedPRNG&) = default;
  KeyedPRNG& operator=(KeyedPRNG&&) = default;

 private:
  KeyedPRNG() = default;
  friend Result<KeyedPRNG> NewKeyedPRNG(std::span<const uint8_t> key);
  friend Result<KeyedPRNG> NewPRNGFrom(const std::function<Error(std::span<uint8_t>)>& entropy);
  friend struct KeyedPRNGTestPeer;

  std::vector<uint8_t> key_;
  Blake2Xb xof_;  // holds its own copy of the key, so Reset works for both constructors
};

// A stream keyed with 64 bytes from the operating system's secure random
// source. Fails with "crypto rand error: <cause>" when the source does.
Result<KeyedPRNG> NewPRNG();

// A stream keyed with the given 0 to 64 bytes (no copy kept for Key). A
// longer key gives ErrBlake2bKeySize().
Result<KeyedPRNG> NewKeyedPRNG(std::span<const uint8_t> key);

// NewPRNG over another entropy source, which must fill its whole buffer or
// return an error.
Result<KeyedPRNG> NewPRNGFrom(const std::function<Error(std::span<uint8_t>)>& entropy);

// Fills p from the operating system's secure random source (getrandom(2)):
// all of p, or an error.
Error SystemRandom(std::span<uint8_t> p);

}  // namespace pelorin::utils::sampling
