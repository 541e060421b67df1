#include "pelorin/ring/sampler_uniform.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/ring/sampler_test_util.hpp"
#include "pelorin/ring/sampler_uniform_kat.inc"
#include "testing/in_child.hpp"

namespace pelorin::ring {
namespace {

using namespace testing;

std::vector<uint64_t> Flatten(const Poly& p, int rows) {
  std::vector<uint64_t> out;
  for (int i = 0; i < rows; ++i) out.insert(out.end(), p.Coeffs[static_cast<size_t>(i)].begin(), p.Coeffs[static_cast<size_t>(i)].end());
  return out;
}

TEST(UniformSampler, StreamMatchesModel) {
  // The model's stream bytes: a cheap guard that the samplers' known answers
  // below rest on the same stream.
  auto s = CountingKeyStream();
  uint8_t b[16];
  ASSERT_FALSE(utils::sampling::ReadFull(*s, b));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], kat::kStreamHead[i]) << i;
  auto e = KeyedStream({});
  ASSERT_FALSE(utils::sampling::ReadFull(*e, b));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], kat::kStreamEmptyKeyHead[i]) << i;
}

// Full reads and reads through a level view, alternating, with a ReadAndAdd:
// the known answers come from the independent model (tools/uniform_kat.py).
TEST(UniformSampler, KnownAnswersLevelViewsAlternate) {
  Ring r = MakeRing(16, {kat::kQ3[0], kat::kQ3[1], kat::kQ3[2]});
  auto stream = std::make_shared<CountingPRNG>(CountingKeyStream());
  auto s = NewUniformSampler(stream, r);
  auto v = s->AtLevel(0);

  std::vector<uint64_t> got;
  auto take = [&](const Poly& p, int rows) {
    auto f = Flatten(p, rows);
    got.insert(got.end(), f.begin(), f.end());
  };
  Poly full = r.NewPoly();
  Poly low(16, 0);
  s->Read(full);
  take(full, 3);
  v->Read(low);
  take(low, 1);
  s->Read(full);
  take(full, 3);
  Poly afterCall2 = full.CopyNew();
  v->Read(low);
  take(low, 1);
  // ReadAndAdd onto row 0 of call 2's polynomial.
  Poly acc(16, 0);
  acc.Coeffs[0] = afterCall2.Coeffs[0];
  v->ReadAndAdd(acc);
  take(acc, 1);
  s->Read(full);
  take(full, 3);

  const auto& want = kLinux386 ? std::vector<uint64_t>(std::begin(kat::kSeq386), std::end(kat::kSeq386))
                               : std::vector<uint64_t>(std::begin(kat::kSeqMain), std::end(kat::kSeqMain));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "coefficient " << i;
  EXPECT_EQ(stream->total, kLinux386 ? kat::kSeqStream386 : kat::kSeqStreamMain);
}

TEST(UniformSampler, KnownAnswersLargeDegree) {
  // N = 2048: both flavours agree (one reader, no level views).
  const std::string key = "pelorin uniform";
  Ring r = MakeRing(2048, {kQ14, kat::kQ3[1]});
  auto stream = std::make_shared<CountingPRNG>(
      KeyedStream(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size())));
  auto s = NewUniformSampler(stream, r);
  Poly p = s->ReadNew();
  ASSERT_EQ(p.Level(), 1);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(p.Coeffs[0][static_cast<size_t>(j)], kat::kBigRow0Head[j]);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(p.Coeffs[1][static_cast<size_t>(2044 + j)], kat::kBigRow1Tail[j]);
  uint64_t h = 0;
  for (const auto& row : p.Coeffs)
    for (uint64_t c : row) h = h * 1099511628211ULL + c;
  EXPECT_EQ(h, kat::kBigHash);
  EXPECT_EQ(stream->total, kat::kBigStream);
}

