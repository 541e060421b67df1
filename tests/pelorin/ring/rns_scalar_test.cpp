// RNS scalars of Ring.
#include "pelorin/ring/rns_scalar.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "arith_test_util.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {
namespace {

using arithtest::MakeRing;

TEST(RNSScalar, WorkedExamplesOverQ97) {
  const Ring r = MakeRing(8, {97});
  EXPECT_EQ(r.NewRNSScalar(), RNSScalar{0});
  // 2^64 = 61 mod 97, so 2^64 - 1 gives 60 and 2^64 + 5 gives 66.
  EXPECT_EQ(r.NewRNSScalarFromUInt64(~uint64_t{0}), RNSScalar{60});
  EXPECT_EQ(r.NewRNSScalarFromBigint((mpz_class(1) << 64) + 5), RNSScalar{66});
  // A negative value gets its non-negative residue, so -1 gives 96.
  EXPECT_EQ(r.NewRNSScalarFromBigint(mpz_class(-1)), RNSScalar{96});
  EXPECT_EQ(r.NewRNSScalarFromBigint(-(mpz_class(1) << 70)), RNSScalar{73});  // -2^70 mod 97

  RNSScalar out(1);
  // MForm(3) = 3 * 2^64 mod 97 = 3 * 61 mod 97 = 86; likewise MForm(5) = 14 and MForm(15) = 42.
  r.MFormRNSScalar({3}, out);
  EXPECT_EQ(out, RNSScalar{86});
  r.MulRNSScalar({86}, {14}, out);  // MForm(3) * MForm(5) = MForm(15)
  EXPECT_EQ(out, RNSScalar{42});
  r.MulRNSScalar({0}, {14}, out);
  EXPECT_EQ(out, RNSScalar{97});  // lazy: a zero product is written as q

  RNSScalar a{86};
  r.Inverse(a);
  EXPECT_EQ(a, RNSScalar{85});  // MForm(65), 65 = 3^-1 mod 97
  RNSScalar z{0};
  r.Inverse(z);
  EXPECT_EQ(z, RNSScalar{0});

  r.NegRNSScalar({0}, out);
  // Neg writes q - a without reducing, so 0 becomes 97; 3 - 10 below wraps to 90.
  EXPECT_EQ(out, RNSScalar{97});
  r.NegRNSScalar({10}, out);
  EXPECT_EQ(out, RNSScalar{87});
  r.SubRNSScalar({7}, {7}, out);
  EXPECT_EQ(out, RNSScalar{0});
  r.SubRNSScalar({3}, {10}, out);
  EXPECT_EQ(out, RNSScalar{90});
}

TEST(RNSScalar, LevelDecidesTheEntries) {
  const std::vector<uint64_t> moduli = {arithtest::kQ61a, arithtest::kQ61b, arithtest::kQ40};
  const Ring full = MakeRing(8, moduli);
  // The level-1 view uses only the first two moduli, so its scalars have two entries.
  const Ring r = full.AtLevel(1);
  const mpz_class v = (mpz_class(1) << 150) + 987654321;
  const RNSScalar s = r.NewRNSScalarFromBigint(v);
  ASSERT_EQ(s.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(s[i], arithtest::Mod(v, moduli[i]));

  // Entry 2 of a longer scalar is left alone by every operation.
  RNSScalar x = full.NewRNSScalarFromUInt64(12345), y = full.NewRNSScalarFromUInt64(678);
  const uint64_t sentinel = 0xdead;
  RNSScalar out = {0, 0, sentinel};
  r.MFormRNSScalar(x, out);
  r.MulRNSScalar(out, y, out);  // MForm(x) * y * 2^-64 = x*y, lazily
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(out[i] % moduli[i], 12345 * 678 % moduli[i]);
  r.NegRNSScalar(x, out);
  r.SubRNSScalar(x, y, out);
  // 12345 exceeds 678, so no modulus is added.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(out[i], 12345u - 678u);
  r.Inverse(out);
  // Entry 2 lies past the view's two entries and keeps the sentinel through every call.
  EXPECT_EQ(out[2], sentinel);

  // Inverse: MForm(a) -> MForm(a^-1); product with MForm(a) gives MForm(1).
  RNSScalar m(2), inv(2), prod(2);
  r.MFormRNSScalar(x, m);
  inv = m;
  r.Inverse(inv);
  r.MulRNSScalar(m, inv, prod);
  const RNSScalar one = r.NewRNSScalarFromUInt64(1);
  RNSScalar oneM(2);
  r.MFormRNSScalar(one, oneM);
  // Products are lazy, hence the % before comparing.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(prod[i] % moduli[i], oneM[i]);

  // Too few entries: programming fault.
  RNSScalar shortS = {1};
  // A one-entry scalar is shorter than the view's two moduli.
  EXPECT_THROW(r.Inverse(shortS), utils::Fault);
  EXPECT_THROW(r.SubRNSScalar(shortS, y, out), utils::Fault);
}

}  // namespace
}  // namespace pelorin::ring
