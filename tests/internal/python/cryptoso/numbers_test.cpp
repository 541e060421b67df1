#include "internal/python/cryptoso/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pelorin/config.hpp"

namespace internal::python::cryptoso {
namespace {

TEST(ParseNumber, Table) {
  const std::string syntax = ": invalid syntax";
  const std::string range = ": value out of range";
  const bool wide = !pelorin::kLinux386;
  struct Case {
    std::string text;
    int64_t want;
    std::string error;  // "" when the text reads
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+12", 12, ""},
      {"-5", -5, ""},
      {"007", 7, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483648LL, ""},
      {"2147483648", 2147483648LL, wide ? "" : range},
      {"-2147483649", -2147483649LL, wide ? "" : range},
      {"9223372036854775807", INT64_MAX, wide ? "" : range},
      {"-9223372036854775808", INT64_MIN, wide ? "" : range},
      {"9223372036854775808", 0, range},
      {"99999999999999999999x", 0, range},  // the overflow is found first
      {"", 0, syntax},
      {"+", 0, syntax},
      {"-", 0, syntax},
      {"12a", 0, syntax},
      {" 12", 0, syntax},
      {"12 ", 0, syntax},
      {"1_000", 0, syntax},
      {"0x10", 0, syntax},
      {"1.0", 0, syntax},
      {"--1", 0, syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseNumber(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.Ok()) << r.Err().Message();
      EXPECT_EQ(r.Value(), c.want);
    } else {
      ASSERT_TRUE(r.Failed());
      EXPECT_EQ(r.Err().Message(), "strconv.Atoi: parsing \"" + c.text + "\"" + c.error);
    }
  }
}

// Negative values come back as two's complement in both libraries.
TEST(NumberBits, RoundsAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    uint64_t want;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {41.6, 42},
      {42.4999, 42},
      {2.5, 3},                   // halves away from zero
      {-2.5, ~uint64_t{3} + 1},   // -3
      {-5.2, ~uint64_t{5} + 1},   // -5
      {-0.4, 0},
      {2147483648.0, 2147483648u},
      {18446744073709549568.0, 18446744073709549568u},  // largest double below 2^64
      {18446744073709551616.0, UINT64_MAX},
      {inf, UINT64_MAX},
      {-9223372036854775808.0, uint64_t{1} << 63},
      {-1e30, uint64_t{1} << 63},
      {-inf, uint64_t{1} << 63},
      {nan, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(NumberBits(c.v), c.want);
  }
}

}  // namespace
}  // namespace internal::python::cryptoso
