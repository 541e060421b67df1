#include "pelorin/circuits/ckks/polynomial/evaluator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "pelorin/circuits/common/polynomial/test_env.hpp"
#include "pelorin/config.hpp"
#include "testing/result.hpp"

namespace pelorin::circuits::ckks::polynomial {
namespace {

namespace bignum = utils::bignum;
using bignum::Basis;
using rlwe::Scale;
using testenv::C;

int BitLen(int64_t d) { return static_cast<int>(std::bit_width(static_cast<uint64_t>(d))); }

// c_k = (-1)^k / (k + 1): bounded by the harmonic number on [-1, 1].
bignum::Polynomial Harmonic(int degree) {
  std::vector<double> c(static_cast<size_t>(degree + 1));
  for (int k = 0; k <= degree; ++k) c[static_cast<size_t>(k)] = (k % 2 ? -1.0 : 1.0) / (k + 1);
  return bignum::NewPolynomial(Basis::Monomial, c);
}

std::vector<C> Plain(const bignum::Polynomial& p, const std::vector<C>& x) {
  std::vector<C> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = testhelp::ValueOrStop(p.Evaluate(x[i].real())).Complex128();
  return out;
}

// Precision over the first 64 slots: the plain evaluation in arbitrary
// precision is the slow part of these tests under emulation.
double PrefixBits(const bignum::Polynomial& p, const std::vector<C>& x, const std::vector<C>& got) {
  const std::vector<C> head(x.begin(), x.begin() + 64);
  return testenv::Bits(Plain(p, head), std::vector<C>(got.begin(), got.begin() + 64));
}

// What Plan lists for the input of pb (entry 1) is what the evaluation
// made: every power it put into pb and no other, each at the level and
// scale that its rescaling took down to the stored power's, then the result
// at its own level and scale.
void ExpectPlanMatches(const Evaluator& ev, const PowerBasis& pb, const common::PolynomialArgument& pol,
                       const Scale& target, const Ciphertext& res) {
  ASSERT_OK_AND_ASSIGN(EvaluationPlan whole, ev.Plan(pb.Value.at(1), pol, target));
  const std::vector<PlannedCiphertext>& plan = whole.Made;
  const schemes::ckks::Parameters& params = ev.GetParameters();
  const simEvaluator sim(params, params.LevelsConsumedPerRescaling());
  std::vector<int64_t> planned, made;
  for (const PlannedCiphertext& c : plan) {
    if (c.What != PlannedCiphertext::Kind::Power) continue;
    planned.push_back(c.High);
    const auto power = pb.Value.find(c.High);
    ASSERT_NE(power, pb.Value.end()) << "x^" << c.High;
    common::SimOperand op{c.Level, c.Scale};
    sim.Rescale(op);
    EXPECT_EQ(power->second.Level(), op.Level) << "x^" << c.High;
    EXPECT_TRUE(power->second.MetaData->scale.Equal(op.Scale)) << "x^" << c.High;
  }
  for (const auto& entry : pb.Value) {
    if (entry.first > 1) made.push_back(entry.first);
  }
  std::sort(planned.begin(), planned.end());
  EXPECT_EQ(planned, made);
  ASSERT_EQ(plan.back().What, PlannedCiphertext::Kind::Result);
  EXPECT_EQ(plan.back().Level, res.Level());
  EXPECT_TRUE(plan.back().Scale.Equal(res.MetaData->scale));
}

class EvalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new testenv::Env(testenv::SmallParams(8)); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static testenv::Env& env() { return *env_; }
  static Evaluator NewEval() { return NewEvaluator(env().params, *env().eval); }
  static testenv::Env* env_;
};
testenv::Env* EvalTest::env_ = nullptr;

// The lowest input level is bitlen(d) with one modulus per rescaling; the
// result then lies at level 0 with the input's scale. One level lower is
// refused before anything is computed.
TEST_F(EvalTest, MinimumLevels) {
  struct Case {
    int degree, level;
  };
  const Case cases[] = {{1, 1},  {2, 2},  {3, 2},  {4, 3},  {7, 3},  {8, 4},   {9, 4},  {15, 4},
                        {16, 5}, {31, 5}, {32, 6}, {63, 6}, {64, 7}, {127, 7}, {128, 8}};
  Evaluator ev = NewEval();
  const std::vector<C> x = testenv::RandomReal(env().Slots(), 11);
  const Scale S = env().params.DefaultScale();
  for (const Case& c : cases) {
    ASSERT_EQ(c.level, BitLen(c.degree));
    const bignum::Polynomial p = Harmonic(c.degree);
    auto ok = ev.Evaluate(env().Encrypt(x, c.level), p, S);
    ASSERT_TRUE(ok.Ok()) << "degree " << c.degree << ": " << ok.Err().Message();
    EXPECT_EQ(ok.Value().Level(), 0) << c.degree;
    EXPECT_EQ(ok.Value().Degree(), 1) << c.degree;  // relinearized
    EXPECT_TRUE(ok.Value().MetaData->scale.Equal(S)) << c.degree << ": " << ok.Value().MetaData->scale.Value.Text('g', 40);
    EXPECT_GE(PrefixBits(p, x, env().Decrypt(ok.Value())), 15) << c.degree;

    auto low = ev.Evaluate(env().Encrypt(x, c.level - 1), p, S);
    ASSERT_TRUE(low.Failed()) << c.degree;
    EXPECT_EQ(low.Err().Message(),
              std::to_string(c.level - 1) + " levels < " + std::to_string(c.level) + " log(d) -> cannot evaluate poly");
  }
}

// For every degree up to 63: each leaf evaluated on the real basis lands on
// the level and scale the simulation planned, and the result carries the
// target scale exactly, here one that is no power of two.
TEST_F(EvalTest, PlanMatchesEveryLeafAndResultHasTheTargetScale) {
  Evaluator ev = NewEval();
  const std::vector<C> x = testenv::RandomReal(env().Slots(), 12);
  const auto ct = env().Encrypt(x, 6);
  const Scale S = env().params.DefaultScale();
  const Scale target = rlwe::NewScale(bignum::Float(1234567891234.5678, 128));
  const simEvaluator sim(env().params, 1);
  for (int d = 1; d <= 63; ++d) {
    const bignum::Polynomial p = Harmonic(d);
    PowerBasis pb = common::NewPowerBasis(ct, Basis::Monomial);
    auto res = ev.Evaluate(pb, p, target);
    ASSERT_TRUE(res.Ok()) << "degree " << d << ": " << res.Err().Message();
    EXPECT_EQ(res.Value().Level(), 6 - BitLen(d)) << d;
    EXPECT_EQ(res.Value().Degree(), 1) << d;
    EXPECT_TRUE(res.Value().MetaData->scale.Equal(target)) << d << ": " << res.Value().MetaData->scale.Value.Text('g', 40);
    EXPECT_GE(PrefixBits(p, x, env().Decrypt(res.Value())), 15) << d;
    ExpectPlanMatches(ev, pb, p, target, res.Value());

    ASSERT_OK_AND_ASSIGN(auto pv, common::NewPolynomialVector({p}, {}));
    ASSERT_OK_AND_ASSIGN(auto split, pv.PatersonStockmeyerPolynomial(env().params, 6, S, target, sim));
    const auto& leaves = split.Value[0].Value;
    for (size_t i = 0; i < leaves.size(); ++i) {
      ASSERT_OK_AND_ASSIGN(BabyStep bs, ev.EvaluateBabyStep(static_cast<int>(i), split, pb));
      EXPECT_EQ(bs.Value.Level(), leaves[i].Level) << d << " leaf " << i;
      EXPECT_TRUE(bs.Value.MetaData->scale.Equal(leaves[i].Scale)) << d << " leaf " << i;
      EXPECT_EQ(bs.Degree, leaves[i].Degree());
    }
  }
}

TEST_F(EvalTest, RefusedInputs) {
  Evaluator ev = NewEval();
  const auto ct = env().Encrypt(testenv::RandomReal(env().Slots(), 13), 4);
  const auto before = testhelp::ValueOrStop(ct.MarshalBinary());
  const Scale S = env().params.DefaultScale();
  const bignum::Polynomial p = Harmonic(3);

  auto r = ev.Evaluate(ct, 2.5, S);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(), kLinux386 ? "cannot Polynomial: invalid polynomial type, must be either "
                                           "bignum.Polynomial, he.Polynomial or he.PolynomialVector, but is float64"
                                         : "cannot Polynomial: invalid polynomial type, must be either "
                                           "bignum.Polynomial, polynomial.Polynomial or polynomial.PolynomialVector, "
                                           "but is float64");
  r = ev.Evaluate(p, p, S);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(), "cannot evaluatePolyVector: invalid input, must be either *rlwe.Ciphertext or *PowerBasis");

  PowerBasis empty;
  r = ev.Evaluate(empty, p, S);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(), "cannot evaluatePolyVector: given PowerBasis.Value[1] is empty");
  r = ev.EvaluateFromPowerBasis(empty, p, S);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(), "cannot EvaluateFromPowerBasis: X^{1} is nil");

  // Nothing to split: a constant, no coefficient at all, no member.
  r = ev.Evaluate(ct, bignum::NewPolynomial(Basis::Monomial, std::vector<double>{2}), S);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(),
            "cannot Evaluate: a polynomial of degree 0 has no variable part, the degree must be at least 1");
  r = ev.Evaluate(ct, bignum::NewPolynomial(Basis::Monomial, std::vector<double>{}), S);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(),
            "cannot Evaluate: a polynomial of degree -1 has no variable part, the degree must be at least 1");
  r = ev.Evaluate(ct, PolynomialVector{}, S);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(), "cannot Evaluate: the polynomial vector has no member");

  // A ciphertext read without metadata has no scale.
  auto bare = ct.CopyNew();
  bare.MetaData = nullptr;
  r = ev.Evaluate(bare, p, S);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(), "cannot evaluatePolyVector: X^1 has no metadata: its scale is unknown");

  // Coefficients that cannot be encoded: an infinite one (the split's
  // arithmetic would make NaN of it) and ones whose product with their scale
  // is beyond what the level holds (they would wrap).
  const double inf = std::numeric_limits<double>::infinity();
  r = ev.Evaluate(ct, bignum::NewPolynomial(Basis::Monomial, std::vector<double>{1, inf, 1}), S);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(), "cannot Evaluate: coefficient 1 of polynomial 0 is not a finite number");
  r = ev.Evaluate(ct, bignum::NewPolynomial(Basis::Monomial, std::vector<double>{1e308, 1e308}), S);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(),
            "cannot EvaluateBabyStep: cannot EvaluatePolynomialVectorFromPowerBasis: polynomial[0]: cannot Add: "
            "constant 1e+308 times the scale 1.2089257813351319e+24 is beyond the +-Q/2 that level 4 holds");

  // The caller's ciphertext is left as it was by a successful evaluation.
  ASSERT_TRUE(ev.Evaluate(ct, p, S).Ok());
  EXPECT_EQ(testhelp::ValueOrStop(ct.MarshalBinary()), before);
}

