#include "lib/sampling/source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <vector>

#include "testing/result.hpp"

namespace lib::sampling {
namespace {
namespace testhelp = pelorin::testhelp;

std::vector<uint8_t> Key16() {
  std::vector<uint8_t> k(16);
  std::iota(k.begin(), k.end(), uint8_t{1});
  return k;
}

Source Keyed() { return testhelp::ValueOrStop(NewSourceFromKey(Key16())); }

// Known answers from tools/source_model.py, an independent model of the
// keyed stream and of the draws over it (key 01 02 .. 10).
TEST(Source, FirstWordsMatchTheModel) {
  Source s = Keyed();
  const uint64_t want[] = {0x1801a8c6791a86a1, 0x9c1dfe7bb2d10986, 0x2e4700f601f61d67, 0x4e02929151c9f6c4};
  for (uint64_t w : want) EXPECT_EQ(s.Uint64(), w);
  EXPECT_TRUE(s.Key().empty());

  // Int63 is the same word with the top bit cleared.
  s.Reset();
  for (uint64_t w : want) EXPECT_EQ(s.Int63(), static_cast<int64_t>(w & ~(uint64_t{1} << 63)));
  s.Seed(42);  // no effect
  Source fresh = Keyed();
  for (int i = 0; i < 4; ++i) (void)fresh.Uint64();
  EXPECT_EQ(s.Uint64(), fresh.Uint64());
}

// Bytes and words come from one stream in call order.
TEST(Source, ByteAndWordDrawsShareTheStream) {
  Source s = Keyed();
  const Bytes head = s.ReadNew(3);
  EXPECT_EQ(head, (Bytes{0xa1, 0x86, 0x1a}));
  EXPECT_EQ(s.Uint64(), 0xd109861801a8c679u);

  Source a = Keyed(), b = Keyed();
  const Bytes all = a.ReadNew(40);
  std::vector<Bytes> m = b.ReadMatrixNew(3, 4);  // bytes 0..11, row by row
  for (size_t r = 0; r < 3; ++r) EXPECT_EQ(m[r], Bytes(all.begin() + 4 * r, all.begin() + 4 * r + 4));
  std::vector<Bytes> rows = {Bytes(5), Bytes(0), Bytes(2)};
  b.ReadMatrix(rows);  // bytes 12..18
  EXPECT_EQ(rows[0], Bytes(all.begin() + 12, all.begin() + 17));
  EXPECT_EQ(rows[2], Bytes(all.begin() + 17, all.begin() + 19));
  uint8_t tail[8];
  ASSERT_EQ(b.Read(tail).n, 8);  // the stream's own Read continues at byte 19
  EXPECT_TRUE(std::equal(tail, tail + 8, all.begin() + 19));
}

// Uint64n(5, 7) keeps the low 3 bits and redraws 8 bytes while they are 5, 6 or 7.
TEST(Source, Uint64nMaskRule) {
  Source s = Keyed();
  std::vector<uint64_t> got;
  for (int i = 0; i < 6; ++i) got.push_back(testhelp::ValueOrStop(s.Uint64n(5, 7)));
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 4, 1, 3, 3, 4}));
  Source ref = Keyed();
  for (int i = 0; i < 11; ++i) (void)ref.Uint64();  // 6 accepted + 5 rejected words
  EXPECT_EQ(s.Uint64(), ref.Uint64());

  // ReadUint64VectorNew takes the mask up to the highest bit of max - min.
  Source v = Keyed();
  EXPECT_EQ(testhelp::ValueOrStop(v.ReadUint64VectorNew(5, 1005, 4)), (std::vector<uint64_t>{678, 395, 364, 713}));
  ASSERT_OK_AND_ASSIGN(std::vector<uint64_t> small, v.ReadUint64VectorNew(10, 20, 200));
  for (uint64_t x : small) EXPECT_TRUE(x >= 10 && x < 20) << x;
  // The full range (mask of 64 ones) and a wrapping range.
  ASSERT_OK_AND_ASSIGN(std::vector<uint64_t> full, v.ReadUint64VectorNew(1, 0, 3));
  EXPECT_EQ(full.size(), 3u);
  ASSERT_OK_AND_ASSIGN(std::vector<uint64_t> wrap, v.ReadUint64VectorNew(~uint64_t{0} - 1, 2, 100));
  for (uint64_t x : wrap) EXPECT_TRUE(x >= ~uint64_t{0} - 1 || x < 2) << x;
}

TEST(Source, EmptyRangesAreErrors) {
  Source s = Keyed();
  EXPECT_FALSE(s.Uint64n(0, ~uint64_t{0}).HasValue());
  EXPECT_FALSE(s.ReadUint64VectorNew(7, 7, 1).HasValue());
  // Neither consumed the stream.
  EXPECT_EQ(s.Uint64(), 0x1801a8c6791a86a1u);
}

