#include "pelorin/core/rlwe/encryptor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "encryptor_kat.inc"
#include "encryptor_test_util.hpp"
#include "pelorin/config.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/ring/ringqp/sampler.hpp"
#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/sampling/prng.hpp"

namespace pelorin::core::rlwe {
namespace {

using testutil::Centred;
using testutil::ConstantEntropy;
using testutil::MakeParams;
using testutil::ParamCase;
using testutil::kParamCases;
using testutil::PhaseQ;
using testutil::PhaseQP;
using ::testing::HasSubstr;

constexpr int64_t kErrBound = 19;

struct Keys {
  SecretKey sk;
  PublicKey pk;
};

Keys MakeKeys(const Parameters& params) {
  KeyGenerator kg = NewKeyGenerator(params);
  SecretKey sk = kg.GenSecretKeyNew().Value();
  PublicKey pk = kg.GenPublicKeyNew(sk);
  return {std::move(sk), std::move(pk)};
}

// key null: a keyless encryptor; otherwise one holding a copy of *key.
Encryptor MustEncryptor(const Parameters& params, const EncryptionKey* key) {
  Result<Encryptor> r = key ? NewEncryptor(params, *key) : NewEncryptor(params);
  EXPECT_TRUE(r.Ok()) << r.Err().Message();
  return std::move(r).Value();
}

// A plaintext at level whose coefficients are m[k] = (7k mod 997) - 498,
// in the NTT domain when isNTT.
Plaintext MakePlaintext(const Parameters& params, int level, bool isNTT, std::vector<int64_t>* m) {
  Plaintext pt = NewPlaintext(params, level);
  pt.MetaData->IsNTT = isNTT;
  pt.MetaData->scale = params.NewScale(1024);
  pt.MetaData->LogDimensions = {0, params.LogN() - 1};
  m->clear();
  const ring::Ring r = params.RingQ()->AtLevel(level);
  for (int k = 0; k < params.N(); ++k) m->push_back(static_cast<int64_t>((7 * k) % 997) - 498);
  for (int i = 0; i <= level; ++i) {
    const uint64_t q = r.SubRings()[static_cast<size_t>(i)]->Modulus;
    for (int k = 0; k < params.N(); ++k) {
      const int64_t v = (*m)[static_cast<size_t>(k)];
      pt.Value->Row(i)[static_cast<size_t>(k)] = v < 0 ? q - static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
    }
  }
  if (isNTT) r.NTT(*pt.Value, *pt.Value);
  return pt;
}

// Every row decrypts to m + e with the same e, |e| <= bound.
void ExpectDecryptsTo(const Centred& rows, const std::vector<int64_t>& m, int64_t bound) {
  Centred diff = rows;
  for (auto& row : diff)
    for (size_t k = 0; k < row.size(); ++k) row[k] -= m[k];
  testutil::ExpectSmallAndConsistent(diff, bound);
}

class EncryptorParams : public ::testing::TestWithParam<ParamCase> {
 protected:
  Parameters params = MakeParams(GetParam().logN, GetParam().logQ, GetParam().logP);
  Keys keys = MakeKeys(params);
};

// The noise stays within the encryptor's own bound (NoiseBound).
TEST_P(EncryptorParams, PlaintextRoundTripsUnderBothKeys) {
  const int N = params.N();
  // Public-key noise: (u·e + e0 + e1·s) / P rounded, or undivided without P.
  const int64_t pkBound = params.PCount() > 0 ? N / 2 : 2 * N * kErrBound + kErrBound;
  for (bool usePk : {false, true}) {
    Encryptor enc = MustEncryptor(params, usePk ? static_cast<const EncryptionKey*>(&keys.pk) : &keys.sk);
    EXPECT_EQ(enc.NoiseBound(), utils::bignum::NewIntI64(usePk ? pkBound : kErrBound));
    for (bool isNTT : {true, false}) {
      for (int level : {params.MaxLevel(), 0}) {
        SCOPED_TRACE(testing::Message() << "pk " << usePk << " ntt " << isNTT << " level " << level);
        std::vector<int64_t> m;
        Plaintext pt = MakePlaintext(params, level, isNTT, &m);
        Result<Ciphertext> ct = enc.EncryptNew(pt);
        ASSERT_TRUE(ct.Ok()) << ct.Err().Message();
        EXPECT_EQ(ct.Value().Degree(), 1);
        EXPECT_EQ(ct.Value().Level(), level);
        EXPECT_TRUE(ct.Value().MetaData->Equal(*pt.MetaData));
        ExpectDecryptsTo(PhaseQ(params, *ct.Value().Value[0], *ct.Value().Value[1], keys.sk.Value.Q, isNTT), m,
                         usePk ? pkBound : kErrBound);
      }
    }
  }
}

TEST_P(EncryptorParams, CiphertextTakesPlaintextMetadataAndSmallerLevel) {
  Encryptor enc = MustEncryptor(params, &keys.sk);
  const int top = params.MaxLevel();
  std::vector<int64_t> m;
  Plaintext low = MakePlaintext(params, 0, true, &m);
  Ciphertext ct = NewCiphertext(params, 1, top);
  ct.MetaData->IsNTT = false;
  ct.MetaData->scale = params.NewScale(3);
  ASSERT_FALSE(enc.Encrypt(low, ct));
  EXPECT_EQ(ct.Level(), 0);
  EXPECT_TRUE(ct.MetaData->Equal(*low.MetaData));
  ExpectDecryptsTo(PhaseQ(params, *ct.Value[0], *ct.Value[1], keys.sk.Value.Q, true), m, kErrBound);

  // A ciphertext below the plaintext keeps its level and gets rows 0..level.
  Plaintext high = MakePlaintext(params, top, false, &m);
  Ciphertext ct0 = NewCiphertext(params, 1, 0);
  ASSERT_FALSE(enc.Encrypt(high, ct0));
  EXPECT_EQ(ct0.Level(), 0);
  ExpectDecryptsTo(PhaseQ(params, *ct0.Value[0], *ct0.Value[1], keys.sk.Value.Q, false), m, kErrBound);
}

TEST_P(EncryptorParams, ZeroEncryptionsOfEveryOutputKind) {
  const int N = params.N();
  const int64_t pkBound = params.PCount() > 0 ? N : 2 * N * kErrBound + kErrBound;
  const int levelP = params.MaxLevelP();
  for (bool usePk : {false, true}) {
    Encryptor enc = MustEncryptor(params, usePk ? static_cast<const EncryptionKey*>(&keys.pk) : &keys.sk);
    for (bool isNTT : {true, false}) {
      SCOPED_TRACE(testing::Message() << "pk " << usePk << " ntt " << isNTT);
      // QP element: both polynomials in Montgomery form when not asked for by
      // the secret-key path; the public-key path follows IsMontgomery.
      Element<ringqp::Poly> qp = NewElementExtended(params, 1, params.MaxLevelQ(), levelP);
      qp.MetaData->IsNTT = isNTT;
      qp.MetaData->IsMontgomery = true;
      ASSERT_FALSE(enc.EncryptZero(qp));
      const ringqp::Ring r = RingQPOf(params).AtLevel(params.MaxLevelQ(), levelP);
      ringqp::Poly c0 = qp.Value[0]->CopyNew(), c1 = qp.Value[1]->CopyNew();
      if (!isNTT) {
        r.NTT(c0, c0);
        r.NTT(c1, c1);
      }
      testutil::ExpectSmallAndConsistent(PhaseQP(params, c0, c1, keys.sk.Value),
                                         usePk ? 2 * N * kErrBound + kErrBound : kErrBound);

      if (usePk) {
        // A Q element under a public key: the same as a ciphertext.
        Element<ring::Poly> q = NewElement(params, 1);
        q.MetaData->IsNTT = isNTT;
        ASSERT_FALSE(enc.EncryptZero(q));
        testutil::ExpectSmallAndConsistent(PhaseQ(params, *q.Value[0], *q.Value[1], keys.sk.Value.Q, isNTT), pkBound);
      }
    }
  }
}

// The NTT-domain division of the public-key path gives exactly the
// coefficient-domain division followed by the transform.
TEST_P(EncryptorParams, PublicKeyDomainsAgreeWordForWord) {
  Encryptor a = std::move(detail::NewEncryptorFromEntropy(params, ConstantEntropy(3))).Value().WithKey(keys.pk).Value();
  Encryptor b = std::move(detail::NewEncryptorFromEntropy(params, ConstantEntropy(3))).Value().WithKey(keys.pk).Value();
  const ring::Ring r = *params.RingQ();
  for (bool mont : {false, true}) {
    Ciphertext ntt = NewCiphertext(params, 1, params.MaxLevel());
    Ciphertext coeff = NewCiphertext(params, 1, params.MaxLevel());
    ntt.MetaData->IsNTT = true;
    ntt.MetaData->IsMontgomery = mont;
    coeff.MetaData->IsNTT = false;
    coeff.MetaData->IsMontgomery = mont;
    ASSERT_FALSE(a.EncryptZero(ntt));
    ASSERT_FALSE(b.EncryptZero(coeff));
    for (int k = 0; k < 2; ++k) {
      // MForm is a product by a constant: it commutes with the transform.
      ring::Poly c = coeff.Value[static_cast<size_t>(k)]->CopyNew();
      r.NTT(c, c);
      EXPECT_TRUE(c.Equal(*ntt.Value[static_cast<size_t>(k)])) << "polynomial " << k << " mont " << mont;
    }
  }
}

// A coefficient-domain plaintext encrypted into the NTT domain (the message
// folded into the public-key encryption's transform) gives word for word
// what its transform through Encrypt gives, under either key, at the top
// level and below it; the plaintext's metadata with IsNTT set goes to the
// ciphertext. Plaintexts in the NTT domain or in Montgomery form are refused.
TEST_P(EncryptorParams, EncryptFromCoefficientsMatchesTransformThenEncrypt) {
  for (bool usePk : {true, false}) {
    const EncryptionKey& key = usePk ? static_cast<const EncryptionKey&>(keys.pk) : keys.sk;
    for (int level : {params.MaxLevel(), 0}) {
      SCOPED_TRACE(testing::Message() << "pk " << usePk << " level " << level);
      Encryptor a = std::move(detail::NewEncryptorFromEntropy(params, ConstantEntropy(5))).Value().WithKey(key).Value();
      Encryptor b = std::move(detail::NewEncryptorFromEntropy(params, ConstantEntropy(5))).Value().WithKey(key).Value();
      std::vector<int64_t> m;
      Plaintext coeff = MakePlaintext(params, params.MaxLevel(), false, &m);
      const Plaintext ntt = MakePlaintext(params, params.MaxLevel(), true, &m);
      Ciphertext got = NewCiphertext(params, 1, level);
      Ciphertext want = NewCiphertext(params, 1, level);
      ASSERT_FALSE(a.EncryptFromCoefficients(coeff, got));
      ASSERT_FALSE(b.Encrypt(ntt, want));
      EXPECT_TRUE(got.MetaData->Equal(*want.MetaData));
      EXPECT_TRUE(got.MetaData->IsNTT);
      for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(got.Value[static_cast<size_t>(k)]->Equal(*want.Value[static_cast<size_t>(k)])) << "polynomial " << k;
      }
    }
  }
  Encryptor enc = MustEncryptor(params, &keys.pk);
  std::vector<int64_t> m;
  Ciphertext ct = NewCiphertext(params, 1, params.MaxLevel());
  Plaintext inNTT = MakePlaintext(params, params.MaxLevel(), true, &m);
  EXPECT_THAT(enc.EncryptFromCoefficients(inNTT, ct).Message(), HasSubstr("must be in the coefficient domain"));
  Plaintext mont = MakePlaintext(params, params.MaxLevel(), false, &m);
  mont.MetaData->IsMontgomery = true;
  EXPECT_THAT(enc.EncryptFromCoefficients(mont, ct).Message(), HasSubstr("must be in the coefficient domain"));
}

// With the NTT flag off, a secret-key encryption of zero decrypts exactly
// to its error, and c1 is exactly the uniform draw: both replayed here from
// the same stream with samplers built independently of the encryptor.
TEST_P(EncryptorParams, SecretKeyZeroDecryptsExactlyToItsError) {
  Encryptor enc = std::move(detail::NewEncryptorFromEntropy(params, ConstantEntropy(0x5A))).Value().WithKey(keys.sk).Value();
  const int level = params.MaxLevel();
  Ciphertext ct = NewCiphertext(params, 1, level);
  ct.MetaData->IsNTT = false;
  ASSERT_FALSE(enc.EncryptZero(ct));

  std::vector<uint8_t> key(64, 0x5A);
  auto prng = std::make_shared<utils::sampling::KeyedPRNG>(std::move(utils::sampling::NewKeyedPRNG(key)).Value());
  const ring::Ring& rQ = *params.RingQ();
  std::shared_ptr<ring::Sampler> xe = std::move(ring::NewSampler(prng, rQ, params.Xe(), false)).Value();
  ringqp::UniformSampler us = ringqp::NewUniformSampler(prng, RingQPOf(params));
  ringqp::Poly a = RingQPOf(params).NewPoly();
  us.AtLevel(level, -1).Read(a);
  ring::Poly e = rQ.NewPoly();
  xe->AtLevel(level)->Read(e);

  EXPECT_TRUE(ct.Value[1]->Equal(a.Q));
  Centred got = PhaseQ(params, *ct.Value[0], *ct.Value[1], keys.sk.Value.Q, false);
  Centred want;
  testutil::AppendCentred(rQ, e, level, want);
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Params, EncryptorParams, ::testing::ValuesIn(kParamCases),
                         [](const auto& info) { return info.param.name; });

// ---- the bound on the noise ----

// The bound worked out by hand at N = 1024 for each kind of encryption,
// ring and distribution: the error's coefficients up to 19 (Bound 19.2;
// 19.5 draws 20: a draw is rounded after the bound's test), a secret or
// mask of l1 norm N (ternary with density), H (Hamming weight H), 19 N
// (Gaussian), doubled on the conjugate-invariant ring less its constant
// coefficient's share (2N - 1). Secret key: e. Public key: u e_pk + e0 +
// e1 s, 2 l1(s) 19 + 19; with P, divided by p_0 and rounded: the rounding
// of r1 s, (l1(s) + 1) / 2 less a fraction, is all that is left.
TEST(Encryptor, NoiseBoundOfEachKindOfEncryption) {
  struct Case {
    const char* name;
    ring::Type type;
    ring::DistributionParameters xs, xe;
    bool withP;
    int64_t sk, pk;
  };
  const ring::Ternary dense{0.6666666666666666, 0};
  const ring::Ternary sparse{0, 64};
  const ring::DiscreteGaussian err{3.2, 19.2};
  const Case cases[] = {
      {"standard, no P", ring::Type::Standard, dense, err, false, 19, 2 * 1024 * 19 + 19},
      {"standard, P", ring::Type::Standard, dense, err, true, 19, 512},
      {"conjugate-invariant, no P", ring::Type::ConjugateInvariant, dense, err, false, 19, 2 * 2047 * 19 + 19},
      {"conjugate-invariant, P", ring::Type::ConjugateInvariant, dense, err, true, 19, 1024},
      {"Hamming weight 64, no P", ring::Type::Standard, sparse, err, false, 19, 2 * 64 * 19 + 19},
      {"Hamming weight 64, P", ring::Type::Standard, sparse, err, true, 19, 32},
      {"Hamming weight 64, conjugate-invariant", ring::Type::ConjugateInvariant, sparse, err, false, 19,
       2 * 128 * 19 + 19},
      {"error bound 19.5", ring::Type::Standard, dense, ring::DiscreteGaussian{3.2, 19.5}, false, 20,
       2 * 1024 * 20 + 20},
      {"Gaussian secret", ring::Type::Standard, err, err, false, 19, 2 * 1024 * 19 * 19 + 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParametersLiteral lit;
    lit.LogN = 10;
    lit.LogQ = std::vector<int64_t>{40};
    if (c.withP) lit.LogP = std::vector<int64_t>{61};
    lit.RingType = c.type;
    lit.Xs = c.xs;
    lit.Xe = c.xe;
    const Parameters params = testhelp::ValueOrStop(NewParametersFromLiteral(lit));
    EXPECT_EQ(EncryptionNoiseBound(params, false), utils::bignum::NewIntI64(c.sk));
    EXPECT_EQ(EncryptionNoiseBound(params, true), utils::bignum::NewIntI64(c.pk));
    const Keys keys = MakeKeys(params);
    EXPECT_EQ(MustEncryptor(params, &keys.sk).NoiseBound(), utils::bignum::NewIntI64(c.sk));
    EXPECT_EQ(MustEncryptor(params, &keys.pk).NoiseBound(), utils::bignum::NewIntI64(c.pk));
  }
  EXPECT_EQ(MustEncryptor(MakeParams(10, {40}, {61}), nullptr).NoiseBound(), 0);
}

// ---- seeded uniform polynomials ----

Parameters KatParams() {
  ParametersLiteral lit;
  lit.LogN = enckat::kLogN;
  lit.Q = std::vector<uint64_t>(std::begin(enckat::kQ), std::end(enckat::kQ));
  lit.P = std::vector<uint64_t>(std::begin(enckat::kP), std::end(enckat::kP));
  lit.NTTFlag = true;
  Result<Parameters> r = NewParametersFromLiteral(lit);
  EXPECT_TRUE(r.Ok()) << r.Err().Message();
  return std::move(r).Value();
}

std::shared_ptr<utils::sampling::PRNG> SeededStream() {
  std::vector<uint8_t> seed(std::begin(enckat::kSeed), std::end(enckat::kSeed));
  return std::make_shared<utils::sampling::KeyedPRNG>(std::move(utils::sampling::NewKeyedPRNG(seed)).Value());
}

std::vector<uint64_t> Flatten(const ringqp::Poly& p, int levelQ, int levelP) {
  std::vector<uint64_t> out;
  for (int i = 0; i <= levelQ; ++i) out.insert(out.end(), p.Q.Row(i).begin(), p.Q.Row(i).end());
  for (int i = 0; i <= levelP; ++i) out.insert(out.end(), p.P.Row(i).begin(), p.P.Row(i).end());
  return out;
}

// The call sequence of encryptor_kat.py; returns each observed (c0, c1).
std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> RunSeededSequence(const Parameters& params,
                                                                                       Encryptor& enc) {
  std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> out;
  auto cipher = [&](int level, bool isNTT) {
    Ciphertext ct = NewCiphertext(params, 1, level);
    ct.MetaData->IsNTT = isNTT;
    EXPECT_FALSE(enc.EncryptZero(ct));
    ringqp::Poly c0(ct.Value[0]->CopyNew(), {}), c1(ct.Value[1]->CopyNew(), {});
    out.emplace_back(Flatten(c0, level, -1), Flatten(c1, level, -1));
  };
  auto element = [&](int levelQ, int levelP, int degree, bool isNTT) {
    Element<ringqp::Poly> el = NewElementExtended(params, degree, levelQ, levelP);
    el.MetaData->IsNTT = isNTT;
    EXPECT_FALSE(enc.EncryptZero(el));
    if (degree == 1) out.emplace_back(Flatten(*el.Value[0], levelQ, levelP), Flatten(*el.Value[1], levelQ, levelP));
  };
  cipher(2, true);
  cipher(1, false);
  element(2, 1, 1, true);
  element(1, 0, 0, false);
  cipher(2, true);
  return out;
}

TEST(EncryptorWithPRNG, UniformPolynomialsComeFromTheSeedInCallOrder) {
  const Parameters params = KatParams();
  Keys keys = MakeKeys(params);
  Encryptor e1 = MustEncryptor(params, &keys.sk).WithPRNG(SeededStream());
  Encryptor e2 = MustEncryptor(params, &keys.sk).WithPRNG(SeededStream());
  auto r1 = RunSeededSequence(params, e1);
  auto r2 = RunSeededSequence(params, e2);
  ASSERT_EQ(r1.size(), 4u);
  ASSERT_EQ(r2.size(), 4u);

  const std::vector<std::vector<uint64_t>> want =
      kLinux386 ? std::vector<std::vector<uint64_t>>{{std::begin(enckat::kC1386_0), std::end(enckat::kC1386_0)},
                                                     {std::begin(enckat::kC1386_1), std::end(enckat::kC1386_1)},
                                                     {std::begin(enckat::kC1386_2), std::end(enckat::kC1386_2)},
                                                     {std::begin(enckat::kC1386_3), std::end(enckat::kC1386_3)}}
                : std::vector<std::vector<uint64_t>>{{std::begin(enckat::kC1Main_0), std::end(enckat::kC1Main_0)},
                                                     {std::begin(enckat::kC1Main_1), std::end(enckat::kC1Main_1)},
                                                     {std::begin(enckat::kC1Main_2), std::end(enckat::kC1Main_2)},
                                                     {std::begin(enckat::kC1Main_3), std::end(enckat::kC1Main_3)}};
  for (size_t k = 0; k < r1.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(r1[k].second, r2[k].second);
    EXPECT_NE(r1[k].first, r2[k].first);  // errors come from each encryptor's own stream
    EXPECT_EQ(r1[k].second, want[k]);
  }

  // The receiver's own uniform draws are untouched by the copy's stream.
  Encryptor base = MustEncryptor(params, &keys.sk);
  Encryptor seeded = base.WithPRNG(SeededStream());
  Ciphertext ct = NewCiphertext(params, 1, 2);
  ASSERT_FALSE(base.EncryptZero(ct));
  std::vector<uint64_t> c1(ct.Value[1]->Row(0).begin(), ct.Value[1]->Row(0).end());
  std::vector<uint64_t> kat0(std::begin(enckat::kC1Main_0), std::begin(enckat::kC1Main_0) + params.N());
  EXPECT_NE(c1, kat0);
}

// ---- errors and refused inputs ----

TEST(Encryptor, RefusedOutputsAndKeys) {
  const Parameters params = MakeParams(5, {40, 35, 35}, {45, 45});
  Keys keys = MakeKeys(params);
  Encryptor skEnc = MustEncryptor(params, &keys.sk);
  Encryptor pkEnc = MustEncryptor(params, &keys.pk);
  Encryptor none = MustEncryptor(params, nullptr);
  std::vector<int64_t> m;
  Plaintext pt = MakePlaintext(params, 2, true, &m);

  Ciphertext ct = NewCiphertext(params, 1, 2);
  EXPECT_EQ(none.EncryptZero(ct).Message(), "cannot encrypt: Encryptor has no encryption key");
  EXPECT_EQ(none.Encrypt(pt, ct).Message(), "cannot Encrypt: cannot encrypt: Encryptor has no encryption key");

  Element<ring::Poly> q = NewElement(params, 1);
  EXPECT_EQ(skEnc.EncryptZero(q).Message(), "cannot EncryptZero: input ciphertext type *rlwe.Element[ring.Poly] is not supported");
  EXPECT_EQ(skEnc.Encrypt(pt, q).Message(), "cannot Encrypt: input ciphertext type *rlwe.Element[ring.Poly] is not supported");
  Plaintext asOutput = NewPlaintext(params, 2);
  EXPECT_EQ(pkEnc.EncryptZero(asOutput).Message(),
            "invalid input: must be Element[ring.Poly] or Element[ringqp.Poly] but is *rlwe.Plaintext");
  EXPECT_EQ(skEnc.EncryptZero(nullptr).Message(), "cannot EncryptZero: input ciphertext type <nil> is not supported");

  // Outputs of degree other than 1 are refused and left unchanged.
  for (int degree : {0, 2}) {
    for (Encryptor* enc : {&skEnc, &pkEnc}) {
      Ciphertext odd = NewCiphertext(params, degree, 2);
      Ciphertext before = odd.CopyNew();
      EXPECT_THAT(enc->EncryptZero(odd).Message(), HasSubstr("has degree"));
      EXPECT_THAT(enc->Encrypt(pt, odd).Message(), HasSubstr("has degree"));
      EXPECT_TRUE(odd.Equal(before));
    }
  }
  // An output whose polynomials do not have the ring's shape.
  Ciphertext ragged = NewCiphertext(params, 1, 2);
  ragged.Value[1]->Resize(1);
  EXPECT_TRUE(skEnc.EncryptZero(ragged));
  EXPECT_TRUE(pkEnc.EncryptZero(ragged));
  Ciphertext noMeta = NewCiphertext(params, 1, 2);
  noMeta.MetaData.reset();
  EXPECT_TRUE(skEnc.EncryptZero(noMeta));
  Plaintext badPt = pt.CopyNew();
  badPt.Value->Coeffs[1].resize(3);
  EXPECT_THAT(skEnc.Encrypt(badPt, ct).Message(), HasSubstr("plaintext"));

  // Keys that do not fit the parameters.
  const Parameters other = MakeParams(6, {40, 35, 35}, {45, 45});
  Keys foreign = MakeKeys(other);
  Result<Encryptor> r = NewEncryptor(params, foreign.sk);
  EXPECT_EQ(r.Err().Message(), "key is not correct: sk ring degree does not match params ring degree");
  r = none.WithKey(foreign.pk);
  EXPECT_EQ(r.Err().Message(), "cannot WithKey: pk ring degree does not match params ring degree");
  PublicKey onePoly = keys.pk.CopyNew();
  onePoly.Value.pop_back();
  EXPECT_EQ(none.WithKey(onePoly).Err().Message(), "cannot WithKey: pk ring degree does not match params ring degree");
  SecretKey tooManyRows = keys.sk.CopyNew();
  tooManyRows.Value.Q.Resize(3);
  EXPECT_THAT(NewEncryptor(params, tooManyRows).Err().Message(), HasSubstr("key is not correct: sk has 4 Q rows"));

  // Keys with fewer rows than the working level: an error, never a read past them.
  SecretKey shortSk = keys.sk.CopyNew();
  shortSk.Value.Q.Resize(0);
  Encryptor shortEnc = MustEncryptor(params, &shortSk);
  Ciphertext top = NewCiphertext(params, 1, 2);
  EXPECT_THAT(shortEnc.EncryptZero(top).Message(), HasSubstr("secret key has 1 Q rows but level 2 needs 3"));
  EXPECT_TRUE(shortEnc.Encrypt(pt, top));
  Ciphertext bottom = NewCiphertext(params, 1, 0);
  EXPECT_FALSE(shortEnc.EncryptZero(bottom));  // level 0 is covered
  PublicKey noP = keys.pk.CopyNew();
  for (auto& p : noP.Value) p.P = ring::Poly();
  Encryptor noPEnc = MustEncryptor(params, &noP);
  EXPECT_THAT(noPEnc.EncryptZero(top).Message(), HasSubstr("public key has 0 P rows"));

  // A failing random source ends construction.
  auto failing = [](std::span<uint8_t>) { return utils::Error::New("no entropy"); };
  Result<Encryptor> f = detail::NewEncryptorFromEntropy(params, failing);
  ASSERT_FALSE(f.Ok());
  EXPECT_EQ(f.Err().Message(), "crypto rand error: no entropy");
}

TEST(Encryptor, EncryptNewReportsMalformedPlaintext) {
  const Parameters params = MakeParams(5, {40, 35}, {});
  Keys keys = MakeKeys(params);
  Encryptor enc = MustEncryptor(params, &keys.sk);
  Plaintext pt = NewPlaintext(params, 1);
  pt.MetaData.reset();
  EXPECT_FALSE(enc.EncryptNew(pt).Ok());
  Plaintext tooHigh = NewPlaintext(params, 1);
  tooHigh.Value->Resize(4);
  EXPECT_FALSE(enc.EncryptNew(tooHigh).Ok());
}

}  // namespace
}  // namespace pelorin::core::rlwe