// Odd and even polynomials build only the baby-step powers of their parity
// and add only the terms of their parity.
TEST_F(EvalTest, ParityShortcuts) {
  Evaluator ev = NewEval();
  const std::vector<C> x = testenv::RandomReal(env().Slots(), 14);
  const auto ct = env().Encrypt(x, 5);
  const Scale S = env().params.DefaultScale();
  for (bool odd : {true, false}) {
    const int degree = odd ? 31 : 30;
    std::vector<double> c(static_cast<size_t>(degree + 1), 0.0);
    for (int k = odd ? 1 : 0; k <= degree; k += 2) c[static_cast<size_t>(k)] = 1.0 / (k + 1);
    bignum::Polynomial p = bignum::NewPolynomial(Basis::Monomial, c);
    p.IsOdd = odd;
    p.IsEven = !odd;
    PowerBasis pb = common::NewPowerBasis(ct, Basis::Monomial);
    auto res = ev.EvaluateFromPowerBasis(pb, p, S);
    ASSERT_TRUE(res.Ok()) << res.Err().Message();
    EXPECT_GE(testenv::Bits(Plain(p, x), env().Decrypt(res.Value())), 15) << degree;
    ExpectPlanMatches(ev, pb, p, S, res.Value());
    // Baby steps of base 8: X^3, X^5, X^7 for the odd one, X^6 (made from
    // X^3) for the even one.
    for (int64_t k : {5, 7}) EXPECT_EQ(pb.Value.contains(k), odd) << k;
    EXPECT_TRUE(pb.Value.contains(3));
    EXPECT_EQ(pb.Value.contains(6), !odd);
  }

  // An even-only polynomial of degree 1 is its constant term.
  bignum::Polynomial p = bignum::NewPolynomial(Basis::Monomial, std::vector<double>{0.75, 3});
  p.IsOdd = false;
  auto res = ev.Evaluate(ct, p, S);
  ASSERT_TRUE(res.Ok()) << res.Err().Message();
  EXPECT_GE(testenv::Bits(std::vector<C>(x.size(), C(0.75, 0)), env().Decrypt(res.Value())), 20);

  // Both flags clear mark a general polynomial: every term, the constant included.
  bignum::Polynomial g = Harmonic(6);
  g.IsOdd = false;
  g.IsEven = false;
  res = ev.Evaluate(ct, g, S);
  ASSERT_TRUE(res.Ok()) << res.Err().Message();
  EXPECT_GE(testenv::Bits(Plain(Harmonic(6), x), env().Decrypt(res.Value())), 20);
}

