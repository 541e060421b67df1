#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "key_test_util.hpp"
#include "pelorin/core/rlwe/evaluation_key.hpp"
#include "pelorin/ring/ringqp/sampler.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/sampling/prng.hpp"

// Expected byte forms come from the Python script of gadget_test.cpp
// (rpoly, qp, gadget, fnv) extended with:
//
//   rlk  = gadget(0, 2, 1, 2, 2, 0)                                        # 1200 bytes, fnv 0x858203434fc6b587
//   gk   = struct.pack('<QQ', 5, 32) + gadget(0, 2, 1, 1, 2, 1) + bytes(range(32))
//                                                                          # 944 bytes, fnv 0xc47cce3912450c02
//   kset = b'\x01' + rlk + b'\x01' + struct.pack('<IQ', 1, 5) + gk        # 2158 bytes, fnv 0xc00443bc53a5d8be
//   # 32-bit flavour (no seed): gk 912 bytes, fnv 0x5a25a9b7927a9ec2; kset 2126 bytes, fnv 0x5fe5ad2f265372be

namespace pelorin::core::rlwe {
namespace {

using keytest::FillGadget;
using keytest::Fnv;
using keytest::MakeParams;
using utils::ErrEOF;

std::array<uint8_t, 32> TestSeed() {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

// The full relinearization key of the Python script: 2 Q moduli, no P.
RelinearizationKey KatRelinKey(const Parameters& noP) {
  RelinearizationKey rlk(EvaluationKey(NewGadgetCiphertext(noP, 1, 1, -1, 0)));
  FillGadget(rlk);
  return rlk;
}

// The compressed Galois key of the Python script: 2 Q moduli, 1 P modulus.
GaloisKey KatGaloisKey(const Parameters& withP) {
  GaloisKey gk = detail::NewGaloisKey(withP, 1, 0, 0, true);
  if constexpr (kLinux386) {
    // No compressed keys in this flavour: make the degree-0 shape by hand.
    static_cast<GadgetCiphertext&>(gk) = NewGadgetCiphertext(withP, 0, 1, 0, 0);
  }
  gk.GaloisElement = 5;
  FillGadget(gk);
  gk.Seed = TestSeed();
  return gk;
}

template <class T>
void ExpectPrefixesEOF(const std::vector<uint8_t>& bytes) {
  for (size_t n = 0; n < bytes.size(); ++n) {
    T x;
    utils::Error e = x.UnmarshalBinary(std::span<const uint8_t>(bytes.data(), n));
    ASSERT_TRUE(utils::Is(e, ErrEOF())) << "prefix " << n << ": " << e.Message();
  }
}

TEST(EvaluationKeyParameters, Resolve) {
  Parameters params = MakeParams({40, 40, 40, 40}, {41});
  auto r = ResolveEvaluationKeyParameters(params, {});
  EXPECT_EQ(r.LevelQ, 3);
  EXPECT_EQ(r.LevelP, 0);
  EXPECT_EQ(r.BaseTwoDecomposition, 0);
  EXPECT_FALSE(r.Compressed);

  std::vector<EvaluationKeyParameters> list(2);
  list[0].LevelQ = 1;
  list[0].Compressed = true;
  list[1].LevelP = -1;  // only the first element counts
  list[1].BaseTwoDecomposition = 7;
  r = ResolveEvaluationKeyParameters(params, list);
  EXPECT_EQ(r.LevelQ, 1);
  EXPECT_EQ(r.LevelP, 0);
  EXPECT_EQ(r.BaseTwoDecomposition, 0);
  EXPECT_EQ(r.Compressed, !kLinux386);

  Parameters noP = MakeParams({40}, {});
  EXPECT_EQ(ResolveEvaluationKeyParameters(noP, {}).LevelP, -1);
}

TEST(RelinearizationKey, FullKeyIsTheGadgetForm) {
  Parameters noP = MakeParams({40, 40}, {});
  RelinearizationKey rlk = KatRelinKey(noP);
  EXPECT_FALSE(rlk.IsCompressed());
  auto bytes = rlk.MarshalBinary().Value();
  ASSERT_EQ(bytes.size(), 1200u);
  EXPECT_EQ(rlk.BinarySize(), 1200);
  EXPECT_EQ(Fnv(bytes), 0x858203434fc6b587ULL);

  // A full key keeps whatever seed it had, and writes none.
  RelinearizationKey back;
  back.Seed = TestSeed();
  ASSERT_FALSE(back.UnmarshalBinary(bytes));
  EXPECT_TRUE(back.Equal(rlk));
  EXPECT_TRUE(back.Seed.has_value());
  rlk.Seed = TestSeed();
  EXPECT_EQ(rlk.MarshalBinary().Value(), bytes);
  ExpectPrefixesEOF<RelinearizationKey>(bytes);

  // The size example: N 4096 would give 16 + 3·(8 + 8 + 2·131120); here
  // 16 + 2·(8 + 8 + 2·(16 + 2·(8 + 8·16))).
  EXPECT_EQ(rlk.BinarySize(), 16 + 2 * (8 + 8 + 2 * (16 + 2 * (8 + 8 * 16))));
}

TEST(EvaluationKey, CompressedKeyCarriesItsSeed) {
  Parameters params = MakeParams({40, 40}, {41});
  EvaluationKey evk(NewGadgetCiphertext(params, 0, 1, 0, 0));
  FillGadget(evk);
  const int64_t gadgetSize = evk.GadgetCiphertext::BinarySize();
  if constexpr (kLinux386) {
    // No compressed keys: the byte form is the gadget form, the seed is not written.
    evk.Seed = TestSeed();
    EXPECT_FALSE(evk.IsCompressed());
    EXPECT_EQ(evk.BinarySize(), gadgetSize);
    EXPECT_EQ(evk.Expand(params).Message(), "evaluation key is not compressed");
    return;
  }
  EXPECT_TRUE(evk.IsCompressed());

  // Without a seed the write fails after the gadget part.
  auto noSeed = utils::buffer::Buffer::NewSize(evk.BinarySize());
  auto wr = evk.WriteTo(static_cast<utils::buffer::Writer&>(noSeed));
  ASSERT_TRUE(wr.err);
  EXPECT_EQ(wr.err.Message(), "writing compressed evaluation key: the seed is nil");
  EXPECT_EQ(wr.n, gadgetSize);

  evk.Seed = TestSeed();
  auto bytes = evk.MarshalBinary().Value();
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), gadgetSize + 32);
  EXPECT_TRUE(std::equal(bytes.end() - 32, bytes.end(), TestSeed().begin()));
  EvaluationKey back;
  ASSERT_FALSE(back.UnmarshalBinary(bytes));
  ASSERT_TRUE(back.Seed.has_value());
  EXPECT_EQ(*back.Seed, TestSeed());
  EXPECT_TRUE(back.Equal(evk));

