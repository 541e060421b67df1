/*
 * Tests the decomposer that splits a polynomial held modulo the Q chain into gadget digits and
 * writes each digit's centred value into Q rows and P rows. The parameterised property test
 * rebuilds every digit with GMP integers and checks each written word against it, then checks that
 * the digits times their gadget factors sum back to the input. The other tests pin down the sign
 * rule for one-modulus digits, the shape of the mod-up constants table, calls from several
 * threads, the fault messages for bad arguments, and the cases NewDecomposer refuses.
 */
#include "pelorin/ring/decomposer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rns_test_util.hpp"

namespace pelorin::ring {
namespace {

using namespace rnstest;  // NOLINT
using ::testing::HasSubstr;

// Degree of every ring in this file, except the 32-degree ring built only to provoke the degree
// mismatch.
constexpr int kN = 16;

// One ring pair under test: name becomes the test-name suffix through the lambda of
// INSTANTIATE_TEST_SUITE_P, and Q and P are the moduli chains of ringQ and ringP.
struct Config {
  std::string name;
  std::vector<uint64_t> Q, P;
};

class DecomposerProperty : public ::testing::TestWithParam<Config> {};

// For every level, every group size nbPi and every digit: each written row
// holds the digit's centred value modulo its prime, and the digits recombine
// (with the digit's own rows filled from the input, as the caller does) to
// the input modulo Q and to the integer sum of the centred digits modulo P.
TEST_P(DecomposerProperty, DigitsAreCentredAndRecombine) {
  const auto& Q = GetParam().Q;
  const auto& P = GetParam().P;
  const Ring rq = MakeRing(kN, Q), rp = MakeRing(kN, P);
  auto dr = NewDecomposer(rq, &rp);
  ASSERT_TRUE(dr.Ok()) << dr.Err().Message();
  const Decomposer& dec = dr.Value();
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(99);

  // Covers every level of ringQ; QL is the product q_0..q_levelQ, and each big-integer coefficient
  // is written into rows 0..levelQ as residues.
  for (int levelQ = 0; levelQ <= rq.MaxLevel(); ++levelQ) {
    const mpz_class QL = Product(Q, 0, levelQ);
    const std::vector<mpz_class> xs = Coefficients(rng, QL, kN);
    Poly p0Q(kN, rq.MaxLevel());
    const std::vector<uint64_t> qs(Q.begin(), Q.begin() + levelQ + 1);
    for (int c = 0; c < kN; ++c) SetCoeff(p0Q, qs, c, xs[static_cast<size_t>(c)]);
    // Kept to check that DecomposeAndSplit leaves its input p0Q unchanged for every digit.
    const Poly p0Before = p0Q.CopyNew();

    // nbPi runs over 1..len(P), and levelP = nbPi - 1, so the P part of each digit uses exactly
    // nbPi rows.
    for (int nbPi = 1; nbPi <= rp.ModuliChainLength(); ++nbPi) {
      const int levelP = nbPi - 1;
      // Ceiling of (levelQ + 1) / nbPi; for example, levelQ = 4 with nbPi = 2 gives 3 digits over
      // moduli {0,1}, {2,3} and {4}.
      const int digits = (levelQ + 1 + nbPi - 1) / nbPi;
      std::vector<mpz_class> sumQ(kN * (levelQ + 1)), sumP(kN * (levelP + 1)), sumZ(kN);
      for (int d = 0; d < digits; ++d) {
        // start and end are inclusive indices, and the last digit is cut at levelQ: in the
        // example, d = 2 gives start = 4 and end = min(6, 5) - 1 = 4.
        const int start = d * nbPi, end = std::min(start + nbPi, levelQ + 1) - 1;
        const mpz_class D = Product(Q, start, end);
        // g = (QL/D) * ((QL/D)^-1 mod D) is 1 modulo D and 0 modulo every other modulus of QL, so
        // the sum of digit_d * g over all digits is congruent to x modulo QL by the CRT.
        const mpz_class QoverD = QL / D;
        mpz_class inv;
        mpz_invert(inv.get_mpz_t(), QoverD.get_mpz_t(), D.get_mpz_t());
        const mpz_class g = QoverD * inv;  // gadget factor of digit d

        Poly p1Q(kN, rq.MaxLevel()), p1P(kN, rp.MaxLevel());
        dec.DecomposeAndSplit(levelQ, levelP, nbPi, d, p0Q, p1Q, p1P);
        ASSERT_TRUE(p0Q.Equal(p0Before));
        // The digit's own Q rows are filled from the input here, as a caller does, before any row
        // is checked.
        for (int j = start; j <= end; ++j) p1Q.Coeffs[static_cast<size_t>(j)] = p0Q.Coeffs[static_cast<size_t>(j)];

        for (int c = 0; c < kN; ++c) {
          // One-modulus digits count floor(q/2) itself as negative.
          mpz_class digit = Centred(xs[static_cast<size_t>(c)], D);
          if (start == end && digit == D / 2) digit -= D;
          // Integer recombination: its residue modulo QL must equal x, and its residue modulo each
          // p_k must equal what the P rows add up to.
          sumZ[static_cast<size_t>(c)] += digit * g;
          for (int j = 0; j <= levelQ; ++j) {
            const uint64_t w = p1Q.Coeffs[static_cast<size_t>(j)][static_cast<size_t>(c)];
            EXPECT_EQ(w % Q[static_cast<size_t>(j)], Mod(digit, Q[static_cast<size_t>(j)]))
                << "levelQ=" << levelQ << " nbPi=" << nbPi << " d=" << d << " c=" << c << " row " << j;
            if (start == end) {
              // The bound is inclusive because a negative digit that is a multiple of q_j may come
              // back as the word q_j itself, as the sign-rule test shows.
              EXPECT_LE(w, Q[static_cast<size_t>(j)]);
            }
            // Indexed row-major as j*kN + c; the written word, taken as an integer, times g is
            // summed so that each row's total can be reduced modulo q_j at the end.
            sumQ[static_cast<size_t>(j * kN + c)] += Z(w) * g;
          }
          for (int k = 0; k <= levelP; ++k) {
            const uint64_t w = p1P.Coeffs[static_cast<size_t>(k)][static_cast<size_t>(c)];
            EXPECT_EQ(w % P[static_cast<size_t>(k)], Mod(digit, P[static_cast<size_t>(k)]))
                << "levelQ=" << levelQ << " nbPi=" << nbPi << " d=" << d << " c=" << c << " P row " << k;
            sumP[static_cast<size_t>(k * kN + c)] += Z(w) * g;
          }
        }
      }
      // All digits of this nbPi are done, so the three sums can be compared.
      for (int c = 0; c < kN; ++c) {
        EXPECT_EQ(Mod(sumZ[static_cast<size_t>(c)], QL), Mod(xs[static_cast<size_t>(c)], QL));
        for (int j = 0; j <= levelQ; ++j) {
          EXPECT_EQ(Mod(sumQ[static_cast<size_t>(j * kN + c)], Q[static_cast<size_t>(j)]),
                    Mod(xs[static_cast<size_t>(c)], Q[static_cast<size_t>(j)]));
        }
        // The P rows must carry the integer recombination, not only the input modulo Q, so each P
        // sum is compared with sumZ modulo p_k.
        for (int k = 0; k <= levelP; ++k) {
          EXPECT_EQ(Mod(sumP[static_cast<size_t>(k * kN + c)], P[static_cast<size_t>(k)]),
                    Mod(sumZ[static_cast<size_t>(c)], P[static_cast<size_t>(k)]));
        }
      }
    }
  }
}

// The four chains vary the Q length and the number of P moduli, so nbPi reaches 1 to 4 and several
// levels end with a cut, shorter last digit.
INSTANTIATE_TEST_SUITE_P(Rings, DecomposerProperty,
                         ::testing::Values(Config{"FiveQTwoP", MixedQ(5), {kP60[0], kP60[1]}},
                                           Config{"FiveQOneP", MixedQ(5), {kP60[0]}},
                                           Config{"SixQThreeP", kQ55, {kP60[0], kP60[1], kP60[2]}},
                                           Config{"FourQ61FourP", kQ61, kP60}),
                         [](const auto& info) { return info.param.name; });

// Ring with two Q moduli and no ringP: levelQ 1, levelP -1, nbPi 1 and digit 0 make row 0 the
// whole digit.
TEST(Decomposer, OneModulusDigitSignRule) {
  // q_0 is a 61-bit prime, q_1 a 40-bit one.
  const std::vector<uint64_t> Q = {kQ61[0], kQ40[0]};
  const Ring rq = MakeRing(kN, Q);
  auto dec = NewDecomposer(rq, nullptr).Value();
  const uint64_t q = Q[0], h = q / 2;
  Poly p0(kN, 1), p1(kN, 1), none;
  // Inputs 0, h-1, h and q-1, then q-q_1 and q-2q_1, which centre to -q_1 and -2q_1.
  const uint64_t us[] = {0, h - 1, h, q - 1, q - Q[1], q - 2 * Q[1]};
  for (int c = 0; c < 6; ++c) p0.Coeffs[0][static_cast<size_t>(c)] = us[c];
  dec.DecomposeAndSplit(1, -1, 1, 0, p0, p1, none);
  // h - 1 is positive, h negative (h - q); a negative digit that is a multiple
  // of q_1 is written as the word q_1.
  const std::vector<uint64_t> want1 = {0, (h - 1) % Q[1], Q[1] - (q - h) % Q[1], Q[1] - 1, Q[1], Q[1]};
  for (int c = 0; c < 6; ++c) {
    // With a one-modulus digit, the digit's own row comes back as the input word itself.
    EXPECT_EQ(p1.Coeffs[0][static_cast<size_t>(c)], us[c]) << c;
    EXPECT_EQ(p1.Coeffs[1][static_cast<size_t>(c)], want1[static_cast<size_t>(c)]) << c;
  }
}

TEST(Decomposer, WideDigitOfZeroIsZeroAndCutDigitsUseShorterPrefix) {
  const std::vector<uint64_t> Q = MixedQ(5);
  const Ring rq = MakeRing(kN, Q), rp = MakeRing(kN, {kP60[0], kP60[1], kP60[2]});
  auto dec = NewDecomposer(rq, &rp).Value();
  // Table shape: b = 2 -> digits {2, 2, 1} moduli; b = 3 -> {3, 2}.
  const auto& t = dec.ModUpConstantsTable();
  ASSERT_EQ(t.size(), 2u);
  ASSERT_EQ(t[0].size(), 3u);
  // Each digit's entry holds one constant fewer than the digit has moduli: 1 for two moduli, 0 for
  // one, and 2 for three.
  EXPECT_EQ(t[0][0].size(), 1u);
  EXPECT_EQ(t[0][2].size(), 0u);
  ASSERT_EQ(t[1].size(), 2u);
  EXPECT_EQ(t[1][0].size(), 2u);
  EXPECT_EQ(t[1][1].size(), 1u);

  // p0 is all zeros; nbPi 3 with digit 0 covers q_0..q_2, so rows 3 and 4 and every P row must be
  // zero modulo their prime (a written modulus word also passes).
  Poly p0(kN, 4), p1Q(kN, 4), p1P(kN, 2);
  dec.DecomposeAndSplit(4, 2, 3, 0, p0, p1Q, p1P);
  for (int j : {3, 4}) {
    for (uint64_t w : p1Q.Coeffs[static_cast<size_t>(j)]) EXPECT_EQ(w % Q[static_cast<size_t>(j)], 0u);
  }
  for (int k = 0; k < 3; ++k) {
    for (uint64_t w : p1P.Coeffs[static_cast<size_t>(k)]) EXPECT_EQ(w % kP60[static_cast<size_t>(k)], 0u);
  }
}

TEST(Decomposer, SharedByThreads) {
  // No scratch in the decomposer: concurrent calls give what sequential ones give.
  const std::vector<uint64_t> Q = kQ55;
  const Ring rq = MakeRing(kN, Q), rp = MakeRing(kN, {kP60[0], kP60[1], kP60[2]});
  const Decomposer dec = NewDecomposer(rq, &rp).Value();
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(3);
  Poly p0(kN, 5);
  for (int c = 0; c < kN; ++c) SetCoeff(p0, Q, c, RandomBelow(rng, Product(Q, 0, 5)));
  std::vector<Poly> wantQ, wantP;
  // With levelQ 5 and nbPi 3 there are two digits, over moduli {0,1,2} and {3,4,5}; the sequential
  // results are the reference.
  for (int d = 0; d < 2; ++d) {
    wantQ.emplace_back(kN, 5);
    wantP.emplace_back(kN, 2);
    dec.DecomposeAndSplit(5, 2, 3, d, p0, wantQ.back(), wantP.back());
  }
  // Each thread writes only its own output pair, computing digit t%2 fifty times on the shared
  // decomposer and input.
  std::vector<Poly> gotQ(8, Poly(kN, 5)), gotP(8, Poly(kN, 2));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 50; ++rep) dec.DecomposeAndSplit(5, 2, 3, t % 2, p0, gotQ[static_cast<size_t>(t)], gotP[static_cast<size_t>(t)]);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    // Rows owned by the digit are not compared: rows 3..5 are checked for digit 0 and rows 0..2
    // for digit 1.
    for (int j = 0; j < 3; ++j) {
      const size_t row = static_cast<size_t>(t % 2 == 0 ? j + 3 : j);  // rows outside the digit
      EXPECT_EQ(gotQ[static_cast<size_t>(t)].Coeffs[row], wantQ[static_cast<size_t>(t % 2)].Coeffs[row]) << t;
    }
    EXPECT_TRUE(gotP[static_cast<size_t>(t)].Equal(wantP[static_cast<size_t>(t % 2)])) << t;
  }
}

