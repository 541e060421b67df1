/*
 * Checks ParseFloat64, Quote and TrimSpace. ParseFloat64 accepts optional signs, single
 * underscores between digits, and hexadecimal mantissas that must carry a 'p' exponent. It reads
 * inf and infinity in any case and accepts an unsigned NaN. Underflow gives a zero with the
 * input's sign, while overflow is an error. Errors name the input through Quote, which escapes
 * bytes according to a chosen escape set and clips long text, and Is matches them against the
 * ErrSyntax and ErrRange sentinels.
 */
#include "pelorin/utils/goparse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelorin::utils {
namespace {

TEST(ParseFloat64, AcceptsThePeersGrammar) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    double want;
  } cases[] = {
      {"0", 0},           {"-0", -0.0},        {"+12", 12},         {"1.5", 1.5},     {".5", 0.5},
      {"5.", 5},          {"1e3", 1000},       {"1E-3", 0.001},     {"1e+3", 1000},   {"0.1", 0.1},
      {"1_000.5", 1000.5}, {"1_23.50_0_0e+1_2", 1.235e14},          {"0x1p-2", 0.25}, {"0X1.8P1", 3},
      {"0x_1p0", 1},      {"inf", inf},        {"-Infinity", -inf}, {"+INF", inf},
      {"1e-400", 0},      {"-1e-400", -0.0},   {"2e-324", 0},       // underflow reads as zero
      {"1e-320", 9.99989e-321},                {"4.9e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    Result<double> r = ParseFloat64(c.text);
    ASSERT_TRUE(r.Ok()) << c.text << ": " << r.Err().Message();
    // -0.0 == 0 is true, so the zero cases also compare signbit to tell "-1e-400" from "1e-400".
    if (c.want == 0) {
      EXPECT_EQ(r.Value(), 0) << c.text;
      EXPECT_EQ(std::signbit(r.Value()), std::signbit(c.want)) << c.text;
    } else if (std::string_view(c.text) == "1e-320") {
      EXPECT_EQ(r.Value(), 1e-320);
    } else {
      EXPECT_EQ(r.Value(), c.want) << c.text;
    }
  }
  // NaN is accepted in either case, though "+nan" fails: a sign before NaN is refused.
  EXPECT_TRUE(std::isnan(ParseFloat64("NaN").Value()));
  EXPECT_TRUE(std::isnan(ParseFloat64("nan").Value()));
}

TEST(ParseFloat64, ErrorsNameTheQuotedText) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"x", "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {" 1", "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1e", "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {".", "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"1.2.3", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"0x1", "strconv.ParseFloat: parsing \"0x1\": invalid syntax"},  // hexadecimal needs its exponent
      {"0x", "strconv.ParseFloat: parsing \"0x\": invalid syntax"},
      {"+nan", "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {"infin", "strconv.ParseFloat: parsing \"infin\": invalid syntax"},
      {"1__0", "strconv.ParseFloat: parsing \"1__0\": invalid syntax"},
      {"_1", "strconv.ParseFloat: parsing \"_1\": invalid syntax"},
      {"1_", "strconv.ParseFloat: parsing \"1_\": invalid syntax"},
      {"1e400", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"-1e400", "strconv.ParseFloat: parsing \"-1e400\": value out of range"},
      {"0x1p2000", "strconv.ParseFloat: parsing \"0x1p2000\": value out of range"},
      {"1\n\"\t\x01", "strconv.ParseFloat: parsing \"1\\n\\\"\\t\\x01\": invalid syntax"},
  };
  // Syntax errors end in "invalid syntax". Exponents beyond the double range end in "value out of
  // range".
  for (const auto& c : cases) {
    Result<double> r = ParseFloat64(c.text);
    ASSERT_TRUE(r.Failed()) << c.text;
    EXPECT_EQ(r.Err().Message(), c.message);
  }
}

