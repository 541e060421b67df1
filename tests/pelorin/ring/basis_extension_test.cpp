/*
 * Tests the basis extender from NewBasisExtender against big-integer arithmetic over a Q ring and
 * a P ring. A fixture, parameterised over ring configurations, builds both rings and one extender
 * and sweeps every pair of levels. ModUpQtoP and ModUpPtoQ must give words congruent to the
 * centred source value and below three times the target modulus. The ModDown calls must equal
 * rounded division by the dropped product, in the coefficient domain, in the NTT domain and in
 * place. Standalone tests check the precomputed constants, edge inputs, shallow copies, and the
 * refusals and faults on bad rings, levels and shapes.
 */
#include "pelorin/ring/basis_extension.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rns_test_util.hpp"

namespace pelorin::ring {
namespace {

using namespace rnstest;  // NOLINT
using ::testing::HasSubstr;

constexpr int kN = 16;

// 2^64 as a big integer: every constant checked below carries this factor, so each expected value
// is the defining value times 2^64, reduced.
mpz_class Two64() {
  mpz_class t;
  mpz_ui_pow_ui(t.get_mpz_t(), 2, 64);
  return t;
}

// mpz_invert returns 0 when a has no inverse mod q; the EXPECT turns that into a test failure
// instead of silently comparing against an unset r.
mpz_class Inverse(const mpz_class& a, uint64_t q) {
  mpz_class r;
  EXPECT_NE(mpz_invert(r.get_mpz_t(), a.get_mpz_t(), Z(q).get_mpz_t()), 0);
  return r;
}

TEST(BasisExtension, ConstantsMatchBigIntegerDefinitions) {
  const std::vector<uint64_t> src = {kQ55[0], kQ40[1], kQ61[2]};
  const std::vector<uint64_t> tgt = {kP60[0], kP60[1]};
  // Expected layout: qoverqiinvqi[i] = (S/s_i)^-1 * 2^64 mod s_i, qoverqimodp[j][i] = (S/s_i) *
  // 2^64 mod t_j, and vtimesqmodp[j][v] = -v*S mod t_j for v = 0..k. That gives one more entry
  // than there are sources, so 4 for these 3 sources, as the size check requires.
  const ModUpConstants c = GenModUpConstants(src, tgt);
  const mpz_class S = Product(src, 0, 2);
  ASSERT_EQ(c.qoverqiinvqi.size(), 3u);
  ASSERT_EQ(c.qoverqimodp.size(), 2u);
  ASSERT_EQ(c.vtimesqmodp.size(), 2u);
  for (size_t i = 0; i < src.size(); ++i) {
    const mpz_class inv = Inverse(S / Z(src[i]), src[i]);
    EXPECT_EQ(c.qoverqiinvqi[i], Mod(inv * Two64(), src[i])) << i;
  }
  for (size_t j = 0; j < tgt.size(); ++j) {
    ASSERT_EQ(c.qoverqimodp[j].size(), 3u);
    ASSERT_EQ(c.vtimesqmodp[j].size(), 4u);
    for (size_t i = 0; i < src.size(); ++i) {
      EXPECT_EQ(c.qoverqimodp[j][i], Mod((S / Z(src[i])) * Two64(), tgt[j])) << j << "," << i;
    }
    for (size_t v = 0; v <= src.size(); ++v) {
      EXPECT_EQ(c.vtimesqmodp[j][v], Mod(-mpz_class(static_cast<unsigned>(v)) * S, tgt[j])) << j << "," << v;
    }
  }

  const Ring rq = MakeRing(kN, MixedQ(3));
  const Ring rp = MakeRing(kN, {kP60[0], kP60[1]});
  // One row per P level l, holding (product of P moduli 0..l)^-1 * 2^64 mod each Q modulus; two P
  // moduli give two rows of three.
  const auto md = genmodDownConstants(rq, rp);
  ASSERT_EQ(md.size(), 2u);
  for (size_t l = 0; l < 2; ++l) {
    const mpz_class P = Product(rp.ModuliChain(), 0, static_cast<int>(l));
    for (size_t j = 0; j < 3; ++j) {
      const uint64_t q = rq.ModuliChain()[j];
      EXPECT_EQ(md[l][j], Mod(Inverse(P, q) * Two64(), q)) << l << "," << j;
    }
  }
}

// One parameterised instance: name becomes the test-name suffix, and Q, P, type and N are passed
// to MakeRing for both rings.
struct Config {
  std::string name;
  std::vector<uint64_t> Q, P;
  Type type = Type::Standard;
  int N = 16;
};

std::vector<Config> Configs() {
  return {
      {"FiveQThreeP", MixedQ(5), {kP60[0], kP60[1], kP60[2]}},
      {"ThreeQOneP", MixedQ(3), {kP60[0]}},
      {"Full61BitQFourP", kQ61, kP60},
      {"ConjugateInvariant", MixedQ(4), {kP60[0], kP60[1]}, Type::ConjugateInvariant},
      // log2 N odd: the lazy forward transform of this ring type leaves words
      // up to 8q, and the 61-bit moduli leave no headroom above that.
      {"ConjugateInvariant61BitDegree32", kQ61, {kP60[0], kP60[1]}, Type::ConjugateInvariant, 32},
  };
}

class BasisExtensionProperty : public ::testing::TestWithParam<Config> {
 protected:
  // Both rings share the type and degree of the config. The extender sits in an optional and is
  // emplaced only once construction succeeded. The fixed seed makes the random coefficients
  // repeatable.
  void SetUp() override {
    N = GetParam().N;
    ringQ = MakeRing(N, GetParam().Q, GetParam().type);
    ringP = MakeRing(N, GetParam().P, GetParam().type);
    auto r = NewBasisExtender(ringQ, ringP);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    be.emplace(std::move(r).Value());
    rng.seed(20261214);
  }

