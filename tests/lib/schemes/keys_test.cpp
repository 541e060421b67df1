#include "lib/schemes/keys.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/result.hpp"
#include "testing/small_params.hpp"

namespace lib::schemes {
namespace {

namespace ckks = pelorin::schemes::ckks;

CKKSParameters Params() { return CKKSParameters(pelorin::testhelp::SmallCKKSParams()); }

// A failing secure random source is an error, and no holder (so no key) exists.
TEST(Keys, RandomSourceFailureIsAnError) {
  const CKKSParameters p = Params();
  int calls = 0;
  Result<Keys> keys = detail::NewKeysFromEntropy(&p, [&calls](std::span<uint8_t>) {
    ++calls;
    return Error::New("no entropy");
  });
  ASSERT_TRUE(keys.Failed());
  EXPECT_NE(keys.Err().Message().find("no entropy"), std::string::npos) << keys.Err().Message();
  EXPECT_GE(calls, 1);
}

TEST(Keys, HolderCopiesTheParametersAndStartsEmpty) {
  const CKKSParameters p = Params();
  ASSERT_OK_AND_ASSIGN(Keys keys, NewKeys(&p));
  EXPECT_TRUE(keys.Equal(p.GetRLWEParameters()));
  EXPECT_TRUE(keys.KeyGenerator->params.Equal(p.GetRLWEParameters()));
  EXPECT_FALSE(keys.SecretKey || keys.PublicKey || keys.RelinearizationKey || keys.GaloisKeys);
  EXPECT_TRUE(keys.GetGaloisKeys().empty());
}

// Two key pairs differ; the first secret key is released at once when no
// one else holds it.
TEST(Keys, NewSecretKeyReleasesTheOld) {
  const CKKSParameters p = Params();
  ASSERT_OK_AND_ASSIGN(Keys keys, NewKeys(&p));
  keys.GenKeyPair();
  std::weak_ptr<const rlwe::SecretKey> first = keys.SecretKey;
  std::weak_ptr<const rlwe::PublicKey> firstPk = keys.PublicKey;
  auto kept = keys.PublicKey;  // a user of the old public key keeps it alive
  keys.GenKeyPair();
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(firstPk.expired());
  EXPECT_FALSE(kept->Equal(*keys.PublicKey));
}

TEST(Keys, EvaluationKeySetSharesTheHoldersKeys) {
  const CKKSParameters p = Params();
  ASSERT_OK_AND_ASSIGN(Keys keys, NewKeys(&p));
  auto empty = keys.GetMemEvaluationKeySet();
  EXPECT_TRUE(empty->GetRelinearizationKey().Failed());
  EXPECT_TRUE(empty->GetGaloisKeysList().empty());

  auto rlk = keys.GetRelinearizationKey();
  const uint64_t galEl = p.Value.GaloisElementForRotation(1);
  std::vector<rlwe::GaloisKey> gks = keys.KeyGenerator->GenGaloisKeysNew(std::vector<uint64_t>{galEl}, *keys.SecretKey);
  keys.GaloisKeys = std::make_shared<rlwe::GaloisKeyMap>();
  keys.GaloisKeys->emplace(galEl, gks[0]);
  auto set = keys.GetMemEvaluationKeySet();
  EXPECT_EQ(set->RelinearizationKey, rlk);
  EXPECT_EQ(set->GetGaloisKeysList(), std::vector<uint64_t>{galEl});
  ASSERT_EQ(keys.GetGaloisKeys().size(), 1u);
}

}  // namespace
}  // namespace lib::schemes
