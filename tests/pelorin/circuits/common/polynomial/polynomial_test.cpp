/*
 * Tests the shared polynomial code: degree splitting, Factorize's bookkeeping, and building
 * polynomial vectors. It also tests the Paterson–Stockmeyer split and the simulated power basis. A
 * toy simulator, with one modulus per rescaling over an eight-modulus chain, drives the split. Its
 * skew knob makes non-leading leaves disagree on scale, so the split's tolerance and error path
 * can be checked.
 */
#include "pelorin/circuits/common/polynomial/polynomial.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "testing/result.hpp"

namespace pelorin::circuits::common::polynomial {
namespace {

using rlwe::NewScale;
using rlwe::Scale;
using utils::bignum::Basis;
using utils::bignum::Float;

// Coefficient i is i + 1, so a coefficient's value tells which power it came from.
Polynomial Mono(int degree) {
  std::vector<double> c(static_cast<size_t>(degree + 1));
  for (int i = 0; i <= degree; ++i) c[static_cast<size_t>(i)] = i + 1;
  return NewPolynomial(bignum::NewPolynomial(Basis::Monomial, c));
}

TEST(SplitDegree, Table) {
  struct Case {
    int64_t n, a, b;
  };
  // In every row a + b = n, e.g. 12 splits into 7 and 5.
  for (const Case& c : {Case{2, 1, 1}, Case{3, 1, 2}, Case{4, 2, 2}, Case{5, 3, 2}, Case{6, 3, 3}, Case{7, 3, 4},
                        Case{12, 7, 5}, Case{16, 8, 8}, Case{17, 15, 2}}) {
    const auto [a, b] = SplitDegree(c.n);
    EXPECT_EQ(a, c.a) << "n = " << c.n;
    EXPECT_EQ(b, c.b) << "n = " << c.n;
  }
  // Degree 1 cannot be split in two and counts as a programming fault.
  EXPECT_THROW(SplitDegree(1), utils::Fault);
}

TEST(Polynomial, FactorizeBookkeeping) {
  Polynomial p = Mono(7);
  // Non-default Lazy, Level and Scale, so the test can see that Factorize resets them on both
  // pieces.
  p.Lazy = true;
  p.Level = 5;
  p.Scale = NewScale(3);
  // Cutting degree 7 at 4 gives quotient c4…c7 and remainder c0…c3.
  auto [q, r] = p.Factorize(4);
  // The quotient keeps the lead; the remainder of the whole polynomial gets n - 1.
  EXPECT_EQ(q.Degree(), 3);
  EXPECT_EQ(q.MaxDeg, 7);
  EXPECT_TRUE(q.Lead);
  EXPECT_EQ(r.Degree(), 3);
  EXPECT_EQ(r.MaxDeg, 3);
  EXPECT_FALSE(r.Lead);
  for (const Polynomial* x : {&q, &r}) {
    EXPECT_FALSE(x->Lazy);
    EXPECT_EQ(x->Level, 0);
    EXPECT_TRUE(x->Scale.Value.IsZero());
  }
  // Quotient's first coefficient is 5, i.e. c4; the remainder's last is 4, i.e. c3.
  EXPECT_EQ(q.Coeffs[0]->Real().Float64(), 5);
  EXPECT_EQ(r.Coeffs[3]->Real().Float64(), 4);
  // A piece cut from a larger polynomial: remainder MaxDeg = n + MaxDeg - (degree + 1).
  auto [qq, rr] = q.Factorize(2);
  EXPECT_EQ(qq.MaxDeg, 7);
  // Here n = 2, MaxDeg 7 and degree 3, giving 2 + 7 - 4 = 5.
  EXPECT_EQ(rr.MaxDeg, 2 + 7 - 4);
}

TEST(PolynomialVector, Construction) {
  const auto p3 = bignum::NewPolynomial(Basis::Monomial, std::vector<double>{1, 2, 3});
  const auto p4 = bignum::NewPolynomial(Basis::Monomial, std::vector<double>{1, 2, 3, 4});
  auto cheb = bignum::NewPolynomial(Basis::Chebyshev, std::vector<double>{1, 2, 3}, {-1, 1});

  // Degrees 2 and 3 differ, so this must be rejected.
  auto bad = NewPolynomialVector({p3, p4}, {});
  ASSERT_TRUE(bad.Failed());
  EXPECT_EQ(bad.Err().Message(), "polynomial degree must all be the same");
  bad = NewPolynomialVector({p3, cheb}, {});
  ASSERT_TRUE(bad.Failed());
  EXPECT_EQ(bad.Err().Message(), "polynomial basis must be the same for all polynomials in a polynomial vector");

  // An empty vector is accepted and counts as both even and odd.
  ASSERT_OK_AND_ASSIGN(PolynomialVector empty, NewPolynomialVector({}, {}));
  EXPECT_TRUE(empty.Value.empty());
  EXPECT_TRUE(empty.IsEven());
  EXPECT_TRUE(empty.IsOdd());

  auto odd = p3;
  odd.IsEven = false;
  // Mapping sends member 0 to slots 0 and 2 and member 1 to slot 1.
  ASSERT_OK_AND_ASSIGN(PolynomialVector v, NewPolynomialVector({p3, odd}, {{0, {0, 2}}, {1, {1}}}));
  ASSERT_EQ(v.Value.size(), 2u);
  // A member built whole has MaxDeg equal to its degree (2) and holds the lead.
  EXPECT_EQ(v.Value[1].MaxDeg, 2);
  EXPECT_TRUE(v.Value[1].Lead);
  EXPECT_TRUE(v.IsOdd());
  EXPECT_FALSE(v.IsEven());
  // Both halves keep the mapping, and the remainder holds one piece per member.
  auto [q, r] = v.Factorize(2);
  EXPECT_EQ(q.Mapping, v.Mapping);
  EXPECT_EQ(r.Mapping, v.Mapping);
  EXPECT_EQ(r.Value.size(), 2u);
}

// One modulus per rescaling over a fixed chain. Leaves that do not hold the
// leading coefficients have their scale multiplied by `skew`, to exercise
// the agreement check of the split.
class ToySim final : public SimEvaluator {
 public:
  // Default skew is exactly 1, so all leaves agree on scale.
  explicit ToySim(Float skew = Float(1, 128)) : skew_(std::move(skew)) {
    // Index is the level, so levels run from 0 to 7.
    for (uint64_t q : {0x3fffffffe0001ULL, 0x3ffffffd0001ULL, 0x3ffffffc8001ULL, 0x3ffffffb8001ULL,
                       0x3ffffff88001ULL, 0x3ffffff70001ULL, 0x3ffffff40001ULL, 0x3ffffff28001ULL}) {
      q_.push_back(NewScale(q));
    }
  }
  SimOperand MulNew(const SimOperand& a, const SimOperand& b) const override {
    return {std::min(a.Level, b.Level), a.Scale.Mul(b.Scale)};
  }
  // floor(log2 d): one multiplication level per doubling of the degree.
  int PolynomialDepth(int64_t d) const override { return static_cast<int>(std::bit_width(static_cast<uint64_t>(d))) - 1; }
  // Divides by the modulus at the current level before dropping one level.
  void Rescale(SimOperand& op) const override {
    op.Scale = op.Scale.Div(q_.at(static_cast<size_t>(op.Level)));
    --op.Level;
  }
  Scale RescalingModuli(int level) const override { return q_.at(static_cast<size_t>(level)); }
  std::pair<int, Scale> UpdateLevelAndScaleBabyStep(bool lead, int level, const Scale& s) const override {
    // Leading leaves get q[level]; the others are multiplied by the skew, which breaks agreement
    // whenever it is not 1.
    return {level, lead ? s.Mul(q_.at(static_cast<size_t>(level))) : s.Mul(NewScale(skew_))};
  }
  std::pair<int, Scale> UpdateLevelAndScaleGiantStep(bool lead, int level, const Scale& s,
                                                     const Scale& sx) const override {
    // Goes up one level; the leading leaf multiplies by q at `level`, the others by q at `level +
    // 1`, then both divide by sx.
    return {level + 1, s.Mul(q_.at(static_cast<size_t>(lead ? level : level + 1))).Div(sx)};
  }

