#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

#include "pelorin/schemes/ckks/fft.hpp"
#include "pelorin/utils/bignum/gmp_bytes.hpp"

namespace pelorin::schemes::ckks {
namespace {

using ::testing::HasSubstr;
using utils::bignum::Float;

using CL = std::complex<long double>;

// z_j = sum_k w_k exp(2 pi i k 5^j / 4n), in long double.
std::vector<CL> ClosedForm(const std::vector<Complex128>& w) {
  const size_t n = w.size();
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<CL> z(n);
  uint64_t g = 1;  // 5^j mod 4n
  for (size_t j = 0; j < n; ++j) {
    CL s = 0;
    for (size_t k = 0; k < n; ++k) {
      const uint64_t e = (k * g) % (4 * n);
      const long double a = 2 * pi * static_cast<long double>(e) / static_cast<long double>(4 * n);
      s += CL(w[k].real(), w[k].imag()) * CL(std::cos(a), std::sin(a));
    }
    z[j] = s;
    g = (g * 5) % (4 * n);
  }
  return z;
}

std::vector<Complex128> RandomValues(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<Complex128> v(n);
  for (auto& x : v) x = Complex128(d(rng), d(rng));
  return v;
}

double MaxDiff(const std::vector<Complex128>& a, const std::vector<CL>& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i)
    m = std::max(m, static_cast<double>(std::abs(CL(a[i].real(), a[i].imag()) - b[i])));
  return m;
}

TEST(CkksRoots, QuarterPointsAreExactAndTheTwoTablesAgree) {
  for (uint64_t M : {16u, 64u, 1024u}) {
    const auto r = GetRootsComplex128(M);
    ASSERT_EQ(r.size(), M + 1);
    EXPECT_EQ(r[M / 4], Complex128(0, 1));
    EXPECT_EQ(r[M / 2], Complex128(-1, 0));
    EXPECT_EQ(r[3 * M / 4], Complex128(0, -1));
    EXPECT_EQ(r[M], Complex128(1, 0));
    const auto b = GetRootsBigComplex(M, 128);
    ASSERT_EQ(b.size(), M + 1);
    EXPECT_EQ(b[M / 4].Complex128(), Complex128(0, 1));
    EXPECT_EQ(b[M / 2].Complex128(), Complex128(-1, 0));
    EXPECT_EQ(b[3 * M / 4].Complex128(), Complex128(0, -1));
    EXPECT_EQ(b[M].Complex128(), Complex128(1, 0));
    EXPECT_EQ(b[1].Real().Prec(), 128u);
    // Each double root is the correctly rounded cosine of a double angle:
    // within one unit in the last place of the exact root.
    for (uint64_t k = 0; k <= M; ++k) {
      EXPECT_NEAR(r[k].real(), b[k].Real().Float64(), 0x1p-52) << "M=" << M << " k=" << k;
      EXPECT_NEAR(r[k].imag(), b[k].Imag().Float64(), 0x1p-52) << "M=" << M << " k=" << k;
    }
  }
}

TEST(CkksRoots, KnownDoubleEntries) {
  // Pinned bits: the table must be the same in every build.
  const auto r = GetRootsComplex128(16);
  EXPECT_EQ(r[1].real(), 0.92387953251128674);  // cos(pi/8)
  EXPECT_EQ(r[1].imag(), 0.38268343236508984);  // its complement, cos(3 pi/8)
  EXPECT_EQ(r[2].real(), 0.70710678118654757);
  EXPECT_EQ(r[2].imag(), 0.70710678118654757);
  EXPECT_EQ(r[7], Complex128(-0.92387953251128674, 0.38268343236508984));
  EXPECT_EQ(r[13], Complex128(0.38268343236508984, -0.92387953251128674));
}

// The whole table of a practical size, pinned by a hash of its bits: the
// same value in both flavours (the system's libm differs between them).
TEST(CkksRoots, TableBitsArePinned) {
  const auto r = GetRootsComplex128(uint64_t{1} << 15);
  uint64_t h = 1469598103934665603ULL;  // FNV-1a over the 64-bit words
  for (const auto& x : r) {
    for (double d : {x.real(), x.imag()}) {
      h ^= std::bit_cast<uint64_t>(d);
      h *= 1099511628211ULL;
    }
  }
  EXPECT_EQ(h, 1373427236475897123ULL);
}

// The roots take cosines from MPFR, whose caches are per thread: a thread
// that makes them (an encoder on a host's thread) gets the same bits and
// leaves no cache behind when it ends.
TEST(CkksRoots, ThreadsGetTheSameRootsAndLeaveNoMpfrCachesBehind) {
  const std::vector<Complex128> here = GetRootsComplex128(1 << 8);
  std::vector<Complex128> there;
  const int64_t left = testing::GmpBytesLeftBy([&] {
    std::thread t([&] { there = GetRootsComplex128(1 << 8); });
    t.join();
  });
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(there == here);
}

TEST(CkksRoots, RotationGroup) {
  EXPECT_THAT(RotationGroup(32), ::testing::ElementsAre(1, 5, 25, 29, 17, 21, 9, 13));
}

// Standard ring (M = 2N) and conjugate-invariant ring (M = 4N) tables, every
// size from 1 to M/4: forward against the closed form, inverse back, in double
// and at 128 bits.
TEST(CkksSpecialFFT, MatchesTheCanonicalEmbeddingOnBothRingTypes) {
  for (int M : {64, 128}) {
    const auto roots = GetRootsComplex128(static_cast<uint64_t>(M));
    const auto big = GetRootsBigComplex(static_cast<uint64_t>(M), 128);
    const auto rot = RotationGroup(static_cast<uint64_t>(M));
    for (int n = 1; n <= M / 4; n *= 2) {
      const auto w = RandomValues(static_cast<size_t>(n), static_cast<uint32_t>(M + n));
      const auto want = ClosedForm(w);

      auto z = w;
      SpecialFFTDouble(z, n, M, rot, roots);
      EXPECT_LT(MaxDiff(z, want), 1e-13 * n) << "M=" << M << " n=" << n;
      SpecialIFFTDouble(z, n, M, rot, roots);
      for (int i = 0; i < n; ++i) EXPECT_LT(std::abs(z[static_cast<size_t>(i)] - w[static_cast<size_t>(i)]), 1e-14 * n);

      std::vector<Complex> zb;
      for (const auto& x : w) zb.push_back(utils::bignum::ToComplex(x, 128));
      SpecialFFTArbitrary(zb, n, M, rot, big);
      std::vector<Complex128> zd;
      for (const auto& x : zb) zd.push_back(x.Complex128());
      EXPECT_LT(MaxDiff(zd, want), 1e-15 * n) << "M=" << M << " n=" << n;
      SpecialIFFTArbitrary(zb, n, M, rot, big);
      for (int i = 0; i < n; ++i)
        EXPECT_EQ(zb[static_cast<size_t>(i)].Complex128(), w[static_cast<size_t>(i)]) << "128-bit round trip, n=" << n;
    }
  }
}

TEST(CkksSpecialFFT, SizesOneAndTwo) {
  const int M = 32;
  const auto roots = GetRootsComplex128(M);
  const auto rot = RotationGroup(M);
  std::vector<Complex128> one{Complex128(3, -2)};
  SpecialFFTDouble(one, 1, M, rot, roots);
  EXPECT_EQ(one[0], Complex128(3, -2));
  SpecialIFFTDouble(one, 1, M, rot, roots);
  EXPECT_EQ(one[0], Complex128(3, -2));

  // z0 = w0 + w1 e^(2 pi i/8), z1 = w0 - w1 e^(2 pi i/8), the root being roots[M/8].
  const Complex128 w0(1, 2), w1(-0.5, 0.25);
  std::vector<Complex128> two{w0, w1};
  SpecialFFTDouble(two, 2, M, rot, roots);
  const Complex128 e = roots[M / 8];
  const Complex128 v(w1.real() * e.real() - w1.imag() * e.imag(), w1.real() * e.imag() + w1.imag() * e.real());
  EXPECT_EQ(two[0], w0 + v);
  EXPECT_EQ(two[1], w0 - v);
}

// The planned kernels perform the reference's butterflies: same bits.
TEST(CkksSpecialFFT, PlannedKernelsAreBitIdenticalToTheReference) {
  const int M = 1024;
  const auto roots = GetRootsComplex128(M);
  const auto rot = RotationGroup(M);
  const FFTPlan plan(M, rot, roots);
  for (int logN = 0; logN <= 8; ++logN) {
    const int n = 1 << logN;
    const auto w = RandomValues(static_cast<size_t>(n), static_cast<uint32_t>(logN));
    for (bool inverse : {false, true}) {
      auto plain = w;
      if (inverse) {
        SpecialIFFTDouble(plain, n, M, rot, roots);
      } else {
        SpecialFFTDouble(plain, n, M, rot, roots);
      }
      std::vector<double> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        re[static_cast<size_t>(i)] = w[static_cast<size_t>(i)].real();
        im[static_cast<size_t>(i)] = w[static_cast<size_t>(i)].imag();
      }
      if (inverse) {
        plan.Inverse(re.data(), im.data(), logN);
      } else {
        plan.Forward(re.data(), im.data(), logN);
      }
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(re[static_cast<size_t>(i)], plain[static_cast<size_t>(i)].real()) << "n=" << n << " i=" << i;
        ASSERT_EQ(im[static_cast<size_t>(i)], plain[static_cast<size_t>(i)].imag()) << "n=" << n << " i=" << i;
      }
    }
  }
}

TEST(CkksSpecialFFT, WrongArgumentsAreFaults) {
  const int M = 64;
  const auto roots = GetRootsComplex128(M);
  const auto rot = RotationGroup(M);
  std::vector<Complex128> v(8);
  const std::vector<Complex128> shortRoots(roots.begin(), roots.end() - 1);
  try {
    SpecialFFTDouble(v, 8, M, rot, shortRoots);
    FAIL();
  } catch (const utils::Fault& f) {
    EXPECT_STREQ(f.what(),
                 "invalid call of SpecialFFTDouble: len(values)=8 or len(rotGroup)=16 < N=8 or len(roots)=64 < M+1=65");
  }
  const std::vector<int> shortRot(rot.begin(), rot.begin() + 4);
  EXPECT_THROW(SpecialIFFTDouble(v, 8, M, shortRot, roots), utils::Fault);
  std::vector<Complex> b(8);
  EXPECT_THROW(SpecialIFFTArbitrary(b, 8, M, rot, GetRootsBigComplex(M / 2, 64)), utils::Fault);
}

}  // namespace
}  // namespace pelorin::schemes::ckks
