/*
 * Checks the single-word modular arithmetic against a bit-by-bit oracle: the Barrett and
 * Montgomery constants, the Barrett, Montgomery and conditional reductions in exact and lazy
 * forms, and the exponentiation helpers. The moduli in kModuli range from 97 to just above 2^62,
 * so both small and near-full-word reductions are tried.
 */
#include "pelorin/ring/modular.hpp"

#include <gtest/gtest.h>

#include <random>

#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/wide.hpp"

namespace pelorin::ring {
namespace {

// Oracle: exact (a*b) mod q through the 128-bit product and long division.
uint64_t MulMod(uint64_t a, uint64_t b, uint64_t q) {
  // Restoring long division of the 128-bit product, one bit from the top at a time.
  const utils::U128 p = utils::Mul64Portable(a, b);
  uint64_t r = 0;
  for (int i = 127; i >= 0; --i) {
    const uint64_t bit = i >= 64 ? (p.hi >> (i - 64)) & 1 : (p.lo >> i) & 1;
    // A bit shifted out of r means 2r+bit is at least 2^64 and above q. Since r < q beforehand,
    // 2r+bit < 2q, so one wrapping subtraction gives the exact remainder.
    const uint64_t top = r >> 63;
    r = (r << 1) | bit;
    if (top || r >= q) r -= q;
  }
  return r;
}

// 2^64 mod q, the Montgomery factor that MForm multiplies by, formed as 2^32 * 2^32.
uint64_t Pow2_64Mod(uint64_t q) { return MulMod(uint64_t{1} << 32, uint64_t{1} << 32, q); }

const uint64_t kModuli[] = {97, 7681, 12289, 0x1fffffffffe00001ULL, (uint64_t{1} << 61) - 1, 0x7fffffffe0001ULL,
                            (uint64_t{1} << 62) + 135};

TEST(Modular, Constants) {
  for (uint64_t q : kModuli) {
    // The Montgomery constant times q wraps to 1, so it is q^-1 mod 2^64.
    EXPECT_EQ(GenMRedConstant(q) * q, 1u) << q;
    const BRedConstantT u = GenBRedConstant(q);
    // The Barrett constant must be floor(2^128 / q), split into a high word at index 0 and a low
    // word at index 1.
    mpz_class want;
    mpz_ui_pow_ui(want.get_mpz_t(), 2, 128);
    want /= utils::bignum::NewIntU64(q);
    mpz_class hi = want >> 64;
    EXPECT_EQ(u[0], utils::bignum::LowU64(hi)) << q;
    EXPECT_EQ(u[1], utils::bignum::LowU64(want)) << q;
  }
  // For q = 2 the quotient is 2^127, which is the high word 2^63 and a low word of 0.
  EXPECT_EQ(GenBRedConstant(2), (BRedConstantT{uint64_t{1} << 63, 0}));
}

TEST(Modular, ReductionsAgainstOracle) {
  std::mt19937_64 rng(7);
  for (uint64_t q : kModuli) {
    const BRedConstantT u = GenBRedConstant(q);
    const uint64_t qInv = GenMRedConstant(q);
    const uint64_t r64 = Pow2_64Mod(q);
    for (int it = 0; it < 2000; ++it) {
      const uint64_t x = rng(), y = rng();
      const uint64_t want = MulMod(x, y, q);
      ASSERT_EQ(BRed(x, y, q, u), want);
      const uint64_t lazy = BRedLazy(x, y, q, u);
      // Lazy results are congruent to the exact ones and stay below 2q.
      ASSERT_TRUE(lazy == want || lazy == want + q);
      ASSERT_EQ(BRedAdd(x, q, u), x % q);
      ASSERT_EQ(BRedAddLazy(x, q, u) % q, x % q);
      ASSERT_LT(BRedAddLazy(x, q, u), 2 * q);
      // MForm accepts any 64-bit x and returns x * 2^64 mod q.
      ASSERT_EQ(MForm(x, q, u), MulMod(x % q, r64, q));
      ASSERT_LT(MFormLazy(x, q, u), 2 * q);
      ASSERT_EQ(MFormLazy(x, q, u) % q, MForm(x, q, u));
      const uint64_t a = x % q, b = y % q;
      // MRed of the Montgomery forms is the Montgomery form of the product.
      ASSERT_EQ(MRed(MForm(a, q, u), MForm(b, q, u), q, qInv), MForm(MulMod(a, b, q), q, u));
      // MRed multiplies and divides by 2^64, so a Montgomery form times a plain value gives the
      // plain product.
      ASSERT_EQ(MRed(MForm(a, q, u), b, q, qInv), MulMod(a, b, q));
      const uint64_t ml = MRedLazy(MForm(a, q, u), b, q, qInv);
      ASSERT_LT(ml, 2 * q);
      ASSERT_EQ(ml % q, MulMod(a, b, q));
      ASSERT_EQ(IMForm(MForm(a, q, u), q, qInv), a);
      // IMForm equals MRed by 1, which undoes MForm.
      ASSERT_EQ(IMForm(x, q, qInv), MRed(x, 1, q, qInv));
    }
    EXPECT_EQ(IMForm(0, q, qInv), 0u);
    // CRed subtracts q at most once: q gives 0 and q-1 stays.
    EXPECT_EQ(CRed(q, q), 0u);
    EXPECT_EQ(CRed(q - 1, q), q - 1);
  }
}

TEST(Modular, EdgeCases) {
  const uint64_t q = (uint64_t{1} << 61) - 1;
  const BRedConstantT u = GenBRedConstant(q);
  // (q-1)^2 = q^2 - 2q + 1, which is 1 modulo q.
  EXPECT_EQ(BRed(q - 1, q - 1, q, u), 1u);
  const uint64_t l = BRedLazy(q - 1, q - 1, q, u);
  EXPECT_TRUE(l == 1 || l == q + 1);
}

TEST(Modular, Exponentiation) {
  for (uint64_t q : kModuli) {
    const BRedConstantT u = GenBRedConstant(q);
    const uint64_t qInv = GenMRedConstant(q);
    // Exponent 0 gives 1, 0^0 included; in Montgomery form the one is 2^64 mod q, and the negative
    // exponent -3 returns that same one.
    EXPECT_EQ(ModExp(0, 0, q), 1u);
    EXPECT_EQ(ModExp(12345, 0, q), 1u);
    EXPECT_EQ(ModexpMontgomery(MForm(5, q, u), 0, q, qInv, u), Pow2_64Mod(q));
    EXPECT_EQ(ModexpMontgomery(MForm(5, q, u), -3, q, qInv, u), Pow2_64Mod(q));
    uint64_t want = 1;
    const uint64_t x = 0xfedcba9876543210ULL;  // above q: ModExp needs no prior reduction
    for (int e = 0; e < 40; ++e) {
      EXPECT_EQ(ModExp(x, static_cast<uint64_t>(e), q), want) << q << " " << e;
      EXPECT_EQ(ModexpMontgomery(MForm(x % q, q, u), e, q, qInv, u), MForm(want, q, u));
      want = MulMod(want, x % q, q);
    }
  }
  // ModExpPow2 works modulo a power of two: 5^3 = 125, which is 13 modulo 16.
  EXPECT_EQ(ModExpPow2(5, 3, 16), 125u % 16);
  EXPECT_EQ(ModExpPow2(5, 0, 64), 1u);
  EXPECT_EQ(ModExpPow2(3, 1000, uint64_t{1} << 20), [] {
    // Reference that multiplies 1000 times and masks to the low 20 bits.
    uint64_t r = 1;
    for (int i = 0; i < 1000; ++i) r = (r * 3) & ((uint64_t{1} << 20) - 1);
    return r;
  }());
}

}  // namespace
}  // namespace pelorin::ring
