/*
 * Tests for ParseFloat, TrimSpace, Quote, ToFloat and CheckFinite. ParseFloat is checked three
 * ways: against a table of accepted texts with exact bit patterns, against rejected texts that
 * must give one fixed syntax message and match ErrSyntax, and against overflowing texts that must
 * give a range message. ToFloat is tested as a lenient front end that trims, rewrites commas,
 * merges option records and folds its failures into one generic message. CheckFinite must name a
 * bad cell's 1-based row and column, and its logged form must leave out the value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lib/mathutils/parse_float.hpp"
#include "lib/mathutils/to_float.hpp"

namespace lib::mathutils {
namespace {

using pelorin::utils::Result;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Copies the double's 8 bytes into an integer so that comparisons tell -0.0 from 0.0, which ==
// treats as equal; memcpy keeps this defined behaviour.
uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

TEST(ParseFloat, PlatformGrammar) {
  struct Case {
    const char* in;
    double want;
  };
  // Accepted texts and their values (compared bit for bit).
  const Case ok[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5e1", -5.0},
      {"1e+2", 100.0},
      {"1E-2", 0.01},
      {"1_000.000_5", 1000.0005},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3.0},
      {"0x.8p1", 1.0},
      {"0x_1p0", 1.0},
      {"-0x1p-1074", -std::ldexp(1.0, -1074)},
      {"0x1.00000000000008p0", 1.0},                       // tie: to even
      {"0x1.000000000000081p0", 1.0 + std::ldexp(1.0, -52)},  // just above the tie
      {"1e-400", 0.0},                                     // below the smallest subnormal
      {"-1e-400", -0.0},
      {"4.9406564584124654e-324", std::ldexp(1.0, -1074)},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"0e999999", 0.0},
      {"0.1", 0.1},
      {"inf", kInf},
      {"+Inf", kInf},
      {"-INFINITY", -kInf},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1 rounds to even
  };
  for (const Case& c : ok) {
    Result<double> r = ParseFloat(c.in);
    ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Err().Message();
    // Comparing bits makes the sign of "-0" and "-1e-400" part of what is checked.
    EXPECT_EQ(Bits(r.Value()), Bits(c.want)) << c.in << " gave " << r.Value();
  }
  // NaN never equals itself and its payload is not pinned, so only isnan is checked.
  for (const char* nan : {"nan", "NaN", "NAN"}) {
    Result<double> r = ParseFloat(nan);
    ASSERT_TRUE(r.Ok()) << nan;
    EXPECT_TRUE(std::isnan(r.Value()));
  }

  // Covers underscores not placed between digits, hex mantissas with no p exponent, signed nan,
  // surrounding spaces and unknown radix prefixes.
  const char* syntax[] = {"",     "+",     ".",      "e5",    "1e",   "1e+",   "1.2.3", "1_000_", "_1",
                          "1__0", "1_.5",  "0x",     "0x1",   "0x1p", "0xp1",  "1p3",   "+nan",   "-nan",
                          "infin", "infx",  "nanx",   " 1",    "1 ",   "1,5",   "0x1.8", "1e5.0",  "--1",
                          "in",   "0b101", "0o17",   "1e_5",  "0x1p_1"};
  for (const char* s : syntax) {
    Result<double> r = ParseFloat(s);
    ASSERT_TRUE(r.Failed()) << '"' << s << '"';
    EXPECT_EQ(r.Err().Message(), "strconv.ParseFloat: parsing " + Quote(s) + ": invalid syntax");
    EXPECT_TRUE(pelorin::utils::Is(r.Err(), ErrSyntax()));
  }
  // The last exponent does not fit in 64 bits, yet it must still report range, not syntax.
  for (const char* s : {"1e400", "-1e309", "0x1p1024", "1.8e308", "1e99999999999999999999"}) {
    Result<double> r = ParseFloat(s);
    ASSERT_TRUE(r.Failed()) << s;
    EXPECT_EQ(r.Err().Message(), std::string("strconv.ParseFloat: parsing \"") + s + "\": value out of range");
  }
}

TEST(ParseFloat, TrimAndQuote) {
  EXPECT_EQ(TrimSpace(" \t1.5\r\n"), "1.5");
  EXPECT_EQ(TrimSpace("\xc2\xa0" "2\xe3\x80\x80"), "2");  // no-break and ideographic spaces
  EXPECT_EQ(TrimSpace("\xc2" "3"), "\xc2" "3");             // a broken sequence is not space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\t\x01\xff" "\xc3\xa9"), "\"\\t\\x01\\xff\xc3\xa9\"");
}

TEST(ToFloat, LenientCells) {
  struct Case {
    const char* in;
    double want;
  };
  // A lone comma acts as the decimal point (" 3,5 " gives 3.5). When a dot is also present the
  // comma is dropped, so "1,2.5" gives 12.5 and "1.2,5" gives 1.25.
  const Case ok[] = {
      {" 3,5 ", 3.5}, {"1,2.5", 12.5}, {"1.2,5", 1.25}, {"-INF", -kInf}, {"0x1p-2", 0.25},
      {"\t1E3\n", 1000.0}, {"+2", 2.0},
  };
  for (const Case& c : ok) {
    Result<double> r = ToFloat(c.in);
    ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Err().Message();
    EXPECT_EQ(r.Value(), c.want) << c.in;
  }
  // Two commas, text, empty input and overflow all fail with the same message unless
  // KeepParseError is set.
  for (const char* s : {"1,2,3", "NaN", "null", "", "abc", "1e400"}) {
    Result<double> r = ToFloat(s);
    ASSERT_TRUE(r.Failed()) << s;
    EXPECT_EQ(r.Err().Message(), "invalid float value detected") << s;
  }

  // The options, each flag set by any record given.
  EXPECT_TRUE(ToFloat(" 1", {ToFloatOptions{.SkipCleanup = true}}).Failed());
  // The flag comes from the second record, so the flags merge across records and "3,5" reaches the
  // parser with its comma still in it.
  EXPECT_TRUE(ToFloat("3,5", {ToFloatOptions{}, ToFloatOptions{.SkipNormalization = true}}).Failed());
  for (const char* s : {"", "null", "NaN", " nan "}) {
    // With AllowNaN, empty input, "null" and padded "nan" all give NaN.
    Result<double> r = ToFloat(s, {ToFloatOptions{.AllowNaN = true}});
    ASSERT_TRUE(r.Ok()) << s;
    EXPECT_TRUE(std::isnan(r.Value()));
  }
  // Without AllowNaN a NaN text gets its own message rather than the parser's.
  EXPECT_EQ(ToFloat("nan", {ToFloatOptions{.KeepParseError = true}}).Err().Message(), "invalid nan value detected");
  EXPECT_EQ(ToFloat("x", {ToFloatOptions{.KeepParseError = true}}).Err().Message(),
            "strconv.ParseFloat: parsing \"x\": invalid syntax");
}

TEST(CheckFinite, NamesRowAndColumn) {
  // An empty row is skipped and counting starts at 1, so index [2][2] is reported as row 3, column
  // 3.
  const std::vector<std::vector<double>> ok = {{1, 2}, {}, {-3.5}};
  EXPECT_FALSE(CheckFinite(ok));
  const std::vector<std::vector<double>> inf = {{1, 2}, {}, {3, 4, -kInf}};
  EXPECT_EQ(CheckFinite(inf).Message(), "non-finite value -Inf at row 3, column 3");
  const std::vector<std::vector<double>> nan = {{std::nan("")}};
  EXPECT_EQ(CheckFinite(nan).Message(), "non-finite value NaN at row 1, column 1");
  // A cell is the caller's data: the log form names its place alone.
  EXPECT_EQ(pelorin::utils::TextWithoutValues(CheckFinite(inf)),
            "non-finite value at row 3, column 3; it is not logged");
}

}  // namespace
}  // namespace lib::mathutils
