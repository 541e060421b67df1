#include "pelorin/core/rlwe/keygen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encryptor_test_util.hpp"
#include "pelorin/config.hpp"
#include "pelorin/ring/sampler_gaussian.hpp"

namespace pelorin::core::rlwe {
namespace {

using testutil::AllZero;
using testutil::ExpectSmallAndConsistent;
using testutil::MakeParams;
using testutil::ParamCase;
using testutil::kParamCases;
using testutil::PhaseQP;
using ::testing::HasSubstr;

constexpr int64_t kErrBound = 19;  // the default error distribution's bound, 19.2

class KeyGenParams : public ::testing::TestWithParam<ParamCase> {
 protected:
  Parameters params = MakeParams(GetParam().logN, GetParam().logQ, GetParam().logP);
};

// The secret in coefficient form: one ternary polynomial on every row.
std::vector<int64_t> SecretCoefficients(const Parameters& params, const SecretKey& sk) {
  const ringqp::Ring r = RingQPOf(params).AtLevel(sk.LevelQ(), sk.LevelP());
  ringqp::Poly s = sk.Value.CopyNew();
  r.IMForm(s, s);
  r.INTT(s, s);
  testutil::Centred rows;
  testutil::AppendCentred(*r.RingQ, s.Q, sk.LevelQ(), rows);
  if (r.RingP) testutil::AppendCentred(*r.RingP, s.P, sk.LevelP(), rows);
  return ExpectSmallAndConsistent(rows, 1);
}

TEST_P(KeyGenParams, KeyPairDecryptsToSmallError) {
  KeyGenerator kg = NewKeyGenerator(params);
  SecretKey sk = kg.GenSecretKeyNew().Value();
  EXPECT_EQ(sk.LevelQ(), params.MaxLevelQ());
  EXPECT_EQ(sk.LevelP(), params.MaxLevelP());
  EXPECT_FALSE(AllZero(SecretCoefficients(params, sk)));

  PublicKey pk = kg.GenPublicKeyNew(sk);
  ASSERT_EQ(pk.Value.size(), 2u);
  EXPECT_EQ(pk.LevelQ(), params.MaxLevelQ());
  EXPECT_EQ(pk.LevelP(), params.MaxLevelP());
  // -a·s + e + a·s = e on every Q and P row.
  const std::vector<int64_t> e = ExpectSmallAndConsistent(PhaseQP(params, pk.Value[0], pk.Value[1], sk.Value), kErrBound);
  EXPECT_FALSE(AllZero(e));

  // Fresh draws: a second pair differs.
  SecretKey sk2 = kg.GenSecretKeyNew().Value();
  EXPECT_FALSE(sk2.Equal(sk));
}

// The expected gadget term of entry [i][j] of a key from sIn: sIn · P · 2^(w·j)
// on the Q rows of digit i, zero elsewhere (NTT and Montgomery form like sIn).
ringqp::Poly GadgetTerm(const Parameters& params, const ring::Poly& sIn, const GadgetCiphertext& key, int i, int j) {
  const int levelQ = key.LevelQ(), levelP = key.LevelP();
  const ringqp::Ring r = RingQPOf(params).AtLevel(levelQ, levelP);
  ringqp::Poly g = r.NewPoly();
  mpz_class factor = levelP >= 0 ? r.RingP->Modulus() : mpz_class(1);
  factor <<= static_cast<unsigned>(key.BaseTwoDecomposition * j);
  ring::Poly t = r.RingQ->NewPoly();
  r.RingQ->MulScalarBigint(sIn, factor, t);
  const int digit = levelP >= 0 ? levelP + 1 : 1;
  for (int a = i * digit; a < (i + 1) * digit && a <= levelQ; ++a) {
    std::copy(t.Row(a).begin(), t.Row(a).end(), g.Q.Row(a).begin());
  }
  return g;
}

// Every entry of the key decrypts (under sOut) to its gadget multiple of sIn plus
// a small error that is the same integer polynomial on every row.
void ExpectGadgetEncryption(const Parameters& params, const EvaluationKey& key, const ring::Poly& sIn,
                            const ringqp::Poly& sOut) {
  ASSERT_EQ(key.Degree(), 1);
  for (int i = 0; i < key.BaseRNSDecompositionVectorSize(); ++i) {
    for (size_t j = 0; j < key.Value[static_cast<size_t>(i)].size(); ++j) {
      SCOPED_TRACE(testing::Message() << "entry [" << i << "][" << j << "]");
      const VectorQP& entry = key.Value[static_cast<size_t>(i)][j];
      const ringqp::Poly g = GadgetTerm(params, sIn, key, i, static_cast<int>(j));
      const std::vector<int64_t> e = ExpectSmallAndConsistent(PhaseQP(params, entry[0], entry[1], sOut, &g), kErrBound);
      EXPECT_FALSE(AllZero(e));
    }
  }
}

TEST_P(KeyGenParams, RelinearizationKeyEncryptsGadgetMultiplesOfSSquared) {
  KeyGenerator kg = NewKeyGenerator(params);
  SecretKey sk = kg.GenSecretKeyNew().Value();
  ring::Poly s2 = params.RingQ()->NewPoly();
  params.RingQ()->MulCoeffsMontgomery(sk.Value.Q, sk.Value.Q, s2);

  struct Case {
    std::string name;
    std::vector<EvaluationKeyParameters> evk;
  };
  std::vector<Case> cases = {{"default", {}}, {"levelQ1", {EvaluationKeyParameters{1, std::nullopt, std::nullopt}}}};
  // Base-2 digits exist with at most one P modulus in use.
  cases.push_back({"base2", {EvaluationKeyParameters{std::nullopt, std::min(params.MaxLevelP(), 0), 12}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelinearizationKey rlk = kg.GenRelinearizationKeyNew(sk, c.evk);
    const ResolvedEvaluationKeyParameters r = ResolveEvaluationKeyParameters(params, c.evk);
    EXPECT_EQ(rlk.LevelQ(), r.LevelQ);
    EXPECT_EQ(rlk.LevelP(), r.LevelP);
    EXPECT_EQ(rlk.BaseRNSDecompositionVectorSize(), params.BaseRNSDecompositionVectorSize(r.LevelQ, r.LevelP));
    std::vector<int> cols = params.BaseTwoDecompositionVectorSize(r.LevelQ, r.LevelP, r.BaseTwoDecomposition);
    cols.resize(static_cast<size_t>(rlk.BaseRNSDecompositionVectorSize()));
    EXPECT_EQ(rlk.BaseTwoDecompositionVectorSize(), cols);
    if (c.name == "base2") {
      EXPECT_GT(cols[0], 1);
    }
    EXPECT_FALSE(rlk.Seed.has_value());
    ExpectGadgetEncryption(params, rlk, s2, sk.Value);
  }
}

TEST_P(KeyGenParams, GaloisKeysEncryptTheSecretUnderThePermutedSecret) {
  KeyGenerator kg = NewKeyGenerator(params);
  SecretKey sk = kg.GenSecretKeyNew().Value();
  const std::vector<uint64_t> els = {5, 25, params.GaloisElementOrderTwoOrthogonalSubgroup()};
  std::vector<GaloisKey> gks = kg.GenGaloisKeysNew(els, sk);
  ASSERT_EQ(gks.size(), els.size());
  for (size_t k = 0; k < els.size(); ++k) {
    SCOPED_TRACE(els[k]);
    EXPECT_EQ(gks[k].GaloisElement, els[k]);
    EXPECT_EQ(gks[k].NthRoot, static_cast<uint64_t>(2 * params.N()));
    // The permuted secret s(X^(g^-1)), computed in the coefficient domain.
    const uint64_t gInv = params.ModInvGaloisElement(els[k]);
    const ringqp::Ring r = RingQPOf(params);
    ringqp::Poly s = sk.Value.CopyNew(), sOut = r.NewPoly();
    r.IMForm(s, s);
    r.INTT(s, s);
    r.Automorphism(s, gInv, sOut);
    r.NTT(sOut, sOut);
    r.MForm(sOut, sOut);
    ExpectGadgetEncryption(params, gks[k], sk.Value.Q, sOut);
  }
  EXPECT_TRUE(kg.GenGaloisKeysNew({}, sk).empty());
}

TEST_P(KeyGenParams, CompressedKeysExpandToValidKeys) {
  KeyGenerator kg = NewKeyGenerator(params);
  SecretKey sk = kg.GenSecretKeyNew().Value();
  const std::vector<EvaluationKeyParameters> evk = {EvaluationKeyParameters{std::nullopt, std::nullopt, std::nullopt, true}};
  if constexpr (kLinux386) {
    // No compressed generation: the flag is ignored and keys are full.
    RelinearizationKey rlk = kg.GenRelinearizationKeyNew(sk, evk);
    EXPECT_EQ(rlk.Degree(), 1);
    EXPECT_FALSE(rlk.Seed.has_value());
    EXPECT_EQ(kg.GenGaloisKeysNew(std::vector<uint64_t>{5}, sk, evk)[0].Degree(), 1);
    return;
  }
  RelinearizationKey rlk = kg.GenRelinearizationKeyNew(sk, evk);
  ASSERT_TRUE(rlk.IsCompressed());
  ASSERT_TRUE(rlk.Seed.has_value());
  Result<std::vector<uint8_t>> bytes = rlk.MarshalBinary();
  ASSERT_TRUE(bytes.Ok());
  ASSERT_EQ(static_cast<int64_t>(bytes.Value().size()), rlk.BinarySize());
  EXPECT_TRUE(std::equal(rlk.Seed->begin(), rlk.Seed->end(), bytes.Value().end() - 32));

  // Expand regenerates the uniform polynomials from the seed in generation
  // order; any other order would make the entries decrypt to garbage.
  ASSERT_FALSE(rlk.Expand(params)) << "Expand failed";
  ring::Poly s2 = params.RingQ()->NewPoly();
  params.RingQ()->MulCoeffsMontgomery(sk.Value.Q, sk.Value.Q, s2);
  ExpectGadgetEncryption(params, rlk, s2, sk.Value);

  std::vector<GaloisKey> gks = kg.GenGaloisKeysNew(std::vector<uint64_t>{5}, sk, evk);
  ASSERT_TRUE(gks[0].IsCompressed());
  ASSERT_FALSE(gks[0].Expand(params));
  const ringqp::Ring r = RingQPOf(params);
  ringqp::Poly sOut = r.NewPoly();
  r.AutomorphismNTT(sk.Value, params.ModInvGaloisElement(5), sOut);
  ExpectGadgetEncryption(params, gks[0], sk.Value.Q, sOut);

  // Two compressed keys never share a seed.
  RelinearizationKey rlk2 = kg.GenRelinearizationKeyNew(sk, evk);
  EXPECT_NE(*rlk.Seed, *rlk2.Seed);
}

INSTANTIATE_TEST_SUITE_P(Params, KeyGenParams, ::testing::ValuesIn(kParamCases),
                         [](const auto& info) { return info.param.name; });

TEST(KeyGenerator, ShapesWithoutPModuli) {
  const Parameters params = MakeParams(5, {40, 35, 35}, {});
  KeyGenerator kg = NewKeyGenerator(params);
  SecretKey sk = kg.GenSecretKeyNew().Value();
  EXPECT_EQ(sk.LevelP(), -1);
  PublicKey pk = kg.GenPublicKeyNew(sk);
  EXPECT_EQ(pk.LevelP(), -1);
  RelinearizationKey rlk = kg.GenRelinearizationKeyNew(sk);
  EXPECT_EQ(rlk.BaseRNSDecompositionVectorSize(), 3);
  EXPECT_EQ(rlk.BaseTwoDecompositionVectorSize(), (std::vector<int>{1, 1, 1}));
  std::vector<EvaluationKeyParameters> w = {EvaluationKeyParameters{std::nullopt, std::nullopt, 20}};
  RelinearizationKey rlk2 = kg.GenRelinearizationKeyNew(sk, w);
  EXPECT_EQ(rlk2.BaseTwoDecompositionVectorSize(), (std::vector<int>{2, 2, 2}));
}

TEST(KeyGenerator, RelinearizationKeyAtLevelOneOfFourModuli) {
  const Parameters params = MakeParams(5, {40, 35, 35, 35}, {45});
  KeyGenerator kg = NewKeyGenerator(params);
  SecretKey sk = kg.GenSecretKeyNew().Value();
  std::vector<EvaluationKeyParameters> evk = {EvaluationKeyParameters{1, std::nullopt, std::nullopt}};
  RelinearizationKey rlk = kg.GenRelinearizationKeyNew(sk, evk);
  EXPECT_EQ(rlk.BaseRNSDecompositionVectorSize(), 2);
  EXPECT_EQ(rlk.LevelQ(), 1);
  EXPECT_EQ(rlk.LevelP(), 0);
}

TEST(KeyGenerator, GaloisElementsForExpand) {
  const Parameters params = MakeParams(4, {40}, {});
  EXPECT_EQ(GaloisElementsForExpand(params, 3), (std::vector<uint64_t>{17, 9, 5}));
  EXPECT_TRUE(GaloisElementsForExpand(params, 0).empty());
  EXPECT_EQ(GaloisElementsForExpand(MakeParams(12, {50}, {}), 3), (std::vector<uint64_t>{4097, 2049, 1025}));
  EXPECT_THROW((void)GaloisElementsForExpand(params, 64), utils::Fault);
}

// Misuse is a programming fault, never a key built from out-of-range reads.
TEST(KeyGenerator, FaultsOnKeysThatDoNotFit) {
  const Parameters params = MakeParams(5, {40, 35, 35}, {45});
  const Parameters other = MakeParams(6, {40, 35, 35}, {45});
  KeyGenerator kg = NewKeyGenerator(params);
  SecretKey foreign = NewKeyGenerator(other).GenSecretKeyNew().Value();
  try {
    (void)kg.GenPublicKeyNew(foreign);
    ADD_FAILURE() << "no fault";
  } catch (const utils::Fault& f) {
    EXPECT_STREQ(f.what(), "cannot WithKey: sk ring degree does not match params ring degree");
  }
  EXPECT_THROW((void)kg.GenRelinearizationKeyNew(foreign), utils::Fault);

  SecretKey sk = kg.GenSecretKeyNew().Value();
  SecretKey shortKey = sk.CopyNew();
  shortKey.Value.Q.Resize(0);  // one Q row: too few for a full-level key
  EXPECT_THROW((void)kg.GenPublicKeyNew(shortKey), utils::Fault);
  EXPECT_THROW((void)kg.GenRelinearizationKeyNew(shortKey), utils::Fault);

  std::vector<EvaluationKeyParameters> tooHigh = {EvaluationKeyParameters{3, std::nullopt, std::nullopt}};
  try {
    (void)kg.GenRelinearizationKeyNew(sk, tooHigh);
    ADD_FAILURE() << "no fault";
  } catch (const utils::Fault& f) {
    EXPECT_STREQ(f.what(), "level cannot be larger than max level");
  }
  std::vector<EvaluationKeyParameters> negative = {EvaluationKeyParameters{-1, std::nullopt, std::nullopt}};
  EXPECT_THROW((void)kg.GenRelinearizationKeyNew(sk, negative), utils::Fault);

  // A key to fill whose shape does not match its levels.
  RelinearizationKey bad(EvaluationKey(NewGadgetCiphertext(params, 1, 2, 0, 0)));
  bad.Value.pop_back();
  EXPECT_THROW(kg.GenRelinearizationKey(sk, bad), utils::Fault);
  PublicKey onePoly = NewPublicKey(params);
  onePoly.Value.pop_back();
  EXPECT_THROW(kg.GenPublicKey(sk, onePoly), utils::Fault);
}

TEST(KeyGenerator, FailingRandomSourceIsReported) {
  const Parameters params = MakeParams(5, {40}, {});
  auto failing = [](std::span<uint8_t>) { return utils::Error::New("no entropy"); };
  Result<KeyGenerator> kg = detail::NewKeyGeneratorFromEntropy(params, failing);
  ASSERT_FALSE(kg.Ok());
  EXPECT_FALSE(kg.HasValue());
  EXPECT_EQ(kg.Err().Message(), "crypto rand error: no entropy");
}

TEST(KeyGenerator, SameEntropyGivesSameKeys) {
  // The generator's stream is its only source: equal streams, equal keys.
  const Parameters params = MakeParams(5, {40, 35}, {45});
  KeyGenerator a = std::move(detail::NewKeyGeneratorFromEntropy(params, testutil::ConstantEntropy(7))).Value();
  KeyGenerator b = std::move(detail::NewKeyGeneratorFromEntropy(params, testutil::ConstantEntropy(7))).Value();
  KeyGenerator c = std::move(detail::NewKeyGeneratorFromEntropy(params, testutil::ConstantEntropy(8))).Value();
  SecretKey sa = a.GenSecretKeyNew().Value(), sb = b.GenSecretKeyNew().Value(), sc = c.GenSecretKeyNew().Value();
  EXPECT_TRUE(sa.Equal(sb));
  EXPECT_FALSE(sa.Equal(sc));
  EXPECT_TRUE(a.GenPublicKeyNew(sa).Equal(b.GenPublicKeyNew(sb)));
}

// FNV-1a over the bytes, from h.
uint64_t Fnv1a(const std::vector<uint8_t>& b, uint64_t h = 14695981039346656037ULL) {
  for (uint8_t x : b) h = (h ^ x) * 1099511628211ULL;
  return h;
}

// The sets that draw keys keep drawing the same keys from the same stream:
// the digests of a key pair from a constant stream, pinned before the
// distribution limits were added, over the defaults, both ternary paths, a
// Hamming weight and Gaussian secrets and errors.
TEST(KeyGenerator, SameKeysFromTheSameStreamAsBefore) {
  struct Case {
    const char* name;
    ring::DistributionParameters xs, xe;
    uint64_t digest;  // the same in both flavours
  };
  const Case cases[] = {
      {"defaults", DefaultXs, DefaultXe, 0xc7bcbce51ee09117ULL},
      {"half density", ring::Ternary{0.5, 0}, DefaultXe, 0x3d45b8df237426f3ULL},
      {"density 0.1", ring::Ternary{0.1, 0}, ring::Ternary{0.3, 0}, 0x3dc7c8e68e3b4dc7ULL},
      {"weight 64", ring::Ternary{0, 64}, ring::DiscreteGaussian{1, 6}, 0x6a5c87f94cc09d5eULL},
      {"Gaussian secret", ring::DiscreteGaussian{3.2, 19.2}, ring::DiscreteGaussian{3.2, 4}, 0x1f33517142453073ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParametersLiteral lit;
    lit.LogN = 10;
    lit.LogQ = std::vector<int64_t>{55, 45};
    lit.LogP = std::vector<int64_t>{61};
    lit.Xs = c.xs;
    lit.Xe = c.xe;
    const Parameters params = testhelp::ValueOrStop(NewParametersFromLiteral(lit));
    KeyGenerator kg = std::move(detail::NewKeyGeneratorFromEntropy(params, testutil::ConstantEntropy(7))).Value();
    ASSERT_OK_AND_ASSIGN(const SecretKey sk, kg.GenSecretKeyNew());
    const uint64_t h = Fnv1a(kg.GenPublicKeyNew(sk).MarshalBinary().Value(), Fnv1a(sk.MarshalBinary().Value()));
    EXPECT_EQ(h, c.digest) << std::hex << h;
  }
}

// A stream that repeats one pattern of bytes. The Gaussian sampler reads an
// 8-byte group per draw: a group whose first four bytes (little-endian)
// have no magnitude bits draws x = 0, which rounds to 0, with the sign of
// the top bit -- a 0 drawn negative is stored as q_i itself.
class RepeatingStream final : public utils::sampling::PRNG {
 public:
  explicit RepeatingStream(std::vector<uint8_t> pattern) : pattern_(std::move(pattern)) {}
  utils::sampling::ReadResult Read(std::span<uint8_t> p) override {
    for (uint8_t& b : p) {
      b = pattern_[pos_];
      pos_ = (pos_ + 1) % pattern_.size();
    }
    return {static_cast<int64_t>(p.size()), {}};
  }

 private:
  std::vector<uint8_t> pattern_;
  size_t pos_ = 0;
};

// A Gaussian secret whose every draw is 0 gives no key, whatever the sign
// of its zeros (stored as 0, or as q_i when drawn negative), on both ring
// types: the check takes each word modulo its prime. The distributions are
// the kept default and three that draw 0 nearly always (refused by the
// parameters, which is why the draws come from a sampler of their own here).
TEST(KeyGenerator, AllZeroGaussianSecretIsAnErrorWhateverTheSignOfItsZeros) {
  const std::vector<uint8_t> negative(8, 0);
  const std::vector<uint8_t> positive = {0, 0, 0, 0x80, 0, 0, 0, 0};
  std::vector<uint8_t> mixed = negative;
  mixed.insert(mixed.end(), positive.begin(), positive.end());
  struct Stream {
    const char* name;
    const std::vector<uint8_t>& pattern;
    int storedAsQ;  // of every 2 coefficients
  };
  const Stream streams[] = {{"negative zeros", negative, 2}, {"positive zeros", positive, 0}, {"both", mixed, 1}};
  const ring::DiscreteGaussian gaussians[] = {DefaultXe, {1, 0.5}, {0.04, 19.2}, {6.37, 0.5}};
  for (const ring::Type ringType : {ring::Type::Standard, ring::Type::ConjugateInvariant}) {
    ParametersLiteral lit;
    lit.LogN = 10;
    lit.LogQ = std::vector<int64_t>{60, 50};
    lit.LogP = std::vector<int64_t>{61};
    lit.RingType = ringType;
    const Parameters params = testhelp::ValueOrStop(NewParametersFromLiteral(lit));
    KeyGenerator kg = NewKeyGenerator(params);
    for (const ring::DiscreteGaussian& g : gaussians) {
      for (const Stream& st : streams) {
        SCOPED_TRACE(testing::Message() << ring::TypeString(ringType) << ", Sigma " << g.Sigma << ", Bound "
                                        << g.Bound << ", " << st.name);
        // The draw the key is made of: 0 everywhere, stored as q_i where negative.
        const auto stream = [&] { return std::make_shared<RepeatingStream>(st.pattern); };
        ASSERT_OK_AND_ASSIGN(auto probe, ring::NewGaussianSampler(stream(), *params.RingQ(), g, false));
        const ring::Poly draw = probe->ReadNew();
        for (int i = 0; i <= draw.Level(); ++i) {
          const uint64_t q = params.Q()[static_cast<size_t>(i)];
          int asQ = 0;
          for (const uint64_t c : draw.Coeffs[static_cast<size_t>(i)]) {
            ASSERT_TRUE(c == 0 || c == q) << c;
            asQ += c == q;
          }
          EXPECT_EQ(asQ, params.N() * st.storedAsQ / 2);
        }

        ASSERT_OK_AND_ASSIGN(auto sampler, ring::NewGaussianSampler(stream(), *params.RingQ(), g, false));
        Result<SecretKey> sk = detail::GenSecretKeyFromSampler(kg, *sampler);
        EXPECT_TRUE(sk.Failed());
        if (sk.Failed()) {
          EXPECT_EQ(sk.Err().Message(),
                    "cannot GenSecretKey: every coefficient the secret distribution drew is 0, and a zero secret key "
                    "protects nothing");
        }
      }
    }
    // Negative zeros between draws of 10 (x = 3.25 from the base strip,
    // positive): a key.
    const std::vector<uint8_t> tens = {0, 0, 0, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_OK_AND_ASSIGN(auto sampler, ring::NewGaussianSampler(std::make_shared<RepeatingStream>(tens),
                                                                *params.RingQ(), DefaultXe, false));
    EXPECT_TRUE(detail::GenSecretKeyFromSampler(kg, *sampler).Ok());
  }
}

}  // namespace
}  // namespace pelorin::core::rlwe
