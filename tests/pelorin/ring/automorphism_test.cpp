// Automorphisms and the conjugate-invariant unfold, fold and pad.
#include "pelorin/ring/ring_automorphism.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "arith_test_util.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {
namespace {

using arithtest::MakeRing;
using arithtest::RandomPoly;

TEST(AutomorphismNTTIndex, TablesAndErrors) {
  auto id = AutomorphismNTTIndex(8, 16, 1);
  ASSERT_TRUE(id.Ok());
  EXPECT_EQ(id.Value(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  for (const int64_t N : {8, 16, 64}) {
    auto rev = AutomorphismNTTIndex(N, 2 * N, 2 * N - 1);
    ASSERT_TRUE(rev.Ok());
    for (int64_t i = 0; i < N; ++i) EXPECT_EQ(rev.Value()[i], static_cast<uint64_t>(N - 1 - i));
  }
  // Reduction of the element is not needed: g and g + NthRoot give one table.
  EXPECT_EQ(AutomorphismNTTIndex(16, 32, 5).Value(), AutomorphismNTTIndex(16, 32, 5 + 32 * 1000).Value());
  EXPECT_EQ(AutomorphismNTTIndex(8, 2, 3).Value(), std::vector<uint64_t>(8, 0));
  EXPECT_EQ(AutomorphismNTTIndex(12, 24, 5).Err().Message(), "N must be a power of two");
  EXPECT_EQ(AutomorphismNTTIndex(8, 24, 5).Err().Message(), "NthRoot must be w power of two");
}

struct RingCase {
  int N;
  Type type;
};

class AutomorphismProperty : public ::testing::TestWithParam<RingCase> {};

// The automorphism in the transformed domain is the transform of the
// coefficient automorphism.
TEST_P(AutomorphismProperty, NTTDomainEqualsTransformOfCoefficientDomain) {
  const RingCase c = GetParam();
  const Ring r = MakeRing(c.N, {arithtest::kQ61a, arithtest::kQ40, 257}, c.type);
  std::mt19937_64 rng(c.N);
  const Poly a = RandomPoly(r, rng);
  Poly A = r.NewPoly(), aut = r.NewPoly(), autA = r.NewPoly(), want = r.NewPoly();
  r.NTT(a, A);
  const uint64_t nthRoot = r.NthRoot();
  for (uint64_t g = 1; g < nthRoot; g += 2) {
    if (c.type == Type::ConjugateInvariant && g % 4 != 1) continue;
    r.Automorphism(a, g, aut);
    r.NTT(aut, want);
    r.AutomorphismNTT(A, g, autA);
    ASSERT_TRUE(autA.Equal(want)) << "g = " << g;
    // With a cached index, and accumulated without reduction.
    const auto index = AutomorphismNTTIndex(r.N(), nthRoot, g).Value();
    Poly acc = A.CopyNew();
    r.AutomorphismNTTWithIndexThenAddLazy(A, index, acc);
    for (int i = 0; i <= r.Level(); ++i)
      for (int j = 0; j < r.N(); ++j) ASSERT_EQ(acc.Coeffs[i][j], A.Coeffs[i][j] + want.Coeffs[i][j]);
  }
}

INSTANTIATE_TEST_SUITE_P(Rings, AutomorphismProperty,
                         ::testing::Values(RingCase{8, Type::Standard}, RingCase{16, Type::Standard},
                                           RingCase{32, Type::Standard}, RingCase{8, Type::ConjugateInvariant},
                                           RingCase{16, Type::ConjugateInvariant}, RingCase{32, Type::ConjugateInvariant}),
                         [](const auto& info) {
                           return std::string(info.param.type == Type::Standard ? "Standard" : "ConjugateInvariant") +
                                  std::to_string(info.param.N);
                         });

TEST(Automorphism, CoefficientDomainExamples) {
  const Ring r = MakeRing(8, {97});
  Poly x = r.NewPoly(), out = r.NewPoly();
  x.Coeffs[0][1] = 1;
  r.Automorphism(x, 15, out);  // X -> X^(2N-1) = -X^(N-1)
  // Negated zeros are written as q.
  EXPECT_EQ(out.Coeffs[0], (std::vector<uint64_t>{0, 97, 97, 97, 97, 97, 97, 96}));
  // Coefficient i goes to g*i mod 2N with a sign: check against the rule by hand
  // for g = 3: X^1 -> X^3, X^3 -> X^9 = -X^1, X^6 -> X^18 = X^2, X^7 -> X^21 = X^5.
  Poly a = r.NewPoly();
  a.Coeffs[0] = {10, 11, 0, 13, 14, 15, 16, 17};
  r.Automorphism(a, 3, out);
  EXPECT_EQ(out.Coeffs[0], (std::vector<uint64_t>{10, 97 - 13, 16, 11, 97 - 14, 17, 0, 97 - 15}));
  r.Automorphism(a, 1, out);
  EXPECT_TRUE(out.Equal(a));
  // The output must not be the input.
  EXPECT_THROW(r.Automorphism(a, 3, a), utils::Fault);
  EXPECT_THROW(r.AutomorphismNTT(a, 3, a), utils::Fault);
  // An index entry outside the row is a fault, and nothing is written.
  std::vector<uint64_t> bad(8, 0);
  bad[5] = 8;
  out.Zero();
  EXPECT_THROW(r.AutomorphismNTTWithIndex(a, bad, out), utils::Fault);
  EXPECT_EQ(out.Coeffs[0], std::vector<uint64_t>(8, 0));
  EXPECT_THROW(r.AutomorphismNTTWithIndex(a, std::vector<uint64_t>(4, 0), out), utils::Fault);
}

TEST(Automorphism, ConjugateInvariantIdentities) {
  const Ring r = MakeRing(8, {97, 193}, Type::ConjugateInvariant);
  std::mt19937_64 rng(2);
  const Poly a = RandomPoly(r, rng);
  Poly out = r.NewPoly();
  r.Automorphism(a, 1, out);
  EXPECT_TRUE(out.Equal(a));
  r.Automorphism(a, 4 * 8 - 1, out);  // X -> X^-1 fixes conjugate-invariant polynomials
  EXPECT_TRUE(out.Equal(a));
}

// The conjugate-invariant ring of degree N and the standard ring of degree 2N
// over the same modulus and NthRoot 4N.
class Conversions : public ::testing::Test {
 protected:
  static constexpr int N = 8;
  Ring ci = MakeRing(N, {97, 193}, Type::ConjugateInvariant);
  Ring st = MakeRing(2 * N, {97, 193}, Type::Standard);
  std::mt19937_64 rng{21};

  // (x_0..x_{N-1}, 0, -x_{N-1}..-x_1) with -v written q - v.
  Poly Extended(const Poly& x) const {
    Poly e = st.NewPoly();
    for (int i = 0; i <= 1; ++i) {
      const uint64_t q = ci.SubRings()[i]->Modulus;
      for (int j = 0; j < N; ++j) e.Coeffs[i][j] = x.Coeffs[i][j];
      for (int j = 1; j < N; ++j) e.Coeffs[i][2 * N - j] = q - x.Coeffs[i][j];
    }
    return e;
  }
};

TEST_F(Conversions, UnfoldIsTheStandardTransformOfTheExtension) {
  Poly small(4, 0), big(8, 0);
  small.Coeffs[0] = {1, 2, 3, 4};
  ci.AtLevel(0).UnfoldConjugateInvariantToStandard(small, big);
  EXPECT_EQ(big.Coeffs[0], (std::vector<uint64_t>{1, 2, 3, 4, 4, 3, 2, 1}));

  const Poly x = RandomPoly(ci, rng);
  Poly X = ci.NewPoly(), U = st.NewPoly(), want = st.NewPoly();
  ci.NTT(x, X);
  ci.UnfoldConjugateInvariantToStandard(X, U);
  st.NTT(Extended(x), want);
  EXPECT_TRUE(U.Equal(want));

  Poly wrong(3 * N, 1);
  EXPECT_THROW(ci.UnfoldConjugateInvariantToStandard(X, wrong), utils::Fault);
  EXPECT_EQ(wrong.Coeffs[0], std::vector<uint64_t>(3 * N, 0));
}

TEST_F(Conversions, FoldGivesTheSymmetrisedPolynomial) {
  const Poly a = RandomPoly(st, rng);
  Poly A = st.NewPoly(), folded = ci.NewPoly(), back = ci.NewPoly();
  st.NTT(a, A);
  const auto inv = AutomorphismNTTIndex(2 * N, 4 * N, 4 * N - 1).Value();
  ci.FoldStandardToConjugateInvariant(A, inv, folded);
  ci.INTT(folded, back);
  for (int i = 0; i <= 1; ++i) {
    const uint64_t q = ci.SubRings()[i]->Modulus;
    EXPECT_EQ(back.Coeffs[i][0], 2 * a.Coeffs[i][0] % q);
    for (int j = 1; j < N; ++j) EXPECT_EQ(back.Coeffs[i][j], (a.Coeffs[i][j] + q - a.Coeffs[i][2 * N - j]) % q) << j;
  }
  Poly wrong(N, 1);
  EXPECT_THROW(ci.FoldStandardToConjugateInvariant(folded, inv, wrong), utils::Fault);
}

TEST_F(Conversions, PadWritesTheMirroredExtension) {
  const Poly x = RandomPoly(ci, rng);
  Poly padded(2 * N, 1);
  for (auto& row : padded.Coeffs) row.assign(2 * N, 12345);  // stale words must all be replaced
  ci.PadDefaultRingToConjugateInvariant(x, false, padded);
  EXPECT_TRUE(padded.Equal(Extended(x)));

  // The two domains agree: transform of the coefficient pad = pad of the transform = unfold.
  Poly X = ci.NewPoly(), padX = st.NewPoly(), unfold = st.NewPoly(), nttPad = st.NewPoly();
  ci.NTT(x, X);
  ci.PadDefaultRingToConjugateInvariant(X, true, padX);
  ci.UnfoldConjugateInvariantToStandard(X, unfold);
  st.NTT(padded, nttPad);
  EXPECT_TRUE(padX.Equal(unfold));
  EXPECT_TRUE(padX.Equal(nttPad));

  Poly wrong(N, 1);
  EXPECT_THROW(ci.PadDefaultRingToConjugateInvariant(x, true, wrong), utils::Fault);
}

}  // namespace
}  // namespace pelorin::ring
