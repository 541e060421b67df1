#include "pelorin/ring/primes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "ring_kat_data.hpp"

namespace pelorin::ring {
namespace {

using utils::Result;

NTTFriendlyPrimesGenerator Gen(uint64_t size, uint64_t nth) {
  auto g = NewNTTFriendlyPrimesGenerator(size, nth);
  EXPECT_TRUE(g.Ok());
  return g.Value();
}

TEST(Primes, IsPrime) {
  EXPECT_TRUE(IsPrime(2));
  EXPECT_TRUE(IsPrime(97));
  EXPECT_FALSE(IsPrime(1));
  EXPECT_FALSE(IsPrime(0));
  EXPECT_FALSE(IsPrime(91));
  EXPECT_TRUE(IsPrime(0xffffffffffffffc5ULL));  // largest 64-bit prime
  EXPECT_FALSE(IsPrime(0xffffffffffffffffULL));
}

TEST(Primes, SequencesMatchIndependentSearch) {
  auto g61 = Gen(61, 1 << 17);
  auto d = g61.NextDownstreamPrimes(6);
  ASSERT_TRUE(d.Ok());
  EXPECT_EQ(d.Value(), std::vector<uint64_t>(std::begin(ring_kat::kDown61), std::end(ring_kat::kDown61)));
  for (uint64_t p : d.Value()) EXPECT_EQ(p % (1 << 17), 1u);

  auto g55 = Gen(55, 1 << 16);
  auto a55 = g55.NextAlternatingPrimes(6);
  ASSERT_TRUE(a55.Ok());
  EXPECT_EQ(a55.Value(), std::vector<uint64_t>(std::begin(ring_kat::kAlt55), std::end(ring_kat::kAlt55)));

  auto g40 = Gen(40, 1 << 15);
  const uint64_t base = (uint64_t{1} << 40) + 1;
  const int64_t js[] = {9, 40, -48, 82};
  for (int64_t j : js) {
    auto p = g40.NextAlternatingPrime();
    ASSERT_TRUE(p.Ok());
    EXPECT_EQ(p.Value(), base + static_cast<uint64_t>(j) * (1 << 15));
  }
  auto more = g40.NextAlternatingPrimes(2);
  EXPECT_EQ(more.Value(), (std::vector<uint64_t>{ring_kat::kAlt40[4], ring_kat::kAlt40[5]}));
}

TEST(Primes, Exhaustion) {
  // 10 bits with step 64: the band of half a bit holds a handful of candidates.
  const std::string alt =
      "cannot NextAlternatingPrime: prime list for both upstream and downstream primes is exhausted (overlap "
      "with previous/next bit-size or NthRoot > prime > 2^{64} ";
  Result<std::vector<uint64_t>> r = Gen(10, 64).NextAlternatingPrimes(100);
  EXPECT_TRUE(r.Failed());  // no partial list beside the error
  EXPECT_EQ(r.Err().Message(), alt);
  // One at a time, the same generator hands out each prime of the band once.
  auto g = Gen(10, 64);
  std::set<uint64_t> seen;
  for (int i = 0; i < 100; ++i) {
    Result<uint64_t> p = g.NextAlternatingPrime();
    if (!p.Ok()) {
      EXPECT_EQ(p.Err().Message(), alt);
      break;
    }
    EXPECT_TRUE(seen.insert(p.Value()).second);  // never twice
    EXPECT_LT(std::abs(std::log2(static_cast<double>(p.Value())) - 10), 0.5);
  }
  EXPECT_GT(seen.size(), 0u);
  EXPECT_LT(seen.size(), 100u);

  auto gd = Gen(10, 64);
  Result<std::vector<uint64_t>> rd = gd.NextDownstreamPrimes(100);
  ASSERT_FALSE(rd.Ok());
  const std::string down =
      "cannot NextDownstreamPrime: prime list for downstream primes is exhausted (overlap with previous bit-size or "
      "prime < NthRoot";
  EXPECT_EQ(rd.Err().Message(), down);
  EXPECT_FALSE(gd.CheckPrevPrime);
  const uint64_t prev = gd.PrevPrime;
  EXPECT_EQ(gd.NextDownstreamPrime().Err().Message(), down);
  EXPECT_EQ(gd.PrevPrime, prev);
}

TEST(Primes, BadGeneratorInputsAreErrors) {
  EXPECT_FALSE(NewNTTFriendlyPrimesGenerator(64, 1 << 10).Ok());
  EXPECT_FALSE(NewNTTFriendlyPrimesGenerator(61, 0).Ok());  // 1 << 64 in a wrapping language
  EXPECT_FALSE(NewNTTFriendlyPrimesGenerator(61, 3 << 10).Ok());
  NTTFriendlyPrimesGenerator zero{};
  zero.Size = 30;
  zero.CheckPrevPrime = zero.CheckNextPrime = true;
  zero.PrevPrime = zero.NextPrime = (1 << 30) + 1;
  EXPECT_FALSE(zero.NextDownstreamPrime().Ok());
  EXPECT_FALSE(zero.NextAlternatingPrime().Ok());
  auto g = Gen(63, uint64_t{1} << 62);
  EXPECT_EQ(g.NextPrime, (uint64_t{1} << 63) + 1);
  EXPECT_TRUE(g.CheckNextPrime);
}

// A call returns at the first prime of its passes (one upward, then one
// downward candidate per pass), so after an upward prime the next call starts
// with the following upward candidate: 2^30+1+18*2^12 comes before
// 2^30+1-18*2^12 here.
TEST(Primes, AlternatingPassOrder) {
  auto g = Gen(30, 1 << 12);
  auto r = g.NextAlternatingPrimes(12);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value(), std::vector<uint64_t>(std::begin(ring_kat::kAlt30), std::end(ring_kat::kAlt30)));
}

}  // namespace
}  // namespace pelorin::ring