TEST(Decomposer, Faults) {
  // ringQ has 5 moduli (max level 4) and ringP has 2 (max level 1), which sets every limit probed
  // below.
  const Ring rq = MakeRing(kN, MixedQ(5)), rp = MakeRing(kN, {kP60[0], kP60[1]});
  auto dec = NewDecomposer(rq, &rp).Value();
  auto noP = NewDecomposer(rq, nullptr).Value();
  EXPECT_EQ(noP.RingP(), nullptr);
  Poly p0(kN, 4), p1Q(kN, 4), p1P(kN, 1), none;
  // FaultMessage returns the fault's text, and an empty string when the call raises none.
  EXPECT_EQ(FaultMessage([&] { dec.DecomposeAndSplit(-1, 1, 2, 0, p0, p1Q, p1P); }), "level cannot be negative");
  EXPECT_EQ(FaultMessage([&] { dec.DecomposeAndSplit(5, 1, 2, 0, p0, p1Q, p1P); }),
            "level cannot be larger than max level");
  // levelP 2 passes the ringP limit of level 1, and it draws the same message as a Q level that is
  // too high.
  EXPECT_EQ(FaultMessage([&] { dec.DecomposeAndSplit(4, 2, 2, 0, p0, p1Q, p1P); }),
            "level cannot be larger than max level");
  // At level 4 with nbPi 2 there are only digits 0..2.
  EXPECT_THAT(FaultMessage([&] { dec.DecomposeAndSplit(4, 1, 2, 3, p0, p1Q, p1P); }), HasSubstr("digit 3 beyond"));
  EXPECT_THAT(FaultMessage([&] { dec.DecomposeAndSplit(4, 1, 3, 0, p0, p1Q, p1P); }), HasSubstr("nbPi=3 outside"));
  EXPECT_THAT(FaultMessage([&] { dec.DecomposeAndSplit(4, 1, 0, 0, p0, p1Q, p1P); }), HasSubstr("nbPi=0 outside"));
  // A levelP below nbPi-1 is accepted without a fault.
  EXPECT_EQ(FaultMessage([&] { dec.DecomposeAndSplit(4, 0, 2, 0, p0, p1Q, p1P); }), "");
  EXPECT_EQ(FaultMessage([&] { dec.DecomposeAndSplit(4, 1, 1, 0, p0, p1Q, p1P); }), "");
  // Without ringP, any levelP of 0 or more is refused, and nbPi can only be 1.
  EXPECT_THAT(FaultMessage([&] { noP.DecomposeAndSplit(4, 0, 1, 0, p0, p1Q, none); }), HasSubstr("without ringP"));
  EXPECT_THAT(FaultMessage([&] { noP.DecomposeAndSplit(4, -1, 2, 0, p0, p1Q, none); }), HasSubstr("outside 1..1"));
  // The output rows are checked against levelP: p1P needs levelP+1 rows, and p0Q needs levelQ+1.
  EXPECT_THAT(FaultMessage([&] { dec.DecomposeAndSplit(4, 1, 2, 0, p0, p1Q, none); }), HasSubstr("p1P has 0 rows"));
  Poly small(kN, 1);
  EXPECT_THAT(FaultMessage([&] { dec.DecomposeAndSplit(4, 1, 2, 1, small, p1Q, p1P); }), HasSubstr("p0Q has 2 rows"));
}

