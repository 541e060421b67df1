#include "pelorin/ring/sampler_gaussian.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelorin/config.hpp"
#include "pelorin/ring/detail/sampler_gaussian_tables.hpp"
#include "pelorin/ring/sampler_test_util.hpp"
#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::ring {
namespace {

using namespace testing;

std::shared_ptr<GaussianSampler> MakeGaussian(std::shared_ptr<PRNG> prng, const Ring& r, double sigma, double bound,
                                              bool montgomery = false) {
  auto s = NewGaussianSampler(std::move(prng), r, DiscreteGaussian{sigma, bound}, montgomery);
  EXPECT_TRUE(s.Ok()) << s.Err().Message();
  return std::move(s).Value();
}

TEST(GaussianSampler, TablesMatchCheckValues) {
  using namespace detail;
  EXPECT_EQ(kZigguratKn[0], 1991057938u);
  EXPECT_EQ(kZigguratKn[1], 0u);
  EXPECT_EQ(kZigguratKn[2], 1611602771u);
  EXPECT_EQ(kZigguratKn[127], 2010539237u);
  EXPECT_FLOAT_EQ(kZigguratFn[0], 1.0f);
  EXPECT_NEAR(kZigguratFn[1], 0.9635997f, 1e-7);
  EXPECT_NEAR(kZigguratFn[127], 0.0026696292f, 1e-10);
  EXPECT_NEAR(kZigguratWn[0], 1.7290405e-09f, 1e-16);
  EXPECT_FLOAT_EQ(kZigguratWn[127], static_cast<float>(3.442619855899 / 2147483648.0));
}

// The defaults of the RLWE layer over N = 2^14: mean, variance, the share of
// zeros, the bound, and one integer written to every row.
TEST(GaussianSampler, DefaultsStatistics) {
  const int N = 1 << 14;
  Ring r = MakeRing(N, {kQ60a, kQ55a});
  auto s = MakeGaussian(CountingKeyStream(), r, 3.2, 19.2);
  Poly p = s->ReadNew();
  double sum = 0, sum2 = 0;
  int zeros = 0, beyond3 = 0;
  for (int j = 0; j < N; ++j) {
    const int64_t v = Centered(p.Coeffs[0][static_cast<size_t>(j)], kQ60a);
    ASSERT_EQ(v, Centered(p.Coeffs[1][static_cast<size_t>(j)], kQ55a)) << j;
    ASSERT_LE(std::llabs(v), 19) << j;
    sum += static_cast<double>(v);
    sum2 += static_cast<double>(v) * static_cast<double>(v);
    zeros += v == 0;
    beyond3 += std::llabs(v) > 11;  // more than 3.4 sigma: the tail was drawn
  }
  const double mean = sum / N;
  const double var = sum2 / N - mean * mean;
  // Rounding adds about 1/12 to sigma^2 = 10.24; standard errors: 0.025 (mean), 0.11 (variance).
  EXPECT_NEAR(mean, 0.0, 0.1);
  EXPECT_NEAR(var, 10.24 + 1.0 / 12, 0.5);
  // P(|3.2 x| < 0.5) = P(|x| < 0.15625) = 0.1242.
  EXPECT_NEAR(static_cast<double>(zeros) / N, 0.1242, 0.012);
  EXPECT_GT(beyond3, 0);
}

TEST(GaussianSampler, BoundRespected) {
  Ring r = MakeRing(1 << 12, {kQ60a});
  auto s = MakeGaussian(CountingKeyStream(), r, 3.2, 4.0);
  Poly p = s->ReadNew();
  int atBound = 0;
  for (uint64_t c : p.Coeffs[0]) {
    const int64_t v = Centered(c, kQ60a);
    ASSERT_LE(std::llabs(v), 4);
    atBound += std::llabs(v) == 4;
  }
  EXPECT_GT(atBound, 0);
}

TEST(GaussianSampler, SigmaZeroGivesZeroOrQ) {
  Ring r = MakeRing(64, {kQ14, kQ55a});
  auto s = MakeGaussian(CountingKeyStream(), r, 0, 0);
  Poly p = s->ReadNew();
  int negZero = 0;
  for (int i = 0; i < 2; ++i) {
    const uint64_t q = i == 0 ? kQ14 : kQ55a;
    for (uint64_t c : p.Coeffs[static_cast<size_t>(i)]) {
      ASSERT_TRUE(c == 0 || c == q) << c;
      negZero += c == q;
    }
  }
  EXPECT_GT(negZero, 0);  // sign bit 0 stores q itself
  // ReadAndAdd of a negative zero leaves the old value.
  Poly old = r.NewPoly();
  for (auto& row : old.Coeffs) row.assign(64, 7);
  s->ReadAndAdd(old);
  for (const auto& row : old.Coeffs)
    for (uint64_t c : row) EXPECT_EQ(c, 7u);
}

TEST(GaussianSampler, EveryCallRefillsTheBuffer) {
  Ring r = MakeRing(16, {kQ60a});
  auto stream = std::make_shared<CountingPRNG>(CountingKeyStream());
  auto s = MakeGaussian(stream, r, 3.2, 19.2);
  Poly p = r.NewPoly();
  s->Read(p);
  s->Read(p);
  s->Read(p);
  ASSERT_EQ(stream->reads.size(), 3u);  // 16 draws fit in one block each time
  for (size_t n : stream->reads) EXPECT_EQ(n, 1024u);
}

TEST(GaussianSampler, MontgomeryAndReadAndAdd) {
  Ring r = MakeRing(256, {kQ60a, kQ14});
  auto plain = MakeGaussian(CountingKeyStream(), r, 3.2, 19.2);
  auto mont = MakeGaussian(CountingKeyStream(), r, 3.2, 19.2, true);
  Poly a = plain->ReadNew();
  Poly b = mont->ReadNew();
  for (int i = 0; i < 2; ++i) {
    const SubRing& s = *r.SubRings()[static_cast<size_t>(i)];
    for (int j = 0; j < 256; ++j)
      ASSERT_EQ(b.Coeffs[static_cast<size_t>(i)][static_cast<size_t>(j)],
                MForm(a.Coeffs[static_cast<size_t>(i)][static_cast<size_t>(j)], s.Modulus, s.BRedConstant));
  }
  // ReadAndAdd adds the same draw as Read does for the same stream.
  auto x = MakeGaussian(CountingKeyStream(), r, 3.2, 19.2);
  Poly c = r.NewPoly();
  for (auto& row : c.Coeffs) row.assign(256, 100);
  x->ReadAndAdd(c);
  for (int i = 0; i < 2; ++i) {
    const uint64_t q = r.SubRings()[static_cast<size_t>(i)]->Modulus;
    for (int j = 0; j < 256; ++j)
      ASSERT_EQ(c.Coeffs[static_cast<size_t>(i)][static_cast<size_t>(j)],
                CRed(100 + a.Coeffs[static_cast<size_t>(i)][static_cast<size_t>(j)], q));
  }
}

TEST(GaussianSampler, LevelViewDrawsItsRows) {
  Ring r = MakeRing(16, {kQ60a, kQ60b});
  auto s = MakeGaussian(CountingKeyStream(), r, 3.2, 19.2);
  auto v = s->AtLevel(0);
  Poly p = r.NewPoly();
  p.Coeffs[1].assign(16, 42);
  v->Read(p);
  for (uint64_t c : p.Coeffs[1]) EXPECT_EQ(c, 42u);
  EXPECT_EQ(v->ReadNew().Level(), 0);
  EXPECT_THROW(s->AtLevel(2), utils::Fault);
  // The view shares the parent's buffer; the main flavour shares the read
  // position too, the 32-bit flavour starts the view from a copy of it.
  const auto& vb = static_cast<const GaussianSampler&>(*v).Buffer();
  EXPECT_EQ(vb.bytes.get(), s->Buffer().bytes.get());
  EXPECT_GT(vb.ptr, 0);
  EXPECT_EQ(s->Buffer().ptr, kLinux386 ? 0 : vb.ptr);
}

TEST(GaussianSampler, RefusedParameters) {
  Ring r = MakeRing(16, {kQ60a});
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double two64 = 18446744073709551616.0;
  struct Case {
    double sigma, bound;
  };
  for (Case c : {Case{-1, 19.2}, Case{3.2, -1}, Case{nan, 1}, Case{1, nan}, Case{inf, 1}, Case{1, inf},
                 Case{std::ldexp(1.0, 62), two64}, Case{std::ldexp(1.0, 63), std::ldexp(1.0, 64)}}) {
    auto s = NewGaussianSampler(CountingKeyStream(), r, DiscreteGaussian{c.sigma, c.bound}, false);
    EXPECT_FALSE(s.Ok()) << c.sigma << " " << c.bound;
  }
  // Every draw beyond the bound is redrawn: a bound that keeps fewer than
  // 1/16 of the draws is refused (these would take 400 draws per sample up
  // to none ever kept).
  for (Case c : {Case{3.2, 0.01}, Case{3.2, 1e-300}, Case{1, 1e-10}, Case{1e15, 0.5}, Case{8, 0.627}}) {
    auto s = NewGaussianSampler(CountingKeyStream(), r, DiscreteGaussian{c.sigma, c.bound}, false);
    ASSERT_FALSE(s.Ok()) << c.sigma << " " << c.bound;
    EXPECT_NE(s.Err().Message().find("below 1/16"), std::string::npos) << s.Err().Message();
  }
  EXPECT_TRUE(NewGaussianSampler(CountingKeyStream(), r, DiscreteGaussian{8, 0.628}, false).Ok());
  // Accepted: the largest bound below 2^64 on the 64-bit path, and the wide path.
  EXPECT_TRUE(NewGaussianSampler(CountingKeyStream(), r, DiscreteGaussian{1e18, std::nextafter(two64, 0.0)}, false).Ok());
  EXPECT_TRUE(NewGaussianSampler(CountingKeyStream(), r, DiscreteGaussian{std::ldexp(1.0, 60), std::ldexp(1.0, 70)}, false).Ok());
}

TEST(GaussianSampler, WidePath) {
  // Sigma 2^60, Bound 2^70: the integers exceed one word; rows must hold one
  // integer modulo each prime (checked by CRT over two 60-bit primes).
  Ring r = MakeRing(64, {kQ60a, kQ60b});
  const double sigma = std::ldexp(1.0, 60), bound = std::ldexp(1.0, 70);
  auto s = MakeGaussian(CountingKeyStream(), r, sigma, bound);
  Poly p = s->ReadNew();
  const mpz_class q0 = utils::bignum::NewIntU64(kQ60a), q1 = utils::bignum::NewIntU64(kQ60b);
  const mpz_class M = q0 * q1;
  mpz_class inv;
  mpz_invert(inv.get_mpz_t(), q0.get_mpz_t(), q1.get_mpz_t());
  const mpz_class B(bound);
  double sum2 = 0;
  for (int j = 0; j < 64; ++j) {
    const mpz_class a = utils::bignum::NewIntU64(p.Coeffs[0][static_cast<size_t>(j)]);
    const mpz_class b = utils::bignum::NewIntU64(p.Coeffs[1][static_cast<size_t>(j)]);
    mpz_class t = ((b - a) * inv) % q1;
    if (t < 0) t += q1;
    mpz_class x = a + q0 * t;
    if (x > M / 2) x -= M;
    ASSERT_LE(abs(x), B);
    const double d = x.get_d() / sigma;
    sum2 += d * d;
  }
  EXPECT_NEAR(sum2 / 64, 1.0, 0.6);
}

TEST(GaussianSampler, ShortStreamFaults) {
  Ring r = MakeRing(16, {kQ60a});
  auto s = MakeGaussian(std::make_shared<ShortPRNG>(1500), r, 3.2, 19.2);
  Poly p = r.NewPoly();
  s->Read(p);  // the first block
  EXPECT_THROW(s->Read(p), utils::Fault);
}

}  // namespace
}  // namespace pelorin::ring
