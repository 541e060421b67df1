#include "pelorin/ring/sampler.hpp"

#include "pelorin/config.hpp"

#include <gtest/gtest.h>

#include "pelorin/ring/sampler_gaussian.hpp"
#include "pelorin/ring/sampler_ternary.hpp"
#include "pelorin/ring/sampler_test_util.hpp"
#include "pelorin/ring/sampler_uniform.hpp"

namespace pelorin::ring {
namespace {

using namespace testing;

TEST(NewSampler, KindByParameters) {
  Ring r = MakeRing(16, {kQ60a});
  auto g = NewSampler(CountingKeyStream(), r, DiscreteGaussian{3.2, 19.2}, false);
  ASSERT_TRUE(g.Ok());
  EXPECT_NE(dynamic_cast<GaussianSampler*>(g.Value().get()), nullptr);
  auto t = NewSampler(CountingKeyStream(), r, Ternary{0.5, 0}, false);
  ASSERT_TRUE(t.Ok());
  EXPECT_NE(dynamic_cast<TernarySampler*>(t.Value().get()), nullptr);
  auto u = NewSampler(CountingKeyStream(), r, Uniform{}, false);
  ASSERT_TRUE(u.Ok());
  EXPECT_NE(dynamic_cast<UniformSampler*>(u.Value().get()), nullptr);
}

TEST(NewSampler, Errors) {
  Ring r = MakeRing(16, {kQ60a});
  auto none = NewSampler(CountingKeyStream(), r, DistributionParameters{}, false);
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Err().Message(),
            "invalid distribution: want ring.DiscreteGaussianDistribution, ring.TernaryDistribution or "
            "ring.UniformDistribution but have <nil>");
  auto t = NewSampler(CountingKeyStream(), r, Ternary{0, 0}, false);
  ASSERT_FALSE(t.Ok());
  EXPECT_EQ(t.Err().Message(), "invalid TernaryDistribution: at exactly one of (H, P) should be > 0");
  EXPECT_FALSE(NewSampler(CountingKeyStream(), r, DiscreteGaussian{3.2, -1}, false).Ok());
}

TEST(NewSampler, UniformIgnoresMontgomery) {
  Ring r = MakeRing(64, {kQ14, kQ60a});
  auto a = NewSampler(CountingKeyStream(), r, Uniform{}, false).Value();
  auto b = NewSampler(CountingKeyStream(), r, Uniform{}, true).Value();
  EXPECT_TRUE(a->ReadNew().Equal(b->ReadNew()));
}

TEST(NewSampler, SharedStreamRefillsInOrderOfFirstRead) {
  // Two uniform samplers on one stream: the second's first block is stream
  // bytes 1024..2047 even though the first used only 128 bytes of its block.
  Ring r = MakeRing(16, {kQ60a});
  auto shared = CountingKeyStream();
  auto a = NewSampler(shared, r, Uniform{}, false).Value();
  auto b = NewSampler(shared, r, Uniform{}, false).Value();
  Poly pa = a->ReadNew();
  Poly pb = b->ReadNew();
  // Reference: a single sampler reaches the second block after reading the
  // whole first one (8 calls of 16 candidates; in the 32-bit flavour every
  // call of N = 16 takes 8 blocks of which it uses 16 bytes each).
  auto ref = NewUniformSampler(CountingKeyStream(), r);
  Poly pr = ref->ReadNew();
  EXPECT_TRUE(pa.Equal(pr));
  for (int k = 0; k < (kLinux386 ? 0 : 7); ++k) ref->ReadNew();
  EXPECT_TRUE(pb.Equal(ref->ReadNew()));
}

}  // namespace
}  // namespace pelorin::ring
