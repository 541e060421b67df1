/*
 * Checks the float-to-text functions against known answers. FormatFloat takes a value, a verb
 * ('f', 'e', 'g' or 'G') and a precision, where -1 asks for the fewest digits that read back as
 * the same double. AppendFloatF appends the shortest fixed form to an existing string.
 * FormatJSONFloat returns a Result and refuses NaN and infinities with an error message. A
 * randomized test ties the fixed form to the digits of the 'e' form.
 */
#include "pelorin/utils/gofmt.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace pelorin::utils {
namespace {

struct FormatCase {
  double v;
  char fmt;
  int prec;
  const char* want;
};

// Expected texts are those the peers' formatter produces.
TEST(GoFmt, FormatFloatKnownAnswers) {
  const double inf = std::numeric_limits<double>::infinity();
  // Some rows show how rounding works. 2.675 prints as "2.67" because its double lies just below
  // 2.675. With precision 0, 0.5 and 2.5 round to the even digit, while 1.5 goes to "2". 'g'
  // switches to the exponent form once the exponent reaches 6 or falls below -4. A 'g' precision
  // of 0 acts as 1, so 123 gives "1e+02". Exponents always have at least two digits.
  const FormatCase cases[] = {
      // shortest fixed: large integers are the shortest digits padded with zeros
      {1.2345678901234568e20, 'f', -1, "123456789012345680000"},
      {1e-7, 'f', -1, "0.0000001"},
      {0.1, 'f', -1, "0.1"},
      {100, 'f', -1, "100"},
      {0, 'f', -1, "0"},
      {-0.0, 'f', -1, "-0"},
      {-2.5, 'f', -1, "-2.5"},
      // shortest 'g' (the default float text)
      {1e6, 'g', -1, "1e+06"},
      {1e-5, 'g', -1, "1e-05"},
      {100000, 'g', -1, "100000"},
      {123456, 'g', -1, "123456"},
      {1234567, 'g', -1, "1.234567e+06"},
      {0.0001, 'g', -1, "0.0001"},
      {3.2, 'g', -1, "3.2"},
      {1e21, 'g', -1, "1e+21"},
      {1e100, 'g', -1, "1e+100"},
      {5e-324, 'g', -1, "5e-324"},
      {1e21, 'G', -1, "1E+21"},
      {0, 'g', -1, "0"},
      // shortest 'e'
      {1.5, 'e', -1, "1.5e+00"},
      {0, 'e', -1, "0e+00"},
      {-123.25, 'e', -1, "-1.2325e+02"},
      // explicit precision
      {1.0, 'e', 3, "1.000e+00"},
      {2.675, 'f', 2, "2.67"},
      {0.5, 'f', 0, "0"},
      {1.5, 'f', 0, "2"},
      {2.5, 'f', 0, "2"},
      {-0.001, 'f', 2, "-0.00"},
      {100, 'g', 3, "100"},
      {1234, 'g', 3, "1.23e+03"},
      {1.5, 'g', 5, "1.5"},
      {0.0001234, 'g', 2, "0.00012"},
      {123, 'g', 0, "1e+02"},
      // non-finite
      {inf, 'g', -1, "+Inf"},
      {-inf, 'f', 2, "-Inf"},
      {std::nan(""), 'e', -1, "NaN"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.v << " " << c.fmt << " " << c.prec;
  }
  EXPECT_EQ(FormatFloatV(1e6), "1e+06");
  // An unknown verb throws Fault rather than returning text.
  EXPECT_THROW((void)FormatFloat(1, 'x', -1), Fault);
}

// The fixed shortest form over random bit patterns: no exponent, the
// shortest digits of the 'e' form, at the place that reads back the same
// value, no redundant zeros; AppendFloatF appends that same text.
TEST(GoFmt, ShortestFixedMatchesTheShortestDigits) {
  // The fixed seed makes the 100000 values the same on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    double v = std::bit_cast<double>(rng());
    // Random bit patterns mostly have extreme exponents. Every third value is instead a 53-bit
    // integer scaled by 2^-100 to 2^59, so ordinary magnitudes are covered too.
    if (i % 3 == 0) v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 160) - 100);
    // NaN and infinities have no fixed form and are skipped.
    if (!std::isfinite(v)) continue;
    const std::string f = FormatFloat(v, 'f', -1);
    std::string appended = "x";
    AppendFloatF(appended, v);
    ASSERT_EQ(appended, "x" + f);
    ASSERT_EQ(f.find_first_of("eE"), std::string::npos) << f;
    // The text must read back through strtod as exactly v.
    ASSERT_EQ(std::strtod(f.c_str(), nullptr), v) << f;
    std::string digits;
    for (char c : f) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // Strips leading and trailing zeros so that only significant digits are compared. The min
    // guards the npos returned for an all-zero string, so "0" becomes empty, just as the 'e' form
    // "0" does.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // fabs keeps the sign out of the 'e' mantissa.
    std::string e = FormatFloat(std::fabs(v), 'e', -1);
    e = e.substr(0, e.find('e'));
    std::string want;
    for (char c : e) {
      if (c != '.') want.push_back(c);
    }
    while (!want.empty() && want.back() == '0') want.pop_back();
    ASSERT_EQ(digits, want) << f;
    const size_t point = f.find('.');
    if (point != std::string::npos) {
      // A fractional part never ends in a zero.
      ASSERT_NE(f.back(), '0') << f;
    }
    const size_t lead = f[0] == '-' ? 1 : 0;
    // An integer part longer than one digit never starts with a zero.
    if (f.size() > lead + 1 && (point == std::string::npos || point > lead + 1)) {
      ASSERT_NE(f[lead], '0') << f;
    }
  }
}

TEST(GoFmt, JSONNumbers) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {3.0, "3"},
      {3.2, "3.2"},
      {19.2, "19.2"},
      {0.6666666666666666, "0.6666666666666666"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0"},
      {-1e-100, "-1e-100"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = FormatJSONFloat(c.v);
    ASSERT_TRUE(r.Ok()) << c.v;
    EXPECT_EQ(r.Value(), c.want) << c.v;
  }
  // NaN and infinities come back as errors rather than text.
  EXPECT_EQ(FormatJSONFloat(std::nan("")).Err().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(FormatJSONFloat(-std::numeric_limits<double>::infinity()).Err().Message(),
            "json: unsupported value: -Inf");
}

}  // namespace
}  // namespace pelorin::utils
