#pragma once
// Arbitrary-precision complex numbers: two Floats (real, imaginary) under the
// precision rules of float.hpp. A fresh part (precision unset) holds 0.
//
// Complex is a value: copies are independent (Clone is kept for symmetry
// with Polynomial). Code that must share one number between holders keeps a
// std::shared_ptr<Complex>, as polynomial coefficients do.
#include <algorithm>
#include <complex>
#include <concepts>
#include <string>

#include "pelorin/utils/bignum/float.hpp"

namespace pelorin::utils::bignum {

class Complex {
 public:
  static constexpr std::string_view kTypeName = "*bignum.Complex";

  // Two fresh parts (value 0, precision unset).
  Complex() = default;
  Complex(Float re, Float im) : re_(std::move(re)), im_(std::move(im)) {}

  // Exchanges two values without allocating.
  friend void swap(Complex& a, Complex& b) noexcept {
    swap(a.re_, b.re_);
    swap(a.im_, b.im_);
  }

  Float& Real() noexcept { return re_; }
  const Float& Real() const noexcept { return re_; }
  Float& Imag() noexcept { return im_; }
  const Float& Imag() const noexcept { return im_; }

  // The receiver is the destination of each operation; each returns it.
  // Both parts <- those of a (rounded to the receiver's precisions).
  Complex& Set(const Complex& a);
  Complex& SetComplex128(std::complex<double> a);
  Complex& Add(const Complex& a, const Complex& b);
  Complex& Sub(const Complex& a, const Complex& b);
  // Each part set from a, then its sign flipped.
  Complex& Neg(const Complex& a);
  // Sets the precision of both parts, rounding their values.
  Complex& SetPrec(uint32_t p);

  // The larger of the two parts' precisions.
  uint32_t Prec() const noexcept { return std::max(re_.Prec(), im_.Prec()); }
  Complex Clone() const { return *this; }
  bool IsInt() const noexcept { return re_.IsInt() && im_.IsInt(); }
  // True when the imaginary part is zero.
  bool IsReal() const noexcept { return im_.IsZero(); }
  std::complex<double> Complex128() const noexcept { return {re_.Float64(), im_.Float64()}; }
  // The real part truncated toward zero, saturated to [0, 2^64 - 1].
  uint64_t Uint64() const noexcept { return re_.Uint64(); }
  // The real part truncated toward zero.
  mpz_class Int() const { return re_.Int(); }

  // "(re, im)" with Float::String of each part.
  std::string String() const;

 private:
  Float re_;
  Float im_;
};

// Multiplies complex numbers without making floats: four scratch floats that
// start fresh and keep the precision of the first operands that reach them.
// Belongs to one thread.
class ComplexMultiplier {
 public:
  ComplexMultiplier() = default;

  // c <- a * b; c may be a or b. Real operands (zero imaginary part) take
  // shortcuts of two products:
  //   a real, b not:   c.im <- a.re b.im, then c.re <- a.re b.re
  //   both real:       c.re <- a.re b.re, then c.im <- 0
  //   neither real:    tmp0..3 <- re re, im im, re im, im re;
  //                    c.re <- tmp0 - tmp1, c.im <- tmp2 + tmp3
  //   a not, b real:   c.im <- a.im b.re, then c.re <- a.re b.re
  // The order of the writes keeps the product right when c aliases a or b.
  void Mul(const Complex& a, const Complex& b, Complex& c);

 private:
  Float tmp0_, tmp1_, tmp2_, tmp3_;
};

// A Complex of two fresh parts, and a multiplier of four fresh scratch floats.
inline Complex NewComplex() { return Complex(); }
inline ComplexMultiplier NewComplexMultiplier() { return ComplexMultiplier(); }

// A new Complex of precision p from a value. Real kinds give an imaginary
// part 0 of precision p; a Complex gives copies of both parts rounded to p.
Complex ToComplex(double v, uint32_t p);
Complex ToComplex(std::complex<double> v, uint32_t p);
Complex ToComplex(const mpz_class& v, uint32_t p);
Complex ToComplex(const Float& v, uint32_t p);
Complex ToComplex(const Complex& v, uint32_t p);
template <std::integral T>
  requires(!std::same_as<T, bool>)
Complex ToComplex(T v, uint32_t p) {
  return Complex(Float(v, p), Float(0.0, p));
}

}  // namespace pelorin::utils::bignum