// Two polynomials on their own slots; a slot listed by both takes the later
// one, slots listed by none hold 0.
TEST_F(EvalTest, VectorWithSlotMapping) {
  Evaluator ev = NewEval();
  const size_t n = env().Slots();
  const std::vector<C> x = testenv::RandomReal(n, 15);
  const auto p0 = bignum::NewPolynomial(Basis::Monomial, std::vector<double>{0.5, 1, 0, -1, 0.25, 0.125});
  const auto p1 = bignum::NewPolynomial(Basis::Monomial, std::vector<double>{-0.5, 0.25, 2, 0, 0, -0.75});
  common::SlotMapping mapping;
  for (int j = 0; j < static_cast<int>(n / 2); j += 2) mapping[0].push_back(j);
  for (int j = 1; j < static_cast<int>(n); j += 2) mapping[1].push_back(j);
  mapping[1].push_back(0);
  ASSERT_OK_AND_ASSIGN(auto v, common::NewPolynomialVector({p0, p1}, mapping));
  auto res = ev.Evaluate(env().Encrypt(x, 3), PolynomialVector(v), env().params.DefaultScale());
  ASSERT_TRUE(res.Ok()) << res.Err().Message();

  const std::vector<C> y0 = Plain(p0, x), y1 = Plain(p1, x);
  std::vector<C> want(n);
  for (size_t j = 0; j < n; ++j) want[j] = (j % 2 == 1 || j == 0) ? y1[j] : j < n / 2 ? y0[j] : C(0, 0);
  EXPECT_GE(testenv::Bits(want, env().Decrypt(res.Value())), 20);
}

