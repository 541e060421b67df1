/*
 * Tests for Polynomial in monomial and Chebyshev bases. They cover construction from several
 * coefficient types, sharing versus cloning of coefficients, depth, the affine change of variable
 * onto [-1, 1], evaluation in complex, big-float and modular arithmetic, splitting with Factorize,
 * and building interpolants with ChebyshevApproximation. Three helpers glue the tests together.
 * Eval turns a failed evaluation into a Fault and reduces the value to complex double. Values
 * lists coefficients with absent ones read as zero. MakeInterval builds an Interval from two
 * doubles and an optional node count.
 */
#include "pelorin/utils/bignum/polynomial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace pelorin::utils::bignum {
namespace {

std::complex<double> Eval(const Polynomial& p, std::complex<double> x) {
  Result<Complex> r = p.Evaluate(x);
  // Throwing stops the calling test at the failing evaluation instead of reading the value of a
  // failed Result.
  if (!r.Ok()) throw Fault(r.Err().Message());
  return r.Value().Complex128();
}

std::vector<std::complex<double>> Values(const Coefficients& c) {
  std::vector<std::complex<double>> out;
  // A null coefficient stands for a zero term, so it is listed as 0 rather than skipped, which
  // keeps each index equal to its degree.
  for (const auto& x : c) out.push_back(x ? x->Complex128() : std::complex<double>(0, 0));
  return out;
}

Interval MakeInterval(double a, double b, int64_t nodes = 0) {
  Interval iv;
  iv.Nodes = nodes;
  iv.A.SetDouble(a);
  iv.B.SetDouble(b);
  return iv;
}

// Monomial defaults: the degree is one less than the coefficient count, both parity flags start
// true, and the interval stays at zero. Evaluating at 2 gives 1 + 2·2 + 3·4 = 17.
TEST(Polynomial, NewPolynomialDefaults) {
  const Polynomial p = NewPolynomial(Basis::Monomial, std::vector<double>{1, 2, 3});
  EXPECT_EQ(p.Degree(), 2);
  EXPECT_EQ(p.Depth(), 1);
  EXPECT_TRUE(p.IsOdd);
  EXPECT_TRUE(p.IsEven);
  EXPECT_TRUE(p.Interval.A.IsZero());
  EXPECT_TRUE(p.Interval.B.IsZero());
  EXPECT_EQ(Eval(p, 2.0), std::complex<double>(17, 0));
  EXPECT_EQ(p.Coeffs[0]->Real().Prec(), 53u);

  // A braced pair of doubles supplies the interval directly.
  const Polynomial q = NewPolynomial(Basis::Chebyshev, std::vector<std::complex<double>>{{1, 2}}, {-1.0, 3.0});
  EXPECT_EQ(q.Coeffs[0]->Complex128(), std::complex<double>(1, 2));
  EXPECT_EQ(q.Interval.B.Float64(), 3.0);
  // The uint64 maximum survives unchanged, which a trip through double could not preserve.
  const Polynomial u = NewPolynomial(Basis::Monomial, std::vector<uint64_t>{~uint64_t{0}});
  EXPECT_EQ(u.Coeffs[0]->Uint64(), ~uint64_t{0});
  // A Float coefficient keeps its own 200-bit precision instead of taking 53 bits.
  const Polynomial f = NewPolynomial(Basis::Monomial, std::vector<Float>{Float(1, 200)}, MakeInterval(0, 1));
  EXPECT_EQ(f.Coeffs[0]->Real().Prec(), 200u);
}

TEST(Polynomial, SharedCoefficientsAndClone) {
  // Coefficients handed in as a Coefficients vector share their pointees with the caller. Clone
  // copies the values, and a null slot stays null in the clone.
  Coefficients mine{std::make_shared<Complex>(ToComplex(1.0, 64)), nullptr};
  Polynomial p = NewPolynomial(Basis::Monomial, mine);
  mine[0]->Real().SetDouble(5);
  EXPECT_EQ(p.Coeffs[0]->Real().Float64(), 5.0);  // shared with the caller
  Polynomial c = p.Clone();
  c.Coeffs[0]->Real().SetDouble(7);
  EXPECT_EQ(p.Coeffs[0]->Real().Float64(), 5.0);  // the clone is separate
  EXPECT_EQ(c.Coeffs[1], nullptr);
}

TEST(Polynomial, Depth) {
  // The expected depth is ceil(log2(degree)), with 0 for degree 0. For example, degree 9 needs 4
  // because 8 < 9 <= 16, and degree 3 needs 2.
  const int want[] = {0, 0, 1, 2, 2, 3, 3, 3, 3, 4};  // degree 0..9
  for (int d = 0; d < 10; ++d) {
    const Polynomial p = NewPolynomial(Basis::Monomial, std::vector<double>(static_cast<size_t>(d + 1), 1.0));
    EXPECT_EQ(p.Depth(), want[d]) << d;
  }
}

TEST(Polynomial, ChangeOfBasisAndChebyshevEvaluation) {
  // On [0, 2] the map is u = 1·x - 1, so T_1 at 1.5 is 0.5, and at 1+i it is i.
  const Polynomial t1 = NewPolynomial(Basis::Chebyshev, std::vector<double>{0, 1}, {0.0, 2.0});
  const auto st = t1.ChangeOfBasis();
  ASSERT_TRUE(st.Ok());
  EXPECT_EQ(st.Value().first.Float64(), 1.0);
  EXPECT_EQ(st.Value().second.Float64(), -1.0);
  EXPECT_EQ(Eval(t1, 1.5), std::complex<double>(0.5, 0));
  EXPECT_EQ(Eval(t1, {1, 1}), std::complex<double>(0, 1));

  const Polynomial mono = NewPolynomial(Basis::Monomial, std::vector<double>{1});
  // A monomial polynomial reports the identity map: scale 1, shift 0.
  EXPECT_EQ(mono.ChangeOfBasis().Value().first.Float64(), 1.0);
  EXPECT_EQ(mono.ChangeOfBasis().Value().second.Float64(), 0.0);
}

TEST(Polynomial, ChangeOfBasisRoundTrip) {
  // u = s x + t maps A to -1 and B to 1; x = (u - t) / s maps back.
  for (auto [a, b] : {std::pair{-3.0, 5.0}, {0.0, 2.0}, {-1.0, 1.0}, {0.1, 0.7}, {-1e3, 1e-3}}) {
    const Polynomial p = NewPolynomial(Basis::Chebyshev, std::vector<double>{0, 1}, {a, b});
    auto st = p.ChangeOfBasis();
    ASSERT_TRUE(st.Ok());
    // For [-3, 5] the pair is s = 0.25 and t = -0.25, so x = -3 maps to -1 and x = 5 maps to 1.
    const auto& [s, t] = st.Value();
    // The scale takes the 53-bit precision of the interval endpoints.
    EXPECT_EQ(s.Prec(), 53u);
    for (double x : {a, b, (a + b) / 2, a + (b - a) / 3}) {
      const Float u = s * Float(x, 53) + t;
      const Float back = (u - t) / s;
      // The tolerance grows with |a| + |b|, so wide intervals such as [-1000, 0.001] are not held
      // to an absolute bound.
      EXPECT_NEAR(back.Float64(), x, 1e-12 * (std::abs(a) + std::abs(b))) << a << " " << b;
      if (x == a) {
        EXPECT_NEAR(u.Float64(), -1, 1e-14);
      }
      if (x == b) {
        EXPECT_NEAR(u.Float64(), 1, 1e-14);
      }
    }
  }
}

TEST(Polynomial, ChebyshevAndMonomialFormsAgree) {
  // 3 T_0 - T_1 + 2 T_2 + T_3 = 3 - x + 2(2x^2 - 1) + (4x^3 - 3x) = 1 - 4x + 4x^2 + 4x^3 on [-1, 1].
  const Polynomial cheb = NewPolynomial(Basis::Chebyshev, std::vector<double>{3, -1, 2, 1}, {-1.0, 1.0});
  const Polynomial mono = NewPolynomial(Basis::Monomial, std::vector<double>{1, -4, 4, 4});
  // One point lies off the real axis, so the imaginary parts are compared as well as the real
  // ones.
  for (std::complex<double> x : {std::complex<double>(0.3, 0), {-0.9, 0}, {0.25, -0.5}}) {
    const auto a = Eval(cheb, x), b = Eval(mono, x);
    EXPECT_NEAR(a.real(), b.real(), 1e-15);
    EXPECT_NEAR(a.imag(), b.imag(), 1e-15);
  }
  // Evaluation at a Float keeps its precision; a Complex point is not changed.
  const Complex x = ToComplex(0.5, 200);
  const Result<Complex> r = mono.Evaluate(x);
  EXPECT_EQ(r.Value().Prec(), 200u);
  EXPECT_EQ(x.Real().Float64(), 0.5);
  EXPECT_EQ(mono.Evaluate(Float(0.5, 100)).Value().Prec(), 100u);
  // A plain double point is evaluated at 64 bits, not 53.
  EXPECT_EQ(mono.Evaluate(0.5).Value().Prec(), 64u);
}

TEST(Polynomial, EvaluateFaults) {
  // An empty polynomial throws instead of returning a failed Result.
  EXPECT_THROW((void)Polynomial().Evaluate(1.0), Fault);
  Polynomial p = NewPolynomial(Basis::Monomial, std::vector<double>{1, 2});
  p.Coeffs[1] = nullptr;
  // A null leading coefficient is a Fault, while null lower ones count as zero, as shown below.
  EXPECT_THROW((void)p.Evaluate(1.0), Fault);
  p.Coeffs[0] = nullptr;
  p.Coeffs[1] = std::make_shared<Complex>(ToComplex(2.0, 64));
  EXPECT_EQ(Eval(p, 3.0), std::complex<double>(6, 0));  // absent lower coefficients are zero
}

TEST(Polynomial, DegenerateChebyshevIntervalIsAnError) {
  // A must be strictly below B. Equal or reversed endpoints fail ChangeOfBasis and Evaluate as
  // Results, and fail ChebyshevApproximation with the fixed message.
  for (auto [a, b] : {std::pair{1.0, 1.0}, {2.0, -1.0}, {0.0, 0.0}}) {
    const Polynomial p = NewPolynomial(Basis::Chebyshev, std::vector<double>{1, 1}, {a, b});
    EXPECT_FALSE(p.ChangeOfBasis().Ok());
    EXPECT_FALSE(p.Evaluate(0.5).Ok());
    const auto r = ChebyshevApproximation([](double x) { return x; }, MakeInterval(a, b, 3));
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), "cannot ChebyshevApproximation: invalid interval: A must be smaller than B");
  }
  // Without an interval the Chebyshev basis has A = B = 0.
  EXPECT_FALSE(NewPolynomial(Basis::Chebyshev, std::vector<double>{1}).Evaluate(0.0).Ok());
  // A negative node count is rejected.
  EXPECT_FALSE(ChebyshevApproximation([](double x) { return x; }, MakeInterval(-1, 1, -1)).Ok());
  Interval low = MakeInterval(-1, 1, 2);
  low.A.SetPrec(3);
  // An endpoint held at only 3 bits of precision also makes the approximation fail.
  EXPECT_FALSE(ChebyshevApproximation([](double x) { return x; }, low).Ok());
}

