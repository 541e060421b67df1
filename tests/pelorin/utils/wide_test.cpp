/*
 * Tests the 64-by-64-bit multiply into U128: the portable and dispatched paths against known
 * products and against each other on random operands, carry and borrow in Add64 and Sub64, and
 * that kWideIsNative matches the build.
 */
#include "pelorin/utils/wide.hpp"

#include <gtest/gtest.h>

#include <random>

namespace pelorin::utils {
namespace {

// Reference: the portable product against the native one where the compiler
// has it, and against known values everywhere.
TEST(Wide, KnownProducts) {
  struct Case { uint64_t a, b; U128 want; };
  // U128 lists the high word first: ~0 times ~0 is 2^128 - 2^65 + 1, with high word 2^64 - 2 and
  // low word 1.
  const Case cases[] = {
      {0, 0, {0, 0}},
      {1, 1, {0, 1}},
      {~0ULL, ~0ULL, {0xfffffffffffffffeULL, 1}},
      {~0ULL, 2, {1, 0xfffffffffffffffeULL}},
      {0x0102030405060708ULL, 0x1000000000ULL, {0x10203040ULL, 0x5060708000000000ULL}},
      {0xffffffffULL, 0xffffffffULL, {0, 0xfffffffe00000001ULL}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mul64(c.a, c.b), c.want) << c.a << " * " << c.b;
    EXPECT_EQ(Mul64Portable(c.a, c.b), c.want) << c.a << " * " << c.b;
  }
}

TEST(Wide, PortableMatchesDispatchOnRandomWords) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; i++) {
    // Shifting each word right by a random amount mixes short and full-width operands.
    const uint64_t a = rng() >> (rng() % 64), b = rng() >> (rng() % 64);
    ASSERT_EQ(Mul64(a, b), Mul64Portable(a, b));
  }
}

TEST(Wide, AddSubCarries) {
  uint64_t c = 0;
  EXPECT_EQ(Add64(~0ULL, 1, 0, &c), 0u);
  EXPECT_EQ(c, 1u);
  // A carry-in of 1 on ~0 also wraps to 0 and sets the carry.
  EXPECT_EQ(Add64(~0ULL, 0, 1, &c), 0u);
  EXPECT_EQ(c, 1u);
  EXPECT_EQ(Add64(5, 6, 1, &c), 12u);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(Sub64(0, 1, 0, &c), ~0ULL);
  EXPECT_EQ(c, 1u);
  // 5 - 5 - 1 borrows through to all ones.
  EXPECT_EQ(Sub64(5, 5, 1, &c), ~0ULL);
  EXPECT_EQ(c, 1u);
  EXPECT_EQ(Sub64(7, 5, 1, &c), 1u);
  EXPECT_EQ(c, 0u);
}

TEST(Wide, PathMatchesBuild) {
#if defined(MORVEL_FORCE_PORTABLE_WIDE) || !defined(__SIZEOF_INT128__)
  EXPECT_FALSE(kWideIsNative);
#else
  EXPECT_TRUE(kWideIsNative);
#endif
  // A 4-byte pointer means a 32-bit build, which must take the portable path.
  if constexpr (sizeof(void*) == 4) {
    EXPECT_FALSE(kWideIsNative);
  }
}

}  // namespace
}  // namespace pelorin::utils
