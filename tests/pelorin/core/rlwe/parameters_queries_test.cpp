/*
 * Tests the read-only queries of Parameters: Galois element arithmetic and its discrete logarithm,
 * the values of an empty set, secret Hamming weight and fresh-noise estimates, modulus-chain
 * accessors and sizes, overflow margins, bit-size rounding, and equality with scales. Make and
 * Primes build parameter sets from explicit or generated moduli and stop the test when
 * construction fails. Pow5 is a brute-force reference for Galois elements.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/primes.hpp"
#include "phase_test_util.hpp"
#include "testing/result.hpp"

namespace pelorin::core::rlwe {
namespace {

using ring::DiscreteGaussian;
using ring::Ternary;

// The largest prime below 2^60 that is 1 mod 32.
constexpr uint64_t kBelow2To60 = 1152921504606845473ULL;

// Used only at LogN 14, where the test below expects NthRoot 32768.
const std::vector<uint64_t> kQ14 = {36028797017456641ULL, 1099512938497ULL, 1099514314753ULL};

// An omitted p leaves the literal without a P chain, and the default xs matches an untouched
// literal field.
Parameters Make(int64_t logN, std::vector<uint64_t> q, std::optional<std::vector<uint64_t>> p = {},
                ring::Type t = ring::Type::Standard, ring::DistributionParameters xs = {}) {
  ParametersLiteral lit;
  lit.LogN = logN;
  lit.Q = std::move(q);
  lit.P = std::move(p);
  lit.RingType = t;
  lit.Xs = xs;
  return testhelp::ValueOrStop(NewParametersFromLiteral(lit));
}

// Generated primes of the given sizes for LogN 4 (standard ring).
std::vector<uint64_t> Primes(std::vector<int64_t> sizes) {
  // LogNthRoot 5 is LogN + 1 for the standard ring at LogN 4. No P sizes are given, and Q is
  // dereferenced, so sizes must not be empty.
  return *testhelp::ValueOrStop(GenModuli(5, sizes, {})).Q;
}

// 5^k mod n by repeated multiplication.
uint64_t Pow5(uint64_t k, uint64_t n) {
  uint64_t r = 1;
  // The loop runs k times and reduces after each step, so r * 5 stays below 5n and never overflows
  // for the small n used here.
  for (uint64_t i = 0; i < k; ++i) r = (r * 5) % n;
  return r;
}

TEST(ParameterQueries, GaloisElementsLogN14) {
  const Parameters params = Make(14, kQ14);
  EXPECT_EQ(params.N(), 16384);
  EXPECT_EQ(params.NthRoot(), 32768u);
  EXPECT_EQ(params.LogNthRoot(), 15);
  EXPECT_EQ(params.GaloisElement(0), 1u);
  EXPECT_EQ(params.GaloisElement(1), 5u);
  // The element for -1 is the modular inverse of 5.
  EXPECT_EQ(params.GaloisElement(-1), params.ModInvGaloisElement(5));
  // 32767 is NthRoot - 1, which is -1 mod 2N.
  EXPECT_EQ(params.GaloisElementOrderTwoOrthogonalSubgroup(), 32767u);

  const uint64_t n = params.NthRoot();
  for (int64_t k : {int64_t{2}, int64_t{3}, int64_t{100}, int64_t{8191}, int64_t{-7}, int64_t{40000}}) {
    // C++ % keeps the sign of k, so the exponent is normalised into [0, n): -7 becomes 32761 and
    // 40000 becomes 7232.
    const uint64_t want = Pow5(static_cast<uint64_t>(((k % int64_t(n)) + int64_t(n)) % int64_t(n)), n);
    EXPECT_EQ(params.GaloisElement(k), want) << k;
    EXPECT_EQ(params.ModInvGaloisElement(params.GaloisElement(k)), params.GaloisElement(-k));
    // Both factors are below 2^15, so the product fits easily before reduction.
    EXPECT_EQ((params.GaloisElement(k) * params.ModInvGaloisElement(params.GaloisElement(k))) % n, 1u);
  }
  EXPECT_EQ(params.GaloisElements(std::vector<int64_t>{0, 1, 2}), (std::vector<uint64_t>{1, 5, 25}));

  // The discrete logarithm inverts GaloisElement over [0, NthRoot/4).
  for (int64_t k = 0; k < static_cast<int64_t>(n / 4); ++k) {
    // 5 generates a subgroup of order NthRoot/4 (8192 here), so every exponent in range maps to a
    // distinct element. ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(params.SolveDiscreteLogGaloisElement(params.GaloisElement(k)), k);
  }
  EXPECT_EQ(params.SolveDiscreteLogGaloisElement(1), 0);
  // -1 is not a power of 5, and for it the solver is expected to return NthRoot/8, here 4096.
  EXPECT_EQ(params.SolveDiscreteLogGaloisElement(n - 1), static_cast<int64_t>(n / 8));
}

TEST(ParameterQueries, ConjugateInvariantGalois) {
  // For the conjugate-invariant ring at LogN 4, NthRoot is 2^(LogN+2) = 64, and 193 and 257 are
  // both 1 mod 64.
  const Parameters params = Make(4, {193, 257}, {}, ring::Type::ConjugateInvariant);
  EXPECT_EQ(params.NthRoot(), 64u);
  EXPECT_EQ(params.LogNthRoot(), 6);
  EXPECT_EQ(params.GaloisElement(1), 5u);
  // This ring type refuses the orthogonal-subgroup element with the exact message checked below.
  try {
    (void)params.GaloisElementOrderTwoOrthogonalSubgroup();
    FAIL();
  } catch (const utils::Fault& f) {
    EXPECT_STREQ(f.what(), "Cannot generate GaloisElementInverse if ringType is ConjugateInvariant");
  }
  // 16 is NthRoot/4 for this ring.
  for (int64_t k = 0; k < 16; ++k) EXPECT_EQ(params.SolveDiscreteLogGaloisElement(params.GaloisElement(k)), k);
}

TEST(ParameterQueries, EmptyParameters) {
  // A default-constructed set has no rings. QBigInt is the empty product 1, the margins report -1,
  // and GaloisElement throws.
  const Parameters empty;
  EXPECT_EQ(empty.NthRoot(), 0u);
  EXPECT_EQ(empty.LogNthRoot(), 64);
  EXPECT_EQ(empty.QiOverflowMargin(0), -1);
  EXPECT_EQ(empty.PiOverflowMargin(0), -1);
  EXPECT_EQ(empty.QBigInt(), 1);
  EXPECT_THROW((void)empty.GaloisElement(1), utils::Fault);
}

TEST(ParameterQueries, HammingWeightAndFreshNoise) {
  // The default ternary secret at N = 16384 gives 2/3 * 16384 = 10922.67, rounded up to 10923.
  EXPECT_EQ(Make(14, kQ14).XsHammingWeight(), 10923);
  // A fixed-weight ternary reports its H directly.
  EXPECT_EQ(Make(4, {193}, {}, ring::Type::Standard, Ternary{0, 192}).XsHammingWeight(), 192);
  // ceil((3.2 * 16) * sqrt(2/pi)) = ceil(40.85...)
  EXPECT_EQ(Make(4, {193}, {}, ring::Type::Standard, DiscreteGaussian{3.2, 19.2}).XsHammingWeight(), 41);
}

// NoiseFreshPK predicts the standard deviation of the error in a fresh
// public-key encryption: with P moduli the rounding by P dominates, without
// them the key's and the encryption's Gaussian errors. The prediction must be
// within a factor 2 of the error measured on real encryptions (the model
// leaves out smaller terms, such as the mask's product with the key's error,
// so it may be up to about 1.4 times too small).
TEST(ParameterQueries, FreshPublicKeyNoiseMatchesMeasurement) {
  struct Case {
    const char* name;
    ring::Type type;
    std::vector<int64_t> logP;
  };
  const Case cases[] = {
      {"standard with P", ring::Type::Standard, {55}},
      {"standard without P", ring::Type::Standard, {}},
      {"conjugate invariant with P", ring::Type::ConjugateInvariant, {55}},
      {"conjugate invariant without P", ring::Type::ConjugateInvariant, {}},
  };
  constexpr int kEncryptions = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParametersLiteral lit;
    lit.LogN = 5;
    lit.LogQ = std::vector<int64_t>{50, 45};
    // An empty logP leaves LogP unset, so those cases have no P chain.
    if (!c.logP.empty()) lit.LogP = c.logP;
    lit.RingType = c.type;
    // A weight of 11 out of N = 32 coefficients.
    lit.Xs = Ternary{0, 11};
    lit.NTTFlag = true;
    const Parameters params = testhelp::ValueOrStop(NewParametersFromLiteral(lit));
    KeyGenerator kg = NewKeyGenerator(params);
    const SecretKey sk = kg.GenSecretKeyNew().Value();
    const PublicKey pk = kg.GenPublicKeyNew(sk);
    Encryptor enc = testhelp::ValueOrStop(NewEncryptor(params, pk));

    double sumSq = 0;
    size_t n = 0;
    for (int k = 0; k < kEncryptions; ++k) {
      Ciphertext ct = NewCiphertext(params, 1, params.MaxLevel());
      ASSERT_FALSE(enc.EncryptZero(ct));
      // Decrypting a zero encryption leaves only error, so each centred coefficient of the phase
      // is one error sample.
      for (const mpz_class& e : phasetest::Centred(params, phasetest::Phase(params, ct, sk.Value.Q), ct.Level())) {
        ASSERT_LT(mpz_sizeinbase(e.get_mpz_t(), 2), 20u);  // an error, not a wrong decryption
        sumSq += e.get_d() * e.get_d();
        ++n;
      }
    }
    // Root mean square over every coefficient of all eight encryptions.
    const double measured = std::sqrt(sumSq / static_cast<double>(n));
    const double predicted = params.NoiseFreshPK();
    EXPECT_GT(measured, predicted / 2) << "measured " << measured << ", predicted " << predicted;
    EXPECT_LT(measured, predicted * 2) << "measured " << measured << ", predicted " << predicted;
  }
}

TEST(ParameterQueries, ChainsAndSizes) {
  // 60 bits (just below 2^60), then two generated 40-bit primes.
  std::vector<uint64_t> q = {kBelow2To60};
  for (uint64_t x : Primes({40, 40})) q.push_back(x);
  const std::vector<uint64_t> p = {0x1fffffffffe00001ULL};  // 61 bits, 1 mod 2^17
  const Parameters params = Make(4, q, p);
  EXPECT_EQ(params.Q(), q);
  EXPECT_EQ(params.P(), p);
  EXPECT_EQ(params.QP(), (std::vector<uint64_t>{q[0], q[1], q[2], p[0]}));
  EXPECT_EQ(params.QCount(), 3);
  EXPECT_EQ(params.PCount(), 1);
  EXPECT_EQ(params.QPCount(), 4);
  EXPECT_EQ(params.MaxLevel(), 2);
  EXPECT_EQ(params.MaxLevelQ(), 2);
  EXPECT_EQ(params.MaxLevelP(), 0);
  mpz_class qBig = 1;
  for (uint64_t x : q) qBig *= mpz_class(std::to_string(x));
  EXPECT_EQ(params.QBigInt(), qBig);
  EXPECT_EQ(params.PBigInt(), mpz_class(std::to_string(p[0])));
  EXPECT_EQ(params.QPBigInt(), qBig * params.PBigInt());
  EXPECT_EQ(params.LogQi(), (std::vector<int>{60, 40, 40}));
  EXPECT_EQ(params.LogPi(), (std::vector<int>{61}));
  EXPECT_DOUBLE_EQ(params.LogQ(), std::log2(double(q[0])) + std::log2(double(q[1])) + std::log2(double(q[2])));
  EXPECT_EQ(params.LogQP(), params.LogQ() + params.LogP());

  // With P at level 0, the 61-bit P modulus dominates. levelP -1 excludes P, leaving the 60-bit
  // q0. Out-of-range levels throw.
  EXPECT_EQ(params.MaxBit(0, 0), 61);
  EXPECT_EQ(params.MaxBit(2, -1), 60);
  EXPECT_EQ(Make(4, q).MaxBit(0, 0), 60);
  EXPECT_THROW((void)params.MaxBit(3, 0), utils::Fault);
  EXPECT_THROW((void)params.MaxBit(0, 1), utils::Fault);

  for (int levelQ : {0, 2}) {
    // With base 20, 60 bits take 3 digits and each 40-bit modulus takes 2. The result is the same
    // at levelQ 0 and 2.
    EXPECT_EQ(params.BaseTwoDecompositionVectorSize(levelQ, 0, 20), (std::vector<int>{3, 2, 2}));
  }
  EXPECT_EQ(params.BaseTwoDecompositionVectorSize(2, 1, 20), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(params.BaseTwoDecompositionVectorSize(2, -1, 0), (std::vector<int>{1, 1, 1}));
  // Six Q moduli split into groups of levelP + 1: 6/2 = 3 and 6/1 = 6. levelP -1 behaves like 0.
  EXPECT_EQ(params.BaseRNSDecompositionVectorSize(5, 1), 3);
  EXPECT_EQ(params.BaseRNSDecompositionVectorSize(5, 0), 6);
  EXPECT_EQ(params.BaseRNSDecompositionVectorSize(5, -1), 6);

  // No levels gives (MaxLevelQ, MaxLevelP). One entry replaces only levelQ, and entries past the
  // second are ignored.
  EXPECT_EQ(params.UnpackLevelParams({}), std::make_pair(2, 0));
  EXPECT_EQ(params.UnpackLevelParams(std::vector<int>{1}), std::make_pair(1, 0));
  EXPECT_EQ(params.UnpackLevelParams(std::vector<int>{1, -1, 7}), std::make_pair(1, -1));
}

TEST(ParameterQueries, OverflowMargins) {
  // The first modulus is just below 2^60.
  const std::vector<uint64_t> q = {kBelow2To60, Primes({40})[0]};
  const Parameters params = Make(4, q, std::vector<uint64_t>{193});
  // The margin at a level divides 2^64 by the largest modulus up to that level. q0 is just below
  // 2^60, so both levels give 16, not 2^24 for the 40-bit prime.
  EXPECT_EQ(params.QiOverflowMargin(0), 16);
  EXPECT_EQ(params.QiOverflowMargin(1), 16);
  EXPECT_EQ(params.PiOverflowMargin(0), static_cast<int64_t>(std::ldexp(1.0, 64) / 193.0));
  EXPECT_EQ(Make(4, q).PiOverflowMargin(0), -1);
  try {
    (void)params.QiOverflowMargin(-1);
    FAIL();
  } catch (const utils::Fault& f) {
    EXPECT_STREQ(f.what(), "slices.Max: empty list");
  }
  EXPECT_THROW((void)params.QiOverflowMargin(2), utils::Fault);
}

TEST(ParameterQueries, LogQiRounding) {
  // Just below 2^40, and just above 2^40.5 (both 1 mod 32).
  const uint64_t below = 1099510054913ULL;   // 2^40 + 1 - 48 * 2^15
  const uint64_t above = 1554944256097ULL;   // log2 = 40.5000000001
  ASSERT_TRUE(ring::IsPrime(below));
  ASSERT_TRUE(ring::IsPrime(above));
  // LogQi rounds log2 to the nearest integer: just below 2^40 gives 40, and 40.5000000001 gives
  // 41.
  EXPECT_EQ(Make(4, {below, above}).LogQi(), (std::vector<int>{40, 41}));
}

TEST(ParameterQueries, EqualityAndScales) {
  ParametersLiteral lit;
  lit.LogN = 4;
  lit.Q = std::vector<uint64_t>{193, 257};
  lit.DefaultScale = NewScaleModT(1024, 17);
  const Parameters a = NewParametersFromLiteral(lit).Value();
  lit.DefaultScale = NewScale(1024);
  const Parameters b = NewParametersFromLiteral(lit).Value();
  EXPECT_TRUE(a.Equal(b));  // scale moduli are not compared

  // A scale made by a parameter set takes the modulus of its default scale, here 17. Equal ignores
  // Mod.
  const Scale s = a.NewScale(5);
  ASSERT_TRUE(s.Mod.has_value());
  EXPECT_EQ(*s.Mod, 17);
  EXPECT_TRUE(s.Equal(NewScale(5)));
  EXPECT_FALSE(b.NewScale(5.0).Mod.has_value());

  // Each change is applied to a copy of lit, whose default scale is now NewScale(1024), so an
  // unchanged copy rebuilds b.
  const auto differs = [&](auto change) {
    ParametersLiteral l = lit;
    change(l);
    return !NewParametersFromLiteral(l).Value().Equal(b);
  };
  EXPECT_TRUE(differs([](ParametersLiteral& l) { l.NTTFlag = true; }));
  EXPECT_TRUE(differs([](ParametersLiteral& l) { l.DefaultScale = NewScale(1025); }));
  EXPECT_TRUE(differs([](ParametersLiteral& l) { l.Q = std::vector<uint64_t>{193}; }));
  EXPECT_TRUE(differs([](ParametersLiteral& l) { l.P = std::vector<uint64_t>{449}; }));
  EXPECT_TRUE(differs([](ParametersLiteral& l) { l.LogN = 5; }));
  EXPECT_TRUE(differs([](ParametersLiteral& l) { l.Xs = ring::Ternary{0, 5}; }));
  EXPECT_TRUE(differs([](ParametersLiteral& l) { l.Xe = ring::DiscreteGaussian{3.2, 20}; }));
  EXPECT_TRUE(differs([](ParametersLiteral& l) { l.RingType = ring::Type::ConjugateInvariant; }));
  EXPECT_FALSE(differs([](ParametersLiteral&) {}));
}

}  // namespace
}  // namespace pelorin::core::rlwe