  // Extension of src (rows 0..ls over moduli S) into dst (rows 0..lt over T),
  // by `run`; each output word must be congruent to the centred source value
  // (edge values included: the overflow estimate is settled exactly near
  // integers) and below 3 times its modulus.
  template <class Run>
  void CheckExtension(const std::vector<uint64_t>& S, int ls, const std::vector<uint64_t>& T, int lt, Run run) {
    const int nS = static_cast<int>(S.size()), nT = static_cast<int>(T.size());
    // Only moduli 0..ls take part: values are drawn below their product M and written into rows
    // 0..ls, and any higher rows of src stay as allocated.
    const mpz_class M = Product(S, 0, ls);
    const std::vector<mpz_class> xs = Coefficients(rng, M, N);
    Poly src(N, nS - 1), dst(N, nT - 1);
    const std::vector<uint64_t> srcModuli(S.begin(), S.begin() + ls + 1);
    for (int c = 0; c < N; ++c) SetCoeff(src, srcModuli, c, xs[static_cast<size_t>(c)]);
    // A copy taken before the call, so the check after it catches an extension that writes into
    // its input.
    const Poly before = src.CopyNew();
    run(src, dst);
    EXPECT_TRUE(src.Equal(before)) << "input modified";
    for (int c = 0; c < N; ++c) {
      const mpz_class want = Centred(xs[static_cast<size_t>(c)], M);
      for (int j = 0; j <= lt; ++j) {
        const uint64_t t = T[static_cast<size_t>(j)];
        const uint64_t w = dst.Coeffs[static_cast<size_t>(j)][static_cast<size_t>(c)];
        // Output words may be lazy, only below 3t, so congruence is tested through w % t rather
        // than equality.
        EXPECT_LT(w, 3 * t);
        EXPECT_EQ(w % t, Mod(want, t)) << "ls=" << ls << " lt=" << lt << " c=" << c << " row " << j
                                        << " x=" << xs[static_cast<size_t>(c)].get_str();
      }
    }
  }