 private:
  std::vector<Scale> q_;
  Float skew_;
};

// ToySim never reads the parameters, so empty ones are enough.
rlwe::Parameters NoParams() { return {}; }

TEST(Split, LeavesAndTheirTargets) {
  const ToySim sim;
  const Scale s = NewScale(int64_t{1} << 40);
  // (degree, leaf degrees in split order, leaf levels, the traced pieces as
  // "terms@level") for an input at level 7. The trace holds every leaf and
  // merge below the whole polynomial, each after its parts.
  struct Case {
    int degree;
    std::vector<int64_t> degrees;
    std::vector<int> levels;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {1, {1}, {7}, {}},  // one leaf keeps the target handed to the split
      {2, {0, 1}, {7, 6}, {"2..2@7", "0..1@6"}},  // cut at X^2
      {4, {0, 3}, {6, 5}, {"4..4@6", "0..3@5"}},  // cut at X^4
      {7, {1, 1, 3}, {7, 6, 5}, {"6..7@7", "4..5@6", "4..7@6", "0..3@5"}},  // the top piece is split once more
      {8, {0, 3, 3}, {5, 5, 4}, {"8..8@5", "4..7@5", "0..3@4", "0..7@4"}},  // cut at X^8, the rest at X^4
      {15,
       {1, 1, 3, 3, 3},
       {7, 6, 5, 5, 4},
       {"14..15@7", "12..13@6", "12..15@6", "8..11@5", "8..15@5", "4..7@5", "0..3@4", "0..7@4"}},
  };
  for (const Case& c : cases) {
    SplitTrace trace;
    // Stale entries that must be replaced, not appended to.
    trace.Pieces.resize(3);  // replaced, not appended to
    ASSERT_OK_AND_ASSIGN(auto split, Mono(c.degree).PatersonStockmeyerPolynomial(NoParams(), 7, s, s, sim, &trace));
    std::vector<std::string> pieces;
    for (const PlannedCiphertext& piece : trace.Pieces) {
      // Every traced piece is a partial sum; no other kind is expected.
      EXPECT_EQ(piece.What, PlannedCiphertext::Kind::PartialSum);
      pieces.push_back(std::to_string(piece.Low) + ".." + std::to_string(piece.High) + "@" +
                       std::to_string(piece.Level));
    }
    EXPECT_EQ(pieces, c.pieces) << "degree " << c.degree;
    EXPECT_EQ(split.Degree, c.degree);
    // The result keeps the input level and the target scale.
    EXPECT_EQ(split.Level, 7);
    EXPECT_TRUE(split.Scale.Equal(s));
    std::vector<int64_t> degrees;
    std::vector<int> levels;
    for (const Polynomial& leaf : split.Value) {
      degrees.push_back(leaf.Degree());
      levels.push_back(leaf.Level);
    }
    EXPECT_EQ(degrees, c.degrees) << "degree " << c.degree;
    EXPECT_EQ(levels, c.levels) << "degree " << c.degree;
  }
}

TEST(Split, ScalesMustAgreeTo116Bits) {
  const Scale s = NewScale(int64_t{1} << 40);
  // Non-leading leaves off by 2^-120 relative: close enough.
  Float close(1, 128), far(1, 128);
  // 1 + 2^-120 stays within the tolerance, while 1 + 2^-110 goes beyond it.
  close.Add(close, Float("0x1p-120", 128));
  far.Add(far, Float("0x1p-110", 128));
  const ToySim nearSim(close), farSim(far);
  EXPECT_TRUE(Mono(7).PatersonStockmeyerPolynomial(NoParams(), 7, s, s, nearSim).Ok());
  auto r = Mono(7).PatersonStockmeyerPolynomial(NoParams(), 7, s, s, farSim);
  ASSERT_TRUE(r.Failed());
  // rfind at position 0 checks that the message starts with this prefix.
  EXPECT_EQ(r.Err().Message().rfind("recursePS: res.Scale != tmp.Scale: ", 0), 0u) << r.Err().Message();

  // The vector form returns the first member's error unchanged.
  PolynomialVector v;
  v.Value = {Mono(7), Mono(7)};
  // Both members fail the same way, and the vector passes on the first error as it is.
  auto rv = v.PatersonStockmeyerPolynomial(NoParams(), 7, s, s, farSim);
  ASSERT_TRUE(rv.Failed());
  EXPECT_EQ(rv.Err().Message(), r.Err().Message());
}

TEST(Split, RefusesWhatCannotBeSplit) {
  const ToySim sim;
  const Scale s = NewScale(1);
  auto constant = Mono(0).PatersonStockmeyerPolynomial(NoParams(), 7, s, s, sim);
  ASSERT_TRUE(constant.Failed());
  EXPECT_EQ(constant.Err().Message(), "cannot split a polynomial of degree 0: the degree must be at least 1");
  // A default-constructed polynomial has no coefficients to split.
  Polynomial none;
  EXPECT_TRUE(none.PatersonStockmeyerPolynomial(NoParams(), 7, s, s, sim).Failed());
  EXPECT_TRUE(PolynomialVector{}.PatersonStockmeyerPolynomial(NoParams(), 7, s, s, sim).Failed());
}

TEST(SimPowerBasis, ProductsOfSplitDegrees) {
  const ToySim sim;
  SimPowerBasis pb;
  // X^1 at level 7 and scale 2^40; each rescale in ToySim drops one level.
  pb[1] = SimOperand{7, NewScale(int64_t{1} << 40)};
  pb.GenPower(NoParams(), 6, sim);
  // X^6 = X^3 X^3, X^3 = X^1 X^2, X^2 = X^1 X^1, each rescaled once.
  EXPECT_EQ(pb.size(), 4u);
  EXPECT_EQ(pb.at(2).Level, 6);
  EXPECT_EQ(pb.at(3).Level, 5);
  EXPECT_EQ(pb.at(6).Level, 4);
  // Rebuilding X^3 as X^1·X^2 at level 6 and rescaling by q[6] must give the scale the basis
  // stored.
  SimOperand x3 = sim.MulNew(pb.at(1), pb.at(2));
  sim.Rescale(x3);
  EXPECT_TRUE(x3.Scale.Equal(pb.at(3).Scale));
}

}  // namespace
}  // namespace pelorin::circuits::common::polynomial
