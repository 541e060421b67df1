#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mpfr.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "pelorin/schemes/ckks/fixed_point.hpp"
#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::schemes::ckks {
namespace {

using ::testing::HasSubstr;
using utils::bignum::NewIntU64;

uint64_t ModZ(const mpz_class& x, uint64_t q) {
  mpz_class r = x % NewIntU64(q);
  if (r < 0) r += NewIntU64(q);
  return utils::bignum::LowU64(r);
}

// Three primes (1 mod 64) at degree 16: one of 61 bits, two of 50 bits.
ring::Ring TestRing(ring::Type t = ring::Type::Standard) {
  const std::vector<uint64_t> q{0x1ffffffffffffb41ULL, 0x3fffffffffe41ULL, 0x3fffffffff941ULL};
  auto r = ring::NewRingFromType(16, q, t);
  EXPECT_TRUE(r.Ok()) << r.Err().Message();
  return std::move(r).Value();
}

TEST(CkksFixedPoint, DoubleRoundingAndResidues) {
  const ring::Ring r = TestRing();
  const auto q = r.ModuliChain();
  struct Case {
    double value, scale;
    // Expected word of row j from q_j.
    std::function<uint64_t(uint64_t)> want;
  };
  const double below64 = std::nextafter(0x1p64, 0);
  const std::vector<Case> cases = {
      {0.0, 1, [](uint64_t) { return 0; }},
      {-0.0, 1, [](uint64_t) { return 0; }},
      {0.3, 1, [](uint64_t) { return 0; }},
      {-0.3, 1, [](uint64_t qj) { return qj; }},  // magnitude 0: stored as q_j
      {2.5, 1, [](uint64_t) { return 3; }},        // half away from zero, not to even
      {-2.5, 1, [](uint64_t qj) { return qj - 3; }},
      {0x1p61 - 256, 1, [](uint64_t) { return (uint64_t{1} << 61) - 256; }},  // unreduced
      {0x1p61, 1, [](uint64_t qj) { return (uint64_t{1} << 61) % qj; }},
      {-0x1p60, 1, [](uint64_t qj) { return qj - ((uint64_t{1} << 60) % qj); }},
      {-1e3, 1e3, [](uint64_t qj) { return qj - 1000000; }},
      {below64, 1, [below64](uint64_t qj) { return static_cast<uint64_t>(below64) % qj; }},
      {1, 0x1p64, [](uint64_t qj) { return ModZ(mpz_class(1) << 64, qj); }},
      {-3, 0x1p80, [](uint64_t qj) { return qj - ModZ(mpz_class(3) << 80, qj); }},
  };
  for (const Case& c : cases) {
    ring::Poly p(16, 2);
    ASSERT_TRUE(SingleFloat64ToFixedPointCRT(r, 5, c.value, c.scale, p).Ok());
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(p.Row(j)[5], c.want(q[static_cast<size_t>(j)])) << c.value << " * " << c.scale << " row " << j;
  }
}

TEST(CkksFixedPoint, NonFiniteValuesAreRefusedAndNothingIsWritten) {
  const ring::Ring r = TestRing();
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (double bad : {nan, inf, -inf, 1e300}) {
    ring::Poly p(16, 2);
    for (int j = 0; j < 3; ++j) std::fill(p.Row(j).begin(), p.Row(j).end(), 7);
    const std::vector<double> v{1.0, bad};
    const Error e = Float64ToFixedPointCRT(r, v, 0x1p45, p);
    ASSERT_FALSE(e.Ok()) << bad;
    EXPECT_THAT(e.Message(), HasSubstr("value 1 is not finite"));
    EXPECT_EQ(p.Row(0)[0], 7u) << "nothing written";
    const std::vector<std::complex<double>> c{{1.0, bad}};
    EXPECT_FALSE(Complex128ToFixedPointCRT(r, c, 0x1p45, p).Ok());
  }
  ring::Poly p(16, 2);
  const std::vector<Complex> c{Complex(Float(1.0, 64), Float("inf", 64))};
  EXPECT_FALSE(ComplexArbitraryToFixedPointCRT(r, c, Float(1.0, 128), p).Ok());
}

TEST(CkksFixedPoint, ListLayouts) {
  const ring::Ring std_ = TestRing();
  const ring::Ring ci = TestRing(ring::Type::ConjugateInvariant);
  const auto q = std_.ModuliChain();
  ring::Poly p(16, 2);
  for (int j = 0; j < 3; ++j) std::fill(p.Row(j).begin(), p.Row(j).end(), 9);

  const std::vector<std::complex<double>> c{{1, -2}, {3, 4}};
  ASSERT_TRUE(Complex128ToFixedPointCRT(std_, c, 1, p).Ok());
  EXPECT_THAT(std::vector<uint64_t>(p.Row(1).begin(), p.Row(1).begin() + 5),
              ::testing::ElementsAre(1, 3, q[1] - 2, 4, 0));
  ASSERT_TRUE(Complex128ToFixedPointCRT(ci, c, 1, p).Ok());  // imaginary parts dropped
  EXPECT_THAT(std::vector<uint64_t>(p.Row(1).begin(), p.Row(1).end()),
              ::testing::ElementsAre(1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));

  // Arbitrary precision: the non-negative residue of -3 (not q_j for 0).
  const std::vector<Complex> a{Complex(Float(-2.5, 64), Float(0.0, 64)), Complex(Float(-0.3, 64), Float(2.5, 64))};
  ASSERT_TRUE(ComplexArbitraryToFixedPointCRT(std_, a, Float(1.0, 128), p).Ok());
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(p.Row(j)[0], q[static_cast<size_t>(j)] - 3);
    EXPECT_EQ(p.Row(j)[1], 0u);
    EXPECT_EQ(p.Row(j)[2], 0u);
    EXPECT_EQ(p.Row(j)[3], 3u);
  }

