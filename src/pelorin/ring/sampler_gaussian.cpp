#include "pelorin/ring/sampler_gaussian.hpp"

#include <gmpxx.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/ring/detail/sampler_gaussian_tables.hpp"
#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::ring {

using utils::Error;
using utils::Errorf;
using utils::Result;

namespace {

constexpr double kR = 3.442619855899;           // right edge of the base strip
constexpr double kInvR = 0.29047645161474317;   // 1 / r
constexpr double kTwo53 = 9007199254740992.0;   // 2^53
constexpr double kTwo64 = 18446744073709551616.0;

// The wide path draws with arbitrary-precision integers.
bool IsWide(const DiscreteGaussian& xe) { return xe.Sigma > kTwo53 && xe.Bound > kTwo64; }

inline uint32_t LoadLE32(const uint8_t* b) {
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}
inline uint64_t LoadLE64(const uint8_t* b) { return uint64_t{LoadLE32(b)} | (uint64_t{LoadLE32(b + 4)} << 32); }

// A uniform integer in [0, max), max > 0, read directly from the stream:
// bytes for bitlen(max - 1) bits, big-endian, top byte masked, rejected while
// >= max.
mpz_class UniformBelow(PRNG& prng, const mpz_class& max) {
  const mpz_class m1 = max - 1;
  const size_t bits = sgn(m1) == 0 ? 0 : mpz_sizeinbase(m1.get_mpz_t(), 2);
  const size_t k = (bits + 7) / 8;
  unsigned b = static_cast<unsigned>(bits % 8);
  if (b == 0) b = 8;
  std::vector<uint8_t> bytes(k);
  mpz_class n;
  for (;;) {
    if (k == 0) return mpz_class(0);
    if (Error err = utils::sampling::ReadFull(prng, bytes)) utils::Panic("error: crypto/rand/bigint");
    bytes[0] &= static_cast<uint8_t>((1u << b) - 1);
    mpz_import(n.get_mpz_t(), k, 1, 1, 1, 0, bytes.data());
    if (n < max) return n;
  }
}

}  // namespace

double GaussianKeptFraction(const DiscreteGaussian& xe) {
  if (!(xe.Sigma >= 0) || !(xe.Bound >= 0)) return std::numeric_limits<double>::quiet_NaN();
  if (xe.Sigma == 0) return 1;
  // erf keeps its relative precision for tiny arguments (2z / sqrt(pi)), so
  // a bound far below Sigma still gives a meaningful fraction.
  return std::erf(xe.Bound / xe.Sigma * 0.70710678118654752440);
}

bool GaussianDrawsOnlyZero(const DiscreteGaussian& xe) {
  return std::min(xe.Bound, xe.Sigma * kLargestFiniteNormal) < 0.5;
}

double GaussianNonZeroFraction(const DiscreteGaussian& xe) {
  if (!(xe.Sigma > 0) || !(xe.Bound >= 0) || GaussianDrawsOnlyZero(xe)) return 0;
  const double kept = GaussianKeptFraction(xe);
  if (!(kept > 0)) return 0;
  // P(0.5 / Sigma <= x <= min(Bound / Sigma, 14.114)) over P(x <= Bound /
  // Sigma), x the magnitude of a standard normal draw; the tails through
  // erfc keep their precision where they are small.
  constexpr double kInvSqrt2 = 0.70710678118654752440;
  const double lo = 0.5 / xe.Sigma;
  const double hi = std::min(xe.Bound / xe.Sigma, kLargestFiniteNormal);
  const double f = (std::erfc(lo * kInvSqrt2) - std::erfc(hi * kInvSqrt2)) / kept;
  return std::clamp(f, 0.0, 1.0);
}

Result<std::shared_ptr<GaussianSampler>> NewGaussianSampler(std::shared_ptr<PRNG> prng, const Ring& ring,
                                                            DiscreteGaussian xe, bool montgomery) {
  // A negative Bound admits no draw (endless redraws); a negative Sigma gives
  // negative magnitudes; NaN or infinities defeat the bound test and the
  // integer conversion.
  if (!std::isfinite(xe.Sigma) || !std::isfinite(xe.Bound) || xe.Sigma < 0 || xe.Bound < 0)
    return Errorf("invalid DiscreteGaussian: Sigma and Bound must be finite and non-negative (Sigma={}, Bound={})",
                  xe.Sigma, xe.Bound);
  if (!IsWide(xe)) {
    // The 64-bit path converts Sigma*x + 0.5 (x accepted: Sigma*x <= Bound)
    // to an unsigned 64-bit integer.
    const double top = std::min(xe.Bound, xe.Sigma * kMaxFiniteNormal);
    if (top + 0.5 >= kTwo64)
      return Errorf("invalid DiscreteGaussian: samples of Sigma={} within Bound={} do not fit 64 bits", xe.Sigma,
                    xe.Bound);
  }
  // Every draw beyond the bound is drawn again: a bound far below Sigma
  // keeps so few that a sample takes without end.
  const double kept = GaussianKeptFraction(xe);
  if (!(kept >= kMinGaussianKeptFraction))
    return Errorf("invalid DiscreteGaussian: Bound={} keeps {:.3g} of the draws of Sigma={}, below 1/16: a sample "
                  "would take {:.3g} draws on average",
                  xe.Bound, kept, xe.Sigma, 1 / kept);
  return std::make_shared<GaussianSampler>(detail::BaseSampler{std::move(prng), ring}, detail::NewRandomBuffer(), xe, montgomery);
}

