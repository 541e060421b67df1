#include "pelorin/utils/gofmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
  EXPECT_THROW((void)FormatFloat(1, 'x', -1), Fault);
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
  EXPECT_EQ(FormatJSONFloat(std::nan("")).Err().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(FormatJSONFloat(-std::numeric_limits<double>::infinity()).Err().Message(),
            "json: unsupported value: -Inf");
}

}  // namespace
}  // namespace pelorin::utils
