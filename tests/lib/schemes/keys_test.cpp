#include "lib/schemes/keys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <utility>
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
  ASSERT_FALSE(keys.GenKeyPair());
  std::weak_ptr<const rlwe::SecretKey> first = keys.SecretKey;
  std::weak_ptr<const rlwe::PublicKey> firstPk = keys.PublicKey;
  auto kept = keys.PublicKey;  // a user of the old public key keeps it alive
  ASSERT_FALSE(keys.GenKeyPair());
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

  auto rlk = keys.GetRelinearizationKey().Value();
  const uint64_t galEl = p.Value.GaloisElementForRotation(1);
  std::vector<rlwe::GaloisKey> gks = keys.KeyGenerator->GenGaloisKeysNew(std::vector<uint64_t>{galEl}, *keys.SecretKey);
  keys.GaloisKeys = std::make_shared<rlwe::GaloisKeyMap>();
  keys.GaloisKeys->emplace(galEl, gks[0]);
  auto set = keys.GetMemEvaluationKeySet();
  EXPECT_EQ(set->RelinearizationKey, rlk);
  EXPECT_EQ(set->GetGaloisKeysList(), std::vector<uint64_t>{galEl});
  ASSERT_EQ(keys.GetGaloisKeys().size(), 1u);
}

// CKKS parameters at N = 16 whose secret is ternary of density 1/4, the
// least the parameters take there (4 non-zero coefficients on average): one
// draw in a hundred is all zero.
CKKSParameters SparseSecret() {
  ckks::ParametersLiteral lit;
  lit.LogN = 4;
  lit.LogQ = std::vector<int64_t>{55, 45};
  lit.LogP = std::vector<int64_t>{61};
  lit.LogDefaultScale = 40;
  lit.Xs = pelorin::ring::Ternary{0.25, 0};
  return CKKSParameters(pelorin::testhelp::ValueOrStop(ckks::NewParametersFromLiteral(lit)));
}

// A holder whose stream is keyed from the seed's bytes.
Result<Keys> SeededKeys(const CKKSParameters* p, uint32_t seed) {
  return detail::NewKeysFromEntropy(p, [seed](std::span<uint8_t> b) {
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed >> (8 * (i % 4)));
    return Error();
  });
}

// A secret key drawn all zero is an error of every operation that makes one,
// and the holder keeps what it had: nothing on a fresh holder, the whole
// earlier pair after a failed GenKeyPair.
TEST(Keys, AllZeroSecretLeavesTheHolderAsItWas) {
  const CKKSParameters sparse = SparseSecret();
  const std::string zero = "every coefficient the secret distribution drew is 0";
  // A seed whose first secret is all zero.
  uint32_t seed = 1;
  for (; seed < 5000; ++seed) {
    ASSERT_OK_AND_ASSIGN(Keys k, SeededKeys(&sparse, seed));
    if (k.GenSecretKey()) break;
  }
  ASSERT_LT(seed, 5000u);
  const std::vector<std::pair<const char*, std::function<Error(Keys&)>>> ops = {
      {"GenSecretKey", [](Keys& k) { return k.GenSecretKey(); }},
      {"GenPublicKey", [](Keys& k) { return k.GenPublicKey(); }},
      {"GenKeyPair", [](Keys& k) { return k.GenKeyPair(); }},
      {"GenRelinearizationKey", [](Keys& k) { return k.GenRelinearizationKey(); }},
      {"GetSecretKey", [](Keys& k) { return k.GetSecretKey().Err(); }},
      {"GetPublicKey", [](Keys& k) { return k.GetPublicKey().Err(); }},
      {"GetRelinearizationKey", [](Keys& k) { return k.GetRelinearizationKey().Err(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    ASSERT_OK_AND_ASSIGN(Keys fresh, SeededKeys(&sparse, seed));
    EXPECT_NE(op(fresh).Message().find(zero), std::string::npos);
    EXPECT_FALSE(fresh.SecretKey || fresh.PublicKey || fresh.RelinearizationKey);
  }

  ASSERT_OK_AND_ASSIGN(Keys keys, SeededKeys(&sparse, 0x03030303));
  int failures = 0;
  for (int i = 0; i < 3000 && failures < 3; ++i) {
    const auto sk = keys.SecretKey;
    const auto pk = keys.PublicKey;
    const Error err = keys.GenKeyPair();
    if (!err) {
      EXPECT_NE(keys.SecretKey, sk);
      ASSERT_TRUE(keys.PublicKey);
      continue;
    }
    ++failures;
    EXPECT_NE(err.Message().find(zero), std::string::npos) << err.Message();
    EXPECT_EQ(keys.SecretKey, sk);
    EXPECT_EQ(keys.PublicKey, pk);
  }
  EXPECT_EQ(failures, 3);
  EXPECT_TRUE(keys.SecretKey && keys.PublicKey);
}

}  // namespace
}  // namespace lib::schemes