  for (int j = 0; j < 3; ++j) std::fill(p.Row(j).begin(), p.Row(j).end(), 9);
  const std::vector<Float> f{Float(-2.5, 80), Float(), Float(0x1p70, 80)};
  ASSERT_TRUE(BigFloatToFixedPointCRT(std_, f, Float(1.0, 128), p).Ok());
  for (int j = 0; j < 3; ++j) {
    const uint64_t qj = q[static_cast<size_t>(j)];
    EXPECT_EQ(p.Row(j)[0], qj - 3);
    EXPECT_EQ(p.Row(j)[1], 0u);
    EXPECT_EQ(p.Row(j)[2], ModZ(mpz_class(1) << 70, qj));
    for (size_t k = 3; k < 16; ++k) EXPECT_EQ(p.Row(j)[k], 0u);
  }
}

// The encoder's split-array path writes the same words as the list functions,
// over every magnitude branch (zero, small, unreduced below 2^61, reduced,
// 2^63 and beyond 2^64) and both signs.
TEST(CkksFixedPoint, DenseLayoutMatchesComplexList) {
  const ring::Ring r = TestRing();
  const auto q = r.ModuliChain();
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> mant(0.5, 1);
  std::uniform_int_distribution<int> ex(-70, 30), sign(0, 1);
  for (const size_t n : {size_t{8}, size_t{5}}) {  // a vector's lanes, and a tail
    std::vector<double> re(n), im(n);
    std::vector<std::complex<double>> c(n);
    for (int round = 0; round < 50; ++round) {
      for (size_t k = 0; k < n; ++k) {
        re[k] = (sign(rng) ? -1 : 1) * std::ldexp(mant(rng), ex(rng));
        im[k] = (sign(rng) ? -1 : 1) * std::ldexp(mant(rng), ex(rng));
        if (k == 0) re[k] = 0;
        if (k == 1) im[k] = -0.0;
        if (k == 2) re[k] = -static_cast<double>(q[1]) * 0x1p-40;  // magnitude q_1 exactly
        if (k == 3) re[k] = static_cast<double>(q[2]) * 0x1p-40;
        c[k] = {re[k], im[k]};
      }
      ring::Poly a(16, 2), b(16, 2);
      ASSERT_TRUE(DenseToFixedPointCRT(r, re.data(), im.data(), n, 0x1p40, a).Ok());
      ASSERT_TRUE(Complex128ToFixedPointCRT(r, c, 0x1p40, b).Ok());
      ASSERT_TRUE(a.Equal(b)) << "n " << n << " round " << round;
    }
  }
}

