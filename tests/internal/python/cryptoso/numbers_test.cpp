#include "internal/python/cryptoso/numbers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/python/cryptoso/base64url.hpp"
#include "internal/python/cryptoso/export_results.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "pelorin/config.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "testing/result.hpp"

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

// Negative values come back as two's complement in both libraries; a value
// beyond the signed 64-bit range is an error, never a wrapped number (2^63
// read back as -2^63, 2^64 as -1).
TEST(NumberBits, RoundsAndRefusesWhatDoesNotFit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    uint64_t want;
    const char* text;  // the value in the error, nullptr when it fits
  } cases[] = {
      {0.0, 0, nullptr},
      {-0.0, 0, nullptr},
      {41.6, 42, nullptr},
      {42.4999, 42, nullptr},
      {2.5, 3, nullptr},                  // halves away from zero
      {-2.5, ~uint64_t{3} + 1, nullptr},  // -3
      {-5.2, ~uint64_t{5} + 1, nullptr},  // -5
      {-0.4, 0, nullptr},
      {2147483648.0, 2147483648u, nullptr},
      {9223372036854774784.0, 9223372036854774784u, nullptr},  // largest double below 2^63
      {-9223372036854775808.0, uint64_t{1} << 63, nullptr},
      {-9223372036854775808.4, uint64_t{1} << 63, nullptr},  // the same double
      {9223372036854775808.0, 0, "9.223372036854776e+18"},
      {1e24, 0, "1e+24"},
      {18446744073709551616.0, 0, "1.8446744073709552e+19"},
      {-9223372036854777856.0, 0, "-9.223372036854778e+18"},  // next double below -2^63
      {inf, 0, "+Inf"},
      {-inf, 0, "-Inf"},
      {nan, 0, "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    auto r = NumberBits(c.v);
    if (c.text == nullptr) {
      ASSERT_TRUE(r.Ok()) << r.Err().Message();
      EXPECT_EQ(r.Value(), c.want);
    } else {
      ASSERT_TRUE(r.Failed());
      EXPECT_EQ(r.Err().Message(), std::string("decrypted value ") + c.text +
                                       " does not fit a 64-bit integer (-9223372036854775808 to 9223372036854775807)");
    }
  }
}

// A number is refused at encryption when the value its plaintext decodes to,
// moved outwards by the most the noise can move it, would not come back:
// the judgement of NumberBits, without its log. Near the ends only.
TEST(CheckNumberComesBack, JudgesAsDecryptNumberWould) {
  const struct {
    double decoded, reach;
    bool ok;
  } cases[] = {
      {9223372036854774784.0, 0, true},   // 2^63 - 1024, the largest double below 2^63
      {9223372036854774784.0, 1e-6, true},
      {9223372036854774784.0, 600, false},  // the noise could carry it to 2^63
      {9223372036854775808.0, 0, false},
      {-9223372036854775808.0, 0, true},
      {-9223372036854775808.0, 1024, true},  // rounds to -2^63 (ties to even)
      {-9223372036854775808.0, 1100, false},
      {-9223372036854777856.0, 0, false},
      {std::numeric_limits<double>::quiet_NaN(), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.decoded << " + " << c.reach);
    const pelorin::utils::Error e = CheckNumberComesBack(c.decoded, c.reach);
    EXPECT_EQ(!e, c.ok);
    if (e) {
      EXPECT_TRUE(e.Message().starts_with("cannot encrypt the number: its round trip would leave the 64-bit range"));
    }
  }
  EXPECT_FALSE(NumberNearTheEnds(4611686018427387904.0 - 1e5, 1 << 14, 19, 0x1p45));  // below 2^62
  EXPECT_TRUE(NumberNearTheEnds(-4611686018427387904.0, 1 << 14, 19, 0x1p45));
  EXPECT_TRUE(NumberNearTheEnds(1, 1 << 14, 19, 0x1p-60));  // a scale whose rounding alone reaches far
}

// A decrypted value is the caller's secret, also when it does not fit: the
// last error, which only the caller reads, names it; the log line on
// standard output says what failed without it.
TEST(DecryptNumber, LogsNoValueThatDoesNotFit) {
  using exporttest::LastErrorText;
  using exporttest::TakeBlock;
  using exporttest::TakeText;
  pelorin::schemes::ckks::ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{60, 45, 45, 45, 45};
  lit.LogP = std::vector<int64_t>{61};
  lit.LogDefaultScale = 45;
  std::string b64 = EncodeBase64Url(
      pelorin::testhelp::ValueOrStop(pelorin::testhelp::ValueOrStop(NewParametersFromLiteral(lit)).MarshalBinary()));
  std::string id = TakeText(NewCkksOperatorFromB64Parameters(b64.data()));
  TakeText(GenKeyPair(id.data()));
  TakeText(GenRelinearizationKey(id.data()));
  TakeText(InstantiateScheme(id.data()));
  // 4 (2^31 - 1)^2 = 18446744056529682436: beyond 2^63, and its factor reads
  // in both libraries.
  Bytes x = TakeBlock(EncryptNumber(id.data(), const_cast<char*>("2147483647")));
  Bytes y = TakeBlock(PolynomialEvaluation(id.data(), const_cast<char*>("0,0,4"), 5, x.data(), x.size()));
  testing::internal::CaptureStdout();
  void* raw = DecryptNumber(id.data(), y.data(), y.size());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(raw, nullptr);
  std::free(raw);
  EXPECT_EQ(log,
            "[VarnexMorvel] Error: the decrypted value does not fit a 64-bit integer (-9223372036854775808 to "
            "9223372036854775807); the value is not logged\n");
  EXPECT_THAT(LastErrorText(), ::testing::StartsWith("decrypted value 1.84467440"));
}

}  // namespace
}  // namespace internal::python::cryptoso
