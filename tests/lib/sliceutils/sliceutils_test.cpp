/*
 * Tests that ApplyNew calls the callback with each index and value in index order. On the first
 * failure it stops and wraps the error with "applying to index i: ", and Is still matches the
 * original error.
 */
#include "lib/sliceutils/sliceutils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lib::sliceutils {
namespace {

using pelorin::utils::Error;
using pelorin::utils::Result;

TEST(ApplyNew, MapsInIndexOrderAndStopsAtTheFirstFailure) {
  const std::vector<double> in = {1, 2, 3, 4};
  std::vector<size_t> order;
  auto ok = ApplyNew(std::span<const double>(in), [&](size_t i, double x) -> Result<double> {
    order.push_back(i);
    // Each result is 10x + i, so value 3 at index 2 gives 32.
    return x * 10 + static_cast<double>(i);
  });
  ASSERT_TRUE(ok.Ok());
  EXPECT_THAT(ok.Value(), ::testing::ElementsAre(10, 21, 32, 43));
  EXPECT_THAT(order, ::testing::ElementsAre(0, 1, 2, 3));

  order.clear();
  const Error cause = Error::New("odd");
  auto bad = ApplyNew(std::span<const double>(in), [&](size_t i, double x) -> Result<double> {
    order.push_back(i);
    if (i == 1) return cause;
    return x;
  });
  ASSERT_TRUE(bad.Failed());
  EXPECT_EQ(bad.Err().Message(), "applying to index 1: odd");
  EXPECT_TRUE(bad.Err().Is(cause));
  // Indices 2 and 3 are never visited once index 1 fails.
  EXPECT_THAT(order, ::testing::ElementsAre(0, 1));
}

}  // namespace
}  // namespace lib::sliceutils
