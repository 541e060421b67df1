/*
 * Tests Scale: its fixed-width text as JSON and as binary, round trips, modular scales,
 * conversions to other number types, comparisons, and the refusal of bad input. The expected texts
 * come in two flavours chosen by kLinux386: a hexadecimal mantissa with a binary exponent when it
 * is set, and decimal otherwise. Both have 40 significant digits, so every encoding has the length
 * Scale::kBinarySize. The reading tests also check that a failed read leaves the receiver's
 * earlier value.
 */
#include "pelorin/core/rlwe/scale.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "pelorin/core/rlwe/metadata.hpp"

namespace pelorin::core::rlwe {
namespace {

using utils::Fault;

// Builds the 39 fractional zeros of a zero Mod text.
std::string Zeros(int n) { return std::string(static_cast<size_t>(n), '0'); }

// The expected texts were computed with Python's decimal module (40
// significant digits, half-even) independently of the code under test.
struct TextCase {
  const char* name;
  Scale scale;
  const char* decimal;
  const char* hex;
};

TEST(Scale, FixedWidthTexts) {
  const TextCase cases[] = {
      {"zero", NewScale(0), "0.000000000000000000000000000000000000000e+00",
       "0x0.000000000000000000000000000000000000000p+00"},
      {"one", NewScale(1), "1.000000000000000000000000000000000000000e+00",
       "0x1.000000000000000000000000000000000000000p+00"},
      {"two_pow_40", NewScale(std::ldexp(1.0, 40)), "1.099511627776000000000000000000000000000e+12",
       "0x1.000000000000000000000000000000000000000p+40"},
      {"third_as_double", NewScale(1.0 / 3.0), "3.333333333333333148296162562473909929395e-01",
       "0x1.555555555555500000000000000000000000000p-02"},
      {"third_128_bits", NewScale(utils::bignum::Float(1, 128) / utils::bignum::Float(3, 128)),
       "3.333333333333333333333333333333333333338e-01", "0x1.555555555555555555555555555555560000000p-02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One table serves both flavours; kLinux386 picks the column.
    const std::string want = kLinux386 ? c.hex : c.decimal;
    Result<std::string> t = ScaleText(c.scale.Value);
    ASSERT_TRUE(t.Ok()) << t.Err().Message();
    EXPECT_EQ(t.Value(), want);
    Result<std::string> j = c.scale.MarshalJSON();
    ASSERT_TRUE(j.Ok());
    // A plain scale still writes Mod, as zero, in the same fixed width.
    const std::string zero = kLinux386 ? "0x0." + Zeros(39) + "p+00" : "0." + Zeros(39) + "e+00";
    EXPECT_EQ(j.Value(), R"({"Value":")" + want + R"(","Mod":")" + zero + R"("})");
    // For the decimal flavour: 10 characters before the value, 45 for "d.<39 digits>e+00", 9
    // between the fields, 45 for Mod and 2 closing give 111. The hexadecimal texts are 47
    // characters each, which gives 115.
    EXPECT_EQ(static_cast<int64_t>(j.Value().size()), Scale::kBinarySize);
    Scale back;
    ASSERT_FALSE(back.UnmarshalJSON(j.Value()));
    EXPECT_TRUE(back.Equal(c.scale));
    // A zero Mod reads back as no modulus.
    EXPECT_FALSE(back.Mod);
  }
  EXPECT_EQ(Scale::kBinarySize, kLinux386 ? 115 : 111);
}

TEST(Scale, ModularScaleTextAndArithmetic) {
  Scale s = NewScaleModT(int64_t{3}, 17);
  Result<std::string> j = s.MarshalJSON();
  ASSERT_TRUE(j.Ok());
  // The exact text is checked only in the decimal flavour; the round trip below runs in both.
  if constexpr (!kLinux386) {
    EXPECT_EQ(j.Value(), R"({"Value":"3.000000000000000000000000000000000000000e+00","Mod":")"
                         R"(1.700000000000000000000000000000000000000e+01"})");
  }
  Scale back;
  ASSERT_FALSE(back.UnmarshalJSON(j.Value()));
  ASSERT_TRUE(back.Mod);
  EXPECT_EQ(*back.Mod, 17);