TEST(Polynomial, EvaluateModP) {
  // This is p = x^2 - 1. At 3 it gives 8, which is 1 mod 7. At 0 it gives -1, which is reported as
  // 6.
  const Polynomial p = NewPolynomial(Basis::Monomial, std::vector<double>{-1, 0, 1});
  EXPECT_EQ(p.EvaluateModP(NewInt(3), NewInt(7)), 1);
  EXPECT_EQ(p.EvaluateModP(NewInt(0), NewInt(7)), 6);
  // Coefficients are truncated toward zero.
  EXPECT_EQ(NewPolynomial(Basis::Monomial, std::vector<double>{-1.9, 0, 1.9}).EvaluateModP(NewInt(3), NewInt(7)), 1);
  // The result always lies in [0, p), whatever the size of the coefficients.
  struct Case {
    std::vector<double> c;
    int x;
    int want;
  };
  // Traced: 10 mod 7 = 3, -20 mod 7 = 1, 100 + 1 = 101 gives 3, -100 + 1 = -99 gives 6, and a
  // constant 3 with zero higher terms stays 3.
  const Case cases[] = {{{10}, 5, 3}, {{-20}, 5, 1}, {{100, 1}, 1, 3}, {{-100, 1}, 1, 6}, {{3, 0, 0}, 2, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(NewPolynomial(Basis::Monomial, c.c).EvaluateModP(NewInt(c.x), NewInt(7)), c.want) << c.c[0];
  }
  // Large modulus beyond 64 bits.
  const mpz_class q = NewInt("0x100000000000000000000000000000000") + 1;
  EXPECT_EQ(p.EvaluateModP(q - 1, q), 0);  // (-1)^2 - 1
  // A zero modulus is a Fault.
  EXPECT_THROW((void)p.EvaluateModP(NewInt(1), NewInt(0)), Fault);
  Polynomial holes = p.Clone();
  holes.Coeffs[1] = nullptr;
  // Unlike Evaluate, EvaluateModP faults on a null coefficient even when it is not the leading
  // one.
  EXPECT_THROW((void)holes.EvaluateModP(NewInt(1), NewInt(7)), Fault);
}

TEST(Polynomial, FactorizeExamples) {
  const Polynomial m = NewPolynomial(Basis::Monomial, std::vector<double>{1, 2, 3, 4});
  // In the monomial basis, a split at 2 gives 1 + 2x + 3x^2 + 4x^3 = (3 + 4x)x^2 + (1 + 2x).
  auto [mq, mr] = m.Factorize(2);
  EXPECT_EQ(Values(mq.Coeffs), (std::vector<std::complex<double>>{3, 4}));
  EXPECT_EQ(Values(mr.Coeffs), (std::vector<std::complex<double>>{1, 2}));

  const Polynomial c = NewPolynomial(Basis::Chebyshev, std::vector<double>{1, 2, 3, 4, 5}, {-1.0, 1.0});
  auto [cq, cr] = c.Factorize(2);
  // The Chebyshev split follows T_{n+k} = 2 T_k T_n - T_{n-k}. Here q_0 = c_2 = 3, q_1 = 2·4 = 8
  // and q_2 = 2·5 = 10. The terms of r shift down: r_1 = 2 - c_3 and r_0 = 1 - c_4.
  EXPECT_EQ(Values(cq.Coeffs), (std::vector<std::complex<double>>{3, 8, 10}));
  EXPECT_EQ(Values(cr.Coeffs), (std::vector<std::complex<double>>{1 - 5, 2 - 4}));
  EXPECT_EQ(cq.Basis, Basis::Chebyshev);
  EXPECT_EQ(cr.Interval.A.Float64(), -1.0);
  // Results are separate from the polynomial.
  cr.Coeffs[0]->Real().SetDouble(99);
  EXPECT_EQ(c.Coeffs[0]->Real().Float64(), 1.0);

  // The split point n must lie between degree/2 (rounded down) and the degree. Degree 4 rejects n
  // = 1, degree 5 accepts n = 2 and leaves four quotient terms, and degree 3 rejects n = 4.
  EXPECT_THROW(NewPolynomial(Basis::Monomial, std::vector<double>(5, 1.0)).Factorize(1), Fault);
  EXPECT_EQ(NewPolynomial(Basis::Monomial, std::vector<double>(6, 1.0)).Factorize(2).first.Coeffs.size(), 4u);
  EXPECT_THROW(m.Factorize(4), Fault);
}

TEST(Polynomial, FactorizeSkipsTermsOfTheOtherParity) {
  Polynomial odd = NewPolynomial(Basis::Monomial, std::vector<double>{0, 1, 7, 3, 7, 5});
  odd.IsEven = false;
  // With IsEven false, quotient slots that would multiply an even power are skipped. Slot 1 stands
  // for x^4, so its 7 is dropped and the slot stays null.
  auto [q, r] = odd.Factorize(3);
  EXPECT_EQ(Values(q.Coeffs), (std::vector<std::complex<double>>{3, 0, 5}));
  EXPECT_EQ(q.Coeffs[1], nullptr);
  EXPECT_FALSE(q.IsEven);
}

// p = q T_n + r (or q X^n + r) at several points, for every allowed split.
TEST(Polynomial, FactorizeIdentityHoldsForEverySplit) {
  for (Basis basis : {Basis::Monomial, Basis::Chebyshev}) {
    for (int d = 0; d <= 9; ++d) {
      std::vector<std::complex<double>> coeffs;
      // The imaginary parts cycle through -1, 0 and 1, so every split is also checked on complex
      // coefficients.
      for (int i = 0; i <= d; ++i) coeffs.emplace_back(1.0 + i * 0.5, i % 3 - 1.0);
      const Polynomial p = NewPolynomial(basis, coeffs, {-2.0, 3.0});
      for (int n = d / 2; n <= d; ++n) {
        auto [q, r] = p.Factorize(n);
        // xn is X^n or T_n, built as a single unit coefficient at index n over the same interval.
        std::vector<double> unit(static_cast<size_t>(n + 1), 0.0);
        unit[static_cast<size_t>(n)] = 1;
        const Polynomial xn = NewPolynomial(basis, unit, {-2.0, 3.0});
        for (double x : {-1.7, 0.2, 2.9}) {
          std::complex<double> want = Eval(p, x);
          std::complex<double> got = Eval(q, x) * Eval(xn, x);
          // A split can leave no remainder terms, and then only q·xn is compared.
          if (!r.Coeffs.empty()) got += Eval(r, x);
          EXPECT_NEAR(std::abs(got - want), 0, 1e-9 * (1 + std::abs(want)))
              << (basis == Basis::Monomial ? "monomial" : "chebyshev") << " d=" << d << " n=" << n << " x=" << x;
        }
      }
    }
  }
}

TEST(Chebyshev, NodesAscendWithinTheInterval) {
  const Interval iv = MakeInterval(-1, 3);
  // The expected nodes are 1 + 2cos((5 - i - 0.5)π/5): midpoint 1, half-width 2. Index 0 lies near
  // the low end, so the nodes ascend, and index 2 gives cos(π/2) = 0, which is the midpoint.
  const std::vector<Float> nodes = chebyshevNodes(5, iv);
  ASSERT_EQ(nodes.size(), 5u);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const double want = 1 + 2 * std::cos((5 - static_cast<double>(i) - 0.5) * M_PI / 5);
    EXPECT_NEAR(nodes[i].Float64(), want, 1e-14);
    EXPECT_EQ(nodes[i].Prec(), 53u);
    if (i > 0) {
      EXPECT_LT(nodes[i - 1], nodes[i]);
    }
  }
  EXPECT_NEAR(nodes[2].Float64(), 1.0, 1e-15);  // the middle node is the midpoint
}

