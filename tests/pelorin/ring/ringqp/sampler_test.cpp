#include "pelorin/ring/ringqp/sampler.hpp"

#include <gtest/gtest.h>

#include "pelorin/config.hpp"
#include "pelorin/ring/sampler_test_util.hpp"
#include "pelorin/ring/sampler_uniform_kat.inc"

namespace pelorin::ring::ringqp {
namespace {

using namespace ring::testing;

std::shared_ptr<KeyedPRNG> A5Stream() { return KeyedStream(std::vector<uint8_t>(64, 0xA5)); }

// Read (Q then P), a Q-only view, Read: known answers from the independent
// model (tools/uniform_kat.py); in the main flavour the P part's first block
// starts at stream byte 1024 although Q used only 128 bytes of its block.
TEST(RingQPUniformSampler, KnownAnswers) {
  Ring r(MakeRing(16, {kQ14}), MakeRing(16, {kat::kP2[0]}));
  auto stream = std::make_shared<CountingPRNG>(A5Stream());
  UniformSampler s = NewUniformSampler(stream, r);
  std::vector<uint64_t> got;
  auto take = [&](const ring::Poly& p) { got.insert(got.end(), p.Coeffs[0].begin(), p.Coeffs[0].end()); };

  Poly p = r.NewPoly();
  s.SamplerQ()->Read(p.Q);
  const uint64_t pStart = stream->total;
  s.SamplerP()->Read(p.P);
  take(p.Q);
  take(p.P);
  Poly v = r.NewPoly();
  s.AtLevel(0, -1).Read(v);
  take(v.Q);
  EXPECT_EQ(v.LevelP(), 0);
  EXPECT_EQ(v.P.Coeffs[0], std::vector<uint64_t>(16, 0));  // untouched
  s.Read(p);
  take(p.Q);
  take(p.P);

  const auto& want = kLinux386 ? std::vector<uint64_t>(std::begin(kat::kPaired386), std::end(kat::kPaired386))
                               : std::vector<uint64_t>(std::begin(kat::kPairedMain), std::end(kat::kPairedMain));
  EXPECT_EQ(got, want);
  EXPECT_EQ(pStart, kLinux386 ? kat::kPairedPStart386 : kat::kPairedPStartMain);
  EXPECT_EQ(stream->total, kLinux386 ? kat::kPairedStream386 : kat::kPairedStreamMain);
}

TEST(RingQPUniformSampler, ReadIsQThenP) {
  Ring r(MakeRing(16, {kQ14}), MakeRing(16, {kat::kP2[0]}));
  auto stream = std::make_shared<CountingPRNG>(A5Stream());
  UniformSampler s = NewUniformSampler(stream, r);
  Poly a = r.NewPoly();
  s.Read(a);
  // The same parts drawn by hand in the same order.
  auto shared = A5Stream();
  auto q = ring::NewUniformSampler(shared, *r.RingQ);
  auto pp = ring::NewUniformSampler(shared, *r.RingP);
  EXPECT_TRUE(q->ReadNew().Equal(a.Q));
  EXPECT_TRUE(pp->ReadNew().Equal(a.P));
  if constexpr (!kLinux386) {
    EXPECT_EQ(stream->reads, (std::vector<size_t>{1024, 1024}));
  }
}

TEST(RingQPUniformSampler, SameKeySameSequence) {
  Ring r(MakeRing(32, {kQ14, kQ60a}), MakeRing(32, {kQ60b}));
  UniformSampler a = NewUniformSampler(CountingKeyStream(), r);
  UniformSampler b = NewUniformSampler(CountingKeyStream(), r);
  const int levels[][2] = {{1, 0}, {0, -1}, {-1, 0}, {1, 0}};
  for (const auto& l : levels) {
    Poly pa = r.NewPoly(), pb = r.NewPoly();
    a.AtLevel(l[0], l[1]).Read(pa);
    b.AtLevel(l[0], l[1]).Read(pb);
    EXPECT_TRUE(pa.Equal(pb));
  }
  // An extra Q-only read on one of them changes the Q parts drawn after it at
  // once, and the P parts from the next block the P part takes from the stream.
  Poly extra = r.NewPoly();
  a.AtLevel(0, -1).Read(extra);
  Poly pa = r.NewPoly(), pb = r.NewPoly();
  a.Read(pa);
  b.Read(pb);
  EXPECT_FALSE(pa.Q.Equal(pb.Q));
  bool pDiffered = false;
  for (int k = 0; k < 8 && !pDiffered; ++k) {
    a.Read(pa);
    b.Read(pb);
    EXPECT_FALSE(pa.Q.Equal(pb.Q));
    pDiffered = !pa.P.Equal(pb.P);
  }
  EXPECT_TRUE(pDiffered);
}

TEST(RingQPUniformSampler, WithoutPRing) {
  Ring r(MakeRing(16, {kQ60a}), std::nullopt);
  UniformSampler s = NewUniformSampler(CountingKeyStream(), r);
  EXPECT_EQ(s.SamplerP(), nullptr);
  Poly p(ring::Poly(16, 0), ring::Poly(16, 0));
  p.P.Coeffs[0].assign(16, 77);
  s.Read(p);
  EXPECT_EQ(p.P.Coeffs[0], std::vector<uint64_t>(16, 77));
  EXPECT_NE(p.Q.Coeffs[0], std::vector<uint64_t>(16, 0));
  EXPECT_THROW((void)s.AtLevel(0, 0), utils::Fault);  // no P part to view
  EXPECT_NO_THROW((void)s.AtLevel(0, -1));
  try {
    (void)s.AtLevel(1, -1);
    ADD_FAILURE();
  } catch (const utils::Fault& f) {
    EXPECT_STREQ(f.what(), "level cannot be larger than max level");
  }
}

}  // namespace
}  // namespace pelorin::ring::ringqp
