#include "lib/numerical/golden.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace lib::numerical {
namespace {

TEST(GoldenSearchInInterval, FindsTheMinimumEitherWayRound) {
  auto f = [](double x) { return (x - 2) * (x - 2); };
  EXPECT_NEAR(GoldenSearchInInterval(f, 1e-6, 0, 5), 2, 1e-5);
  EXPECT_NEAR(GoldenSearchInInterval(f, 1e-6, 5, 0), 2, 1e-5);
  // At an end of the interval.
  EXPECT_NEAR(GoldenSearchInInterval(f, 1e-6, 3, 9), 3, 1e-5);
}

// An interval no wider than the tolerance is not searched: the lower end
// wins only when its value is strictly smaller.
TEST(GoldenSearchInInterval, NarrowIntervalPicksAnEnd) {
  int calls = 0;
  auto up = [&](double x) { ++calls; return x; };
  EXPECT_EQ(GoldenSearchInInterval(up, 0.5, 1, 1.25), 1);
  EXPECT_EQ(calls, 2);
  auto flat = [](double) { return 7.0; };
  EXPECT_EQ(GoldenSearchInInterval(flat, 0.5, 1, 1.25), 1.25);
}

// Once an ulp of the bounds exceeds the tolerance the interval stops
// shrinking above it; the search must end there instead of looping.
TEST(GoldenSearchInInterval, EndsWhenTheIntervalStalls) {
  const double target = 3.0e16;  // ulp 4
  int calls = 0;
  auto f = [&](double x) {
    ++calls;
    return std::abs(x - target);
  };
  const double x = GoldenSearchInInterval(f, 0.001, 0, 1e17);
  EXPECT_LE(std::abs(x - target), 16);
  EXPECT_LT(calls, 1000);
  // NaN bounds end the search too.
  EXPECT_TRUE(std::isnan(GoldenSearchInInterval(f, 0.001, 0, std::nan(""))) ||
              GoldenSearchInInterval(f, 0.001, 0, std::nan("")) == 0);
}

}  // namespace
}  // namespace lib::numerical
