/*
 * Tests the arbitrary-precision complex type: building one from doubles, integers or another
 * Complex at a requested precision, queries that read the parts, per-part arithmetic and
 * ComplexMultiplier. The multiplier keeps scratch values whose precision is fixed by its first
 * product. Most results are compared through Complex128, so each expected value is chosen to be
 * exact in doubles.
 */
#include "pelorin/utils/bignum/complex.hpp"

#include <gtest/gtest.h>

namespace pelorin::utils::bignum {
namespace {

// Defaults to 64 bits, so the small integers and halves used below are held exactly and compare
// exactly as doubles.
Complex C(double re, double im, uint32_t p = 64) { return ToComplex(std::complex<double>(re, im), p); }

TEST(Complex, ToComplexOfEachKind) {
  const Complex a = ToComplex(std::complex<double>(1.5, -2), 128);
  EXPECT_EQ(a.Complex128(), std::complex<double>(1.5, -2));
  EXPECT_EQ(a.Real().Prec(), 128u);
  EXPECT_EQ(a.Imag().Prec(), 128u);

  const Complex b = ToComplex(-3, 128);
  EXPECT_EQ(b.Complex128(), std::complex<double>(-3, 0));
  EXPECT_EQ(b.Imag().Prec(), 128u);
  EXPECT_TRUE(b.IsReal());

  // 2^64 - 1 needs all 64 bits, so it round-trips only because the precision is 64; likewise 2^64
  // fits in 80.
  EXPECT_EQ(ToComplex(uint64_t{18446744073709551615ULL}, 64).Uint64(), 18446744073709551615ULL);
  EXPECT_EQ(ToComplex(NewInt("0x10000000000000000"), 80).Int(), NewInt("0x10000000000000000"));
  // A Complex is copied and rounded to the new precision.
  const Complex third(Float(1, 128) / Float(3, 128), Float(2, 128));
  // Rounding 1/3 to 24 bits gives the single-precision 1/3, whose significand is also 24 bits,
  // while the 128-bit source is left as it was.
  const Complex r = ToComplex(third, 24);
  EXPECT_EQ(r.Prec(), 24u);
  EXPECT_EQ(r.Real().Float64(), static_cast<double>(1.0f / 3.0f));
  EXPECT_EQ(third.Prec(), 128u);
  EXPECT_THROW(ToComplex(std::numeric_limits<double>::quiet_NaN(), 64), Fault);
}

TEST(Complex, Queries) {
  // Uint64 and Int read the real part only and truncate: -5 clamps to 0, 7.9 gives 7, -2.7 gives
  // -2.
  EXPECT_EQ(C(-5, 0).Uint64(), 0u);
  EXPECT_EQ(C(7.9, 1).Uint64(), 7u);
  EXPECT_EQ(C(-2.7, 0).Int(), -2);
  // The imaginary part counts too: (2, 3) is integral, (2, 0.5) is not.
  EXPECT_TRUE(C(2, 3).IsInt());
  EXPECT_FALSE(C(2, 0.5).IsInt());
  EXPECT_TRUE(Complex().IsReal());
  EXPECT_EQ(Complex().Prec(), 0u);
  // Prec reports the larger of the two parts' precisions, 200 here.
  EXPECT_EQ(Complex(Float(1, 53), Float(1, 200)).Prec(), 200u);
  EXPECT_EQ(C(1.5, -2).String(), "(1.5, -2)");
}

TEST(Complex, ArithmeticPerPart) {
  Complex x = C(1, 2);
  x.Add(x, C(3, 4));
  EXPECT_EQ(x.Complex128(), std::complex<double>(4, 6));
  x.Sub(x, C(10, 1));
  EXPECT_EQ(x.Complex128(), std::complex<double>(-6, 5));

  Complex n;
  // Negating (0, 1) gives a real part of -0, so the sign bit is set though the value is zero.
  n.Neg(C(0, 1));
  EXPECT_TRUE(n.Real().IsZero());
  EXPECT_TRUE(n.Real().Signbit());
  EXPECT_EQ(n.Imag().Float64(), -1);

  // Set rounds into the receiver's precisions; a fresh receiver takes a's.
  Complex small = C(0, 0, 8);
  small.Set(C(1.0 / 3.0, 1, 128));
  EXPECT_EQ(small.Prec(), 8u);
  Complex fresh;
  fresh.Set(C(1, 1, 100));
  EXPECT_EQ(fresh.Prec(), 100u);

  Complex y = C(1.0 / 3.0, 0.1, 53);
  y.SetPrec(4);
  EXPECT_EQ(y.Real().Prec(), 4u);
  // 1/3 is 0.0101010... in binary; at 4 bits 1010 rounds up to 1011, giving 0.01011 = 0.34375.
  EXPECT_EQ(y.Real().Float64(), 0.34375);

  // Copies and clones are independent.
  Complex z = y.Clone();
  z.Add(z, z);
  EXPECT_EQ(y.Real().Float64(), 0.34375);
}

TEST(ComplexMultiplier, ProductsAndAliasing) {
  ComplexMultiplier mul;
  struct Case {
    std::complex<double> a, b, want;
  };
  // The cases cover each shortcut by which operand has a zero imaginary part.
  const Case cases[] = {
      {{1, 2}, {3, 4}, {-5, 10}},  // neither real
      {{2, 0}, {3, 4}, {6, 8}},    // a real
      {{3, 4}, {2, 0}, {6, 8}},    // b real
      {{2, 0}, {3, 0}, {6, 0}},    // both real
      {{0, 1}, {0, 1}, {-1, 0}},
  };
  for (const Case& c : cases) {
    // The output starts as (7, 8) so that stale contents must be fully overwritten.
    Complex out = C(7, 8);
    mul.Mul(C(c.a.real(), c.a.imag()), C(c.b.real(), c.b.imag()), out);
    EXPECT_EQ(out.Complex128(), c.want) << c.a << c.b;
    // c = a and c = b.
    Complex a = C(c.a.real(), c.a.imag());
    mul.Mul(a, C(c.b.real(), c.b.imag()), a);
    EXPECT_EQ(a.Complex128(), c.want) << "c=a " << c.a << c.b;
    Complex b = C(c.b.real(), c.b.imag());
    mul.Mul(C(c.a.real(), c.a.imag()), b, b);
    EXPECT_EQ(b.Complex128(), c.want) << "c=b " << c.a << c.b;
    // c = a = b.
    Complex s = C(c.a.real(), c.a.imag());
    // Full aliasing; the expected square comes from std::complex.
    mul.Mul(s, s, s);
    EXPECT_EQ(s.Complex128(), c.a * c.a) << "square " << c.a;
  }
}

TEST(ComplexMultiplier, ScratchKeepsFirstPrecision) {
  ComplexMultiplier mul;
  Complex out;
  mul.Mul(C(1, 1, 64), C(1, 1, 64), out);  // scratch now at 64 bits
  EXPECT_EQ(out.Prec(), 64u);
  // (1 + 2^-100 + i)(1 + i): real part 2^-100 exactly, but the 64-bit scratch
  // rounds 1 + 2^-100 to 1 first.
  Complex a(Float(1, 256), Float(1, 256));
  a.Real().Add(a.Real(), Float(1, 256).SetMantExp(Float(1, 256), -100));
  Complex c = C(0, 0, 256);
  // The exact real part is (1 + 2^-100) - 1 = 2^-100, but the scratch fixed at 64 bits rounds 1 +
  // 2^-100 to 1 first, leaving 0.
  mul.Mul(a, C(1, 1, 256), c);
  EXPECT_TRUE(c.Real().IsZero());
  // A fresh multiplier at 256 bits keeps it.
  ComplexMultiplier wide;
  // This multiplier's first product is at 256 bits, so its scratch keeps 2^-100.
  wide.Mul(a, C(1, 1, 256), c);
  EXPECT_EQ(c.Real(), Float(1, 256).SetMantExp(Float(1, 256), -100));
}

}  // namespace
}  // namespace pelorin::utils::bignum
