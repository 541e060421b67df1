/*
 * Tests the ternary sampler in two modes. In density mode (P in (0, 1), H not positive) each
 * coefficient is drawn as 0, +1 or -1 by a walk over a probability table fed from the key stream.
 * In weight mode (P = 0, H > 0) exactly min(H, N) non-zeros are placed. Each test builds a ring
 * from test moduli, makes a sampler over the deterministic counting key stream through
 * MakeTernary, and decodes rows with Values.
 */
#include "pelorin/ring/sampler_ternary.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pelorin/ring/sampler_test_util.hpp"

namespace pelorin::ring {
namespace {

using namespace testing;

// MakeTernary takes (H, P, montgomery), but NewTernarySampler takes (H, montgomery, P). A failed
// construction is only a non-fatal failure, and Value is still taken afterwards.
std::shared_ptr<TernarySampler> MakeTernary(std::shared_ptr<PRNG> prng, const Ring& r, int64_t H, double P,
                                            bool montgomery = false) {
  auto s = NewTernarySampler(std::move(prng), r, H, montgomery, P);
  EXPECT_TRUE(s.Ok()) << s.Err().Message();
  return std::move(s).Value();
}

// Decodes residues: 0 is 0, 1 is +1 and q-1 is -1. Any other residue, q itself included, records a
// failure and still decodes as -1.
std::vector<int> Values(const Poly& p, int row, uint64_t q) {
  std::vector<int> v;
  for (uint64_t c : p.Coeffs[static_cast<size_t>(row)]) {
    EXPECT_TRUE(c == 0 || c == 1 || c == q - 1) << c;
    v.push_back(c == 0 ? 0 : (c == 1 ? 1 : -1));
  }
  return v;
}

// At P = 0.5 each coefficient uses one zero-flag bit and one sign bit. For N = 64 the first 8
// stream bytes are flags and the next 8 are signs. For example, j = 10 uses bit 2 of zs[1] as its
// flag and bit 2 of zs[9] as its sign.
TEST(TernarySampler, HalfDensityReadsZeroThenSignBits) {
  const int N = 64;
  Ring r = MakeRing(N, {kQ60a, kQ14});
  auto s = MakeTernary(CountingKeyStream(), r, 0, 0.5);
  Poly p = s->ReadNew();
  auto ref = CountingKeyStream();
  uint8_t zs[16];
  // A fresh counting stream replays the bytes the sampler consumed. The assertion treats a false
  // result from ReadFull as a complete read.
  ASSERT_FALSE(utils::sampling::ReadFull(*ref, zs));
  for (int row = 0; row < 2; ++row) {
    // Both rows are decoded against the same bits, so they must hold the same ternary value under
    // their own moduli.
    auto v = Values(p, row, row == 0 ? kQ60a : kQ14);
    for (int j = 0; j < N; ++j) {
      const int z = (zs[j / 8] >> (j % 8)) & 1, sg = (zs[8 + j / 8] >> (j % 8)) & 1;
      EXPECT_EQ(v[static_cast<size_t>(j)], z == 0 ? 0 : (sg == 0 ? 1 : -1)) << j;
    }
  }
}

TEST(TernarySampler, WalkTableOfTwoThirds) {
  Ring r = MakeRing(16, {kQ60a});
  auto s = MakeTernary(CountingKeyStream(), r, 0, 2.0 / 3.0);
  const auto& m = s->MatrixProba();
  // Row 1 has digits 1,0,1,0,… (binary 0.1010… = 2/3) and row 0 has 0,1,0,1,… (= 1/3).
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(m[1][static_cast<size_t>(c)], c % 2 == 0 ? 1 : 0) << c;
    EXPECT_EQ(m[0][static_cast<size_t>(c)], c % 2 == 0 ? 0 : 1) << c;
  }
}

struct DensityCase {
  double P;
};

class TernaryDensity : public ::testing::TestWithParam<DensityCase> {};

// Density, sign balance and independence of consecutive coefficients over
// N = 2^14 (fixed key). Consecutive coefficients once shared a bit (the sign
// of one was the first walk bit of the next): after -1 the next coefficient
// was non-zero ~95% of the time at P = 2/3, after +1 ~37%.
TEST_P(TernaryDensity, DensitySignsAndIndependence) {
  const double P = GetParam().P;
  const int N = 1 << 14;
  Ring r = MakeRing(N, {kQ60a});
  auto s = MakeTernary(CountingKeyStream(), r, 0, P);
  Poly p = s->ReadNew();
  auto v = Values(p, 0, kQ60a);
  int nz = 0, pos = 0;
  int afterNeg = 0, afterNegNz = 0, afterPos = 0, afterPosNz = 0, afterZero = 0, afterZeroNz = 0;
  int pairs = 0, sameSign = 0;
  for (int j = 0; j < N; ++j) {
    const int c = v[static_cast<size_t>(j)];
    nz += c != 0;
    pos += c == 1;
    if (j == 0) continue;
    const int prev = v[static_cast<size_t>(j - 1)];
    if (prev == -1) afterNeg++, afterNegNz += c != 0;
    if (prev == 1) afterPos++, afterPosNz += c != 0;
    if (prev == 0) afterZero++, afterZeroNz += c != 0;
    if (prev != 0 && c != 0) pairs++, sameSign += prev == c;
  }
  // The tolerance is five binomial standard errors plus a 1e-3 floor. At P = 2/3 and N = 16384
  // that is about 5·sqrt(0.222/16384) ≈ 0.018, plus 0.001.
  const double tol = 5 * std::sqrt(P * (1 - P) / N) + 1e-3;
  EXPECT_NEAR(static_cast<double>(nz) / N, P, tol);
  EXPECT_NEAR(static_cast<double>(pos) / nz, 0.5, 5 * std::sqrt(0.25 / nz));
  // The non-zero rate after a given previous value must match the unconditional P. More than 100
  // samples are required so the estimate is meaningful.
  auto cond = [&](int hits, int total) {
    EXPECT_GT(total, 100);
    EXPECT_NEAR(static_cast<double>(hits) / total, P, 5 * std::sqrt(P * (1 - P) / total));
  };
  cond(afterNegNz, afterNeg);
  cond(afterPosNz, afterPos);
  // The after-zero check is skipped only when P ≥ 0.95, where zeros would be too rare. None of the
  // listed densities reaches that value.
  if (P < 0.95) cond(afterZeroNz, afterZero);
  EXPECT_NEAR(static_cast<double>(sameSign) / pairs, 0.5, 5 * std::sqrt(0.25 / pairs));
}

// Each instance is named by P·1000 truncated to an integer: P666, P500, P125 and P900.
INSTANTIATE_TEST_SUITE_P(Densities, TernaryDensity,
                         ::testing::Values(DensityCase{2.0 / 3.0}, DensityCase{0.5}, DensityCase{0.125},
                                           DensityCase{0.9}),
                         [](const auto& info) { return fmt::format("P{}", static_cast<int>(info.param.P * 1000)); });

TEST(TernarySampler, HammingWeightExact) {
  const int N = 256;
  Ring r = MakeRing(N, {kQ60a, kQ55a});
  for (int64_t H : {1, 64, 255, 256, 1000}) {
    auto s = MakeTernary(CountingKeyStream(), r, H, 0);
    Poly p = s->ReadNew();
    // H saturates at N. For example, H = 1000 with N = 256 gives 256 non-zeros, and HammingWeight
    // reports that clamped 256.
    const int64_t want = std::min<int64_t>(H, N);
    auto v0 = Values(p, 0, kQ60a);
    auto v1 = Values(p, 1, kQ55a);
    EXPECT_EQ(v0, v1);
    int64_t nz = 0;
    for (int c : v0) nz += c != 0;
    EXPECT_EQ(nz, want) << H;
    EXPECT_EQ(s->HammingWeight(), want);
  }
}

TEST(TernarySampler, HammingWeightReadAndAddTouchesHPositions) {
  const int N = 128;
  Ring r = MakeRing(N, {kQ14});
  auto s = MakeTernary(CountingKeyStream(), r, 20, 0);
  Poly p(N, 0);
  // The starting values are j·37 mod kQ14, so adding +1 or -1 wraps around q.
  for (int j = 0; j < N; ++j) p.Coeffs[0][static_cast<size_t>(j)] = static_cast<uint64_t>(j * 37 % kQ14);
  Poly old = p.CopyNew();
  s->ReadAndAdd(p);
  int changed = 0;
  for (int j = 0; j < N; ++j) {
    const uint64_t a = old.Coeffs[0][static_cast<size_t>(j)], b = p.Coeffs[0][static_cast<size_t>(j)];
    if (a == b) continue;
    ++changed;
    // Adding -1 is checked as adding q-1 and then applying CRed. A position is counted as changed
    // exactly when it received a ±1.
    EXPECT_TRUE(b == CRed(a + 1, kQ14) || b == CRed(a + kQ14 - 1, kQ14));
  }
  EXPECT_EQ(changed, 20);
}

TEST(TernarySampler, HammingWeightPositionsSpread) {
  // Over many draws every position is hit about H/N of the time.
  const int N = 64, H = 16, draws = 2000;
  Ring r = MakeRing(N, {kQ14});
  auto s = MakeTernary(CountingKeyStream(), r, H, 0);
  std::vector<int> hits(N, 0), plus(N, 0);
  Poly p(N, 0);
  for (int d = 0; d < draws; ++d) {
    s->Read(p);
    for (int j = 0; j < N; ++j) {
      hits[static_cast<size_t>(j)] += p.Coeffs[0][static_cast<size_t>(j)] != 0;
      plus[static_cast<size_t>(j)] += p.Coeffs[0][static_cast<size_t>(j)] == 1;
    }
  }
  for (int j = 0; j < N; ++j) {
    // The expected count is 2000·16/64 = 500. The binomial sd is sqrt(2000·0.25·0.75) ≈ 19.4, so
    // ±100 is about five sd.
    EXPECT_NEAR(hits[static_cast<size_t>(j)], draws * H / N, 100) << j;  // mean 500, sd ~19
    // Signs split evenly, so about half the hits at a position are +1.
    EXPECT_NEAR(plus[static_cast<size_t>(j)], hits[static_cast<size_t>(j)] / 2.0, 90) << j;
  }
}

TEST(TernarySampler, MontgomeryValuesAndLevelView) {
  Ring r = MakeRing(16, {kQ60a, kQ14});
  auto s = MakeTernary(CountingKeyStream(), r, 0, 0.5, true);
  const auto& mv = s->MatrixValues();
  ASSERT_EQ(mv.size(), 2u);
  // 2^64 mod q.
  EXPECT_EQ(mv[1][1], (uint64_t{0} - kQ14) % kQ14);
  EXPECT_EQ(mv[1][2], kQ14 - mv[1][1]);
  auto v = s->AtLevel(0);
  Poly p = r.NewPoly();
  p.Coeffs[1].assign(16, 9);
  // The level-0 view writes only row 0, so row 1 keeps its 9s.
  v->Read(p);
  for (uint64_t c : p.Coeffs[1]) EXPECT_EQ(c, 9u);
  EXPECT_EQ(v->ReadNew().Level(), 0);
}

TEST(TernarySampler, RefusedParameters) {
  Ring r = MakeRing(16, {kQ60a});
  struct Case {
    int64_t H;
    double P;
    const char* msg;
  };
  const char* both = "invalid TernaryDistribution: at exactly one of (H, P) should be > 0";
  const char* range = "invalid TernaryDistribution: P must be in (0, 1)";
  // The first five cases break the one-of (H, P) rule: both zero, both positive, negative P, or
  // NaN P. The last two have a valid mode but P at or above 1. Messages are compared verbatim.
  for (Case c : {Case{0, 0, both}, Case{3, 0.5, both}, Case{-1, -0.5, both}, Case{0, -0.5, both},
                 Case{0, std::nan(""), both}, Case{0, 1.0, range}, Case{0, 1.5, range}}) {
    auto s = NewTernarySampler(CountingKeyStream(), r, c.H, false, c.P);
    ASSERT_FALSE(s.Ok()) << c.H << " " << c.P;
    EXPECT_EQ(s.Err().Message(), c.msg);
  }
  // A negative H with a valid density is the density mode.
  EXPECT_TRUE(NewTernarySampler(CountingKeyStream(), r, -4, false, 0.3).Ok());

  // At and below 2^-54, 1 - P rounds to 1: both rows of the walk table are
  // empty and no walk would ever end. The next density up has a digit in
  // each row and draws.
  const double limit = std::ldexp(1.0, -54);
  for (double p : {1e-17, limit, std::numeric_limits<double>::denorm_min()}) {
    EXPECT_FALSE(TernaryDensityOutcomes(p).zero) << p;
    EXPECT_FALSE(TernaryDensityOutcomes(p).nonZero) << p;
    auto s = NewTernarySampler(CountingKeyStream(), r, 0, false, p);
    ASSERT_FALSE(s.Ok()) << p;
    EXPECT_NE(s.Err().Message().find("is too small for the sampler's tables"), std::string::npos) << s.Err().Message();
  }
  // These are the smallest density above the limit, a mid range of values and the largest double
  // below 1. Each has digits in both table rows and is accepted.
  for (double p : {std::nextafter(limit, 1.0), 1e-16, 0.5, 2.0 / 3.0, std::nextafter(1.0, 0.0)}) {
    EXPECT_TRUE(TernaryDensityOutcomes(p).zero) << p;
    EXPECT_TRUE(TernaryDensityOutcomes(p).nonZero) << p;
    EXPECT_TRUE(NewTernarySampler(CountingKeyStream(), r, 0, false, p).Ok()) << p;
  }
  // The smallest density taken ends its walks (a non-zero comes once in
  // 2^53 coefficients: none here).
  auto s = MakeTernary(CountingKeyStream(), r, 0, std::nextafter(limit, 1.0));
  const Poly drawn = s->ReadNew();
  // With non-zero odds near 2^-53 per coefficient, all 16 coefficients here come out zero.
  for (uint64_t c : drawn.Coeffs[0]) EXPECT_EQ(c, 0u);
}

}  // namespace
}  // namespace pelorin::ring