  // A truncated seed is the end of stream, and no seed is taken from it.
  for (size_t cut = 1; cut <= 32; ++cut) {
    EvaluationKey t;
    utils::Error e = t.UnmarshalBinary(std::span<const uint8_t>(bytes.data(), bytes.size() - cut));
    ASSERT_TRUE(utils::Is(e, ErrEOF())) << cut << ": " << e.Message();
    EXPECT_FALSE(t.Seed.has_value());
  }
  ExpectPrefixesEOF<EvaluationKey>(bytes);

  EvaluationKey c = evk.CopyNew();
  EXPECT_EQ(c.Seed, evk.Seed);
  EXPECT_TRUE(c.Equal(evk));
}

TEST(GaloisKey, KnownBytesRoundTrip) {
  Parameters params = MakeParams({40, 40}, {41});
  GaloisKey gk = KatGaloisKey(params);
  EXPECT_EQ(gk.NthRoot, 32u);
  auto bytes = gk.MarshalBinary().Value();
  if constexpr (kLinux386) {
    ASSERT_EQ(bytes.size(), 912u);
    EXPECT_EQ(Fnv(bytes), 0x5a25a9b7927a9ec2ULL);
  } else {
    ASSERT_EQ(bytes.size(), 944u);
    EXPECT_EQ(Fnv(bytes), 0xc47cce3912450c02ULL);
  }
  EXPECT_EQ(gk.BinarySize(), static_cast<int64_t>(bytes.size()));
  GaloisKey back;
  ASSERT_FALSE(back.UnmarshalBinary(bytes));
  EXPECT_EQ(back.GaloisElement, 5u);
  EXPECT_EQ(back.NthRoot, 32u);
  EXPECT_TRUE(back.Equal(gk));
  ExpectPrefixesEOF<GaloisKey>(bytes);

  GaloisKey c = gk.CopyNew();
  EXPECT_EQ(c.GaloisElement, 5u);
  EXPECT_EQ(c.NthRoot, 32u);
  EXPECT_EQ(c.Seed, gk.Seed);
  // Equality: the gadget ciphertexts, and in the 32-bit flavour the element too.
  c.GaloisElement = 25;
  EXPECT_EQ(c.Equal(gk), !kLinux386);
  EXPECT_TRUE(c.Equal(static_cast<const GadgetCiphertext&>(gk)));

  // NewGaloisKey: degree 1 full, degree 0 compressed (full in the 32-bit flavour).
  EXPECT_EQ(detail::NewGaloisKey(params, 1, 0, 0, false).Degree(), 1);
  EXPECT_EQ(detail::NewGaloisKey(params, 1, 0, 0, true).Degree(), kLinux386 ? 1 : 0);
  EXPECT_EQ(detail::NewGaloisKey(params, 1, 0, 0, true).GaloisElement, 0u);
}

TEST(EvaluationKey, ExpandRegeneratesTheUniformPolynomials) {
  if constexpr (kLinux386) GTEST_SKIP() << "no compressed keys in the 32-bit flavour";
  Parameters params = MakeParams({60, 40, 40}, {41});
  struct Case {
    const char* name;
    int levelQ, levelP, w;
    bool withBuffer;
  };
  const Case cases[] = {
      {"full levels, no buffer", 2, 0, 0, false},
      {"base-2 digits, with a buffer", 2, 0, 20, true},
      {"lower levels, no P part", 1, -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvaluationKey evk(NewGadgetCiphertext(params, 0, c.levelQ, c.levelP, c.w));
    FillGadget(evk);
    evk.Seed = TestSeed();
    EvaluationKey stored = evk.CopyNew();

    // The expected second polynomials: a fresh stream on the seed, a paired
    // sampler at the key's levels, read in row-major order.
    auto prng = std::make_shared<utils::sampling::KeyedPRNG>(utils::sampling::NewKeyedPRNG(TestSeed()).Value());
    ringqp::UniformSampler us = ringqp::NewUniformSampler(prng, RingQPOf(params)).AtLevel(c.levelQ, c.levelP);
    std::vector<ringqp::Poly> want;
    for (const auto& row : evk.Value)
      for (size_t j = 0; j < row.size(); ++j) {
        ringqp::Poly p = RingQPOf(params).AtLevel(c.levelQ, c.levelP).NewPoly();
        us.Read(p);
        want.push_back(std::move(p));
      }

    std::optional<GadgetCiphertext> buffer;
    if (c.withBuffer) buffer = NewGadgetCiphertext(params, 0, c.levelQ, c.levelP, c.w);
    ASSERT_FALSE(evk.Expand(params, std::move(buffer)));
    EXPECT_FALSE(evk.IsCompressed());
    EXPECT_TRUE(evk.Seed.has_value());
    size_t n = 0;
    for (size_t i = 0; i < evk.Value.size(); ++i)
      for (size_t j = 0; j < evk.Value[i].size(); ++j) {
        ASSERT_EQ(evk.Value[i][j].size(), 2u);
        EXPECT_TRUE(evk.Value[i][j][0].Equal(stored.Value[i][j][0]));
        EXPECT_TRUE(evk.Value[i][j][1].Equal(want[n++])) << "entry [" << i << "][" << j << "]";
      }
    EXPECT_EQ(evk.Expand(params).Message(), "evaluation key is not compressed");
  }
}

TEST(EvaluationKey, ExpandErrors) {
  if constexpr (kLinux386) GTEST_SKIP() << "no compressed keys in the 32-bit flavour";
  Parameters params = MakeParams({40, 40, 40}, {41});
  auto compressed = [&] {
    EvaluationKey k(NewGadgetCiphertext(params, 0, 2, 0, 0));
    k.Seed = TestSeed();
    return k;
  };

  EvaluationKey full(NewGadgetCiphertext(params, 1, 2, 0, 0));
  EXPECT_EQ(full.Expand(params).Message(), "evaluation key is not compressed");
  EvaluationKey noSeed = compressed();
  noSeed.Seed.reset();
  EXPECT_EQ(noSeed.Expand(params).Message(), "seed is missing");

  struct Case {
    const char* name;
    GadgetCiphertext buffer;
    const char* message;
  };
  const Case cases[] = {
      {"degree 1", NewGadgetCiphertext(params, 1, 2, 0, 0), "invalid buffer, degree should be 0 but is 1"},
      {"rows", NewGadgetCiphertext(params, 0, 1, 0, 0),
       "invalid buffer BaseRNSDecompositionVectorSize, should be 3 but is 2"},
      {"columns", NewGadgetCiphertext(params, 0, 2, 0, 20),
       "invalid buffer BaseTwoDecompositionVectorSize, should be [1 1 1] but is [2 2 2]"},
      {"levelP", NewGadgetCiphertext(params, 0, 2, -1, 0), "invalid buffer levelP, should be 0 but is -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvaluationKey k = compressed();
    EvaluationKey before = k.CopyNew();
    EXPECT_EQ(k.Expand(params, c.buffer.CopyNew()).Message(), c.message);
    EXPECT_TRUE(k.Equal(before));
    EXPECT_EQ(k.Value[0][0].size(), 1u);
  }

  // levelQ: with digits of two Q moduli, levels 3 and 2 both give two rows.
  Parameters p2 = MakeParams({40, 40, 40, 40}, {41, 41});
  EvaluationKey k3(NewGadgetCiphertext(p2, 0, 3, 1, 0));  // rows {0,1},{2,3}
  k3.Seed = TestSeed();
  EXPECT_EQ(k3.Expand(p2, NewGadgetCiphertext(p2, 0, 2, 1, 0)).Message(),
            "invalid buffer levelQ, should be 3 but is 2");

  // A foreign key that the parameters cannot hold is an error, not a fault.
  Parameters small = MakeParams({40}, {});
  EvaluationKey k = compressed();
  EXPECT_TRUE(k.Expand(small));
  EXPECT_EQ(k.Value[0][0].size(), 1u);
  EvaluationKey wide = compressed();
  wide.BaseTwoDecomposition = 20;  // shape no longer the parameters' for w = 20
  EXPECT_TRUE(wide.Expand(params));
}

TEST(MemEvaluationKeySet, ByteFormsAndAbsentMembers) {
  Parameters noP = MakeParams({40, 40}, {});
  Parameters withP = MakeParams({40, 40}, {41});
  MemEvaluationKeySet set;
  set.RelinearizationKey = std::make_shared<RelinearizationKey>(KatRelinKey(noP));
  set.GaloisKeys = std::make_shared<GaloisKeyMap>();
  set.GaloisKeys->emplace(5, KatGaloisKey(withP));
  auto bytes = set.MarshalBinary().Value();
  if constexpr (kLinux386) {
    ASSERT_EQ(bytes.size(), 2126u);
    EXPECT_EQ(Fnv(bytes), 0x5fe5ad2f265372beULL);
  } else {
    ASSERT_EQ(bytes.size(), 2158u);
    EXPECT_EQ(Fnv(bytes), 0xc00443bc53a5d8beULL);
  }
  EXPECT_EQ(set.BinarySize(), static_cast<int64_t>(bytes.size()));

  MemEvaluationKeySet back;
  ASSERT_FALSE(back.UnmarshalBinary(bytes));
  ASSERT_TRUE(back.RelinearizationKey);
  EXPECT_TRUE(back.RelinearizationKey->Equal(*set.RelinearizationKey));
  ASSERT_TRUE(back.GaloisKeys);
  EXPECT_EQ(back.GetGaloisKeysList(), std::vector<uint64_t>{5});
  EXPECT_TRUE(back.GetGaloisKey(5).Value()->Equal(set.GaloisKeys->at(5)));
  ExpectPrefixesEOF<MemEvaluationKeySet>(bytes);

  // A relinearization key and an empty but present map: 1, key, 1, 0 0 0 0.
  MemEvaluationKeySet emptyMap;
  emptyMap.RelinearizationKey = set.RelinearizationKey;
  emptyMap.GaloisKeys = std::make_shared<GaloisKeyMap>();
  auto em = emptyMap.MarshalBinary().Value();
  ASSERT_EQ(em.size(), 1 + 1200 + 1 + 4u);
  EXPECT_EQ(em[0], 1);
  EXPECT_EQ(em[1201], 1);
  EXPECT_EQ((std::vector<uint8_t>(em.end() - 4, em.end())), (std::vector<uint8_t>{0, 0, 0, 0}));

  // Neither member: two zero bytes. Reading them leaves existing members.
  MemEvaluationKeySet none;
  EXPECT_EQ(none.MarshalBinary().Value(), (std::vector<uint8_t>{0, 0}));
  ExpectPrefixesEOF<MemEvaluationKeySet>({0, 0});
  MemEvaluationKeySet keep = set;
  ASSERT_FALSE(keep.UnmarshalBinary(std::vector<uint8_t>{0, 2}));  // a flag other than 1 is absent
  EXPECT_EQ(keep.RelinearizationKey, set.RelinearizationKey);
  EXPECT_EQ(keep.GaloisKeys, set.GaloisKeys);
}

TEST(MemEvaluationKeySet, Lookups) {
  Parameters withP = MakeParams({40, 40}, {41});
  MemEvaluationKeySet set;
  Result<const GaloisKey*> miss = set.GetGaloisKey(25);
  ASSERT_FALSE(miss.Ok());
  EXPECT_EQ(miss.Err().Message(), "GaloisKey[25] is nil");
  EXPECT_TRUE(set.GetGaloisKeysList().empty());
  EXPECT_EQ(set.GetRelinearizationKey().Err().Message(), "RelinearizationKey is nil");

  set.GaloisKeys = std::make_shared<GaloisKeyMap>();
  set.GaloisKeys->emplace(5, KatGaloisKey(withP));
  set.GaloisKeys->emplace(25, KatGaloisKey(withP));
  EXPECT_EQ(set.GetGaloisKey(25).Value(), &set.GaloisKeys->at(25));
  EXPECT_EQ(set.GetGaloisKeysList(), (std::vector<uint64_t>{5, 25}));
  EXPECT_EQ(set.GetGaloisKey(7).Err().Message(), "GaloisKey[7] is nil");

  // A shallow copy shares the keys themselves.
  std::shared_ptr<EvaluationKeySet> sc = set.ShallowCopy();
  EXPECT_EQ(sc->GetGaloisKey(5).Value(), set.GetGaloisKey(5).Value());
}

TEST(MemEvaluationKeySet, NewFilesKeysUnderTheirElements) {
  Parameters withP = MakeParams({40, 40}, {41});
  GaloisKey a = KatGaloisKey(withP), b = KatGaloisKey(withP);
  a.GaloisElement = 25;
  b.GaloisElement = 5;
  std::shared_ptr<MemEvaluationKeySet> set = NewMemEvaluationKeySet(nullptr, {a, b});
  EXPECT_EQ(set->GetGaloisKeysList(), (std::vector<uint64_t>{5, 25}));
  EXPECT_EQ(set->GetGaloisKey(25).Value()->GaloisElement, 25u);
  EXPECT_TRUE(set->GetGaloisKey(5).Value()->Equal(b));
  EXPECT_FALSE(set->GetRelinearizationKey().Ok());

  // No keys at all: no relinearization key, an empty but present map.
  std::shared_ptr<MemEvaluationKeySet> none = NewMemEvaluationKeySet(nullptr, {});
  EXPECT_EQ(none->MarshalBinary().Value(), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0}));
}

TEST(MemEvaluationKeySet, HugeStoredCountsDoNotAllocate) {
  // A relinearization key claiming 2^62 rows over 24 bytes.
  std::vector<uint8_t> rows(1 + 8 + 8 + 24, 0);
  rows[0] = 1;
  rows[16] = 0x40;
  MemEvaluationKeySet a;
  EXPECT_TRUE(utils::Is(a.UnmarshalBinary(rows), ErrEOF()));
  // A Galois map claiming 2^32 - 1 entries over one key word.
  const std::vector<uint8_t> entries = {0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 0, 0, 0, 0};
  MemEvaluationKeySet b;
  EXPECT_TRUE(utils::Is(b.UnmarshalBinary(entries), ErrEOF()));
  // A gadget entry claiming 2^62 polynomials: w, R = 1, C = 1, D = 2^62.
  std::vector<uint8_t> polys(1 + 32 + 16, 0);
  polys[0] = 1;
  polys[9] = 1;
  polys[17] = 1;
  polys[32] = 0x40;
  MemEvaluationKeySet c;
  EXPECT_TRUE(utils::Is(c.UnmarshalBinary(polys), ErrEOF()));
}

}  // namespace
}  // namespace pelorin::core::rlwe