// The multi-word reconstruction gives the centred value exactly and rounds
// it to the nearest double as an exact big-integer conversion does: random
// values, the centring boundary and ties between doubles.
TEST(CkksFixedPoint, ReconstructionMatchesBigIntegers) {
  const ring::Ring r = TestRing();
  const CRTReconstructor crt(r);
  const int level = 2;
  const mpz_class Q = r.ModulusAtLevel()[2];
  const mpz_class half = Q >> 1;
  std::vector<mpz_class> xs = {0, 1, -1, half - 1, -half - 1 + Q - Q, half, half + 1, Q - 1,
                               (mpz_class(1) << 53) + 1, -((mpz_class(1) << 53) + 1),
                               ((mpz_class(1) << 53) + 1) << 40, ((mpz_class(1) << 53) + 3) << 40,
                               (((mpz_class(1) << 53) + 1) << 40) + 1, -((((mpz_class(1) << 53) + 1) << 40) + 1)};
  gmp_randclass g(gmp_randinit_default);
  g.seed(7);
  for (int i = 0; i < 300; ++i) {
    mpz_class x = g.get_z_range(Q);
    if (i % 3 == 0) x >>= static_cast<unsigned>(i % 150);  // small magnitudes too
    xs.push_back(x - half);
  }
  std::vector<uint64_t> w(static_cast<size_t>(crt.Words(level)));
  for (const mpz_class& x0 : xs) {
    // Residues of x0 (any representative) in coefficient 3; the expected
    // centred value is the representative in [floor(Q/2) - Q, floor(Q/2)).
    mpz_class c = x0 % Q;
    if (c < 0) c += Q;
    const mpz_class want = c >= half ? mpz_class(c - Q) : c;
    ring::Poly p(16, 2);
    for (int j = 0; j < 3; ++j) p.Row(j)[3] = ResidueOf(c, r.ModuliChain()[static_cast<size_t>(j)], r.BRedConstants()[static_cast<size_t>(j)]);
    mpz_class got;
    crt.CenteredInt(p, level, 3, w.data(), got);
    EXPECT_EQ(got, want) << x0.get_str();
    mpfr_t m;
    mpfr_init2(m, 53);
    mpfr_set_z(m, want.get_mpz_t(), MPFR_RNDN);
    EXPECT_EQ(crt.CenteredDouble(p, level, 3, w.data()), mpfr_get_d(m, MPFR_RNDN)) << want.get_str();
    mpfr_clear(m);
  }
}