std::shared_ptr<Sampler> GaussianSampler::AtLevel(int level) const {
  detail::BaseSampler b = base_.AtLevel(level);
  std::shared_ptr<detail::RandomBuffer> buf = buf_;
  if constexpr (kLinux386) buf = std::make_shared<detail::RandomBuffer>(*buf_);  // same bytes, copied position
  return std::make_shared<GaussianSampler>(std::move(b), std::move(buf), xe_, montgomery_);
}

Poly GaussianSampler::ReadNew() {
  Poly p(base_.baseRing.N(), base_.baseRing.Level());
  Read(p);
  return p;
}

namespace {

// The buffer and read position held in registers for the length of a call.
struct Cursor {
  PRNG* prng;
  std::vector<uint8_t>* bytes;
  const uint8_t* data;
  int ptr;

  // Before every read of buffer bytes: refill when exhausted.
  void Ensure() {
    if (ptr == detail::RandomBuffer::kSize) [[unlikely]] {
      detail::ReadStream(*prng, *bytes);
      ptr = 0;
    }
  }
  // The uniform variate in [0, 1] of the next 8-byte group: its low 53 bits
  // (little-endian) over 2^53 - 1.
  double Uniform() {
    Ensure();
    const uint64_t v = LoadLE64(data + ptr) & ((uint64_t{1} << 53) - 1);
    ptr += 8;
    return static_cast<double>(v) / 9007199254740991.0;
  }
};

// The rest of a standard normal draw whose first group (layer i, magnitude
// x) fell outside its layer's rectangle: the base strip's tail or a wedge,
// then new groups until one is accepted. Rare, so kept out of line.
[[gnu::noinline]] double NormFloat64Slow(Cursor& cur, uint32_t i, double x, bool& sign) {
  using detail::kZigguratFn;
  using detail::kZigguratKn;
  using detail::kZigguratWn;
  for (;;) {
    if (i == 0) {
      // Base strip and tail beyond r (Marsaglia's tail method).
      for (;;) {
        const double u1 = cur.Uniform();
        const double u2 = cur.Uniform();
        x = -std::log(u1) * kInvR;
        const double y = -std::log(u2);
        if (y + y >= x * x) break;
      }
      return kR + x;
    }
    // Wedge: in 32-bit floating point.
    const float u = static_cast<float>(cur.Uniform());
    const float e = static_cast<float>(std::exp(-0.5 * x * x));
    if (kZigguratFn[i] + u * (kZigguratFn[i - 1] - kZigguratFn[i]) < e) return x;
    // A new group.
    cur.Ensure();
    const uint32_t w = LoadLE32(cur.data + cur.ptr);
    cur.ptr += 8;  // the other 4 bytes of the group are skipped
    i = w & 0x7F;
    const uint32_t j = w & 0x7FFFFFFF;
    sign = (w >> 31) != 0;
    x = static_cast<double>(kZigguratWn[i]) * static_cast<double>(j);
    if (j < kZigguratKn[i]) return x;
  }
}

// One standard normal draw (ziggurat, 128 layers): magnitude and sign bit.
// The first group is accepted most of the time, inline.
inline std::pair<double, bool> NormFloat64(Cursor& cur) {
  cur.Ensure();
  const uint32_t w = LoadLE32(cur.data + cur.ptr);
  cur.ptr += 8;  // the other 4 bytes of the group are skipped
  const uint32_t i = w & 0x7F;
  const uint32_t j = w & 0x7FFFFFFF;
  bool sign = (w >> 31) != 0;
  const double x = static_cast<double>(detail::kZigguratWn[i]) * static_cast<double>(j);
  if (j < detail::kZigguratKn[i]) [[likely]]
    return {x, sign};
  const double y = NormFloat64Slow(cur, i, x, sign);
  return {y, sign};
}

// The rounded magnitude sigma*x + 0.5 and the sign of the next draw within
// the bound.
inline uint64_t DrawRounded(Cursor& cur, double sigma, double bound, bool& sign) {
  double v;
  for (;;) {
    auto [x, s] = NormFloat64(cur);
    v = sigma * x;
    sign = s;
    if (v <= bound) break;  // also rejects NaN (Sigma 0 times an infinite tail draw)
  }
  // In [0, 2^64): checked at construction.
  return static_cast<uint64_t>(v + 0.5);
}

// Rows from the signed words t of the draws (c, or ~c for a negative one,
// c < q): c, or q - c without a branch on the random sign. out may be t.
void StoreFromSigned(const uint64_t* t, uint64_t* out, size_t n, uint64_t q) {
  for (size_t k = 0; k < n; ++k) {
    const uint64_t m = static_cast<uint64_t>(static_cast<int64_t>(t[k]) >> 63);
    const uint64_t c = t[k] ^ m;
    out[k] = c + ((q - c - c) & m);
  }
}

}  // namespace