// N = 1024 in these scripted cases: both flavours then use 1024-byte blocks.
TEST(UniformSampler, CandidatesBigEndianMaskedRejected) {
  // q = 12289, mask 16383: 12 34 56 78 9A BC DE F0 gives 7920; FF..FF gives
  // 16383 (rejected); q itself is rejected and q - 1 accepted.
  std::vector<uint8_t> bytes = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0, 0, 0, 0, 0, 0, 0x30, 0x01,   // 12289 = q
                                0, 0, 0, 0, 0, 0, 0x30, 0x00,   // 12288 = q - 1
                                0xAB, 0, 0, 0, 0, 0, 0, 0x05};  // high bytes masked away: 5
  auto stream = std::make_shared<ScriptedPRNG>(bytes);
  Ring r = MakeRing(1024, {kQ14});
  auto s = NewUniformSampler(stream, r);
  Poly p = s->ReadNew();
  EXPECT_EQ(p.Coeffs[0][0], 7920u);
  EXPECT_EQ(p.Coeffs[0][1], 12288u);
  EXPECT_EQ(p.Coeffs[0][2], 5u);
  for (int j = 3; j < 1024; ++j) ASSERT_EQ(p.Coeffs[0][static_cast<size_t>(j)], 0u);  // zero bytes
  // 1026 candidates (two rejected): one whole block at the start, the rest from refills.
  EXPECT_EQ(stream->reads, (std::vector<size_t>(9, 1024)));
  EXPECT_EQ(s->Buffer().ptr, 8 * (1026 - 1024));
}

TEST(UniformSampler, ReadAndAddReducesOnce) {
  // Draws: 1, then q - 2; old values q - 1 and 5.
  std::vector<uint8_t> bytes(16, 0);
  bytes[7] = 1;
  bytes[14] = 0x2F;
  bytes[15] = 0xFF;  // 12287
  auto stream = std::make_shared<ScriptedPRNG>(bytes);
  Ring r = MakeRing(1024, {kQ14});
  auto s = NewUniformSampler(stream, r);
  Poly p(1024, 0);
  p.Coeffs[0][0] = kQ14 - 1;
  p.Coeffs[0][1] = 5;
  s->ReadAndAdd(p);
  EXPECT_EQ(p.Coeffs[0][0], 0u);
  EXPECT_EQ(p.Coeffs[0][1], 3u);  // 5 + 12287 - 12289
}

TEST(UniformSampler, FirstCallTakesAWholeBlock) {
  Ring r = MakeRing(16, {kQ60a});
  auto stream = std::make_shared<CountingPRNG>(CountingKeyStream());
  auto s = NewUniformSampler(stream, r);
  Poly p = s->ReadNew();
  ASSERT_FALSE(stream->reads.empty());
  EXPECT_EQ(stream->reads[0], 1024u);
  // The 32-bit flavour counts the buffer as exhausted after N bytes.
  EXPECT_EQ(stream->total, kLinux386 ? 8u * 1024 : 1024u);
}

TEST(UniformSampler, RefillAtCallStartAndWhenExhausted) {
  // N = 1024, one 60-bit modulus (no rejection in practice): 1024 candidates
  // = 8 blocks. A call that ends exactly at the end of a block leaves the
  // position at the end; the next call refills first.
  Ring r = MakeRing(1024, {kQ60a});
  auto stream = std::make_shared<CountingPRNG>(CountingKeyStream());
  auto s = NewUniformSampler(stream, r);
  Poly p = r.NewPoly();
  s->Read(p);
  const uint64_t first = stream->total;
  EXPECT_GE(first, 8192u);
  EXPECT_EQ(first % 1024, 0u);
  s->Read(p);
  for (size_t n : stream->reads) EXPECT_EQ(n, 1024u);
}

TEST(UniformSampler, LevelViewSharesPosition) {
  Ring r = MakeRing(16, {kQ60a, kQ60b});
  auto stream = CountingKeyStream();
  auto s = NewUniformSampler(stream, r);
  auto v = std::static_pointer_cast<UniformSampler>(s->AtLevel(0));
  Poly low(16, 0);
  v->Read(low);
  EXPECT_EQ(v->Buffer().ptr, kLinux386 ? 16 : 128);
  if constexpr (kLinux386) {
    EXPECT_EQ(s->Buffer().ptr, 0);  // the view copied the position
  } else {
    EXPECT_EQ(s->Buffer().ptr, 128);  // one shared buffer object
  }
}