// The short reconstruction (candidate from the first two residues, checked
// against the others) must give the very double of the word-exact path.
TEST(CkksFixedPoint, ShortReconstructionMatchesExactPath) {
  const std::vector<uint64_t> qs{0x1ffffffffffffb41ULL, 0x3fffffffffe41ULL, 0x3fffffffff941ULL, 0x80000000000201ULL};
  const mpz_class one(1);
  for (const ring::Type type : {ring::Type::Standard, ring::Type::ConjugateInvariant}) {
    auto rr = ring::NewRingFromType(16, qs, type);
    ASSERT_TRUE(rr.Ok()) << rr.Err().Message();
    const ring::Ring r = std::move(rr).Value();
    const CRTReconstructor crt(r);
    const mpz_class half01 = (NewIntU64(qs[0]) * NewIntU64(qs[1])) >> 1;
    gmp_randclass g(gmp_randinit_default);
    g.seed(11);
    std::mt19937_64 rng(5);
    for (int level = 1; level <= 3; ++level) {
      const mpz_class Q = r.ModulusAtLevel()[static_cast<size_t>(level)];
      const mpz_class half = Q >> 1;
      // Halfway points of the rounding to double (ties to even, both
      // directions), their neighbours, word boundaries, both ends of the
      // short path's range and of Q's centred range.
      std::vector<mpz_class> ys;
      for (const mpz_class& m : std::vector<mpz_class>{mpz_class(0), one, (one << 53) + 1, (one << 53) + 3, (one << 53) + 2, ((one << 53) + 1) << 40,
            ((one << 53) + 3) << 40, (((one << 53) + 1) << 40) + 1, (((one << 53) + 1) << 40) - 1,
            ((one << 53) + 1) << 70, (((one << 53) + 1) << 70) + 1, (one << 63) - 1, one << 63, (one << 64) - 1,
            one << 64, (one << 64) + 1, (one << 75) + 1, half01 - 1, half01, half01 + 1, half01 + 2, half - 1,
            half, half + 1}) {
        ys.push_back(m);
        ys.push_back(-m);
      }
      for (int i = 0; i < 400; ++i) {
        mpz_class y = g.get_z_range(Q) - half;
        if (i % 2 == 0) y >>= static_cast<unsigned>(i % 200);  // every magnitude, mostly small ones
        ys.push_back(y);
      }
      std::vector<uint64_t> w(static_cast<size_t>(crt.Words(level)));
      for (const mpz_class& y : ys) {
        mpz_class c = y % Q;
        if (c < 0) c += Q;
        const mpz_class want = c >= half ? mpz_class(c - Q) : c;
        ring::Poly p(16, level);
        for (int j = 0; j <= level; ++j) {
          const uint64_t q = qs[static_cast<size_t>(j)];
          uint64_t x = ModZ(c, q);
          if (rng() % 2 == 0 && x <= ~uint64_t{0} - q) x += q;  // the words need not be reduced
          p.Row(j)[5] = x;
        }
        const double fast = crt.CenteredDouble(p, level, 5, w.data());
        const double exact = crt.CenteredDoubleExact(p, level, 5, w.data());
        EXPECT_EQ(std::bit_cast<uint64_t>(fast), std::bit_cast<uint64_t>(exact)) << "level " << level << ": "
                                                                                 << y.get_str();
        mpz_class got;
        crt.CenteredInt(p, level, 5, w.data(), got);
        EXPECT_EQ(got, want) << "level " << level << ": " << y.get_str();
      }
    }
  }
}

TEST(CkksFixedPoint, WordsToDoubleRoundsToNearestEven) {
  const mpz_class one(1);
  for (const mpz_class& m : std::vector<mpz_class>{mpz_class(0), one, (one << 53) + 1, (one << 53) + 3, (one << 63) + 1024,
                             (one << 63) + 1025, (one << 63) + 3072, (one << 64) - 1, ((one << 53) + 1) << 64,
                             (((one << 53) + 1) << 64) + 1, ((one << 53) + 3) << 73, (one << 127) - 1}) {
    uint64_t w[2] = {0, 0};
    size_t count = 0;
    if (m != 0) mpz_export(w, &count, -1, sizeof(uint64_t), 0, 0, m.get_mpz_t());
    mpfr_t f;
    mpfr_init2(f, 53);
    mpfr_set_z(f, m.get_mpz_t(), MPFR_RNDN);
    EXPECT_EQ(U128ToDouble(w[1], w[0]), mpfr_get_d(f, MPFR_RNDN)) << m.get_str();
    mpfr_clear(f);
  }
}