  // Arithmetic modulo 17 keeps the modulus: 3 · 5 = 15.
  Scale p = s.Mul(NewScale(5));
  EXPECT_EQ(p.Uint64(), 15u);
  ASSERT_TRUE(p.Mod);
  EXPECT_EQ(*p.Mod, 17);
  // 3 · 6 = 18, which is 1 mod 17.
  EXPECT_EQ(s.Mul(NewScale(6)).Uint64(), 1u);
  // Division modulo 17 gives 3: 5 is 7 mod 17 inverted, and 15 · 7 = 105, which is 3 mod 17.
  EXPECT_EQ(NewScaleModT(int64_t{15}, 17).Div(NewScale(5)).Uint64(), 3u);
}

TEST(Scale, Conversions) {
  Scale s = NewScale(std::ldexp(1.0, 40));
  EXPECT_EQ(s.Float64(), 1099511627776.0);
  EXPECT_EQ(s.Log2(), 40.0);
  EXPECT_EQ(s.BigInt(), mpz_class("1099511627776"));
  EXPECT_EQ(s.Uint64(), 1099511627776u);
  // 2.5 gives 3, so a half is not rounded to even here; 2.4999 rounds down.
  EXPECT_EQ(NewScale(2.5).BigInt(), 3);
  EXPECT_EQ(NewScale(2.4999).BigInt(), 2);
  EXPECT_TRUE(NewScale(1).Equal(NewScale(uint64_t{1})));
  EXPECT_TRUE(NewScale(1).Equal(NewScale(1.0)));
  EXPECT_TRUE(NewScale(1).Equal(NewScale(mpz_class(1))));
  // Zero has log2 of minus infinity, which isinf accepts.
  EXPECT_TRUE(std::isinf(NewScale(0).Log2()));
}

TEST(Scale, ComparisonsAndDeltas) {
  Scale a = NewScaleModT(int64_t{4}, 7), b = NewScale(4);
  // On a tie, Max and Min return the receiver, here the one that has a modulus.
  EXPECT_TRUE(a.Max(b).Mod.has_value()) << "ties give the receiver";
  EXPECT_TRUE(a.Min(b).Mod.has_value());
  EXPECT_TRUE(a.Equal(b)) << "moduli are not compared";
  // The relative difference is 2^-20 / (1 + 2^-20), just under 2^-20, so the value lies just above
  // 20.
  const double d = NewScale(1).Log2Delta(NewScale(1 + std::ldexp(1.0, -20)));
  EXPECT_GT(d, 20.0);
  EXPECT_LT(d, 20.01);
  EXPECT_TRUE(std::isinf(NewScale(3).Log2Delta(NewScale(3))));
  EXPECT_TRUE(std::isinf(NewScale(0).Log2Delta(NewScale(0)))) << "two zero scales agree everywhere";
  // Equal scales give an infinite delta, which passes even a huge bound.
  EXPECT_TRUE(NewScale(3).InDelta(NewScale(3), 1e300));
}

TEST(Scale, InvalidInputs) {
  EXPECT_THROW(NewScale(-1), Fault);
  EXPECT_THROW(NewScale(std::nan("")), Fault);
  // Negative values, and NaN, are refused at construction.
  EXPECT_THROW(NewScale(-0.5), Fault);
  // A value whose text would not fit is refused, never written long.
  Scale big = NewScale(utils::bignum::Float("1.1e100", 128));
  EXPECT_FALSE(big.MarshalJSON().Ok());
  EXPECT_FALSE(NewScale(utils::bignum::Float("1e-120", 128)).MarshalJSON().Ok());
  // 9.9e99 is about 2^332, inside the decimal range but above 2^100, so it is accepted only in the
  // decimal flavour.
  EXPECT_TRUE(NewScale(utils::bignum::Float("9.9e99", 128)).MarshalJSON().Ok() || kLinux386);

  Scale s = NewScale(5);
  // Each malformed text returns an error: a missing field, a Mod that is not a non-negative
  // integer, a negative or infinite value, a value that is not a string, or an array.
  EXPECT_TRUE(s.UnmarshalJSON("{}"));
  EXPECT_EQ(s.UnmarshalJSON(R"({"Value":"1","Mod":"x"})").Message(), "Scale: UnmarshalJSON: s.Mod != exact");
  EXPECT_TRUE(s.UnmarshalJSON(R"({"Value":"1","Mod":"-3"})"));
  EXPECT_TRUE(s.UnmarshalJSON(R"({"Value":"1","Mod":"2.5"})"));
  EXPECT_TRUE(s.UnmarshalJSON(R"({"Value":"-1","Mod":"0"})"));
  EXPECT_TRUE(s.UnmarshalJSON(R"({"Value":"Inf","Mod":"0"})"));
  EXPECT_TRUE(s.UnmarshalJSON(R"({"Value":1,"Mod":"0"})"));
  EXPECT_TRUE(s.UnmarshalJSON("[1]"));
  EXPECT_EQ(s.Uint64(), 5u) << "a failed read leaves the scale";
  // A Mod of zero reads as no modulus.
  ASSERT_FALSE(s.UnmarshalJSON(R"({"Value":"1.5e+00","Mod":"0"})"));
  EXPECT_EQ(s.Float64(), 1.5);
  EXPECT_FALSE(s.Mod);
  // Either flavour's notation is read.
  ASSERT_FALSE(s.UnmarshalJSON(R"({"Value":"0x1.8p+01","Mod":"0x0p+00"})"));
  EXPECT_EQ(s.Float64(), 3.0);
}

TEST(Scale, ReaderRefusesWhatTheWriterCannotWrite) {
  // Whatever the reader accepts writes back and reads back equal; outside the
  // fixed-width range the reader refuses with the writer's limits.
  struct Case {
    const char* value;
    const char* mod;
    bool ok;
  };
  const bool dec = !kLinux386;  // the decimal range is [1e-99, 1e100), the hexadecimal one [2^-99, 2^100)
  const Case cases[] = {
      {"1e300", "0", false},
      {"1e-300", "0", false},
      {"0x1p+1000000", "0", false},
      {"1", "1e200", false},
      {"1", "0x1p+4611686018427387000", false},  // refused before any big integer is made of it
      {"1.00000000000000000000000000000001e100", "0", false},
      {"0x1p+100", "0", dec},
      {"0x1p-100", "0", dec},
      {"9.9e99", "0", dec},
      {"1e-99", "0", dec},
      {"0x1.fp+99", "0x1p+99", true},
      {"0x1p-99", "0", true},
      {"0", "0", true},
      {"1", "65537", true},
  };
  for (const Case& c : cases) {
    const std::string text = fmt::format(R"({{"Value":"{}","Mod":"{}"}})", c.value, c.mod);
    // A start value of 5 mod 11 shows that a refused read leaves the scale unchanged.
    Scale s = NewScaleModT(int64_t{5}, 11);
    const Error err = s.UnmarshalJSON(text);
    if (!c.ok) {
      ASSERT_TRUE(err) << text;
      EXPECT_NE(err.Message().find("does not fit the fixed width of the scale text"), std::string::npos)
          << err.Message();
      EXPECT_EQ(s.Uint64(), 5u) << text;
      continue;
    }
    ASSERT_FALSE(err) << text << ": " << err.Message();
    // Each accepted text must write back to exactly kBinarySize bytes and read back equal, modulus
    // included.
    Result<std::vector<uint8_t>> out = s.MarshalBinary();
    ASSERT_TRUE(out.Ok()) << text << ": " << out.Err().Message();
    EXPECT_EQ(static_cast<int64_t>(out.Value().size()), Scale::kBinarySize);
    Scale back;
    ASSERT_FALSE(back.UnmarshalBinary(out.Value()));
    EXPECT_TRUE(back.Equal(s)) << text;
    EXPECT_EQ(back.Mod.has_value(), s.Mod.has_value()) << text;
  }
}

TEST(Scale, TruncatedTextEndsInEOF) {
  // Every proper prefix of a valid encoding, the empty one included, must fail with an error that
  // matches ErrEOF, not some other error.
  const std::vector<uint8_t> bytes = NewScaleModT(int64_t{3}, 17).MarshalBinary().Value();
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Scale s;
    const Error err = s.UnmarshalBinary(std::span(bytes.data(), cut));
    EXPECT_TRUE(utils::Is(err, utils::ErrEOF())) << cut << ": " << err.Message();
  }
}

}  // namespace
}  // namespace pelorin::core::rlwe