// The ciphertexts of a plan that the result depends on, as "x^n" for a
// power and "low..high" for a partial sum (the result is always one).
std::vector<std::string> UsedPieces(const EvaluationPlan& plan) {
  std::vector<std::string> used;
  for (const PlannedCiphertext& c : plan.Made) {
    if (!c.Used || c.What == PlannedCiphertext::Kind::Result) continue;
    used.push_back(c.What == PlannedCiphertext::Kind::Power ? "x^" + std::to_string(c.High)
                                                             : std::to_string(c.Low) + ".." + std::to_string(c.High));
  }
  return used;
}

// Degree 8 is cut as x^8 * c8 + (x^4 * (c4..c7) + (c0..c3)), on x^2, x^4,
// x^8 (x^4 squared) and x^3 = x x^2. A piece all of whose coefficients are
// zero, and a power that only such pieces and zero coefficients use, are
// made but take no part in the result; a power that builds one in use does.
TEST_F(EvalTest, PlanMarksWhatTheResultDependsOn) {
  Evaluator ev = NewEval();
  const Ciphertext ct = env().Encrypt(testenv::RandomReal(env().Slots(), 21), 6);
  const Scale S = env().params.DefaultScale();
  struct Case {
    std::vector<double> coefficients;
    std::vector<std::string> used;
  };
  const Case cases[] = {
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, {"x^2", "x^4", "x^8", "x^3", "8..8", "4..7", "0..3", "0..7"}},
      {{7, 1, 0, 0, 0, 0, 0, 0, 0}, {"0..3", "0..7"}},  // a trailing zero keeps the degree
      {{7, 0, 0, 0, 0, 0, 0, 0, 0}, {"0..3", "0..7"}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 1}, {"x^2", "x^4", "x^8", "8..8"}},
      {{0, 0, 0, 1, 0, 0, 0, 0, 0}, {"x^2", "x^3", "0..3", "0..7"}},
      {{0, 0, 0, 0, 0, 1, 0, 0, 0}, {"x^2", "x^4", "4..7", "0..7"}},  // c5 x^4 x
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    const auto p = bignum::NewPolynomial(Basis::Monomial, c.coefficients);
    ASSERT_OK_AND_ASSIGN(EvaluationPlan plan, ev.Plan(ct, p, S));
    EXPECT_EQ(UsedPieces(plan), c.used) << ::testing::PrintToString(c.coefficients);
    EXPECT_TRUE(plan.Made.back().Used);
  }
  // In a vector, a piece is in use when a member the mapping lists has a
  // coefficient there; without a mapping only the first member is read.
  const auto zero = bignum::NewPolynomial(Basis::Monomial, std::vector<double>{7, 1, 0, 0, 0, 0, 0, 0, 0});
  const auto top = bignum::NewPolynomial(Basis::Monomial, std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0, 1});
  ASSERT_OK_AND_ASSIGN(auto mapped, common::NewPolynomialVector({zero, top}, {{0, {0}}, {1, {1}}}));
  ASSERT_OK_AND_ASSIGN(EvaluationPlan both, ev.Plan(ct, PolynomialVector(mapped), S));
  EXPECT_EQ(UsedPieces(both), (std::vector<std::string>{"x^2", "x^4", "x^8", "8..8", "0..3", "0..7"}));
  ASSERT_OK_AND_ASSIGN(auto unmapped, common::NewPolynomialVector({zero, top}, {}));
  ASSERT_OK_AND_ASSIGN(EvaluationPlan first, ev.Plan(ct, PolynomialVector(unmapped), S));
  EXPECT_EQ(UsedPieces(first), (std::vector<std::string>{"0..3", "0..7"}));
}