TEST(Decomposer, ConstructionRefusals) {
  const std::vector<uint64_t> many = SmallPrimes(66);
  const Ring q33 = MakeRing(kN, std::vector<uint64_t>(many.begin(), many.begin() + 33));
  const Ring p33 = MakeRing(kN, std::vector<uint64_t>(many.begin() + 33, many.begin() + 66));
  // With 33 P moduli, nbPi can reach 33, so a single digit could span all 33 Q moduli, one past
  // the limit in the message.
  auto e = NewDecomposer(q33, &p33);
  ASSERT_FALSE(e.Ok());
  EXPECT_EQ(e.Err().Message(), "cannot NewDecomposer: digits of 33 moduli, at most 32 are supported");
  // Many P moduli are fine while the digits stay short.
  const Ring q3 = MakeRing(kN, MixedQ(3));
  // With three Q moduli, no digit can be longer than three whatever nbPi is; without ringP, digits
  // hold one modulus.
  EXPECT_TRUE(NewDecomposer(q3, &p33).Ok());
  EXPECT_TRUE(NewDecomposer(q33, nullptr).Ok());
  const Ring p32 = MakeRing(32, {kP60[0]});
  // The degrees must match, and no modulus may appear in both chains.
  EXPECT_THAT(NewDecomposer(q3, &p32).Err().Message(), HasSubstr("different degrees"));
  const Ring shared = MakeRing(kN, {MixedQ(3)[1]});
  EXPECT_THAT(NewDecomposer(q3, &shared).Err().Message(), HasSubstr("in both ringQ and ringP"));
}

}  // namespace
}  // namespace pelorin::ring