TEST(CkksFixedPoint, ResidueOfBigIntegers) {
  const uint64_t q = 0x1ffffffffffffb41ULL;
  const ring::BRedConstantT u = ring::GenBRedConstant(q);
  for (const char* s : {"0", "5", "-5", "123456789012345678901234567890123456789", "-98765432109876543210987654321"}) {
    const mpz_class z(s);
    EXPECT_EQ(ResidueOf(z, q, u), ModZ(z, q)) << s;
  }
}

// The window is what decoding reads back: the centred representatives of
// Q, -(Q+1)/2 to (Q-3)/2. A coefficient rounded into it is written and comes
// back; one past it, by a single unit, is refused with nothing written. Both
// writers round as they write (+0.5 and truncated), on a 50-bit modulus where
// the edges are exact doubles, and on the three moduli (Q about 2^161) where
// they are decided on the largest doubles inside.
TEST(CkksFixedPoint, CoefficientsOutsideTheWindowAreRefused) {
  auto made = ring::NewRingFromType(16, std::vector<uint64_t>{0x3fffffffffe41ULL}, ring::Type::Standard);
  ASSERT_TRUE(made.Ok());
  const ring::Ring small = std::move(made).Value();
  const ring::Ring wide = TestRing();
  const CoefficientWindow w0 = CoefficientWindow::OfRing(small)[0];
  const CoefficientWindow w2 = CoefficientWindow::OfRing(wide)[2];
  const uint64_t q = small.ModuliChain()[0];
  ASSERT_EQ(w0.maxPositive, NewIntU64((q - 3) / 2));
  ASSERT_EQ(w0.maxNegative, NewIntU64((q + 1) / 2));
  const double pos = static_cast<double>((q - 3) / 2), neg = static_cast<double>((q + 1) / 2);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const ring::Ring* r;
    const CoefficientWindow* w;
    double value;
    bool fits;
  };
  const Case cases[] = {
      {&small, &w0, pos, true},         {&small, &w0, pos + 0.25, true},  // rounds down to the edge
      {&small, &w0, pos + 0.5, false},  {&small, &w0, pos + 1, false},
      {&small, &w0, -neg, true},        {&small, &w0, -neg - 0.25, true},
      {&small, &w0, -neg - 0.5, false}, {&small, &w0, -neg - 1, false},
      {&wide, &w2, w2.maxPositiveDown, true},
      {&wide, &w2, std::nextafter(w2.maxPositiveDown, inf), false},
      {&wide, &w2, -w2.maxNegativeDown, true},
      {&wide, &w2, -std::nextafter(w2.maxNegativeDown, inf), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const int rows = c.r->Level() + 1;
    const std::vector<uint64_t> moduli = c.r->ModuliChain();
    // Double path: the value as coefficient 1 beside a small one.
    ring::Poly p(16, c.r->Level());
    for (int j = 0; j < rows; ++j) std::fill(p.Row(j).begin(), p.Row(j).end(), 9);
    const double re[2] = {1, c.value}, im[2] = {0, 0};
    const utils::Error e = DenseToFixedPointCRT(*c.r, re, im, 2, 1.0, p, c.w);
    // Arbitrary precision: the same value.
    ring::Poly pa(16, c.r->Level());
    for (int j = 0; j < rows; ++j) std::fill(pa.Row(j).begin(), pa.Row(j).end(), 9);
    const std::vector<Complex> a{Complex(Float(1.0, 200), Float(0.0, 200)), Complex(Float(c.value, 200), Float(0.0, 200))};
    const utils::Error ea = ComplexArbitraryToFixedPointCRT(*c.r, a, Float(1.0, 200), pa, c.w);
    const mpz_class x = c.value < 0 ? mpz_class(-mpz_class(std::trunc(-c.value + 0.5)))
                                    : mpz_class(std::trunc(c.value + 0.5));
    for (const auto* err : {&e, &ea}) {
      const ring::Poly& out = err == &e ? p : pa;
      if (c.fits) {
        EXPECT_FALSE(*err) << err->Message();
        for (int j = 0; j < rows; ++j) EXPECT_EQ(out.Row(j)[1] % moduli[j], ModZ(x, moduli[j]));
      } else {
        EXPECT_THAT(err->Message(), HasSubstr(fmt::format("the values do not fit level {}: at scale 2^0 their "
                                                          "encoding has a coefficient outside +-Q/2",
                                                          c.r->Level())));
        for (int j = 0; j < rows; ++j) EXPECT_EQ(out.Row(j)[0], 9u);  // nothing written
      }
    }
  }
  // Without a window every coefficient is reduced as it comes.
  ring::Poly p(16, 0);
  const double re[1] = {pos + 1}, im[1] = {0};
  EXPECT_FALSE(DenseToFixedPointCRT(small, re, im, 1, 1.0, p));
}

