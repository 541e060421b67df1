#pragma once
// A deterministic random source whose whole output is the keyed stream of a
// key (pelorin::utils::sampling::KeyedPRNG): the same key always gives the
// same numbers. Byte draws and word draws share the stream in call order
// (Uint64 after ReadNew(3) uses stream bytes 3 to 10).
//
// Monte-Carlo callers key it with 16 fresh bytes from the operating system
// (NewSource); reproducible shuffles and random matrices key it with bytes
// derived from a seed (NewSourceFromKey). A source from NewSource is not
// keyed anew in a forked child (its stream is of a given key): the library
// makes one per call and keeps none, so no child ever inherits one in use.
// Not synchronised: one thread at a time. A failing stream read (only at
// the end of its 2^38 bytes) is a programming fault.
#include <bit>
#include <cstdint>
#include <cstring>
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
  uint64_t Uint64() override {
    if (pos_ + 8 > kAhead) return Uint64Slow();
    uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, buf_ + pos_, 8);
    } else {
      v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | buf_[pos_ + static_cast<size_t>(i)];
    }
    pos_ += 8;
    return v;
  }
  // Uint64 with the top bit cleared.
  int64_t Int63() override { return static_cast<int64_t>(Uint64() & ~(uint64_t{1} << 63)); }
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
  pelorin::utils::sampling::ReadResult Read(std::span<uint8_t> p);
  void Reset();

 private:
  explicit Source(pelorin::utils::sampling::KeyedPRNG prng) : prng_(std::move(prng)) {}
  friend pelorin::utils::Result<Source> NewSourceFromKey(std::span<const uint8_t> key);

  // The next p.size() stream bytes (a fault when the stream ends first).
  void Fill(std::span<uint8_t> p);
  uint64_t Uint64Slow();

  // Stream bytes are fetched ahead, 8 output blocks at a time (what the
  // vector kernels produce in one go); every draw takes from buf_[pos_..]
  // first, so the order of stream bytes is the order of the draws.
  static constexpr size_t kAhead = 512;
  pelorin::utils::sampling::KeyedPRNG prng_;
  size_t pos_ = kAhead;
  uint8_t buf_[kAhead] = {};
};

// A source keyed with 16 bytes from the operating system's secure random
// source; "generating key: %w" when that fails.
pelorin::utils::Result<Source> NewSource();

// A source keyed with the given bytes (at most 64); "creating keyed prng: %w"
// otherwise.
pelorin::utils::Result<Source> NewSourceFromKey(std::span<const uint8_t> key);

}  // namespace lib::sampling
