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
//
// Forks. A stream keyed from an entropy source (NewPRNG, NewPRNGFrom) keeps
// the source. Read in a process forked after it was keyed (a child, which
// starts with a copy of its parent's streams), it first draws a new key from
// that source and starts again from its first byte: a parent and its child
// never read the same bytes from such a stream. A stream keyed with given
// bytes (NewKeyedPRNG) is never keyed anew: its bytes stay a pure function
// of the key, in every process. Forks are counted by a handler that the
// sampling layer registers with pthread_atfork when it is loaded.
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
  // The generation of the key that the next byte comes from. It changes
  // when the stream is to be keyed anew (in a forked child), so a reader
  // that keeps bytes of the stream from one call to the next records it
  // with them and drops them once it has changed: they are its parent's.
  // Constant (0) for a stream that is never keyed anew.
  virtual uint32_t KeyGeneration() const { return 0; }
};

// The number of forks between the first process that loaded this library
// and the calling one: 0 there, one more in each child than in its parent
// at the fork. One relaxed atomic load.
uint32_t ForkGeneration() noexcept;

// Reads exactly p.size() bytes. A short read, with or without an error,
// gives "random stream: short read (n of m bytes)" with the stream's error
// (end of stream when it gave none) as cause; the bytes in p must then not
// be used.
Error ReadFull(PRNG& prng, std::span<uint8_t> p);

// Keyed BLAKE2Xb stream. Copies are independent streams at the same
// position (copies of a stream keyed from a source are keyed anew each on
// its own in a forked child).
class KeyedPRNG final : public PRNG {
 public:
  static constexpr std::string_view kTypeName = "*sampling.KeyedPRNG";

  // Next bytes of the stream: p.size() of them, fewer only at the end of
  // the stream (see the top of this file). A read of 0 bytes before the end
  // delivers nothing and leaves the position unchanged. A stream keyed from
  // a source first draws its new key when the process was forked since it
  // was keyed (see the top of this file); a failing source gives nothing
  // and "crypto rand error: <cause>", and the next read tries again.
  ReadResult Read(std::span<uint8_t> p) override;
  // ForkGeneration() for a stream keyed from a source, 0 otherwise.
  uint32_t KeyGeneration() const override;

  // Rewinds to the first byte; the same key (in a forked child, the first
  // byte of the new key that the next read draws).
  void Reset();

  // A copy of the stored key: the 64 drawn bytes after NewPRNG (the last
  // key drawn), empty after NewKeyedPRNG.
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

  // True when the stream must draw a new key before its next byte.
  bool stale() const { return entropy_ && forks_ != ForkGeneration(); }
  // Draws a new key from entropy_ and starts its stream at the first byte.
  Error renew();

  std::vector<uint8_t> key_;
  Blake2Xb xof_;  // holds its own copy of the key, so Reset works for both constructors
  // The source the key was drawn from (empty after NewKeyedPRNG) and the
  // fork generation of the process that drew it.
  std::function<Error(std::span<uint8_t>)> entropy_;
  uint32_t forks_ = 0;
};

// A stream keyed with 64 bytes from the operating system's secure random
// source. Fails with "crypto rand error: <cause>" when the source does.
Result<KeyedPRNG> NewPRNG();

// A stream keyed with the given 0 to 64 bytes (no copy kept for Key). A
// longer key gives ErrBlake2bKeySize().
Result<KeyedPRNG> NewKeyedPRNG(std::span<const uint8_t> key);

// NewPRNG over another entropy source, which must fill its whole buffer or
// return an error. The stream keeps a copy of the source and calls it again
// for a new key in a forked child.
Result<KeyedPRNG> NewPRNGFrom(const std::function<Error(std::span<uint8_t>)>& entropy);

// Fills p from the operating system's secure random source (getrandom(2)):
// all of p, or an error.
Error SystemRandom(std::span<uint8_t> p);

}  // namespace pelorin::utils::sampling
