/*
 * Tests the MPFR-backed Float: how a fresh value of precision 0 takes its precision from its first
 * result, rounding into a set precision, NaN results raised as Fault, clamping conversions, the
 * string grammar and Text formatting. Pi, Log2, Cos, Log and Exp are checked against MPFR's own
 * routines or known answers. The last test checks through GmpBytesLeftBy that a short-lived thread
 * using Log and Exp leaves no GMP memory allocated.
 */
#include "pelorin/utils/bignum/float.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "pelorin/utils/bignum/gmp_bytes.hpp"

namespace pelorin::utils::bignum {
namespace {

// MPFR's own constants, as an independent reference.
Float MpfrConst(int (*fn)(mpfr_ptr, mpfr_rnd_t), uint32_t p) {
  // Created at p and filled round-to-nearest, so the reference has exactly the precision under
  // test.
  Float r(0.0, p);
  fn(r.get_raw(), MPFR_RNDN);
  return r;
}

TEST(Float, FreshFloatTakesPrecisionFromFirstResult) {
  const Float a53(1.0, 53), b128(3.0, 128);
  EXPECT_EQ(Float().Prec(), 0u);
  // A fresh result takes the larger operand precision, 128 here.
  EXPECT_EQ(Float().Add(a53, b128).Prec(), 128u);
  EXPECT_EQ(Float().Mul(b128, a53).Prec(), 128u);
  EXPECT_EQ(Float().Set(a53).Prec(), 53u);
  EXPECT_EQ(Float().Neg(b128).Prec(), 128u);
  // The kind of the source sets the precision: 53 for a double, 64 for 64-bit integers, and as
  // many bits as a big integer needs (2^128 needs 129) but at least 64.
  EXPECT_EQ(Float().SetDouble(0.1).Prec(), 53u);
  EXPECT_EQ(Float().SetInt64(-7).Prec(), 64u);
  EXPECT_EQ(Float().SetUint64(7).Prec(), 64u);
  EXPECT_EQ(Float().SetInt(NewInt("0x100000000000000000000000000000000")).Prec(), 129u);
  EXPECT_EQ(Float().SetInt(NewInt(5)).Prec(), 64u);
  Float s;
  ASSERT_TRUE(s.SetString("0.1").Ok());
  EXPECT_EQ(s.Prec(), 64u);
  // The operator form follows the same rule.
  EXPECT_EQ((a53 * b128).Prec(), 128u);
  // Constructors with precision 0 leave it to the value's kind.
  EXPECT_EQ(Float(0.5, 0).Prec(), 53u);
  EXPECT_EQ(Float(int64_t{5}, 0).Prec(), 64u);
}

TEST(Float, ScratchKeepsItsFirstPrecision) {
  Float scratch;
  // The first product fixes this scratch at 8 bits; later wider inputs are rounded into it.
  scratch.Mul(Float(3, 8), Float(5, 8));
  ASSERT_EQ(scratch.Prec(), 8u);
  // 1 + 2^-100 at 256 bits rounds to 1 in the 8-bit scratch.
  Float x("1", 256);
  x.SetMantExp(Float(1, 256), -100).Add(x, Float(1, 256));
  scratch.Mul(x, Float(1, 256));
  EXPECT_EQ(scratch.Prec(), 8u);
  EXPECT_EQ(scratch, Float(1, 8));
  // A float of set precision rounds to it, ties to even: 2^53 + 1 -> 2^53.
  Float d(0.0, 53);
  // At 53 bits the spacing near 2^53 is 2, so 2^53 + 1 ties between 2^53 and 2^53 + 2 and goes to
  // the even significand 2^53; 2^53 + 3 likewise goes to 2^53 + 4.
  d.SetUint64((uint64_t{1} << 53) + 1);
  EXPECT_EQ(d.Uint64(), uint64_t{1} << 53);
  d.SetUint64((uint64_t{1} << 53) + 3);
  EXPECT_EQ(d.Uint64(), (uint64_t{1} << 53) + 4);
}

TEST(Float, SetPrecRoundsAndZeroMakesFresh) {
  Float x(1.0 / 3.0, 53);
  x.SetPrec(4);
  EXPECT_EQ(x.Prec(), 4u);
  EXPECT_EQ(x.Float64(), 0.34375);  // 0.01011 binary
  // Precision 0 zeroes the value and makes it fresh again, so the next Add sets 64.
  x.SetPrec(0);
  EXPECT_EQ(x.Prec(), 0u);
  EXPECT_TRUE(x.IsZero());
  EXPECT_EQ(x.Add(x, Float(2, 64)).Prec(), 64u);
}

TEST(Float, CopiesAreIndependent) {
  Float a(1.5, 64);
  // Copy and move give independent values; assigning a default Float resets precision to 0.
  Float b = a;
  b.Add(b, b);
  EXPECT_EQ(a.Float64(), 1.5);
  EXPECT_EQ(b.Float64(), 3.0);
  Float c = std::move(b);
  EXPECT_EQ(c.Float64(), 3.0);
  EXPECT_EQ(c.Prec(), 64u);
  a = c;
  EXPECT_EQ(a.Float64(), 3.0);
  a = Float();
  EXPECT_EQ(a.Prec(), 0u);
}

TEST(Float, NaNIsAFault) {
  const Float inf("Inf", 64), zero(0.0, 64);
  // Each operation here would give NaN (Inf - Inf, 0/0, 0 * Inf, sqrt(-1)), and each throws
  // instead.
  EXPECT_THROW(Float().Sub(inf, inf), Fault);
  EXPECT_THROW(Float().Quo(zero, zero), Fault);
  EXPECT_THROW(Float().Mul(zero, inf), Fault);
  EXPECT_THROW(Float(std::numeric_limits<double>::quiet_NaN(), 64), Fault);
  EXPECT_THROW(Float().Sqrt(Float(-1, 64)), Fault);
  // A non-zero over zero is an infinity, as in IEEE arithmetic.
  EXPECT_TRUE(Float().Quo(Float(1, 64), zero).IsInf());
}

TEST(Float, Conversions) {
  // Uint64 clamps: negatives give 0, fractions truncate, values beyond range and +Inf give the
  // maximum; Int64 clamps below to the minimum and NewInt of -Inf gives 0.
  EXPECT_EQ(Float(-5, 64).Uint64(), 0u);
  EXPECT_EQ(Float(3.9, 64).Uint64(), 3u);
  EXPECT_EQ(Float("1e30", 128).Uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Float("Inf", 64).Uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Float(std::numeric_limits<uint64_t>::max(), 64).Uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Float("-1e30", 128).Int64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Float(std::numeric_limits<int64_t>::min(), 64).Int64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Float(-2.7, 64).Int(), -2);
  EXPECT_EQ(NewInt(Float(-2.7, 64)), -2);
  EXPECT_EQ(NewInt(Float("-Inf", 64)), 0);
  // 10^40 is exact at 200 bits, since 5^40 needs fewer than 100 bits.
  EXPECT_EQ(Float("1e40", 200).Int(), NewInt("10000000000000000000000000000000000000000"));
  // Nearest double, ties to even: 1 + 2^-53 -> 1; a hair above -> 1 + 2^-52.
  EXPECT_EQ(Float("0x1.00000000000008p0", 200).Float64(), 1.0);
  EXPECT_EQ(Float("0x1.00000000000008000001p0", 200).Float64(), 1.0 + 0x1p-52);
  // Exact 64-bit integers in both directions (the 32-bit build's long is 32 bits).
  const mpz_class big = NewInt("0xfedcba9876543210");
  // A value above 2^63 checks that conversions keep all 64 bits in both directions.
  EXPECT_EQ(Float(big, 64).Uint64(), 0xfedcba9876543210ULL);
  EXPECT_EQ(Float(0xfedcba9876543210ULL, 64).Int(), big);
}

TEST(Float, ParseGrammar) {
  struct Case {
    const char* text;
    double want;
  };
  // The grammar takes hex and 0b binary with optional p exponents, a p exponent on decimals (1.5p3
  // = 12), leading zeros as decimal (017 = 17) and signed zero; 1e-400 compares as 0 once
  // converted to a double.
  const Case ok[] = {
      {"1.5e3", 1500},   {"-2", -2},     {"+2", 2},          {".5", 0.5},       {"5.", 5},
      {"0x1.8p1", 3},    {"0X10", 16},   {"0x.8", 0.5},      {"1.5p3", 12},     {"0b101", 5},
      {"0b1.1p-1", 0.75}, {"12E-1", 1.2}, {"017", 17},       {"1e-400", 0.0}, {"-0", -0.0},
  };
  for (const Case& c : ok) {
    Result<Float> r = ParseFloat(c.text, 64);
    ASSERT_TRUE(r.Ok()) << c.text << ": " << r.Err().Message();
    EXPECT_EQ(r.Value().Float64(), c.want) << c.text;
  }
  EXPECT_TRUE(ParseFloat("-Inf", 64).Value().IsInf());
  EXPECT_TRUE(ParseFloat("-0", 64).Value().Signbit());
  // Refused: surrounding spaces, NaN in any case, "infinity", empty exponents or mantissas,
  // doubled signs and digits outside the base.
  for (const char* bad : {"", "1e", "abc", "1.5x", " 1", "1 ", "nan", "NaN", "0x", ".", "e5", "0x1g", "--1", "1e+",
                          "0x1p", "infinity", "0b2"}) {
    Result<Float> r = ParseFloat(bad, 64);
    EXPECT_FALSE(r.Ok()) << '"' << bad << '"';
  }
  // A failed read leaves the receiver as it was.
  Float f;
  // The failed read leaves the fresh receiver at precision 0.
  EXPECT_FALSE(f.SetString("x").Ok());
  EXPECT_EQ(f.Prec(), 0u);
  EXPECT_THROW(Float("not a number", 64), Fault);
}

TEST(Float, ParseRoundsCorrectly) {
  // 0.1 at 53 bits is the double 0.1; at 24 bits the float 0.1f.
  EXPECT_EQ(Float("0.1", 53).Float64(), 0.1);
  EXPECT_EQ(Float("0.1", 24).Float64(), static_cast<double>(0.1f));
}

TEST(Float, Text) {
  struct Case {
    Float x;
    char fmt;
    int digits;
    const char* want;
  };
  // Text rounds decimal output ties to even (25 to 2e+01, 0.125 to 0.12, 2.5 to 2); 'g' drops
  // trailing zeros and switches to exponent form once the exponent reaches the digit count (1e10
  // at 10 digits); infinities print as +Inf or -Inf whatever the format.
  const Case cases[] = {
      {Float(1.5, 64), 'e', 3, "1.500e+00"},
      {Float(1, 128), 'e', 39, "1.000000000000000000000000000000000000000e+00"},
      {Float(25, 64), 'e', 0, "2e+01"},  // ties to even
      {Float(35, 64), 'e', 0, "4e+01"},
      {Float(-0.000123, 53), 'e', 2, "-1.23e-04"},
      {Float("1e100", 128), 'e', 1, "1.0e+100"},
      {Float(0.0, 64), 'e', 2, "0.00e+00"},
      {Float(-0.0, 64), 'e', 1, "-0.0e+00"},
      {Float(0.125, 64), 'f', 2, "0.12"},
      {Float(0.375, 64), 'f', 2, "0.38"},
      {Float(2.5, 64), 'f', 0, "2"},
      {Float(-0.0001, 64), 'f', 2, "-0.00"},
      {Float(1e20, 64), 'f', 0, "100000000000000000000"},
      {Float(3.14159, 64), 'f', 3, "3.142"},
      {Float(1e6, 64), 'g', 10, "1000000"},
      {Float(1e10, 64), 'g', 10, "1e+10"},
      {Float(123456, 64), 'g', 10, "123456"},
      {Float(0.0001, 53), 'g', 10, "0.0001"},
      {Float(0.00001, 53), 'g', 10, "1e-05"},
      {Float(2.5, 64), 'g', 10, "2.5"},
      {Float(1, 64) / Float(3, 64), 'g', 10, "0.3333333333"},
      {Float(0.0, 64), 'g', 10, "0"},
      {Float(1.5, 64), 'x', 3, "0x1.800p+00"},
      {Float(-3, 64), 'x', 3, "-0x1.800p+01"},
      {Float(1024, 64), 'x', 0, "0x1p+10"},
      {Float(0.0, 64), 'x', 2, "0x0.00p+00"},
      {Float(0x1.fffp-200, 64), 'x', 2, "0x1.00p-199"},  // rounds up into the next binade
      {Float("Inf", 64), 'e', 3, "+Inf"},
      {Float("-Inf", 64), 'f', 3, "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.x.Text(c.fmt, c.digits), c.want) << c.fmt << c.digits;
  }
  EXPECT_EQ(Float(0.1, 53).String(), "0.1");
  EXPECT_EQ(fmt::format("{}", Float(2.5, 64)), "2.5");
  // An unknown format letter is a Fault, not an error result.
  EXPECT_THROW((void)Float(1, 64).Text('q', 2), Fault);
}

TEST(Float, HexTextReadsBack) {
  const Float x = Float(1, 128) / Float(3, 128);
  const std::string t = x.Text('x', 32);
  EXPECT_EQ(t.size(), 40u);  // 0x1. + 32 digits + p-02
  // 32 hex digits hold 128 fraction bits, plus the leading 1 makes 129, so reading at 129 bits
  // recovers x exactly.
  EXPECT_EQ(Float(t, 129), x);
}

TEST(Float, Comparison) {
  // Comparison is by value whatever the precisions: 0 equals -0, and 1e1000 is finite at Float's
  // exponent range, so Inf exceeds it.
  EXPECT_LT(Float(1, 64), Float(2, 8));
  EXPECT_EQ(Float(0.0, 64), Float(-0.0, 64));
  EXPECT_GT(Float("Inf", 64), Float("1e1000", 64));
  EXPECT_EQ(Float(2, 64).Cmp(Float(1, 64)), 1);
}

TEST(Constants, PiAndLn2MatchTheirDigitsAtEveryPrecision) {
  // Pi must equal MPFR's correctly rounded pi at each precision listed, up to 3300 bits.
  for (uint32_t p : {2u, 24u, 53u, 64u, 128u, 1000u, 3300u}) {
    EXPECT_EQ(Pi(p), MpfrConst(mpfr_const_pi, p)) << p;
    EXPECT_EQ(Pi(p).Prec(), p);
  }
  for (uint32_t p : {2u, 53u, 64u, 256u, 4000u}) EXPECT_EQ(Log2(p), MpfrConst(mpfr_const_log2, p)) << p;
  EXPECT_EQ(Pi(53).Float64(), 3.141592653589793);
  EXPECT_EQ(Log2(64).Text('e', 18), "6.931471805599453094e-01");
  // Beyond the stored digits the value is that of the text, not of pi.
  EXPECT_NE(Pi(5000), MpfrConst(mpfr_const_pi, 5000));
}

TEST(Cos, KnownAnswers) {
  // Expected texts from an exact rational model of the same steps.
  EXPECT_EQ(Cos(Float(0.0, 128)), Float(1, 128));
  EXPECT_EQ(Cos(Float(1, 64)).Text('x', 15), "0x1.14a280fb5068b92p-01");
  EXPECT_EQ(Cos(Float(1, 128)).Text('x', 31), "0x1.14a280fb5068b923848cdb2ed0e37a6p-01");
  EXPECT_EQ(Cos(Float(2.5, 53)).Text('x', 13), "-0x1.9a2f7ef858b84p-01");
  const Float third = Pi(128) / Float(3, 128);
  // Cos of pi/3 keeps the operand's 128 bits and lies within 2^-120 of 0.5.
  const Float c = Cos(third);
  EXPECT_EQ(c.Prec(), 128u);
  Float err = c - Float(0.5, 128);
  err.Abs(err);
  EXPECT_LE(err, Float(1, 128).SetMantExp(Float(1, 128), -120));
}

TEST(Cos, CloseToCorrectlyRoundedCosine) {
  for (double v : {0.1, 1.0, 2.0, 3.0, -1.5, 0.7853981633974483}) {
    const Float x(v, 160);
    Float ref(0.0, 160);
    // mpfr_cos gives the correctly rounded reference at 160 bits; Cos may differ by at most
    // 2^-145.
    mpfr_cos(ref.get_raw(), x.get(), MPFR_RNDN);
    Float err = Cos(x) - ref;
    err.Abs(err);
    EXPECT_LE(err, Float(1, 64).SetMantExp(Float(1, 64), -145)) << v;
  }
  // A 3-bit operand is refused with a Fault.
  EXPECT_THROW(Cos(Float(1, 3)), Fault);
}

TEST(LogExp, PlatformRoutinesAtTheOperandsPrecision) {
  const Float l = Log(Float(2, 64));
  // Log of 2 equals the 64-bit Log2 constant exactly and keeps the operand's precision; Log of 0
  // is infinite, and of -1 a Fault.
  EXPECT_EQ(l, Log2(64));
  EXPECT_EQ(l.Prec(), 64u);
  EXPECT_EQ(Exp(Float(0.0, 80)), Float(1, 80));
  EXPECT_TRUE(Log(Float(0.0, 64)).IsInf());
  EXPECT_THROW(Log(Float(-1, 64)), Fault);
}

// MPFR keeps caches for each thread (constants, a pool of integers for its
// series); a thread of a host that took logarithms once must not leave them
// behind when it ends.
TEST(LogExp, ThreadsLeaveNoMpfrCachesBehind) {
  // GmpBytesLeftBy measures the GMP bytes still allocated after the lambda; the thread is joined
  // inside it, so its exit has already run.
  const int64_t left = testing::GmpBytesLeftBy([] {
    std::thread t([] {
      const Float l = Log(Float(3, 300));
      // Exp undoes Log to 30 significant digits at 300 bits.
      EXPECT_EQ(Exp(l).Text('g', 30), Float(3, 300).Text('g', 30));
    });
    t.join();
  });
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace pelorin::utils::bignum
