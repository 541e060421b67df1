#pragma once
// Arbitrary-precision binary floating point on MPFR.
//
// Precision rules (every operation rounds to nearest, ties to even):
// * A float has a precision in bits. An operation that writes into a float
//   whose precision is set rounds the result to that precision.
// * A fresh float (made by `Float()`, value 0) has no precision yet. The first
//   result written into it gives it a precision, which it then keeps:
//     - Add, Sub, Mul, Quo: the larger precision of the two operands;
//     - Set, Neg, Abs, Sqrt: the operand's precision;
//     - SetDouble: 53; SetInt64, SetUint64, SetString: 64;
//     - SetInt: the bit length of the integer, at least 64.
//   So scratch floats take the precision of the first operands that reach
//   them and keep it for every later result.
// * NaN is never a value: an operation that would produce it (0/0, inf - inf,
//   a NaN double, ...) is a programming fault.
//
// Floats are values: copying a Float copies its value and precision.
#include <cmath>
#include <cstdint>  // before <mpfr.h>: enables mpfr_get_uj / mpfr_set_sj

#include <gmpxx.h>
#include <mpfr.h>

#include <compare>
#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::utils::bignum {

class Float {
 public:
  static constexpr std::string_view kTypeName = "*big.Float";

  // A fresh float: value 0, precision unset.
  Float() noexcept;
  // Value rounded to prec bits. A prec of 0 leaves the precision to the
  // fresh-float rule of the value's kind (53 for a double, 64 for integers...).
  Float(double v, uint32_t prec);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Float(T v, uint32_t prec) : Float() {
    InitPrec(prec);
    if constexpr (std::is_signed_v<T>) {
      SetInt64(static_cast<int64_t>(v));
    } else {
      SetUint64(static_cast<uint64_t>(v));
    }
  }
  Float(const mpz_class& v, uint32_t prec);
  Float(const Float& v, uint32_t prec);
  // Parses a number text (see SetString); an invalid text is a programming
  // fault. Use ParseFloat for text from outside.
  Float(std::string_view text, uint32_t prec);
  Float(const char* text, uint32_t prec) : Float(std::string_view(text), prec) {}

  Float(const Float& o);
  Float(Float&& o) noexcept;
  Float& operator=(const Float& o);
  Float& operator=(Float&& o) noexcept;
  ~Float();
  // Exchanges two floats without allocating (a move through a temporary
  // would initialise a fresh one).
  friend void swap(Float& a, Float& b) noexcept {
    mpfr_swap(a.v_, b.v_);
    std::swap(a.prec_, b.prec_);
  }

  // --- Setters: the receiver is the destination; each returns the receiver.
  Float& Set(const Float& x);
  Float& SetDouble(double v);
  Float& SetInt64(int64_t v);
  Float& SetUint64(uint64_t v);
  Float& SetInt(const mpz_class& v);
  // Reads a number text: an optional sign, then "Inf"/"inf", a decimal
  // mantissa with an optional exponent ("e" powers of ten, "p" powers of two),
  // or a "0x"/"0b" mantissa with an optional "p" exponent. The value is
  // rounded to the receiver's precision (64 when fresh). On error the
  // receiver is unchanged.
  Error SetString(std::string_view text);
  // Changes the precision, rounding the value. 0 makes the float fresh again
  // (its value becomes a signed zero, infinities stay).
  Float& SetPrec(uint32_t prec);
  // Receiver = mant * 2^exp (rounded like Set).
  Float& SetMantExp(const Float& mant, int64_t exp);

  Float& Add(const Float& a, const Float& b);
  Float& Sub(const Float& a, const Float& b);
  Float& Mul(const Float& a, const Float& b);
  Float& Quo(const Float& a, const Float& b);
  Float& Neg(const Float& a);
  Float& Abs(const Float& a);
  Float& Sqrt(const Float& a);

  // --- Queries.
  // The precision in bits (0 for a fresh float).
  uint32_t Prec() const noexcept { return prec_; }
  int Sign() const noexcept { return mpfr_sgn(v_); }
  bool Signbit() const noexcept { return mpfr_signbit(v_) != 0; }
  bool IsZero() const noexcept { return mpfr_zero_p(v_) != 0; }
  bool IsInf() const noexcept { return mpfr_inf_p(v_) != 0; }
  bool IsInt() const noexcept { return mpfr_integer_p(v_) != 0; }
  // -1, 0 or +1 (-0 and +0 are equal).
  int Cmp(const Float& o) const noexcept;

  // Nearest double, ties to even (infinities stay infinite).
  double Float64() const noexcept;
  // Truncated toward zero and saturated to the type's range (infinities give
  // the range's ends).
  uint64_t Uint64() const noexcept;
  int64_t Int64() const noexcept;
  // Truncated toward zero; an infinite value gives 0.
  mpz_class Int() const;

