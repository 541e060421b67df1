/*
 * Tests for the bignum integer helpers: parsing text with base prefixes and digit separators,
 * exact construction from native integers with the int64 fit checks, and sampling below a bound
 * from a byte source. FixedSource plays back a fixed byte list and records how far it has read.
 * That lets the RandInt tests check exactly how many bytes each call drew, including draws thrown
 * away by rejection.
 */
#include "pelorin/utils/bignum/int.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace pelorin::utils::bignum {
namespace {

// A bare leading 0 selects octal, so "017" reads as 15 and "08" is rejected. Underscores pass only
// between digits or right after a prefix: "0x_1f" parses, while "_1", "1_", "1__0" and "0x_" fail.
TEST(Int, ParseWithBasePrefix) {
  struct Case {
    const char* text;
    const char* want;  // decimal
  };
  const Case ok[] = {
      {"0x10", "16"},   {"017", "15"},     {"0o17", "15"},    {"0O17", "15"},  {"0b101", "5"},
      {"-0x10", "-16"}, {"+5", "5"},       {"1_000", "1000"}, {"0x_1f", "31"}, {"0", "0"},
      {"-0", "0"},      {"00", "0"},       {"0_7", "7"},      {"123", "123"},
      {"0x100000000000000000000000000000000", "340282366920938463463374607431768211456"},
  };
  for (const Case& c : ok) {
    Result<mpz_class> r = ParseInt(c.text);
    ASSERT_TRUE(r.Ok()) << c.text << ": " << r.Err().Message();
    EXPECT_EQ(r.Value().get_str(), c.want) << c.text;
  }
  // Surrounding spaces, a lone sign, doubled signs, digits outside the base and a decimal point
  // are all failures, reported as a failed Result rather than thrown.
  for (const char* bad : {"", "08", "1__0", "_1", "1_", "0x", "12a", " 1", "1 ", "0b2", "--1", "+", "0x_", "1.0"}) {
    EXPECT_FALSE(ParseInt(bad).Ok()) << '"' << bad << '"';
  }
  // NewInt takes text too, but throws Fault where ParseInt would return a failed Result.
  EXPECT_THROW(NewInt("zz"), Fault);
}

// Both extremes must come through with no loss of width or sign. FitsI64 accepts int64 min but not
// one below it, nor 2^63, which fits only unsigned.
TEST(Int, NewIntOfNativeIntegersIsExact) {
  EXPECT_EQ(NewInt(std::numeric_limits<uint64_t>::max()).get_str(), "18446744073709551615");
  EXPECT_EQ(NewInt(std::numeric_limits<int64_t>::min()).get_str(), "-9223372036854775808");
  EXPECT_EQ(NewInt(-3), -3);
  EXPECT_EQ(NewInt(), 0);
  const mpz_class min64 = NewInt(std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(FitsI64(min64));
  EXPECT_FALSE(FitsI64(min64 - 1));
  EXPECT_FALSE(FitsI64(NewInt(uint64_t{1} << 63)));
  EXPECT_EQ(LowI64(min64), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(LowI64(NewInt(-12345)), -12345);
}

// A source that hands out fixed bytes and counts them.
struct FixedSource {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  // The closure captures this, so the FixedSource must outlive every use of the returned
  // ByteSource. A request longer than what is left returns EOF before consuming any byte.
  ByteSource Fn() {
    return [this](std::span<uint8_t> out) -> Error {
      if (pos + out.size() > bytes.size()) return ErrEOF();
      for (auto& b : out) b = bytes[pos++];
      return {};
    };
  }
};

TEST(Int, RandIntRejectionSampling) {
  // m = 1000: 999 has 10 bits, so 2 bytes with the first masked to 2 bits;
  // 0x3ff = 1023 is rejected, 0x0102 = 258 accepted.
  FixedSource s{{0xff, 0xff, 0xfd, 0x02}};
  EXPECT_EQ(RandInt(s.Fn(), NewInt(1000)), 258);
  // Both the rejected and the accepted draw take two bytes, which gives a position of 4.
  EXPECT_EQ(s.pos, 4u);
  // m = 256: one whole byte, big-endian value.
  FixedSource t{{0xab}};
  EXPECT_EQ(RandInt(t.Fn(), NewInt(256)), 0xab);
  // m = 1 reads nothing.
  FixedSource u{{}};
  EXPECT_EQ(RandInt(u.Fn(), NewInt(1)), 0);
  // m = 2^64 + 1: 2^64 has 65 bits, so 9 bytes with the first masked to 1 bit.
  FixedSource v{{0xff, 1, 2, 3, 4, 5, 6, 7, 8, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8}};
  // The first draw is 0x01 followed by bytes 1..8, which exceeds 2^64 and is rejected. The second
  // draw masks 0xfe to 0, leaving 0x0102030405060708.
  EXPECT_EQ(RandInt(v.Fn(), NewInt("0x10000000000000001")), NewInt("0x0102030405060708"));
  EXPECT_EQ(v.pos, 18u);
}

TEST(Int, RandIntFaults) {
  FixedSource empty{{}};
  // An empty source makes RandInt throw rather than return, and the Fault carries the fixed text
  // checked below.
  EXPECT_THROW(RandInt(empty.Fn(), NewInt(1000)), Fault);
  try {
    (void)RandInt(empty.Fn(), NewInt(1000));
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "error: crypto/rand/bigint");
  }
  // A bound of zero is also a Fault, whereas a bound of 1 returns 0.
  EXPECT_THROW(RandInt(empty.Fn(), NewInt(0)), Fault);
}

}  // namespace
}  // namespace pelorin::utils::bignum
