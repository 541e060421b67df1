/*
 * Builds small RLWE parameters and checks that a KeyGenerator keeps them and that two secret keys
 * it draws differ. A generator built from an entropy source that fails on every request must not
 * come into being, and its error must carry the source's message.
 */
#include "lib/keygen/keygen.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/result.hpp"

namespace lib::keygen {
namespace {

// The Q moduli are 193 and 257 and the P modulus is 449; a failed build is reported with its
// message.
rlwe::Parameters Params() {
  const std::vector<uint64_t> q = {193, 257};
  auto r = rlwe::NewParameters(4, q, std::vector<uint64_t>{449}, rlwe::DefaultXs, rlwe::DefaultXe,
                               pelorin::ring::Type::Standard, rlwe::NewScale(1), true);
  if (!r.Ok()) ADD_FAILURE() << r.Err().Message();
  return r.Value();
}

TEST(KeyGenerator, KeepsItsParameters) {
  const rlwe::Parameters p = Params();
  ASSERT_OK_AND_ASSIGN(KeyGenerator kg, keygen::NewKeyGenerator(p));
  EXPECT_TRUE(kg.params.Equal(p));
  const rlwe::SecretKey a = kg.GenSecretKeyNew().Value();
  const rlwe::SecretKey b = kg.GenSecretKeyNew().Value();
  // Two draws from one generator differ, so its randomness advances between calls.
  EXPECT_FALSE(a.Equal(b));
}

TEST(KeyGenerator, FailingRandomSourceGivesNoGenerator) {
  Result<KeyGenerator> kg =
      detail::NewKeyGeneratorFromEntropy(Params(), [](std::span<uint8_t>) { return pelorin::utils::Error::New("down"); });
  ASSERT_TRUE(kg.Failed());
  EXPECT_NE(kg.Err().Message().find("down"), std::string::npos) << kg.Err().Message();
}

}  // namespace
}  // namespace lib::keygen