// A coefficient is taken as round(c * s) at the scale s the plan gives it.
// At an input of scale S^2 (a product's), the top coefficient of degree 2
// is added alone to a leaf that the giant step rescales to about 1 before
// it multiplies x^2: 0.75 becomes 1 there. At a fresh input that scale is
// about S, and 0.75 stays. The other coefficients are rounded at about S
// (x^1) and the leaf's scale (the constant term).
TEST_F(EvalTest, PlanGivesTheScaleEachCoefficientIsRoundedAt) {
  Evaluator ev = NewEval();
  const std::vector<C> x = testenv::RandomReal(env().Slots(), 22);
  const Scale S = env().params.DefaultScale();
  const auto p = bignum::NewPolynomial(Basis::Monomial, std::vector<double>{0.25, 0.5, 0.75});
  for (const bool squared : {true, false}) {
    SCOPED_TRACE(squared ? "scale S^2" : "scale S");
    const Scale in = squared ? S.Mul(S) : S;
    const Ciphertext ct = env().Encrypt(x, 4, in);
    ASSERT_OK_AND_ASSIGN(EvaluationPlan plan, ev.Plan(ct, p, in));
    std::vector<std::pair<int64_t, double>> scales;  // (degree, log2 of the scale)
    for (const PlannedCoefficient& c : plan.Coefficients) {
      scales.emplace_back(c.Degree, std::round(bignum::Log2Approx(c.Scale.Value)));
      EXPECT_EQ(c.Power, c.Degree == 1 ? 1 : 0);
    }
    const double top = squared ? 0 : 40;
    EXPECT_EQ(scales, (std::vector<std::pair<int64_t, double>>{{2, top}, {0, squared ? 120 : 80}, {1, 40}}));
    ASSERT_OK_AND_ASSIGN(Ciphertext res, ev.Evaluate(ct, p, in));
    const double c2 = squared ? 1 : 0.75;
    std::vector<C> want(x.size());
    for (size_t j = 0; j < x.size(); ++j) want[j] = 0.25 + 0.5 * x[j] + c2 * x[j] * x[j];
    EXPECT_GE(testenv::Bits(want, env().Decrypt(res)), 20);
  }
}

