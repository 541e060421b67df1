/*
 * Property tests for dividing a ring element by its last modulus q_l, in floor and rounding forms.
 * They check the coefficient-domain form, the NTT form and the many-step form of each. Each case
 * builds big integers, writes them into RNS rows with SetCoeff and runs a ring division. The
 * result must match exact big-integer division reduced modulo the product of the remaining moduli,
 * transformed by NTT when the NTT forms are under test. Further checks cover in-place calls, exact
 * multiples of q_l, and faults raised before any output row is written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelorin/ring/ring.hpp"
#include "rns_test_util.hpp"

namespace pelorin::ring {
namespace {

using namespace rnstest;  // NOLINT
using ::testing::HasSubstr;

constexpr int kN = 16;
// Fills rows that a call must leave untouched, so any stray write shows up.
constexpr uint64_t kSentinel = 0x5a5a5a5a5a5a5a5aULL;

struct Config {
  std::string name;
  std::vector<uint64_t> Q;
  Type type = Type::Standard;
};

class RescaleProperty : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    ring = MakeRing(kN, GetParam().Q, GetParam().type);
    // A fixed seed keeps the values, and so any failure, reproducible.
    rng.seed(314159);
  }

  // Values at level l: the edges of Coefficients, X = k*q_l + r for r in
  // {0, a, a + 1, q_l - 1} (a = (q_l - 1)/2), then random ones.
  std::vector<mpz_class> Values(int l) {
    const auto& Q = GetParam().Q;
    const mpz_class QL = Product(Q, 0, l);
    // a is the rounding edge. For q_l = 17, a = 8: remainder 8 rounds down and 9 rounds up.
    const uint64_t ql = Q[static_cast<size_t>(l)], a = (ql - 1) / 2;
    std::vector<mpz_class> xs = Coefficients(rng, QL, 6);
    for (uint64_t r : {uint64_t{0}, a, a + 1, ql - 1}) {
      // k stays below QL / q_l, so k*q_l + r stays below QL and remains a valid coefficient at
      // level l.
      xs.push_back(RandomBelow(rng, QL / Z(ql)) * Z(ql) + Z(r));
    }
    while (static_cast<int>(xs.size()) < kN) xs.push_back(RandomBelow(rng, QL));
    return xs;
  }

  Poly FromValues(const std::vector<mpz_class>& xs, int l) {
    const auto& Q = GetParam().Q;
    Poly p(kN, l);
    // The moduli q_0..q_l, one for each row of a level-l Poly.
    const std::vector<uint64_t> qs(Q.begin(), Q.begin() + l + 1);
    for (int c = 0; c < kN; ++c) SetCoeff(p, qs, c, xs[static_cast<size_t>(c)]);
    return p;
  }

  // n successive divisions from level l, floor or rounding, as big integers.
  std::vector<mpz_class> Expected(const std::vector<mpz_class>& xs, int l, int n, bool round) {
    const auto& Q = GetParam().Q;
    std::vector<mpz_class> out = xs;
    for (int k = 0; k < n; ++k) {
      const mpz_class q = Z(Q[static_cast<size_t>(l - k)]);
      const mpz_class next = Product(Q, 0, l - k - 1);
      // Step k divides by q_{l-k}, then reduces modulo q_0·…·q_{l-k-1}, the modulus left after
      // dropping that prime.
      for (auto& x : out) x = Mod(round ? RoundDiv(x, q) : FloorDiv(x, q), next);
    }
    return out;
  }

  // Rows 0..level of got equal want (big values), in the coefficient domain
  // or, with ntt, transformed.
  void ExpectRows(const Poly& got, const std::vector<mpz_class>& want, int level, bool ntt, const std::string& what) {
    Poly w = FromValues(want, level);
    if (ntt) {
      // The expected values are given as integers, so they are transformed at the output level to
      // compare with NTT-domain results.
      const Ring r = ring.AtLevel(level);
      r.NTT(w, w);
    }
    for (int i = 0; i <= level; ++i) {
      EXPECT_EQ(got.Coeffs[static_cast<size_t>(i)], w.Coeffs[static_cast<size_t>(i)]) << what << " row " << i;
    }
  }

  Ring ring;
  gmp_randclass rng{gmp_randinit_default};
};

TEST_P(RescaleProperty, SingleDivisionsEqualExactFloorAndRounding) {
  for (int l = 1; l <= ring.MaxLevel(); ++l) {
    const Ring r = ring.AtLevel(l);
    const std::vector<mpz_class> xs = Values(l);
    const Poly p0 = FromValues(xs, l);
    Poly pN = p0.CopyNew();
    r.NTT(pN, pN);
    const Poly pNBefore = pN.CopyNew();
    const auto floorWant = Expected(xs, l, 1, false), roundWant = Expected(xs, l, 1, true);
    const std::string at = "level " + std::to_string(l);

    Poly out(kN, l), buff(kN, l);
    // Division at level l writes rows 0..l-1 only, so the sentinel in row l must survive.
    out.Coeffs[static_cast<size_t>(l)].assign(kN, kSentinel);
    r.DivFloorByLastModulus(p0, out);
    ExpectRows(out, floorWant, l - 1, false, "floor " + at);
    EXPECT_EQ(out.Coeffs[static_cast<size_t>(l)], std::vector<uint64_t>(kN, kSentinel)) << "row above written";

    // The floor NTT form runs here at every level with a two-row buffer, while the round NTT form
    // gets buff with l + 1 rows.
    Poly two(kN, 1);
    r.DivFloorByLastModulusNTT(pN, two, out);
    ExpectRows(out, floorWant, l - 1, true, "floor NTT " + at);
    // The NTT forms leave their input intact, so pN is reused for the later calls.
    EXPECT_TRUE(pN.Equal(pNBefore));

    Poly consumed = p0.CopyNew();
    r.DivRoundByLastModulus(consumed, out);
    ExpectRows(out, roundWant, l - 1, false, "round " + at);
    // The rounding coefficient-domain form overwrites its input, which is why it gets a copy.
    EXPECT_FALSE(consumed.Equal(p0)) << "the input serves as scratch";

    r.DivRoundByLastModulusNTT(pN, buff, out);
    ExpectRows(out, roundWant, l - 1, true, "round NTT " + at);
    EXPECT_TRUE(pN.Equal(pNBefore));

    // In place (p1 = p0).
    Poly a = p0.CopyNew(), b = p0.CopyNew(), c = pN.CopyNew(), d = pN.CopyNew();
    r.DivFloorByLastModulus(a, a);
    ExpectRows(a, floorWant, l - 1, false, "floor in place " + at);
    r.DivRoundByLastModulus(b, b);
    ExpectRows(b, roundWant, l - 1, false, "round in place " + at);
    r.DivFloorByLastModulusNTT(c, two, c);
    ExpectRows(c, floorWant, l - 1, true, "floor NTT in place " + at);
    r.DivRoundByLastModulusNTT(d, buff, d);
    ExpectRows(d, roundWant, l - 1, true, "round NTT in place " + at);
  }
}

TEST_P(RescaleProperty, ManyDivisionsEqualRepeatedExactDivisions) {
  // Level 0 is included because n runs from 0, where the call only copies.
  for (int l = 0; l <= ring.MaxLevel(); ++l) {
    const Ring r = ring.AtLevel(l);
    const std::vector<mpz_class> xs = Values(l);
    const Poly p0 = FromValues(xs, l);
    Poly pN = p0.CopyNew();
    r.NTT(pN, pN);
    for (int n = 0; n <= l; ++n) {
      const std::string at = "level " + std::to_string(l) + " n=" + std::to_string(n);
      const auto floorWant = Expected(xs, l, n, false), roundWant = Expected(xs, l, n, true);
      Poly buff(kN, l), out(kN, l);

      r.DivFloorByLastModulusMany(n, p0, buff, out);
      ExpectRows(out, floorWant, l - n, false, "floor " + at);
      // A fresh copy, since this form consumes its input.
      Poly consumed = p0.CopyNew();
      r.DivRoundByLastModulusMany(n, consumed, buff, out);
      ExpectRows(out, roundWant, l - n, false, "round " + at);
      r.DivFloorByLastModulusManyNTT(n, pN, buff, out);
      ExpectRows(out, floorWant, l - n, true, "floor NTT " + at);
      r.DivRoundByLastModulusManyNTT(n, pN, buff, out);
      ExpectRows(out, roundWant, l - n, true, "round NTT " + at);

      // In place.
      Poly a = p0.CopyNew(), b = p0.CopyNew(), c = pN.CopyNew(), d = pN.CopyNew();
      r.DivFloorByLastModulusMany(n, a, buff, a);
      ExpectRows(a, floorWant, l - n, false, "floor in place " + at);
      r.DivRoundByLastModulusMany(n, b, buff, b);
      ExpectRows(b, roundWant, l - n, false, "round in place " + at);
      r.DivFloorByLastModulusManyNTT(n, c, buff, c);
      ExpectRows(c, floorWant, l - n, true, "floor NTT in place " + at);
      r.DivRoundByLastModulusManyNTT(n, d, buff, d);
      ExpectRows(d, roundWant, l - n, true, "round NTT in place " + at);
    }
  }
}

// Three moduli chains, one of them a conjugate-invariant ring. Each config's name becomes the
// test-name suffix.
INSTANTIATE_TEST_SUITE_P(Rings, RescaleProperty,
                         ::testing::Values(Config{"Mixed", MixedQ(5)}, Config{"Full61Bit", kQ61},
                                           Config{"ConjugateInvariant", MixedQ(4), Type::ConjugateInvariant}),
                         [](const auto& info) { return info.param.name; });

// A multiple of q_l divides exactly in all four single forms. Its remainder
// row is zero, which the lazy inverse transform returns as the word q_l for
// degree 8 and for the conjugate-invariant ring: the NTT forms must not read
// that word as q_l.
TEST(Rescale, MultipleOfLastModulusDividesExactly) {
  const std::vector<uint64_t> Q = MixedQ(3);
  for (const auto& [N, type] : {std::pair{8, Type::Standard}, std::pair{16, Type::Standard},
                                std::pair{8, Type::ConjugateInvariant}, std::pair{32, Type::ConjugateInvariant}}) {
    const Ring r = MakeRing(N, Q, type);
    gmp_randclass rng(gmp_randinit_default);
    rng.seed(5);
    Poly p(N, 2), want(N, 1);
    for (int c = 0; c < N; ++c) {
      // k is below q_0·q_1, so k·q_2 fits within the full modulus, and each division form must
      // return exactly k.
      const mpz_class k = RandomBelow(rng, Product(Q, 0, 1));
      SetCoeff(p, Q, c, k * Z(Q[2]));
      SetCoeff(want, {Q[0], Q[1]}, c, k);
    }
    Poly pN = p.CopyNew(), buff(N, 2), out(N, 2);
    r.NTT(pN, pN);
    Poly wantN = want.CopyNew();
    r.AtLevel(1).NTT(wantN, wantN);
    // Only rows 0 and 1 are compared, since out keeps its third row from level 2.
    auto rows = [](const Poly& x) {
      return std::vector<Row>(x.Coeffs.begin(), x.Coeffs.begin() + 2);
    };
    const std::string at = "N=" + std::to_string(N) + " type " + std::to_string(static_cast<int>(type));
    r.DivFloorByLastModulus(p, out);
    EXPECT_EQ(rows(out), want.Coeffs) << at;
    r.DivFloorByLastModulusNTT(pN, buff, out);
    EXPECT_EQ(rows(out), wantN.Coeffs) << at;
    r.DivRoundByLastModulusNTT(pN, buff, out);
    EXPECT_EQ(rows(out), wantN.Coeffs) << at;
    Poly c = p.CopyNew();
    r.DivRoundByLastModulus(c, out);
    EXPECT_EQ(rows(out), want.Coeffs) << at;
  }
}

TEST(Rescale, FaultsComeBeforeAnyWrite) {
  const Ring r = MakeRing(kN, MixedQ(3));
  Poly p0(kN, 2), buff(kN, 2), out(kN, 2);
  for (auto& row : buff.Coeffs) row.assign(kN, kSentinel);
  for (auto& row : out.Coeffs) row.assign(kN, kSentinel);
  const Poly buffBefore = buff.CopyNew(), outBefore = out.CopyNew();

  // Three divisions from level 2 would go below level 0.
  EXPECT_EQ(FaultMessage([&] { r.DivFloorByLastModulusMany(3, p0, buff, out); }), "level cannot be negative");
  EXPECT_EQ(FaultMessage([&] { r.DivRoundByLastModulusMany(3, p0, buff, out); }), "level cannot be negative");
  EXPECT_EQ(FaultMessage([&] { r.DivFloorByLastModulusManyNTT(3, p0, buff, out); }), "level cannot be negative");
  EXPECT_EQ(FaultMessage([&] { r.DivRoundByLastModulusManyNTT(3, p0, buff, out); }), "level cannot be negative");
  EXPECT_THAT(FaultMessage([&] { r.DivFloorByLastModulusMany(-1, p0, buff, out); }), HasSubstr("negative number"));
  const Ring r0 = r.AtLevel(0);
  // At level 0 there is no modulus left to drop.
  EXPECT_EQ(FaultMessage([&] { r0.DivFloorByLastModulus(p0, out); }), "level cannot be negative");
  EXPECT_EQ(FaultMessage([&] { r0.DivRoundByLastModulusNTT(p0, buff, out); }), "level cannot be negative");
  // Operands too small for the level.
  Poly one(kN, 0), two(kN, 1);
  // The round NTT form needs level + 1 buffer rows (3 at level 2), while the floor NTT form needs
  // 2.
  EXPECT_THAT(FaultMessage([&] { r.DivRoundByLastModulusNTT(p0, two, out); }), HasSubstr("buff has 2 rows, 3 needed"));
  EXPECT_THAT(FaultMessage([&] { r.DivFloorByLastModulusNTT(p0, one, out); }), HasSubstr("buff has 1 rows, 2 needed"));
  EXPECT_THAT(FaultMessage([&] { r.DivFloorByLastModulus(two, out); }), HasSubstr("p0 has 2 rows, 3 needed"));
  EXPECT_THAT(FaultMessage([&] { r.DivRoundByLastModulusMany(1, p0, buff, one); }), HasSubstr("p1 has 1 rows, 2 needed"));
  // Every faulting call above raised before touching buff or out.
  EXPECT_TRUE(buff.Equal(buffBefore));
  EXPECT_TRUE(out.Equal(outBefore));

  // n = 0 copies.
  Poly src = buff.CopyNew();
  src.Coeffs[0][0] = 7;
  Poly dst(kN, 2);
  // With n = 0 the output is a copy of the input, in the NTT form and in place alike.
  r.DivRoundByLastModulusManyNTT(0, src, buff, dst);
  EXPECT_TRUE(dst.Equal(src));
  r.DivFloorByLastModulusMany(0, dst, buff, dst);
  EXPECT_TRUE(dst.Equal(src));
}

}  // namespace
}  // namespace pelorin::ring