  // Text forms:
  //   'e': d.ddde+XX with `digits` digits after the point;
  //   'f': ddd.ddd with `digits` digits after the point;
  //   'g': `digits` significant digits, trailing zeros removed, exponent form
  //        when the decimal exponent is below -4 or at least `digits`;
  //   'x': 0x1.hhhp+XX with `digits` hexadecimal digits after the point.
  // Decimal digits are rounded to nearest, ties to even. Infinities are
  // "+Inf" and "-Inf". Other formats or negative digits are a fault.
  std::string Text(char format, int digits) const;
  // Text('g', 10).
  std::string String() const { return Text('g', 10); }

  // Raw access for MPFR calls not wrapped here. Writing through it bypasses
  // the precision rules: the precision of the raw value must stay Prec()
  // (or 1 bit for a fresh float) and its value must not be NaN.
  mpfr_srcptr get() const noexcept { return v_; }
  mpfr_ptr get_raw() noexcept { return v_; }

  // --- Operators. Binary operators return a fresh result (larger precision
  // of the operands); compound ones write into the left operand.
  friend Float operator+(const Float& a, const Float& b) { return Float().Add(a, b); }
  friend Float operator-(const Float& a, const Float& b) { return Float().Sub(a, b); }
  friend Float operator*(const Float& a, const Float& b) { return Float().Mul(a, b); }
  friend Float operator/(const Float& a, const Float& b) { return Float().Quo(a, b); }
  friend Float operator-(const Float& a) { return Float().Neg(a); }
  Float& operator+=(const Float& b) { return Add(*this, b); }
  Float& operator-=(const Float& b) { return Sub(*this, b); }
  Float& operator*=(const Float& b) { return Mul(*this, b); }
  Float& operator/=(const Float& b) { return Quo(*this, b); }
  friend bool operator==(const Float& a, const Float& b) noexcept { return a.Cmp(b) == 0; }
  friend std::weak_ordering operator<=>(const Float& a, const Float& b) noexcept {
    const int c = a.Cmp(b);
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }

 private:
  // Gives a fresh float the precision p (keeping its zero or infinity).
  void Prepare(uint32_t p);
  // For constructors: set the precision when p > 0.
  void InitPrec(uint32_t p);
  void CheckNaN(const char* op);

  mpfr_t v_;
  uint32_t prec_ = 0;
};

// Parses a number text (grammar of Float::SetString) into a new float of
// precision prec (64 when prec is 0).
Result<Float> ParseFloat(std::string_view text, uint32_t prec);

// A float of precision prec holding 0.
inline Float NewFloat(uint32_t prec) { return Float(0.0, prec); }
// A float of precision prec holding v rounded to prec bits.
template <class T>
Float NewFloat(const T& v, uint32_t prec) {
  return Float(v, prec);
}

// x truncated toward zero; an infinite x gives 0.
inline mpz_class NewInt(const Float& x) { return x.Int(); }

// pi rounded to prec bits, read from its first 1000 decimals (beyond about
// 3,322 bits the extra bits carry no information).
Float Pi(uint32_t prec);
// The natural logarithm of 2 rounded to prec bits, read from its value
// rounded to 1233 decimals (informative up to about 4,096 bits).
Float Log2(uint32_t prec);
// log2 of a positive float in double precision, from its leading bits and
// exponent (for messages and bounds; no allocation).
inline double Log2Approx(const Float& v) {
  long e = 0;
  const double mant = mpfr_get_d_2exp(&e, v.get(), MPFR_RNDN);
  return static_cast<double>(e) + std::log2(mant);
}
// cos x at the precision p of x (p >= 4), by repeated angle doubling:
// with k = floor(p/2) - 1, c = (x 2^-k)^2 approximates 4 sin^2(x 2^-k / 2);
// k steps of c <- c (4 - c) double the angle; the result is 1 - c/2.
// Every intermediate is rounded to p bits.
Float Cos(const Float& x);
// Natural logarithm and exponential, correctly rounded to the precision of x.
Float Log(const Float& x);
Float Exp(const Float& x);

// MPFR keeps caches for each thread (constants such as pi and log 2, and a
// pool of integers for its series) that only that thread can free. Code that
// calls MPFR's transcendental functions (log, exp, cos, log2, ...) calls this
// first: the calling thread then frees its caches when it ends. Otherwise
// every thread of a host that, say, made an operator would leave them behind.
void FreeMpfrCachesAtThreadEnd() noexcept;
// Makes now what FreeMpfrCachesAtThreadEnd would make on its first call in
// the process (the key of its per-thread holder), for a library that makes
// its statics when it is loaded.
void MakeMpfrCacheReleaseKey() noexcept;

}  // namespace pelorin::utils::bignum

template <>
struct fmt::formatter<pelorin::utils::bignum::Float> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const pelorin::utils::bignum::Float& x, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(x.String(), ctx);
  }
};