// A Chebyshev approximation on [-8, 8]: the input is mapped onto [-1, 1]
// with the vector's change of basis, then the polynomial is evaluated, as a
// single polynomial and as a vector over every slot.
TEST_F(EvalTest, ChebyshevOnAnInterval) {
  Evaluator ev = NewEval();
  const size_t n = env().Slots();
  const std::vector<C> x = testenv::RandomReal(n, 16, -8, 8);
  bignum::Interval iv;
  iv.Nodes = 15;
  iv.A = bignum::Float(-8.0, 128);
  iv.B = bignum::Float(8.0, 128);
  ASSERT_OK_AND_ASSIGN(bignum::Polynomial p,
                       bignum::ChebyshevApproximation([](double t) { return 1 / (1 + std::exp(-t)); }, iv));
  common::SlotMapping all;
  for (int j = 0; j < static_cast<int>(n); ++j) all[0].push_back(j);
  ASSERT_OK_AND_ASSIGN(auto pv, common::NewPolynomialVector({p}, all));
  const PolynomialVector v(pv);
  ASSERT_OK_AND_ASSIGN(auto st, v.ChangeOfBasis(static_cast<int>(n)));

  schemes::ckks::Evaluator& ckksEval = *env().eval;
  auto ct = env().Encrypt(x, 5);
  const Scale S = ct.MetaData->scale;
  ASSERT_TRUE(ckksEval.Mul(ct, st.first, ct).Ok());
  ASSERT_TRUE(ckksEval.Rescale(ct, ct).Ok());
  ASSERT_TRUE(ckksEval.Add(ct, st.second, ct).Ok());

  const std::vector<C> want = Plain(p, x);
  for (int form = 0; form < 2; ++form) {
    PowerBasis pb = common::NewPowerBasis(ct, Basis::Chebyshev);
    auto res = form == 0 ? ev.Evaluate(pb, p, S) : ev.Evaluate(ct, v, S);
    ASSERT_TRUE(res.Ok()) << res.Err().Message();
    EXPECT_TRUE(res.Value().MetaData->scale.Equal(S));
    EXPECT_GE(testenv::Bits(want, env().Decrypt(res.Value())), 20) << form;
    if (form == 0) ExpectPlanMatches(ev, pb, p, S, res.Value());
  }
}