TEST(UniformSampler, WithPRNGHasItsOwnBuffer) {
  Ring r = MakeRing(16, {kQ60a});
  auto s = NewUniformSampler(CountingKeyStream(), r);
  Poly p = s->ReadNew();
  const std::vector<uint8_t> before = *s->Buffer().bytes;
  const int ptrBefore = s->Buffer().ptr;

  auto other = std::make_shared<CountingPRNG>(KeyedStream(std::vector<uint8_t>{1, 2, 3}));
  auto w = s->WithPRNG(other);
  Poly q = w->ReadNew();
  EXPECT_EQ(other->total, kLinux386 ? 8u * 1024 : 1024u);
  EXPECT_NE(w->Buffer().bytes.get(), s->Buffer().bytes.get());
  EXPECT_EQ(*s->Buffer().bytes, before);
  EXPECT_EQ(s->Buffer().ptr, ptrBefore);

  // Same as a fresh sampler on that stream.
  auto fresh = NewUniformSampler(KeyedStream(std::vector<uint8_t>{1, 2, 3}), r);
  EXPECT_TRUE(fresh->ReadNew().Equal(q));
}

TEST(UniformSampler, SameKeySameCallsSamePolynomials) {
  Ring r = MakeRing(32, {kQ14, kQ55a});
  auto a = NewUniformSampler(CountingKeyStream(), r);
  auto b = NewUniformSampler(CountingKeyStream(), r);
  for (int level : {1, 0, 1, 1, 0}) {
    auto va = a->AtLevel(level), vb = b->AtLevel(level);
    EXPECT_TRUE(va->ReadNew().Equal(vb->ReadNew()));
  }
}

// The rest of the buffer is drawn randomness too: a forked child drops it
// when its stream is keyed anew, and reads on from it when the stream is of
// a given key (so that a seeded replay holds in any process).
TEST(UniformSampler, ForkedChildDropsBufferedBytesOfADrawnStream) {
  Ring r = MakeRing(16, {kQ60a});
  for (bool drawn : {true, false}) {
    std::shared_ptr<PRNG> stream = CountingKeyStream();
    if (drawn) stream = std::make_shared<KeyedPRNG>(utils::sampling::NewPRNG().Value());
    auto s = NewUniformSampler(stream, r);
    (void)s->ReadNew();  // the rest of the first block stays in the buffer
    auto bytesOf = [](const Poly& p) {
      const auto& row = p.Coeffs[0];
      return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(row.data()),
                                  reinterpret_cast<const uint8_t*>(row.data() + row.size()));
    };
    const std::vector<uint8_t> child = testhelp::InChild([&] { return bytesOf(s->ReadNew()); });
    ASSERT_EQ(child.size(), 16u * 8) << drawn;
    EXPECT_EQ(child == bytesOf(s->ReadNew()), !drawn) << drawn;
  }
}

TEST(UniformSampler, Faults) {
  Ring r = MakeRing(16, {kQ60a, kQ60b});
  auto s = NewUniformSampler(CountingKeyStream(), r);
  EXPECT_THROW(s->AtLevel(-1), utils::Fault);
  try {
    (void)s->AtLevel(2);
    ADD_FAILURE();
  } catch (const utils::Fault& f) {
    EXPECT_STREQ(f.what(), "level cannot be larger than max level");
  }
  Poly small(16, 0);
  EXPECT_THROW(s->Read(small), utils::Fault);
  Poly narrow(8, 1);
  EXPECT_THROW(s->Read(narrow), utils::Fault);

  // A stream that delivers short: a fault, never stale buffer bytes.
  auto shortStream = std::make_shared<ShortPRNG>(1000);
  auto t = NewUniformSampler(shortStream, r);
  Poly p = r.NewPoly();
  EXPECT_THROW(t->Read(p), utils::Fault);
}

}  // namespace
}  // namespace pelorin::ring