TEST(Source, ToolkitDrawsMatchTheModel) {
  Source s = Keyed();
  Rand r = s.GetRand();
  EXPECT_EQ(r.Float64(), 0.18755063715999062);
  EXPECT_EQ(r.Float64(), 0.21966534652677466);
  EXPECT_EQ(r.Float64(), 0.36154186260311943);

  s.Reset();
  std::vector<int64_t> ints;
  for (int i = 0; i < 8; ++i) ints.push_back(r.Intn(10));
  EXPECT_EQ(ints, (std::vector<int64_t>{6, 9, 8, 1, 4, 3, 1, 0}));

  Source sh = Keyed();
  std::vector<Bytes> items;
  for (uint8_t i = 0; i < 10; ++i) items.push_back(Bytes{i});
  sh.Shuffle(items);
  std::vector<uint8_t> order;
  for (const Bytes& b : items) order.push_back(b[0]);
  EXPECT_EQ(order, (std::vector<uint8_t>{0, 3, 6, 7, 8, 5, 4, 2, 9, 1}));

  EXPECT_THROW(r.Intn(0), pelorin::utils::Fault);
}

TEST(Source, ShuffleUint64BatchMovesWholeBlocks) {
  Source s = Keyed();
  std::vector<uint64_t> v = {0, 1, 2, 3, 4, 5, 6};
  ASSERT_FALSE(s.ShuffleUint64Batch(v, 3));
  EXPECT_EQ(v, (std::vector<uint64_t>{3, 4, 5, 0, 1, 2, 6}));
  EXPECT_TRUE(s.ShuffleUint64Batch(v, 0));
  EXPECT_TRUE(s.ShuffleUint64Batch(v, -2));
  std::vector<uint64_t> shortv = {9, 8};
  ASSERT_FALSE(s.ShuffleUint64Batch(shortv, 3));  // no whole block
  EXPECT_EQ(shortv, (std::vector<uint64_t>{9, 8}));
}

TEST(Source, SampleIndices) {
  Source s = Keyed();
  EXPECT_EQ(testhelp::ValueOrStop(s.SampleIndices(3, 20)), (std::vector<int64_t>{17, 6, 7}));
  Source t = Keyed();
  EXPECT_EQ(testhelp::ValueOrStop(t.SampleIndices(3, 3)), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(t.Uint64(), 0x1801a8c6791a86a1u);  // nothing consumed
  auto big = t.SampleIndices(4, 3);
  ASSERT_FALSE(big.HasValue());
  EXPECT_EQ(big.Err().Message(), "sample size too large");
  EXPECT_FALSE(t.SampleIndices(-1, 3).HasValue());
  ASSERT_OK_AND_ASSIGN(std::vector<int64_t> many, t.SampleIndices(50, 1000));
  EXPECT_EQ(std::set<int64_t>(many.begin(), many.end()).size(), 50u);
}

TEST(Source, KeysAndSystemSources) {
  auto longKey = NewSourceFromKey(Bytes(65, 1));
  ASSERT_FALSE(longKey.HasValue());
  EXPECT_EQ(longKey.Err().Message().rfind("creating keyed prng: ", 0), 0u) << longKey.Err().Message();
  ASSERT_OK_AND_ASSIGN(Source a, NewSource());
  ASSERT_OK_AND_ASSIGN(Source b, NewSource());
  EXPECT_NE(a.ReadNew(32), b.ReadNew(32));
  EXPECT_TRUE(a.Key().empty());
}

// Moments of the toolkit's continuous draws over many words: uniform
// [0, 1) has mean 1/2 and variance 1/12, the standard exponential mean 1 and
// variance 1. Tolerances are more than 6 standard errors at 200000 draws.
TEST(Rand, MomentsOfUniformAndExponential) {
  Source s = Keyed();
  Rand r = s.GetRand();
  constexpr int n = 200000;
  double su = 0, su2 = 0, se = 0, se2 = 0, minE = 1e300;
  for (int i = 0; i < n; ++i) {
    const double u = r.Float64();
    ASSERT_TRUE(u >= 0 && u < 1);
    su += u;
    su2 += u * u;
    const double e = r.ExpFloat64();
    ASSERT_GE(e, 0);
    se += e;
    se2 += e * e;
    minE = std::min(minE, e);
  }
  const double mu = su / n, vu = su2 / n - mu * mu, me = se / n, ve = se2 / n - me * me;
  EXPECT_NEAR(mu, 0.5, 0.004);
  EXPECT_NEAR(vu, 1.0 / 12, 0.002);
  EXPECT_NEAR(me, 1, 0.015);
  EXPECT_NEAR(ve, 1, 0.06);
  // P(E > 3) = e^-3; the tail beyond the last layer is reached too.
  int above3 = 0;
  Source s2 = Keyed();
  Rand r2 = s2.GetRand();
  for (int i = 0; i < n; ++i) above3 += r2.ExpFloat64() > 3;
  EXPECT_NEAR(above3 / double(n), std::exp(-3.0), 0.0035);
}

}  // namespace
}  // namespace lib::sampling