TEST_F(EvalTest, LazyBabySteps) {
  Evaluator ev = NewEval();
  const std::vector<C> x = testenv::RandomReal(env().Slots(), 17);
  common::Polynomial p = common::NewPolynomial(Harmonic(31));
  p.Lazy = true;
  PowerBasis pb = common::NewPowerBasis(env().Encrypt(x, 5), Basis::Monomial);
  auto res = ev.Evaluate(pb, p, env().params.DefaultScale());
  ASSERT_TRUE(res.Ok()) << res.Err().Message();
  EXPECT_GE(testenv::Bits(Plain(p, x), env().Decrypt(res.Value())), 15);
  EXPECT_EQ(res.Value().Degree(), 1);     // the lazy terms relinearized at the end
  EXPECT_EQ(pb.Value.at(6).Degree(), 2);  // built lazily and never used by a product
}

// Two moduli per rescaling (default scale 2^80): a power-of-two degree needs
// 2 * bitlen(d) levels, one rescaling more than ceil(log2(d)) would grant.
TEST(TwoModuliPerRescaling, DepthAndScale) {
  testenv::Env env(testenv::MakeParams(10, {60, 40, 40, 40, 40, 40, 40, 40}, {61}, 80));
  ASSERT_EQ(env.params.LevelsConsumedPerRescaling(), 2);
  Evaluator ev = NewEvaluator(env.params, *env.eval);
  const std::vector<C> x = testenv::RandomReal(env.Slots(), 18);
  const Scale S = env.params.DefaultScale();
  const bignum::Polynomial p = Harmonic(4);
  for (int level : {4, 5}) {
    auto r = ev.Evaluate(env.Encrypt(x, level), p, S);
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(r.Err().Message(), std::to_string(level) + " levels < 6 log(d) -> cannot evaluate poly");
  }
  // From level 6 the leaves would end at level 2, whose 140 bits cannot hold
  // a constant at the leaf's scale of about 2^160 (nor the result at level 0
  // its scale of 2^80): refused before anything is encoded.
  auto low = ev.Evaluate(env.Encrypt(x, 6), p, S);
  ASSERT_TRUE(low.Failed());
  EXPECT_THAT(low.Err().Message(),
              ::testing::EndsWith("cannot Add: constant 1 times the scale 1.4615015420545003e+48 is beyond the "
                                  "+-Q/2 that level 2 holds"));
  PowerBasis pb = common::NewPowerBasis(env.Encrypt(x, 7), Basis::Monomial);
  auto r = ev.Evaluate(pb, p, S);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  ExpectPlanMatches(ev, pb, p, S, r.Value());
  EXPECT_EQ(r.Value().Level(), 1);
  EXPECT_TRUE(r.Value().MetaData->scale.Equal(S));
  EXPECT_GE(testenv::Bits(Plain(p, x), env.Decrypt(r.Value())), 20);
}

// The degree-7 example on the default parameter set (LogN 14, one 60-bit and
// six 45-bit moduli, scale 2^45): leaves at levels 6, 5, 4 on their planned
// scales, result at level 3 with scale S and at least 20 bits of precision.
TEST(DefaultSet, DegreeSevenExample) {
  testenv::Env env(testenv::MakeParams(14, {60, 45, 45, 45, 45, 45, 45}, {61, 61}, 45));
  Evaluator ev = NewEvaluator(env.params, *env.eval);
  const std::vector<C> x = testenv::RandomReal(env.Slots(), 19);
  const Scale S = env.params.DefaultScale();
  const auto p = bignum::NewPolynomial(Basis::Monomial, std::vector<double>{0.5, -1, 0.75, 0.3, -0.2, 0.6, -0.9, 0.4});
  PowerBasis pb = common::NewPowerBasis(env.Encrypt(x, 6), Basis::Monomial);
  auto res = ev.EvaluateFromPowerBasis(pb, p, S);
  ASSERT_TRUE(res.Ok()) << res.Err().Message();
  EXPECT_EQ(res.Value().Level(), 3);
  EXPECT_TRUE(res.Value().MetaData->scale.Equal(S));
  const double bits = testenv::Bits(Plain(p, x), env.Decrypt(res.Value()));
  EXPECT_GE(bits, 20);
  RecordProperty("precision_bits", std::to_string(bits));

  const simEvaluator sim(env.params, 1);
  ASSERT_OK_AND_ASSIGN(auto pv, common::NewPolynomialVector({p}, {}));
  ASSERT_OK_AND_ASSIGN(auto split, pv.PatersonStockmeyerPolynomial(env.params, 6, S, S, sim));
  const int levels[3] = {6, 5, 4};
  ASSERT_EQ(split.Value[0].Value.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_OK_AND_ASSIGN(BabyStep bs, ev.EvaluateBabyStep(i, split, pb));
    EXPECT_EQ(bs.Value.Level(), levels[i]);
    EXPECT_TRUE(bs.Value.MetaData->scale.Equal(split.Value[0].Value[static_cast<size_t>(i)].Scale));
  }
}