// Both writers on one list of parts, each into a polynomial filled with 9
// first: the two errors.
std::pair<utils::Error, utils::Error> WriteBoth(const ring::Ring& r, const std::vector<double>& re,
                                                const std::vector<double>& im, const CoefficientWindow& w) {
  ring::Poly p(16, r.Level()), pa(16, r.Level());
  for (int j = 0; j <= r.Level(); ++j) {
    std::fill(p.Row(j).begin(), p.Row(j).end(), 9);
    std::fill(pa.Row(j).begin(), pa.Row(j).end(), 9);
  }
  std::vector<Complex> a;
  for (size_t k = 0; k < re.size(); ++k) a.emplace_back(Float(re[k], 200), Float(im[k], 200));
  return {DenseToFixedPointCRT(r, re.data(), im.data(), re.size(), 1.0, p, &w),
          ComplexArbitraryToFixedPointCRT(r, a, Float(1.0, 200), pa, &w)};
}

// The window's edges, (Q-3)/2 and (Q+1)/2 less the margin, are checked as
// the largest doubles not above them. On this chain (Q about 2^183) the
// nearest doubles lie above them, with and without a margin, so a
// coefficient at the nearest double would be past the edge: it is refused,
// and the double below it taken. The edges are computed here with MPFR,
// rounding down and to nearest, apart from the window's code. A margin of
// (Q-1)/2 leaves no integer, and even 0 is refused.
TEST(CkksFixedPoint, WindowEdgesAreRoundedDown) {
  const std::vector<uint64_t> q{0x1fffffffffffffe1ULL, 0x1ffffffffffffce1ULL, 0x1ffffffffffff8c1ULL};
  auto made = ring::NewRingFromType(16, q, ring::Type::Standard);
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  const ring::Ring r = std::move(made).Value();
  const mpz_class Q = NewIntU64(q[0]) * NewIntU64(q[1]) * NewIntU64(q[2]);
  auto asDouble = [](const mpz_class& z, mpfr_rnd_t rnd) {
    mpfr_t x;
    mpfr_init2(x, 53);
    mpfr_set_z(x, z.get_mpz_t(), rnd);
    const double d = mpfr_get_d(x, MPFR_RNDN);  // exact: x has 53 bits
    mpfr_clear(x);
    return d;
  };
  for (const int margin : {0, 512}) {
    SCOPED_TRACE(margin);
    const CoefficientWindow w = CoefficientWindow::OfRing(r, mpz_class(margin))[2];
    for (const bool negative : {false, true}) {
      SCOPED_TRACE(negative);
      const mpz_class edge = (negative ? mpz_class((Q + 1) / 2) : mpz_class((Q - 3) / 2)) - margin;
      const double down = asDouble(edge, MPFR_RNDD), nearest = asDouble(edge, MPFR_RNDN);
      ASSERT_GT(nearest, down) << "the chain must round its edges up to nearest";
      const double sign = negative ? -1 : 1;
      auto [e, ea] = WriteBoth(r, {1, sign * down}, {0, 0}, w);
      EXPECT_FALSE(e) << e.Message();
      EXPECT_FALSE(ea) << ea.Message();
      std::tie(e, ea) = WriteBoth(r, {1, sign * nearest}, {0, 0}, w);
      EXPECT_THAT(e.Message(), HasSubstr("the values do not fit level 2"));
      EXPECT_THAT(ea.Message(), HasSubstr("the values do not fit level 2"));
    }
  }
  // A margin of (Q-3)/2 leaves 0 alone (and -1), which is taken; one of
  // (Q-1)/2 leaves nothing, and the error says that the noise leaves no room
  // rather than that the values do not fit.
  const CoefficientWindow zero = CoefficientWindow::OfRing(r, mpz_class((Q - 3) / 2))[2];
  EXPECT_FALSE(zero.Empty());
  auto [e0, ea0] = WriteBoth(r, {0, 0}, {0, 0}, zero);
  EXPECT_FALSE(e0) << e0.Message();
  EXPECT_FALSE(ea0) << ea0.Message();
  const CoefficientWindow none = CoefficientWindow::OfRing(r, mpz_class((Q - 1) / 2))[2];
  EXPECT_TRUE(none.Empty());
  auto [e, ea] = WriteBoth(r, {0, 0}, {0, 0}, none);
  const std::string noRoom = "the noise of the encryption leaves no room at level 2: its bound (about 2^182) fills "
                             "+-Q/2 (about +-2^182), where no value, not even 0, would come back";
  EXPECT_EQ(e.Message(), noRoom);
  EXPECT_EQ(ea.Message(), noRoom);
}