TEST(Chebyshev, IdentityIsReproduced) {
  const auto r = ChebyshevApproximation([](double x) { return x; }, MakeInterval(-1, 1, 3));
  ASSERT_TRUE(r.Ok());
  const Polynomial& p = r.Value();
  EXPECT_EQ(p.Basis, Basis::Chebyshev);
  // Both parity flags stay true on the result, even though the identity is odd.
  EXPECT_TRUE(p.IsOdd && p.IsEven);
  ASSERT_EQ(p.Coeffs.size(), 4u);
  const double want[] = {0, 1, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(p.Coeffs[i]->Real().Float64(), want[i], 1e-14) << i;
    EXPECT_NEAR(p.Coeffs[i]->Imag().Float64(), 0, 1e-14) << i;
  }
}

TEST(Chebyshev, ApproximatesFunctionsOfEachKind) {
  // exp on [-1, 2] with 24 nodes, double function (53-bit arithmetic throughout).
  const auto e = ChebyshevApproximation([](double x) { return std::exp(x); }, MakeInterval(-1, 2, 23));
  ASSERT_TRUE(e.Ok());
  for (double x = -1; x <= 2; x += 0.0625) EXPECT_NEAR(Eval(e.Value(), x).real(), std::exp(x), 1e-12) << x;

  // A complex function: e^{ix} on [0, 1].
  const auto c = ChebyshevApproximation([](std::complex<double> x) { return std::exp(std::complex<double>(0, 1) * x); },
                                        MakeInterval(0, 1, 15));
  ASSERT_TRUE(c.Ok());
  for (double x : {0.0, 0.3, 0.77, 1.0}) {
    const auto got = Eval(c.Value(), x);
    EXPECT_NEAR(got.real(), std::cos(x), 1e-14);
    EXPECT_NEAR(got.imag(), std::sin(x), 1e-14);
  }

  // A big-float function at 160 bits: exp with 40 nodes is accurate far beyond doubles.
  Interval wide;
  // This interval has Nodes = 39 for 40 nodes, just as 23 gave 24 nodes and 3 gave four
  // coefficients above: the interpolant has Nodes + 1 terms.
  wide.Nodes = 39;
  wide.A = Float(-1, 160);
  wide.B = Float(1, 160);
  const auto b = ChebyshevApproximation([](const Float& x) { return Exp(x); }, wide);
  ASSERT_TRUE(b.Ok());
  // The coefficients take the 160-bit precision of the interval endpoints.
  EXPECT_EQ(b.Value().Coeffs[0]->Real().Prec(), 160u);
  for (double x : {-0.9, 0.1, 0.5}) {
    const Float xf(x, 160);
    Float err = b.Value().Evaluate(xf).Value().Real() - Exp(xf);
    err.Abs(err);
    // 1e-35 is far below double resolution, so this bound holds only if evaluation stays at 160
    // bits.
    EXPECT_LT(err.Float64(), 1e-35) << x;
  }

  // A function on Complex sees the node as its real part.
  const auto sq = ChebyshevApproximation(
      [](const Complex& x) {
        Complex r;
        r.Real().Mul(x.Real(), x.Real());
        return r;
      },
      MakeInterval(0, 4, 2));
  ASSERT_TRUE(sq.Ok());
  // With Nodes = 2 a degree-2 interpolant reproduces x^2 exactly, so evaluating at 3 gives 9.
  EXPECT_NEAR(Eval(sq.Value(), 3.0).real(), 9.0, 1e-13);
}

