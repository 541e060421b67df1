#pragma once
// A deterministic random source whose whole output is the keyed stream of a
// key (pelorin::utils::sampling::KeyedPRNG): the same key always gives the
// same numbers. Byte draws and word draws share the stream in call order
// (Uint64 after ReadNew(3) uses stream bytes 3 to 10).
//
// Monte-Carlo callers key it with 16 fresh bytes from the operating system
// (NewSource); reproducible shuffles and random matrices key it with bytes
// derived from a seed (NewSourceFromKey). Not synchronised: one thread at a
// time. A failing stream read (only at the end of its 2^38 bytes) is a
// programming fault.
#include <cstdint>
#include <span>
#include <vector>

#include "lib/sampling/rand.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/sampling/prng.hpp"

namespace lib::sampling {

using Bytes = std::vector<uint8_t>;

class Source final : public Source64 {
 public:
  // The next 8 stream bytes, little-endian.
  uint64_t Uint64() override;
  // Uint64 with the top bit cleared.
  int64_t Int63() override;
  // The source cannot be reseeded: does nothing.
  void Seed(int64_t) override {}

  // Rejection draw: v = next 8 bytes until (v AND mask) < n; returns v AND
  // mask. n = 0 can never succeed and is an error.
  pelorin::utils::Result<uint64_t> Uint64n(uint64_t n, uint64_t mask);

  // count values uniform in [min, max) (max - min taken as a wrapping
  // unsigned difference), each by Uint64n with the mask of ones up to the
  // highest set bit of the difference. min = max is an error.
  pelorin::utils::Result<std::vector<uint64_t>> ReadUint64VectorNew(uint64_t min, uint64_t max, size_t count);

  // The next n stream bytes.
  Bytes ReadNew(size_t n);
  // rows x cols bytes, rows filled in order.
  std::vector<Bytes> ReadMatrixNew(size_t rows, size_t cols);
  // Each row filled in order with the next stream bytes.
  void ReadMatrix(std::vector<Bytes>& rows);

  // The toolkit's shuffle driven by this source.
  void Shuffle(std::vector<Bytes>& values);
  // The len/batch whole blocks of batch consecutive values shuffled as
  // units; a shorter tail stays in place. A batch size of 0 or below is an
  // error.
  pelorin::utils::Error ShuffleUint64Batch(std::vector<uint64_t>& values, int64_t batch);

  // k distinct indices of [0, n) in slot order: start from [0, k), then for
  // i = k .. n-1 replace a uniform slot with i when a uniform double is
  // below k / i. "sample size too large" when n < k; a negative k is an error.
  pelorin::utils::Result<std::vector<int64_t>> SampleIndices(int64_t k, int64_t n);

  // A toolkit generator driven by this source (which must outlive it).
  Rand GetRand() { return Rand(*this); }

  // Of the stream: the stored key (always empty: the key is not kept), the
  // next bytes, a restart from the first byte.
  Bytes Key() const { return prng_.Key(); }
  pelorin::utils::sampling::ReadResult Read(std::span<uint8_t> p) { return prng_.Read(p); }
  void Reset() { prng_.Reset(); }

 private:
  explicit Source(pelorin::utils::sampling::KeyedPRNG prng) : prng_(std::move(prng)) {}
  friend pelorin::utils::Result<Source> NewSourceFromKey(std::span<const uint8_t> key);

  void Fill(std::span<uint8_t> p);

  pelorin::utils::sampling::KeyedPRNG prng_;
  uint8_t buff_[8] = {};
};

// A source keyed with 16 bytes from the operating system's secure random
// source; "generating key: %w" when that fails.
pelorin::utils::Result<Source> NewSource();

// A source keyed with the given bytes (at most 64); "creating keyed prng: %w"
// otherwise.
pelorin::utils::Result<Source> NewSourceFromKey(std::span<const uint8_t> key);

}  // namespace lib::sampling