// The arbitrary-precision writer checks the largest part of each sign, of
// real and imaginary parts alike: among several negative (positive) parts
// of different magnitudes, the one farthest from 0 decides, wherever it
// stands in the list. One past the edge among smaller ones is refused; at
// the edge, beside smaller ones of both signs, it is taken.
TEST(CkksFixedPoint, ArbitraryPathChecksTheLargestPartOfEachSign) {
  auto made = ring::NewRingFromType(16, std::vector<uint64_t>{0x3fffffffffe41ULL}, ring::Type::Standard);
  ASSERT_TRUE(made.Ok());
  const ring::Ring small = std::move(made).Value();
  const CoefficientWindow w = CoefficientWindow::OfRing(small)[0];
  const uint64_t q = small.ModuliChain()[0];
  const double pos = static_cast<double>((q - 3) / 2), neg = -static_cast<double>((q + 1) / 2);
  struct Case {
    const char* name;
    std::vector<double> re, im;
    bool fits;
  };
  const Case cases[] = {
      {"most negative in the middle", {-5, neg - 1, -1}, {2, 7, -3}, false},
      {"most negative an imaginary part", {-5, -9, 4}, {-1, neg - 1, -2}, false},
      {"largest positive in the middle", {5, pos + 1, 1}, {-2, -7, 3}, false},
      {"largest positive an imaginary part", {5, 9, -4}, {1, pos + 1, 2}, false},
      {"both at their edges", {-5, neg, -1}, {2, pos, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ring::Poly p(16, 0);
    std::fill(p.Row(0).begin(), p.Row(0).end(), 9);
    std::vector<Complex> a;
    for (size_t k = 0; k < c.re.size(); ++k) a.emplace_back(Float(c.re[k], 200), Float(c.im[k], 200));
    const utils::Error e = ComplexArbitraryToFixedPointCRT(small, a, Float(1.0, 200), p, &w);
    if (c.fits) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(p.Row(0)[1], q - static_cast<uint64_t>(-neg));
      EXPECT_EQ(p.Row(0)[4], static_cast<uint64_t>(pos));
    } else {
      EXPECT_THAT(e.Message(), HasSubstr("the values do not fit level 0"));
      EXPECT_EQ(p.Row(0)[0], 9u);  // nothing written
    }
  }
}

}  // namespace
}  // namespace pelorin::schemes::ckks
