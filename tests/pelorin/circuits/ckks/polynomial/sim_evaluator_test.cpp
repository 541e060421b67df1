/*
 * Checks the CKKS simulator against parameter sets that consume one or two levels per rescaling.
 * It tests depth counts, rescaling, multiplication and the baby-step and giant-step level and
 * scale updates. It then runs the Paterson–Stockmeyer split over it, once on a worked degree-7
 * example and once over degrees 1 to 128 at the lowest level the depth rule allows.
 */
#include "pelorin/circuits/ckks/polynomial/sim_evaluator.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "pelorin/circuits/common/polynomial/test_env.hpp"
#include "testing/result.hpp"

namespace pelorin::circuits::ckks::polynomial {
namespace {

using common::SimOperand;
using rlwe::NewScale;
using rlwe::Scale;
using utils::bignum::Basis;

// Monomial-basis polynomial of the given degree with all degree + 1 coefficients set to 1.
common::Polynomial Mono(int degree) {
  std::vector<double> c(static_cast<size_t>(degree + 1), 1.0);
  return common::NewPolynomial(utils::bignum::NewPolynomial(Basis::Monomial, c));
}

// Modulus at `level` as a Scale; `at` throws if the level is past the chain.
Scale Q(const schemes::ckks::Parameters& p, int level) { return NewScale(p.Q().at(static_cast<size_t>(level))); }

TEST(SimEvaluator, Arithmetic) {
  const auto one = testenv::SmallParams(6);  // 2^40 default scale: one modulus per rescaling
  // Scale 80 is expected to need two 40-bit moduli per rescaling, which the next asserts confirm.
  const auto two = testenv::MakeParams(10, {60, 40, 40, 40, 40}, {55}, 80);
  ASSERT_EQ(one.LevelsConsumedPerRescaling(), 1);
  ASSERT_EQ(two.LevelsConsumedPerRescaling(), 2);
  const simEvaluator s1(one, 1), s2(two, 2);

  // Depth with one level per rescaling is bit_width(d) - 1, e.g. d = 7 gives 2 and d = 8 gives 3;
  // with two levels per rescaling every depth doubles.
  for (auto [d, depth] : {std::pair{1, 0}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {63, 5}, {64, 6}}) {
    EXPECT_EQ(s1.PolynomialDepth(d), depth) << d;
    EXPECT_EQ(s2.PolynomialDepth(d), 2 * depth) << d;
  }

  const Scale s = NewScale(int64_t{1} << 40);
  const Scale sx = NewScale(int64_t{3} << 30);
  SimOperand op{4, s};
  // With two levels per rescaling, one rescale takes level 4 to 2 and divides by Q4 and then Q3.
  s2.Rescale(op);
  EXPECT_EQ(op.Level, 2);
  EXPECT_TRUE(op.Scale.Equal(s.Div(Q(two, 4)).Div(Q(two, 3))));
  // Multiplying without rescaling keeps the lower of the two levels (3) and multiplies the scales.
  const SimOperand prod = s1.MulNew({3, s}, {5, sx});
  EXPECT_EQ(prod.Level, 3);
  EXPECT_TRUE(prod.Scale.Equal(s.Mul(sx)));

  // A leading baby step keeps the level and multiplies the scale by the two moduli at levels 3 and
  // 2; a non-leading one leaves the scale as it is.
  auto [l, sc] = s2.UpdateLevelAndScaleBabyStep(true, 3, s);
  EXPECT_EQ(l, 3);
  EXPECT_TRUE(sc.Equal(s.Mul(Q(two, 3)).Mul(Q(two, 2))));
  std::tie(l, sc) = s2.UpdateLevelAndScaleBabyStep(false, 3, s);
  EXPECT_TRUE(sc.Equal(s));

  // The giant step's modulus product is an integer: one rounding only.
  const mpz_class q = utils::bignum::NewIntU64(two.Q()[1]) * utils::bignum::NewIntU64(two.Q()[2]);
  // A leading giant step at level 2 goes up by L = 2 to level 4, multiplies by Q1·Q2 and divides
  // by sx; the non-leading one uses Q3·Q4 instead.
  std::tie(l, sc) = s2.UpdateLevelAndScaleGiantStep(true, 2, s, sx);
  EXPECT_EQ(l, 4);
  EXPECT_TRUE(sc.Equal(s.Mul(NewScale(q)).Div(sx)));
  const mpz_class r = utils::bignum::NewIntU64(two.Q()[3]) * utils::bignum::NewIntU64(two.Q()[4]);
  std::tie(l, sc) = s2.UpdateLevelAndScaleGiantStep(false, 2, s, sx);
  EXPECT_TRUE(sc.Equal(s.Mul(NewScale(r)).Div(sx)));

  // Outside the chain: a programming fault.
  SimOperand low{0, s};
  // One rescale from level 0 goes through; a second on the result, now below the chain, must
  // throw.
  s1.Rescale(low);
  EXPECT_THROW(s1.Rescale(low), utils::Fault);
}

// The degree-7 example: X^1 at level 6 and scale S = 2^45, target S, one
// modulus per rescaling.
TEST(SimEvaluator, WorkedExampleLeaves) {
  // Seven moduli, so levels 0 to 6, with default scale 2^45.
  const auto params = testenv::MakeParams(14, {60, 45, 45, 45, 45, 45, 45}, {61, 61}, 45);
  const simEvaluator sim(params, params.LevelsConsumedPerRescaling());
  const Scale S = params.DefaultScale();
  // Degree 7 at level 6 is cut with base 4 into three leaves.
  ASSERT_OK_AND_ASSIGN(auto split, Mono(7).PatersonStockmeyerPolynomial(params, 6, S, S, sim));
  EXPECT_EQ(split.Base, 4);
  ASSERT_EQ(split.Value.size(), 3u);

  // X^2 = S^2 / Q6, X^4 = X^2^2 / Q5.
  const Scale x2 = S.Mul(S).Div(Q(params, 6));
  const Scale x4 = x2.Mul(x2).Div(Q(params, 5));
  // Each leaf's target is S times the moduli its pieces will rescale away, divided by the scales
  // of the powers it is multiplied by.
  const Scale want[3] = {
      S.Mul(Q(params, 4)).Mul(Q(params, 5)).Mul(Q(params, 6)).Div(x4.Mul(x2)),  // (c6, c7)
      S.Mul(Q(params, 4)).Mul(Q(params, 5)).Div(x4),                            // (c4, c5)
      S.Mul(Q(params, 4)),                                                      // (c0 ... c3)
  };
  // Leaves come out top piece first: (c6, c7) at 6, (c4, c5) at 5, (c0 … c3) at 4.
  const int levels[3] = {6, 5, 4};
  const int64_t degrees[3] = {1, 1, 3};
  for (size_t i = 0; i < 3; ++i) {
    const common::Polynomial& leaf = split.Value[i];
    EXPECT_EQ(leaf.Level, levels[i]) << i;
    EXPECT_EQ(leaf.Degree(), degrees[i]) << i;
    EXPECT_TRUE(leaf.Scale.InDelta(want[i], 120)) << i << ": " << leaf.Scale.Value.Text('g', 40) << " vs " << want[i].Value.Text('g', 40);
  }
}

// At the lowest level the depth check admits, L * bitlen(d), the simulation
// of every degree stays on the moduli chain and its lowest leaf is at level L.
TEST(SimEvaluator, PlanStaysOnTheChainAtTheMinimumLevel) {
  const auto one = testenv::SmallParams(8);
  const auto two = testenv::MakeParams(10, {60, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40},
                                       {55}, 80);
  for (const auto* p : {&one, &two}) {
    const int L = p->LevelsConsumedPerRescaling();
    const simEvaluator sim(*p, L);
    const Scale S = p->DefaultScale();
    for (int d = 1; d <= 128; ++d) {
      // For example L = 2 and d = 5 give level 2 · 3 = 6.
      const int level = L * static_cast<int>(std::bit_width(static_cast<unsigned>(d)));
      // The chain must reach that level, or the check would test parameters rather than the split.
      ASSERT_LE(level, p->MaxLevel());
      auto split = Mono(d).PatersonStockmeyerPolynomial(*p, level, S, S, sim);
      ASSERT_TRUE(split.Ok()) << "L " << L << " degree " << d;
      int lowest = level;
      // The lowest leaf must land exactly on level L, neither below the chain nor with a level to
      // spare.
      for (const auto& leaf : split.Value().Value) lowest = std::min(lowest, leaf.Level);
      EXPECT_EQ(lowest, L) << "L " << L << " degree " << d;
    }
  }
}

}  // namespace
}  // namespace pelorin::circuits::ckks::polynomial