std::pair<double, bool> GaussianSampler::normFloat64() {
  Cursor cur{base_.prng.get(), buf_->bytes.get(), buf_->bytes->data(), buf_->ptr};
  auto r = NormFloat64(cur);
  buf_->ptr = cur.ptr;
  return r;
}

template <class Combine>
void GaussianSampler::read(Poly& p) {
  const Ring& r = base_.baseRing;
  const int N = r.N();
  const int L = r.Level();
  detail::CheckPolyRows(p, L, N);

  // Fresh bytes at every call; the position is kept.
  detail::ReadStream(*base_.prng, *buf_->bytes);

  const auto& subRings = r.SubRings();
  if (IsWide(xe_)) {
    readWide<Combine>(p);
  } else {
    const double sigma = xe_.Sigma, bound = xe_.Bound;
    Cursor cur{base_.prng.get(), buf_->bytes.get(), buf_->bytes->data(), buf_->ptr};
    uint64_t qmin = ~uint64_t{0};
    for (int i = 0; i <= L; ++i) qmin = std::min(qmin, subRings[static_cast<size_t>(i)]->Modulus);
    if (std::is_same_v<Combine, detail::Store> && bound < 0x1p52 && static_cast<uint64_t>(bound) + 2 <= qmin) {
      // Every c (at most bound + 1) is below every modulus: the draws go to
      // the last row as c, or ~c when negative, and every row is then
      // written from it, row after row.
      uint64_t* t = p.Coeffs[static_cast<size_t>(L)].data();
      for (int j = 0; j < N; ++j) {
        bool sign;
        const uint64_t c = DrawRounded(cur, sigma, bound, sign);
        t[j] = c ^ (uint64_t{sign} - 1);
      }
      for (int i = 0; i <= L; ++i) {  // the last row, in place, last
        const uint64_t q = subRings[static_cast<size_t>(i)]->Modulus;
        StoreFromSigned(t, p.Coeffs[static_cast<size_t>(i)].data(), static_cast<size_t>(N), q);
      }
    } else {
      for (int j = 0; j < N; ++j) {
        bool sign;
        const uint64_t c = DrawRounded(cur, sigma, bound, sign);
        const uint64_t negMask = uint64_t{sign} - 1;  // all ones for a negative draw
        for (int i = 0; i <= L; ++i) {
          const uint64_t q = subRings[static_cast<size_t>(i)]->Modulus;
          // c < q whenever Bound + 1 < q; larger bounds are reduced first.
          const uint64_t cq = c < q ? c : c % q;
          uint64_t& dst = p.Coeffs[static_cast<size_t>(i)][static_cast<size_t>(j)];
          // sign ? cq : q - cq, without a branch on the random sign.
          dst = Combine::Combine(dst, cq + ((q - cq - cq) & negMask), q);
        }
      }
    }
    buf_->ptr = cur.ptr;
  }

  if (montgomery_) {
    for (int i = 0; i <= L; ++i) {
      const SubRing& s = *subRings[static_cast<size_t>(i)];
      uint64_t* row = p.Coeffs[static_cast<size_t>(i)].data();
      for (int j = 0; j < N; ++j) row[j] = MForm(row[j], s.Modulus, s.BRedConstant);
    }
  }
}

template <class Combine>
void GaussianSampler::readWide(Poly& p) {
  const Ring& r = base_.baseRing;
  const int N = r.N();
  const int L = r.Level();
  const auto& subRings = r.SubRings();
  std::vector<mpz_class> moduli;
  for (int i = 0; i <= L; ++i) moduli.push_back(utils::bignum::NewIntU64(subRings[static_cast<size_t>(i)]->Modulus));
  mpz_class B(std::trunc(xe_.Bound));  // finite: checked at construction
  mpz_class c, d, v;
  for (int j = 0; j < N; ++j) {
    bool sign;
    for (;;) {
      auto [x, s] = normFloat64();
      sign = s;
      const double f = xe_.Sigma * x + 0.5;
      if (!std::isfinite(f)) continue;  // an infinite tail draw is beyond any finite bound
      c = mpz_class(std::trunc(f));
      d = c >> 53;
      if (sgn(d) > 0) c += UniformBelow(*base_.prng, d);
      if (c <= B) break;
    }
    if (!sign) c = -c;
    for (int i = 0; i <= L; ++i) {
      mpz_fdiv_r(v.get_mpz_t(), c.get_mpz_t(), moduli[static_cast<size_t>(i)].get_mpz_t());
      const uint64_t q = subRings[static_cast<size_t>(i)]->Modulus;
      uint64_t& dst = p.Coeffs[static_cast<size_t>(i)][static_cast<size_t>(j)];
      dst = Combine::Combine(dst, utils::bignum::LowU64(v), q);
    }
  }
}

template void GaussianSampler::read<detail::Store>(Poly&);
template void GaussianSampler::read<detail::AddCRed>(Poly&);

}  // namespace pelorin::ring