// A zero coefficient is skipped as an absent one is: here each multiplies a
// power whose scale lies above the leaf it would be added to, where
// MulThenAdd refuses ("op0.Scale > opOut.Scale is not supported") whatever
// the coefficient. Fresh inputs at a scale above the primes (2^50 over 40-bit
// ones), and inputs at the default moduli with a relinearized product's scale
// (2^90, one level down) or that of a product of three (2^135, two down).
// Trailing zeros still count for the degree: the result lies bitlen(d)
// levels below the input, at the target scale.
TEST(ZeroCoefficients, SkippedAsAbsentOnes) {
  struct Case {
    int level, logScale;
    std::vector<double> coeffs;
  };
  struct Set {
    std::vector<int64_t> logQ, logP;
    int logScale;
    std::vector<Case> cases;
  };
  const Set sets[] = {
      {{60, 40, 40, 40, 40, 40}, {61}, 50, {{5, 50, {5, 0, 0, 0, 0, 0, 0, 0}}, {5, 50, {5, 1, 0, 0, 0, 0, 0, 0}}}},
      {{60, 45, 45, 45, 45, 45, 45},
       {61, 61},
       45,
       {{5, 90, {5, 0, 0, 0}},
        {5, 90, {0, 1, 0, 0}},
        {5, 90, {5, 1, 0, 0, 0, 0, 0, 0}},
        {4, 135, {5, 0, 0, 0}},
        {4, 135, {5, 0, 0, 0, 0, 0, 0, 0}}}},
  };
  for (const Set& set : sets) {
    testenv::Env env(testenv::MakeParams(10, set.logQ, set.logP, set.logScale));
    Evaluator ev = NewEvaluator(env.params, *env.eval);
    const std::vector<C> x = testenv::RandomReal(env.Slots(), 20);
    const Scale S = env.params.DefaultScale();
    for (const Case& c : set.cases) {
      const auto p = bignum::NewPolynomial(Basis::Monomial, c.coeffs);
      std::string name = "2^" + std::to_string(set.logScale) + " set, input at level " + std::to_string(c.level) +
                         " and 2^" + std::to_string(c.logScale) + ", coefficients";
      for (double v : c.coeffs) name.append(" ").append(std::to_string(static_cast<int>(v)));
      const Scale in = rlwe::NewScale(bignum::Float(std::ldexp(1.0, c.logScale), 256));
      PowerBasis pb = common::NewPowerBasis(env.Encrypt(x, c.level, in), Basis::Monomial);
      auto res = ev.Evaluate(pb, p, S);
      if (res.Failed()) {
        ADD_FAILURE() << name << ": " << res.Err().Message();
        continue;
      }
      EXPECT_EQ(res.Value().Level(), c.level - BitLen(p.Degree())) << name;
      EXPECT_TRUE(res.Value().MetaData->scale.Equal(S)) << name;
      EXPECT_GE(PrefixBits(p, x, env.Decrypt(res.Value())), 20) << name;
      ExpectPlanMatches(ev, pb, p, S, res.Value());
    }
  }
}

}  // namespace
}  // namespace pelorin::circuits::ckks::polynomial