  int N = 16;
  Ring ringQ, ringP;
  std::optional<BasisExtender> be;
  gmp_randclass rng{gmp_randinit_default};
};

TEST_P(BasisExtensionProperty, ModUpQtoPAndPtoQKeepTheCentredValue) {
  const auto& Q = GetParam().Q;
  const auto& P = GetParam().P;
  // Every Q level with every P level, in both directions, so each count of source and target
  // moduli is covered.
  for (int lq = 0; lq <= ringQ.MaxLevel(); ++lq) {
    for (int lp = 0; lp <= ringP.MaxLevel(); ++lp) {
      CheckExtension(Q, lq, P, lp, [&](Poly& s, Poly& d) { be->ModUpQtoP(lq, lp, s, d); });
      CheckExtension(P, lp, Q, lq, [&](Poly& s, Poly& d) { be->ModUpPtoQ(lp, lq, s, d); });
    }
  }
}

TEST_P(BasisExtensionProperty, ModDownEqualsRoundedDivision) {
  const auto& Q = GetParam().Q;
  const auto& P = GetParam().P;
  for (int lq = 0; lq <= ringQ.MaxLevel(); ++lq) {
    for (int lp = 0; lp <= ringP.MaxLevel(); ++lp) {
      // QL and PL are the products of the moduli in use at these levels. qs and ps are the moduli
      // whose rows SetCoeff fills.
      const mpz_class QL = Product(Q, 0, lq), PL = Product(P, 0, lp);
      const std::vector<uint64_t> qs(Q.begin(), Q.begin() + lq + 1), ps(P.begin(), P.begin() + lp + 1);
      // X = P*a + r with r in {0, +-floor(P/2), +-1} and random a; then random X.
      std::vector<mpz_class> xs;
      const mpz_class h = PL / 2;
      // r = +-floor(PL/2) puts X/PL next to a rounding boundary, and r = +-1 puts it next to an
      // exact multiple. mpz_fdiv_r folds a negative x into [0, QL*PL), e.g. a = 0 with r = -1
      // gives QL*PL - 1.
      for (const mpz_class& r : {mpz_class(0), h, mpz_class(-h), mpz_class(1), mpz_class(-1)}) {
        mpz_class a = RandomBelow(rng, QL);
        mpz_class x = PL * a + r;
        mpz_fdiv_r(x.get_mpz_t(), x.get_mpz_t(), mpz_class(QL * PL).get_mpz_t());
        xs.push_back(x);
      }
      while (static_cast<int>(xs.size()) < N) xs.push_back(RandomBelow(rng, QL * PL));

      // Allocated at the max levels, though only rows 0..lq and 0..lp are filled and read.
      Poly p1Q(N, ringQ.MaxLevel()), p1P(N, ringP.MaxLevel());
      for (int c = 0; c < N; ++c) {
        SetCoeff(p1Q, qs, c, xs[static_cast<size_t>(c)]);
        SetCoeff(p1P, ps, c, xs[static_cast<size_t>(c)]);
      }

      // Coefficient domain, to Q then to P.
      Poly p2Q(N, ringQ.MaxLevel()), p2P(N, ringP.MaxLevel());
      // ModDownQPtoQ divides by PL and writes residues mod Q. ModDownQPtoP swaps the roles,
      // dividing by QL and writing residues mod P.
      be->ModDownQPtoQ(lq, lp, p1Q, p1P, p2Q);
      be->ModDownQPtoP(lq, lp, p1Q, p1P, p2P);
      for (int c = 0; c < N; ++c) {
        const mpz_class wantQ = RoundDiv(xs[static_cast<size_t>(c)], PL);
        const mpz_class wantP = RoundDiv(xs[static_cast<size_t>(c)], QL);
        for (int i = 0; i <= lq; ++i) {
          // Equality here, not congruence: ModDown outputs are expected fully reduced below each
          // modulus.
          EXPECT_EQ(p2Q.Coeffs[static_cast<size_t>(i)][static_cast<size_t>(c)], Mod(wantQ, qs[static_cast<size_t>(i)]))
              << "lq=" << lq << " lp=" << lp << " c=" << c << " row " << i;
        }
        for (int j = 0; j <= lp; ++j) {
          EXPECT_EQ(p2P.Coeffs[static_cast<size_t>(j)][static_cast<size_t>(c)], Mod(wantP, ps[static_cast<size_t>(j)]))
              << "lq=" << lq << " lp=" << lp << " c=" << c << " row " << j;
        }
      }

      // NTT domain, in place: the same values transformed.
      const Ring rq = ringQ.AtLevel(lq), rp = ringP.AtLevel(lp);
      // The NTT variant is fed transformed inputs at the ring views of levels lq and lp. Its
      // result must be the transform of the coefficient-domain result, and the P part must come
      // back unchanged.
      Poly nQ = p1Q.CopyNew(), nP = p1P.CopyNew();
      rq.NTT(nQ, nQ);
      rp.NTT(nP, nP);
      const Poly nPBefore = nP.CopyNew();
      be->ModDownQPtoQNTT(lq, lp, nQ, nP, nQ);
      EXPECT_TRUE(nP.Equal(nPBefore));
      Poly want = p2Q.CopyNew();
      rq.NTT(want, want);
      for (int i = 0; i <= lq; ++i) {
        EXPECT_EQ(nQ.Coeffs[static_cast<size_t>(i)], want.Coeffs[static_cast<size_t>(i)]) << "lq=" << lq << " lp=" << lp;
      }

      // Coefficient domain in place gives the same as separate storage.
      Poly inPlace = p1Q.CopyNew();
      // Input and output are the same Poly: this aliased call must match the result written to
      // separate storage.
      be->ModDownQPtoQ(lq, lp, inPlace, p1P, inPlace);
      for (int i = 0; i <= lq; ++i) {
        EXPECT_EQ(inPlace.Coeffs[static_cast<size_t>(i)], p2Q.Coeffs[static_cast<size_t>(i)]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rings, BasisExtensionProperty, ::testing::ValuesIn(Configs()),
                         [](const auto& info) { return info.param.name; });

// Only six lanes are set; the rest stay zero. For odd q, h = (q-1)/2, so h stays h, h+1 becomes
// h+1-q = -h, and q-1 becomes -1 in both P rows.
TEST(BasisExtension, EdgeValuesOfOneSourceModulus) {
  // One source modulus: x extends to x below q - floor(q/2), to x - q from there.
  const Ring rq = MakeRing(kN, {kQ40[0]});
  const Ring rp = MakeRing(kN, {kP60[0], kP60[1]});
  auto be = NewBasisExtender(rq, rp).Value();
  const uint64_t q = kQ40[0], h = q / 2;
  const uint64_t xs[] = {0, 1, h - 1, h, h + 1, q - 1};
  Poly pq(kN, 0), pp(kN, 1);
  for (int c = 0; c < 6; ++c) pq.Coeffs[0][static_cast<size_t>(c)] = xs[c];
  be.ModUpQtoP(0, 1, pq, pp);
  for (int c = 0; c < 6; ++c) {
    const mpz_class want = xs[c] <= h ? Z(xs[c]) : Z(xs[c]) - Z(q);
    for (int j = 0; j < 2; ++j) EXPECT_EQ(pp.Coeffs[static_cast<size_t>(j)][static_cast<size_t>(c)] % kP60[j], Mod(want, kP60[j]));
  }
}

// With p1P all zero and p1Q holding a*PL, X = a*PL exactly. Since a < QL, X stays below QL*PL, so
// the quotient is a with no rounding.
TEST(BasisExtension, ModDownOfExactMultiple) {
  // P part 0 and a Q part that is a multiple of P: the exact quotient.
  const Ring rq = MakeRing(kN, MixedQ(3));
  const Ring rp = MakeRing(kN, {kP60[0], kP60[1]});
  auto be = NewBasisExtender(rq, rp).Value();
  const mpz_class PL = Product(rp.ModuliChain(), 0, 1), QL = Product(rq.ModuliChain(), 0, 2);
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(7);
  Poly p1Q(kN, 2), p1P(kN, 1), out(kN, 2);
  std::vector<mpz_class> as;
  for (int c = 0; c < kN; ++c) {
    as.push_back(RandomBelow(rng, QL));
    SetCoeff(p1Q, rq.ModuliChain(), c, as.back() * PL);
  }
  be.ModDownQPtoQ(2, 1, p1Q, p1P, out);
  for (int c = 0; c < kN; ++c) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.Coeffs[static_cast<size_t>(i)][static_cast<size_t>(c)], Mod(as[c], rq.ModuliChain()[i]));
  }
}

// ShallowCopy must return an extender with the same constants object (same address) yet its own
// scratch space. The interleaving below checks that calls on one do not disturb results from the
// other.
TEST(BasisExtension, ShallowCopySharesConstantsWithFreshScratch) {
  const Ring rq = MakeRing(kN, MixedQ(4));
  const Ring rp = MakeRing(kN, {kP60[0], kP60[1]});
  auto be = NewBasisExtender(rq, rp).Value();
  BasisExtender cp = be.ShallowCopy();
  EXPECT_EQ(&be.SharedConstants(), &cp.SharedConstants());

  gmp_randclass rng(gmp_randinit_default);
  rng.seed(11);
  // Product over all six moduli (four Q, two P), so x and y are set consistently in both parts.
  const mpz_class M = Product(Concat(rq.ModuliChain(), rp.ModuliChain()), 0, 5);
  Poly aQ(kN, 3), aP(kN, 1), bQ(kN, 3), bP(kN, 1);
  const auto all = Concat(rq.ModuliChain(), rp.ModuliChain());
  for (int c = 0; c < kN; ++c) {
    const mpz_class x = RandomBelow(rng, M), y = RandomBelow(rng, M);
    SetCoeff(aQ, rq.ModuliChain(), c, x);
    SetCoeff(aP, rp.ModuliChain(), c, x);
    SetCoeff(bQ, rq.ModuliChain(), c, y);
    SetCoeff(bP, rp.ModuliChain(), c, y);
  }
  // Interleaved use of the two workers gives what each gives alone.
  Poly r1(kN, 3), r2(kN, 3), s1(kN, 3), s2(kN, 3);
  // r1 and r2 are reference results from be alone. s1 is first filled by cp's ModUp, then
  // overwritten by its ModDown, while be computes s2 in between.
  be.ModDownQPtoQ(3, 1, aQ, aP, r1);
  be.ModDownQPtoQ(3, 1, bQ, bP, r2);
  cp.ModUpPtoQ(1, 3, bP, s1);
  be.ModDownQPtoQ(3, 1, aQ, aP, s2);
  cp.ModDownQPtoQ(3, 1, bQ, bP, s1);
  EXPECT_TRUE(s2.Equal(r1));
  EXPECT_TRUE(s1.Equal(r2));

  // ShallowCopy on an optional keeps emptiness: empty gives empty, and a held extender gives a
  // held copy.
  EXPECT_FALSE(ShallowCopy(std::optional<BasisExtender>()).has_value());
  EXPECT_TRUE(ShallowCopy(std::optional<BasisExtender>(be)).has_value());
}

TEST(BasisExtension, ConstructionRefusals) {
  // 33 moduli in either ring is refused with the exact count in the message, while 32 is accepted.
  // Differing degrees and a modulus present in both rings are refused too.
  const std::vector<uint64_t> many = SmallPrimes(34);
  const Ring r33 = MakeRing(kN, std::vector<uint64_t>(many.begin(), many.begin() + 33));
  const Ring r32 = MakeRing(kN, std::vector<uint64_t>(many.begin(), many.begin() + 32));
  const Ring r1 = MakeRing(kN, {many[33]});
  const Ring rp = MakeRing(kN, {kP60[0]});

  auto e1 = NewBasisExtender(r33, rp);
  ASSERT_FALSE(e1.Ok());
  EXPECT_EQ(e1.Err().Message(), "cannot NewBasisExtender: ringQ has 33 moduli, at most 32 are supported");
  auto e2 = NewBasisExtender(r1, r33);
  ASSERT_FALSE(e2.Ok());
  EXPECT_EQ(e2.Err().Message(), "cannot NewBasisExtender: ringP has 33 moduli, at most 32 are supported");
  EXPECT_TRUE(NewBasisExtender(r32, r1).Ok());

  auto e3 = NewBasisExtender(MakeRing(32, {kQ55[0]}), rp);
  ASSERT_FALSE(e3.Ok());
  EXPECT_THAT(e3.Err().Message(), HasSubstr("different degrees"));
  auto e4 = NewBasisExtender(MakeRing(kN, {kQ55[0], kP60[0]}), rp);
  ASSERT_FALSE(e4.Ok());
  EXPECT_THAT(e4.Err().Message(), HasSubstr("in both ringQ and ringP"));
}

TEST(BasisExtension, FaultsOnLevelsAndShapes) {
  const Ring rq = MakeRing(kN, MixedQ(3));
  const Ring rp = MakeRing(kN, {kP60[0], kP60[1]});
  auto be = NewBasisExtender(rq, rp).Value();
  Poly q(kN, 2), p(kN, 1), q0(kN, 0);
  // Each level argument is checked against its own ring: Q max level 2, P max level 1, and
  // negatives are refused.
  EXPECT_EQ(FaultMessage([&] { be.ModUpQtoP(-1, 0, q, p); }), "level cannot be negative");
  EXPECT_EQ(FaultMessage([&] { be.ModUpQtoP(3, 0, q, p); }), "level cannot be larger than max level");
  EXPECT_EQ(FaultMessage([&] { be.ModUpQtoP(0, 2, q, p); }), "level cannot be larger than max level");
  EXPECT_EQ(FaultMessage([&] { be.ModUpPtoQ(1, -1, p, q); }), "level cannot be negative");
  EXPECT_EQ(FaultMessage([&] { be.ModDownQPtoQ(3, 1, q, p, q); }), "level cannot be larger than max level");
  EXPECT_EQ(FaultMessage([&] { be.ModDownQPtoQNTT(0, 2, q, p, q); }), "level cannot be larger than max level");
  EXPECT_EQ(FaultMessage([&] { be.ModDownQPtoP(0, -1, q, p, p); }), "level cannot be negative");
  // Too few rows or short rows: faults, nothing written.
  EXPECT_THAT(FaultMessage([&] { be.ModUpQtoP(2, 1, q0, p); }), HasSubstr("polQ has 1 rows, 3 needed"));
  Poly shortRow(kN, 1);
  // Row 1 is cut to 8 words, below N = 16, so the shape check must fault before anything is
  // written.
  shortRow.Coeffs[1].resize(8);
  EXPECT_THAT(FaultMessage([&] { be.ModUpQtoP(2, 1, q, shortRow); }), HasSubstr("fewer than N=16"));
  EXPECT_THAT(FaultMessage([&] { be.ModDownQPtoQ(2, 1, q, p, q0); }), HasSubstr("p2Q has 1 rows"));
}

}  // namespace
}  // namespace pelorin::ring