TEST(Chebyshev, OptimalSplit) {
  // The expected split is (L + 1) / 2 in integer division. For example, L = 7 gives 4 and L = 2
  // gives 1.
  const int want[] = {1, 1, 2, 2, 3, 3, 4};
  for (int L = 1; L <= 7; ++L) EXPECT_EQ(OptimalSplit(L), want[L - 1]) << L;
  EXPECT_THROW(OptimalSplit(0), Fault);
}

}  // namespace
}  // namespace pelorin::utils::bignum

namespace pelorin::utils::bignum {
namespace {

// The interpolant's exact bits, pinned so that both builds are seen to agree
// (the function uses only correctly rounded double arithmetic).
TEST(Chebyshev, SameBitsInEveryBuild) {
  // This even function with Nodes = 7 gives eight coefficients. The odd-index entries come out as
  // tiny nonzero residues rather than exact zeros, and these are pinned too.
  const auto r = ChebyshevApproximation([](double x) { return 1.0 / (1.0 + 25.0 * x * x); }, MakeInterval(-1, 1, 7));
  ASSERT_TRUE(r.Ok());
  std::string got;
  // Thirteen hex digits after the point hold 52 bits, so every bit of a 53-bit mantissa appears in
  // the text.
  for (const auto& c : r.Value().Coeffs) got += c->Real().Text('x', 13) + " ";
  const char* want =
      "0x1.718b6d5e6003bp-03 -0x1.0000000000000p-59 -0x1.d68952a2e3deep-03 -0x1.c000000000000p-55 "
      "0x1.1544f67a21eefp-03 -0x1.8c00000000000p-54 -0x1.00bb1d1bc09aep-04 -0x1.9800000000000p-55 ";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace pelorin::utils::bignum