TEST(Quote, EscapesLikeThePeers) {
  // Backslash and double quote are escaped inside the added quotes.
  EXPECT_EQ(Quote("a\\b\"c"), "\"a\\\\b\\\"c\"");
  // ASCII controls get their short escapes, and DEL gets \x7f.
  EXPECT_EQ(Quote("\a\b\f\n\r\t\v\x7f"), "\"\\a\\b\\f\\n\\r\\t\\v\\x7f\"");
  // Printable multi-byte UTF-8 is copied unchanged.
  EXPECT_EQ(Quote("caf\u00e9 \u4e16"), "\"caf\u00e9 \u4e16\"");
  EXPECT_EQ(Quote("\xff" "a\xc3"), "\"\\xffa\\xc3\"");          // invalid UTF-8 bytes
  EXPECT_EQ(Quote("\u0085\u2028\ufeff"), "\"\\u0085\\u2028\\ufeff\"");
}

TEST(Quote, QuotesALongTextInPart) {
  // 200 bytes fit whole. 300 newlines keep their first 200 bytes, written as 400 escape
  // characters, followed by the total byte count.
  EXPECT_EQ(Quote(std::string(200, 'a')), "\"" + std::string(200, 'a') + "\"");
  // The cut counts the text's bytes, not the escapes written for them.
  std::string escaped;
  for (int i = 0; i < 200; ++i) escaped += "\\n";
  EXPECT_EQ(Quote(std::string(300, '\n')), "\"" + escaped + "\"... (300 bytes in all)");
  // The input is 2^20 ones plus 'x', 1048577 bytes, yet the message quotes only its first 200.
  const Result<double> r = ParseFloat64(std::string(1 << 20, '1') + "x");
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(), "strconv.ParseFloat: parsing \"" + std::string(200, '1') +
                                   "\"... (1048577 bytes in all): invalid syntax");
}

TEST(Quote, EscapeSetsDifferOnlyWhereDocumented) {
  const struct {
    const char* text;
    const char* controls;
    const char* spacesAndFormats;
  } cases[] = {
      {"\u00a0", "\"\u00a0\"", "\"\\u00a0\""},   // no-break space
      {"\u3000", "\"\u3000\"", "\"\\u3000\""},   // ideographic space
      {"\u200b", "\"\u200b\"", "\"\\u200b\""},   // zero-width space (format)
      {"\ufdd0", "\"\\ufdd0\"", "\"\ufdd0\""},   // non-character
      {"\u0085\u00ad\ue000\U000f0000", "\"\\u0085\\u00ad\\ue000\\U000f0000\"",
       "\"\\u0085\\u00ad\\ue000\\U000f0000\""},
  };
  // kControls leaves spaces such as U+00A0 and U+3000 as they are but escapes the non-character
  // U+FDD0. kSpacesAndFormats does the reverse for these. Both sets escape NEL, the soft hyphen
  // and private-use code points.
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.text, QuoteEscapes::kControls), c.controls) << c.text;
    EXPECT_EQ(Quote(c.text, QuoteEscapes::kSpacesAndFormats), c.spacesAndFormats) << c.text;
  }
  // The escape set passed to ParseFloat64 also governs how its error message quotes the input.
  const auto r = ParseFloat64("1\u00a0", QuoteEscapes::kSpacesAndFormats);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "strconv.ParseFloat: parsing \"1\\u00a0\": invalid syntax");
  EXPECT_TRUE(Is(r.Err(), ErrSyntax()));
  EXPECT_TRUE(Is(ParseFloat64("1e999").Err(), ErrRange()));
}

TEST(TrimSpace, TrimsAsciiAndUnicodeSpace) {
  // Both ASCII and Unicode spaces (U+00A0, U+3000, U+2009) are trimmed from the ends, inner spaces
  // stay, and an invalid 0xff byte is kept.
  EXPECT_EQ(TrimSpace(" \t1 \r\n"), "1");
  EXPECT_EQ(TrimSpace("\u00a0\u30001\u2009"), "1");
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

}  // namespace
}  // namespace pelorin::utils
