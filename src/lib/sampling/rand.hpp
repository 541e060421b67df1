#pragma once
// The platform's non-cryptographic pseudo-random toolkit over a 64-bit
// source: bounded integers, uniform doubles, permutations, the Fisher-Yates
// shuffle and standard exponential variates, with the draw rules of the
// platform's peers (so a keyed source gives the same numbers on both sides).
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace lib::sampling {

namespace detail {

// Ziggurat tables of the standard exponential distribution, 256 layers:
// r = kExpR (start of the tail), layer area 3.949659822581572e-3,
// thresholds scaled by 2^32. ke: layer thresholds; we: layer widths / 2^32;
// fe: exp(-x) at the layer edges. Built once, on first use.
struct ExpTables {
  std::array<uint32_t, 256> ke{};
  std::array<float, 256> we{};
  std::array<float, 256> fe{};
};
inline constexpr double kExpR = 7.69711747013104972;
const ExpTables& ExpZiggurat();

}  // namespace detail

// The toolkit's continuous draws over any source with Int63 (a concrete
// source type lets the compiler inline its word draws).
//
// Uniform in [0, 1): a 63-bit draw times 2^-63, drawn again when it is 1.
template <class S>
double Float64From(S& src) {
  for (;;) {
    const double f = static_cast<double>(src.Int63()) / 9223372036854775808.0;
    if (f != 1.0) return f;
  }
}

// A standard exponential variate (rate 1), by the 256-layer ziggurat method
// of Marsaglia and Tsang, on 32-bit words (the top of a 63-bit draw).
template <class S>
double ExpFloat64From(S& src) {
  const detail::ExpTables& t = detail::ExpZiggurat();
  for (;;) {
    const uint32_t j = static_cast<uint32_t>(src.Int63() >> 31);
    const uint32_t i = j & 0xFF;
    const double x = static_cast<double>(j) * static_cast<double>(t.we[i]);
    if (j < t.ke[i]) return x;
    if (i == 0) return detail::kExpR - std::log(Float64From(src));
    if (t.fe[i] + static_cast<float>(Float64From(src)) * (t.fe[i - 1] - t.fe[i]) < static_cast<float>(std::exp(-x)))
      return x;
  }
}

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
  double Float64() { return Float64From(*src_); }

  // A permutation of [0, n).
  std::vector<int64_t> Perm(int64_t n);

  // Fisher-Yates from the last index down to 1: swap(i, j) with j uniform in
  // [0, i] (a multiply-shift bounded draw on 32-bit words below 2^31).
  void Shuffle(int64_t n, const std::function<void(int64_t, int64_t)>& swap);

  // A standard exponential variate (rate 1), by the 256-layer ziggurat
  // method of Marsaglia and Tsang.
  double ExpFloat64() { return ExpFloat64From(*src_); }

 private:
  int32_t Int31nShuffle(int32_t n);  // the shuffle's multiply-shift draw

  Source64* src_;
};

}  // namespace lib::sampling
