/*
 * Tests the CKKS crypto-system key holder and the operator built on it. Each system is loaded from
 * parameter bytes that start with a type byte, and the tests then check which keys each generation
 * or encryption call creates, keeps or replaces. The key-state table runs every operation against
 * every starting state, each time on a fresh system, and compares every key pointer before and
 * after the call. The other tests check the error messages for missing parameters, a wrong scheme
 * and missing keys. They also check that the encryptor, decryptor and evaluator keep the keys they
 * were built with until they are rebuilt.
 */
#include "pkg/cryptobackend/morvel/crypto_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "pkg/cryptobackend/morvel/ckks_operator.hpp"
#include "testing/result.hpp"
#include "testing/small_params.hpp"

namespace pkg::cryptobackend::morvel {
namespace {

using Bytes = std::vector<uint8_t>;

// Every test uses the same small CKKS parameter set, so a key drawn in one system built from it
// can be used in another, as GenEncryptorPicksItsKey and GivenKeysAreSharedWithTheHolder do.
ckks::Parameters Params() { return pelorin::testhelp::SmallCKKSParams(); }

// The tests use type byte 2 for CKKS parameters and 1 for RLWE parameters, as the scheme names in
// SchemeCheckAndMissingKeys' messages show.
Bytes ContextBytes(uint8_t type, const Bytes& body) { return pelorin::testhelp::WithTypeByte(type, body); }

// Failures here are recorded with EXPECT rather than ASSERT because ASSERT can only return from a
// void function. The caller still receives the system even if loading failed.
std::shared_ptr<CryptoSystem> SystemFor(const ckks::Parameters& p) {
  auto cs = NewCryptoSystem();
  auto bytes = p.MarshalBinary();
  EXPECT_TRUE(bytes.Ok());
  EXPECT_FALSE(cs->UnmarshalBinary(ContextBytes(2, bytes.Value())));
  return cs;
}

// ---------------------------------------------------------------- key states

enum class Has { None, Same, New };

// Lets the table test compare readable strings, so a mismatch prints "same" against "new" instead
// of raw enum values.
const char* Name(Has h) { return h == Has::None ? "none" : h == Has::Same ? "same" : "new"; }

// Works by pointer identity. A null pointer after the call gives None whatever was there before,
// the same pointer gives Same, and any other non-null pointer gives New. For example, before null
// and after a fresh key gives New; before a key and after null gives None.
template <class P>
Has Compare(const P& before, const P& after) {
  if (!after) return Has::None;
  return after == before ? Has::Same : Has::New;
}

// (state x operation) -> which keys exist afterwards and whether each is
// the object held before.
TEST(CryptoSystem, KeyStatesTable) {
  const ckks::Parameters p = Params();
  using Op = std::function<void(CryptoSystem&)>;
  // "pk only" copies a public key drawn in another system, so this one holds a public key with no
  // secret key. "sk pk rlk galois" adds an empty Galois map so the test can see whether that map
  // survives the operation.
  const std::vector<std::pair<std::string, Op>> states = {
      {"empty", [](CryptoSystem&) {}},
      {"sk", [](CryptoSystem& cs) { ASSERT_FALSE(cs.GenSecretKey()); }},
      {"pk only",
       [&p](CryptoSystem& cs) {
         auto other = SystemFor(p);
         cs.Keys->PublicKey = other->GetPublicKey().Value();
       }},
      {"sk pk rlk galois",
       [](CryptoSystem& cs) {
         ASSERT_FALSE(cs.GenKeyPair());
         ASSERT_FALSE(cs.GenRelinearizationKey());
         cs.Keys->GaloisKeys = std::make_shared<rlwe::GaloisKeyMap>();
       }},
  };
  // The getters discard their results, because only their side effects on the key holder are
  // measured.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"GenSecretKey", [](CryptoSystem& cs) { ASSERT_FALSE(cs.GenSecretKey()); }},
      {"GenPublicKey", [](CryptoSystem& cs) { ASSERT_FALSE(cs.GenPublicKey()); }},
      {"GenKeyPair", [](CryptoSystem& cs) { ASSERT_FALSE(cs.GenKeyPair()); }},
      {"GenRelinearizationKey", [](CryptoSystem& cs) { ASSERT_FALSE(cs.GenRelinearizationKey()); }},
      {"GetSecretKey", [](CryptoSystem& cs) { (void)cs.GetSecretKey(); }},
      {"GetPublicKey", [](CryptoSystem& cs) { (void)cs.GetPublicKey(); }},
      {"GetRelinearizationKey", [](CryptoSystem& cs) { (void)cs.GetRelinearizationKey(); }},
      {"EncryptFloatMatrix",
       [](CryptoSystem& cs) { ASSERT_TRUE(cs.EncryptFloatMatrix(std::vector<std::vector<double>>{{1, 2}}).Ok()); }},
  };
  using N = Has;
  // sk, pk, rlk, galois map after the operation.
  const std::vector<std::vector<std::array<Has, 4>>> want = {
      // empty
      {{N::New, N::None, N::None, N::None},
       {N::New, N::New, N::None, N::None},
       {N::New, N::New, N::None, N::None},
       {N::New, N::None, N::New, N::None},
       {N::New, N::None, N::None, N::None},
       {N::New, N::New, N::None, N::None},
       {N::New, N::None, N::New, N::None},
       {N::New, N::New, N::None, N::None}},
      // sk
      {{N::New, N::None, N::None, N::None},
       {N::Same, N::New, N::None, N::None},
       {N::New, N::New, N::None, N::None},
       {N::Same, N::None, N::New, N::None},
       {N::Same, N::None, N::None, N::None},
       {N::Same, N::New, N::None, N::None},
       {N::Same, N::None, N::New, N::None},
       {N::Same, N::New, N::None, N::None}},  // the public key of the held secret key
      // pk only
      {{N::New, N::None, N::None, N::None},
       {N::New, N::New, N::None, N::None},
       {N::New, N::New, N::None, N::None},
       {N::New, N::None, N::New, N::None},
       {N::New, N::None, N::None, N::None},
       {N::None, N::Same, N::None, N::None},
       {N::New, N::None, N::New, N::None},
       {N::None, N::Same, N::None, N::None}},
      // sk pk rlk galois
      {{N::New, N::None, N::None, N::None},
       {N::Same, N::New, N::Same, N::Same},
       {N::New, N::New, N::None, N::None},
       {N::Same, N::Same, N::New, N::Same},
       {N::Same, N::Same, N::Same, N::Same},
       {N::Same, N::Same, N::Same, N::Same},
       {N::Same, N::Same, N::Same, N::Same},
       {N::Same, N::Same, N::Same, N::Same}},
  };
  // Each cell builds its own system, so keys cannot carry over between cells. Reading the table:
  // from "empty", every getter draws a missing secret key instead of failing. GenSecretKey drops
  // every other key, even from the full state. GenKeyPair on the full state replaces sk and pk and
  // drops rlk and galois. GenPublicKey keeps the held sk, rlk and galois.
  for (size_t s = 0; s < states.size(); ++s) {
    for (size_t o = 0; o < ops.size(); ++o) {
      SCOPED_TRACE(states[s].first + " x " + ops[o].first);
      auto cs = SystemFor(p);
      states[s].second(*cs);
      // The four pointers are copied before the operation so Compare can tell a key that was kept
      // from one that was regenerated.
      const auto sk = cs->Keys->SecretKey;
      const auto pk = cs->Keys->PublicKey;
      const auto rlk = cs->Keys->RelinearizationKey;
      const auto gal = cs->Keys->GaloisKeys;
      ops[o].second(*cs);
      const std::array<Has, 4> got = {Compare(sk, cs->Keys->SecretKey), Compare(pk, cs->Keys->PublicKey),
                                      Compare(rlk, cs->Keys->RelinearizationKey),
                                      Compare(gal, cs->Keys->GaloisKeys)};
      // Index k is 0 for the secret key, 1 for the public key, 2 for the relinearization key and 3
      // for the Galois map, the same order as got and the table columns.
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(Name(got[static_cast<size_t>(k)]), std::string(Name(want[s][o][static_cast<size_t>(k)]))) << "key " << k;
    }
  }
}

// A table encrypted before EncryptFloatMatrix had to make the public key
// still decrypts afterwards: the secret key it was made under stays.
TEST(CryptoSystem, EncryptFloatMatrixKeepsTheSecretKey) {
  auto cs = SystemFor(Params());
  ASSERT_FALSE(cs->GenSecretKey());
  ASSERT_FALSE(cs->GenEncryptor());  // secret-key encryptor, as a C caller would export
  // The pointer is kept so the test can check that EncryptFloatMatrix, which here has only a
  // secret key and a secret-key encryptor, does not draw a replacement secret key.
  auto sk = cs->Keys->SecretKey;
  // The rows differ in length and one is empty, so decryption must restore each row's own size, as
  // the loops below check.
  const std::vector<std::vector<double>> rows = {{1.5, -2.25, 3}, {}, {4}};
  ASSERT_OK_AND_ASSIGN(CipherTable table, cs->EncryptFloatMatrix(rows));
  EXPECT_EQ(cs->Keys->SecretKey, sk);
  ASSERT_OK_AND_ASSIGN(Matrix back, cs->DecryptCkksCiphertextMatrix(table));
  ASSERT_EQ(back.size(), rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(back[r].size(), rows[r].size());
    // CKKS decryption is approximate, so the values are compared within 1e-6 rather than exactly.
    for (size_t i = 0; i < rows[r].size(); ++i) EXPECT_NEAR(back[r][i], rows[r][i], 1e-6);
  }
  // Every ciphertext at the maximal level with the matrix metadata.
  for (const auto& ct : table.Value[0].Value) {
    EXPECT_EQ(ct.Level(), Params().MaxLevel());
    EXPECT_TRUE(ct.MetaData->Equal(MatrixMetaData(Params())));
  }
}

TEST(CryptoSystem, SchemeCheckAndMissingKeys) {
  const ckks::Parameters p = Params();
  ASSERT_OK_AND_ASSIGN(const Bytes rlweBytes, p.GetRLWEParameters().MarshalBinary());
  const std::vector<std::vector<double>> rows = {{1}};

  // A system with nothing loaded reports scheme INVALID when encrypting. Once its context is reset
  // to null, decrypting reports missing parameters instead.
  auto fresh = NewCryptoSystem();  // nothing loaded
  EXPECT_EQ(fresh->EncryptFloatMatrix(rows).Err().Message(), "invalid scheme: want CKKS but have INVALID");
  fresh->Context.reset();
  EXPECT_EQ(fresh->DecryptCkksCiphertextMatrix(CipherTable{}).Err().Message(), "parameters must be loaded");

  auto rlweSys = NewCryptoSystem();
  // Type byte 1 loads RLWE parameters. Both encryption and operator construction refuse them and
  // name the scheme found.
  ASSERT_FALSE(rlweSys->UnmarshalBinary(ContextBytes(1, rlweBytes)));
  EXPECT_EQ(rlweSys->EncryptFloatMatrix(rows).Err().Message(), "invalid scheme: want CKKS but have RLWE");
  EXPECT_EQ(NewCkksOperatorFromCryptoSystem(rlweSys).Err().Message(), "invalid scheme: want CKKS but have RLWE");

  auto nullSys = NewCryptoSystem();
  // A type byte of 4 with a one-byte body does not load, and the error is the same one a missing
  // context gives.
  EXPECT_EQ(nullSys->UnmarshalBinary(Bytes{4, 9}).Message(), "parameters must be loaded");

  auto cs = SystemFor(p);
  EXPECT_EQ(cs->DecryptCkksCiphertextMatrix(CipherTable{}).Err().Message(),
            "cannot decrypt: secret key hasn't been set");
  // A failed GenDecryptor leaves the decryptor null and, unlike the getters in the key table, does
  // not draw a secret key.
  EXPECT_EQ(cs->GenDecryptor().Message(), "cannot GenDecryptor: secret-key is nil");
  EXPECT_EQ(cs->Decryptor, nullptr);
  EXPECT_EQ(cs->Keys->SecretKey, nullptr);

  // Each cell is checked, and the error names its position as [row][column]. Here the NaN is at
  // [1][1].
  const std::vector<std::vector<double>> nan = {{1}, {2, std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(cs->EncryptFloatMatrix(nan).Err().Message(),
            "cannot EncryptMatrix: values[1][1] = NaN is not a finite number");
}

TEST(CryptoSystem, GenEncryptorPicksItsKey) {
  const ckks::Parameters p = Params();
  // Only a public key: used, and no secret key is made.
  auto cs = SystemFor(p);
  auto donor = SystemFor(p);
  // The holder gets only a public key. GenEncryptor uses it, and the ciphertext then decrypts
  // under the donor's decryptor, which holds the matching secret key.
  cs->Keys->PublicKey = donor->GetPublicKey().Value();
  ASSERT_FALSE(cs->GenEncryptor());
  EXPECT_EQ(cs->Keys->SecretKey, nullptr);
  rlwe::Plaintext pt = ckks::NewPlaintext(p, p.MaxLevel());
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext ct, cs->Encryptor->EncryptNew(pt));
  ASSERT_FALSE(donor->GenDecryptor());
  EXPECT_FALSE(donor->Decryptor->DecryptNew(ct).Failed());

  // Neither key: a secret key is made and used.
  auto bare = SystemFor(p);
  // With neither key present, GenEncryptor draws a secret key and leaves the public key null.
  ASSERT_FALSE(bare->GenEncryptor());
  EXPECT_NE(bare->Keys->SecretKey, nullptr);
  EXPECT_EQ(bare->Keys->PublicKey, nullptr);
}

// ---------------------------------------------------------------- operator

TEST(CkksOperator, FromContextHasNoKeys) {
  auto cs = SystemFor(Params());
  ASSERT_OK_AND_ASSIGN(CkksOperator op, NewCkksOperatorFromCryptoSystem(cs));
  EXPECT_EQ(op.CryptoSystem, cs);
  EXPECT_TRUE(op.Params.Equal(Params()));
  // Building an operator from a loaded system draws no keys and builds no encryptor or decryptor.
  // The evaluator still gets a non-null key set, but it holds no relinearization key and no Galois
  // keys.
  EXPECT_FALSE(cs->Keys->SecretKey || cs->Keys->PublicKey || cs->Encryptor || cs->Decryptor);
  ASSERT_NE(op.Evaluator, nullptr);
  ASSERT_NE(op.Evaluator->RLWE().KeySet(), nullptr);
  EXPECT_TRUE(op.Evaluator->RLWE().GetRelinearizationKey().Failed());
  EXPECT_TRUE(op.Evaluator->RLWE().GetGaloisKeysList().empty());
  EXPECT_EQ(op.DecryptCiphervector(CipherVector{}).Err().Message(), "cannot decrypt: secret key is nil");

  // GenEvaluator needs a relinearization key. When it fails, the evaluator object stays the same
  // pointer as before.
  const auto* before = op.Evaluator.get();
  EXPECT_EQ(op.GenEvaluator().Message(), "relinearization key must be loaded");
  EXPECT_EQ(op.Evaluator.get(), before);
}

// Encryptor, decryptor and evaluator keep the keys they were built with
// until they are rebuilt.
TEST(CkksOperator, SnapshotsKeepTheirKeys) {
  ASSERT_OK_AND_ASSIGN(CkksOperator op, NewCkksOperator(nullptr, nullptr, nullptr, Params()));
  CryptoSystem& cs = *op.CryptoSystem;
  EXPECT_FALSE(cs.Keys->SecretKey || cs.Keys->PublicKey || cs.Encryptor || cs.Decryptor);
  // With all keys null, the operator's evaluator has no key set at all, unlike
  // FromContextHasNoKeys, where the key set exists but is empty.
  EXPECT_EQ(op.Evaluator->RLWE().KeySet(), nullptr);

  ASSERT_FALSE(cs.GenKeyPair());
  ASSERT_FALSE(cs.GenRelinearizationKey());
  ASSERT_FALSE(cs.GenEncryptor());
  ASSERT_FALSE(cs.GenDecryptor());
  ASSERT_FALSE(op.GenEvaluator());
  const auto oldSk = cs.Keys->SecretKey;
  const auto oldRlk = cs.Keys->RelinearizationKey;
  // The evaluator holds the holder's relinearization key object itself, not a separate key.
  ASSERT_OK_AND_ASSIGN(const rlwe::RelinearizationKey* evalRlk, op.Evaluator->RLWE().GetRelinearizationKey());
  EXPECT_EQ(evalRlk, oldRlk.get());

  const std::vector<double> values = {0.5, -1.25, 2};
  // Encodes the values at the maximal level and encrypts them with whatever encryptor is held at
  // that moment. Here that is the one built before the second GenKeyPair.
  auto encryptUnderSnapshot = [&] {
    rlwe::Plaintext pt = ckks::NewPlaintext(op.Params, op.Params.MaxLevel());
    EXPECT_FALSE(op.Encoder->Encode(values, pt));
    return pelorin::testhelp::ValueOrStop(cs.Encryptor->EncryptNew(pt));
  };
  // Returns false instead of failing when any value is off by more than 1e-6, so a decryptor with
  // the wrong key can be detected as an expected outcome.
  auto decodes = [&](rlwe::Decryptor& dec, const rlwe::Ciphertext& ct) {
    rlwe::Plaintext pt = pelorin::testhelp::ValueOrStop(dec.DecryptNew(ct));
    std::vector<double> out(values.size());
    EXPECT_FALSE(op.Encoder->Decode(pt, std::span<double>(out)));
    for (size_t i = 0; i < values.size(); ++i)
      if (std::abs(out[i] - values[i]) > 1e-6) return false;
    return true;
  };

  ASSERT_FALSE(cs.GenKeyPair());  // new keys in the holder; the snapshots keep the old ones
  ASSERT_FALSE(cs.GenRelinearizationKey());
  EXPECT_NE(cs.Keys->SecretKey, oldSk);
  const rlwe::Ciphertext ct = encryptUnderSnapshot();
  // The encryptor and decryptor both still use the first secret key, so the round trip works even
  // though the holder already has a new one.
  EXPECT_TRUE(decodes(*cs.Decryptor, ct));
  ASSERT_OK_AND_ASSIGN(evalRlk, op.Evaluator->RLWE().GetRelinearizationKey());
  EXPECT_EQ(evalRlk, oldRlk.get());

  ASSERT_FALSE(cs.GenDecryptor());  // rebuilt: the new secret key
  // The rebuilt decryptor holds the new secret key, so a ciphertext made under the old key no
  // longer decodes to the values.
  EXPECT_FALSE(decodes(*cs.Decryptor, ct));
  ASSERT_FALSE(op.GenEvaluator());
  ASSERT_OK_AND_ASSIGN(evalRlk, op.Evaluator->RLWE().GetRelinearizationKey());
  // The rebuilt evaluator picks up the holder's current relinearization key.
  EXPECT_EQ(evalRlk, cs.Keys->RelinearizationKey.get());
}

TEST(CkksOperator, GivenKeysAreSharedWithTheHolder) {
  const ckks::Parameters p = Params();
  auto donor = SystemFor(p);
  auto sk = donor->GetSecretKey().Value();
  auto pk = donor->GetPublicKey().Value();
  auto rlk = donor->GetRelinearizationKey().Value();
  // One Galois key, for rotation by 1, is made from the donor's secret key, so the shared map must
  // hold exactly that element.
  const uint64_t galEl = p.GaloisElementForRotation(1);
  auto gks = donor->Keys->KeyGenerator->GenGaloisKeysNew(std::vector<uint64_t>{galEl}, *sk);
  auto set = rlwe::NewMemEvaluationKeySet(rlk, gks);

  // Given both a secret and a public key, the operator builds an encryptor and a decryptor at
  // once. The holder keeps the same key pointers, and the evaluator keeps the exact key set passed
  // in.
  ASSERT_OK_AND_ASSIGN(CkksOperator op, NewCkksOperator(sk, pk, set, p));
  const schemes::Keys& keys = *op.CryptoSystem->Keys;
  EXPECT_EQ(keys.SecretKey, sk);
  EXPECT_EQ(keys.PublicKey, pk);
  EXPECT_EQ(keys.RelinearizationKey, rlk);
  ASSERT_NE(keys.GaloisKeys, nullptr);
  EXPECT_EQ(keys.GaloisKeys->count(galEl), 1u);
  EXPECT_NE(op.CryptoSystem->Encryptor, nullptr);
  EXPECT_NE(op.CryptoSystem->Decryptor, nullptr);
  EXPECT_EQ(op.Evaluator->RLWE().KeySet(), set);

  // A cipher vector of the operator's own table decrypts.
  ASSERT_OK_AND_ASSIGN(CipherTable t, op.CryptoSystem->EncryptFloatMatrix(std::vector<std::vector<double>>{{7, 8}}));
  ASSERT_OK_AND_ASSIGN(std::vector<double> back, op.DecryptCiphervector(t.Value[0]));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_NEAR(back[1], 8, 1e-6);

  // A key of other parameters is refused.
  const ckks::Parameters other = pelorin::testhelp::SmallCKKSParams(6);
  // SmallCKKSParams(6) differs from p, and a public key made under p is refused for it.
  EXPECT_TRUE(NewCkksOperator(nullptr, pk, nullptr, other).Failed());
}

}  // namespace
}  // namespace pkg::cryptobackend::morvel
