#pragma once
// The platform's non-cryptographic pseudo-random toolkit over a 64-bit
// source: bounded integers, uniform doubles, permutations, the Fisher-Yates
// shuffle and standard exponential variates, with the draw rules of the
// platform's peers (so a keyed source gives the same numbers on both sides).
#include <cstdint>
#include <functional>
#include <vector>

namespace lib::sampling {

// A source of 63- and 64-bit words.
class Source64 {
 public:
  virtual ~Source64() = default;
  virtual int64_t Int63() = 0;    // in [0, 2^63)
  virtual uint64_t Uint64() = 0;  // all 64 bits
  virtual void Seed(int64_t seed) = 0;
};

// A generator over a source it does not own (the source must outlive it).
// A bound of 0 or below is a programming fault (pelorin::utils::Fault).
class Rand {
 public:
  explicit Rand(Source64& src) : src_(&src) {}

  int64_t Int63() { return src_->Int63(); }
  uint64_t Uint64() { return src_->Uint64(); }
  uint32_t Uint32() { return static_cast<uint32_t>(Int63() >> 31); }
  int32_t Int31() { return static_cast<int32_t>(Int63() >> 32); }
  int64_t Int() { return Int63(); }

  // Uniform in [0, n) by rejection of the top partial range.
  int64_t Int63n(int64_t n);
  int32_t Int31n(int32_t n);
  // Int31n for n < 2^31, Int63n above.
  int64_t Intn(int64_t n);

  // Uniform in [0, 1): a 63-bit draw times 2^-63, drawn again when it rounds to 1.
  double Float64();

  // A permutation of [0, n).
  std::vector<int64_t> Perm(int64_t n);

  // Fisher-Yates from the last index down to 1: swap(i, j) with j uniform in
  // [0, i] (a multiply-shift bounded draw on 32-bit words below 2^31).
  void Shuffle(int64_t n, const std::function<void(int64_t, int64_t)>& swap);

  // A standard exponential variate (rate 1), by the 256-layer ziggurat
  // method of Marsaglia and Tsang.
  double ExpFloat64();

 private:
  int32_t Int31nShuffle(int32_t n);  // the shuffle's multiply-shift draw

  Source64* src_;
};

}  // namespace lib::sampling
