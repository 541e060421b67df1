// Monomials, big-integer conversions, the canonical equality test and the
// JSON description of a ring.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "arith_test_util.hpp"
#include "pelorin/ring/primes.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {
namespace {

using arithtest::kQ40;
using arithtest::kQ61a;
using arithtest::kQ61b;
using arithtest::MakeRing;
using arithtest::Mod;
using arithtest::Z;

// Garner's reconstruction, independent of the ring's CRT constants.
mpz_class Garner(const std::vector<uint64_t>& residues, const std::vector<uint64_t>& moduli) {
  // Mixed-radix build-up: x stays below M, the product of the moduli used so far. Each step adds
  // M*t with t in [0, q_i) such that x + M*t = r_i mod q_i. Example with moduli 3, 5 and residues
  // 2, 1: inv of 3 mod 5 is 2, t = (1-2)*2 mod 5 = 3, x = 2 + 3*3 = 11.
  mpz_class x = Z(residues[0]), M = Z(moduli[0]);
  for (size_t i = 1; i < residues.size(); ++i) {
    const mpz_class qi = Z(moduli[i]);
    mpz_class inv, t;
    mpz_invert(inv.get_mpz_t(), mpz_class(M % qi).get_mpz_t(), qi.get_mpz_t());
    t = (Z(residues[i]) - x) * inv;
    mpz_fdiv_r(t.get_mpz_t(), t.get_mpz_t(), qi.get_mpz_t());
    x += M * t;
    M *= qi;
  }
  return x;
}

TEST(Monomial, Cases) {
  const Ring r = MakeRing(8, {97, 193});
  struct Case {
    int64_t k;
    size_t pos;
    bool negated;
  };
  // Cases follow X^8 = -1. k = 8 gives -1 at position 0, and k = -1 gives -X^7. k = 19 = 2*8+3
  // gives +X^3, since X^16 = 1. k = -9 gives (-1)(-X^7) = +X^7, and INT64_MIN, a multiple of 16,
  // gives +1. A negated coefficient is stored as q-1 in every row.
  for (const Case c : {Case{0, 0, false}, Case{8, 0, true}, Case{-1, 7, true}, Case{2 * 8 + 3, 3, false},
                       Case{5, 5, false}, Case{-16, 0, false}, Case{-9, 7, false}, Case{INT64_MIN, 0, false}}) {
    const Poly p = r.NewMonomialXi(c.k);
    ASSERT_EQ(p.Level(), 1);
    for (int i = 0; i <= 1; ++i) {
      std::vector<uint64_t> want(8, 0);
      want[c.pos] = c.negated ? r.SubRings()[i]->Modulus - 1 : 1;
      EXPECT_EQ(p.Coeffs[i], want) << "k = " << c.k;
    }
  }
}

TEST(Bigint, ReconstructionMatchesGarner) {
  const std::vector<uint64_t> moduli = {kQ61a, kQ61b, kQ40};
  const Ring r = MakeRing(16, moduli);
  std::mt19937_64 rng(4);
  const Poly p = arithtest::RandomPoly(r, rng);
  const mpz_class Q = r.ModulusAtLevel()[2];

  std::vector<mpz_class> out;
  r.PolyToBigint(p, 1, out);
  ASSERT_EQ(out.size(), 16u);
  for (size_t j = 0; j < 16; ++j) {
    const mpz_class want = Garner({p.Coeffs[0][j], p.Coeffs[1][j], p.Coeffs[2][j]}, moduli);
    EXPECT_EQ(out[j], want) << j;
  }
  // Gap 2: coefficients 0, 2, 4, ...; gap 3: ceil(16/3) = 6 outputs.
  std::vector<mpz_class> gap2, gap3;
  // The gap keeps coefficients 0, gap, 2*gap, ..., so 16 inputs give ceil(16/gap) outputs: 8 for
  // gap 2 and 6 for gap 3. A gap of 0 faults.
  r.PolyToBigint(p, 2, gap2);
  r.PolyToBigint(p, 3, gap3);
  ASSERT_EQ(gap2.size(), 8u);
  ASSERT_EQ(gap3.size(), 6u);
  for (size_t m = 0; m < 8; ++m) EXPECT_EQ(gap2[m], out[2 * m]);
  for (size_t m = 0; m < 6; ++m) EXPECT_EQ(gap3[m], out[3 * m]);
  // A level-0 view returns the row-0 residues.
  r.AtLevel(0).PolyToBigint(p, 1, out);
  for (size_t j = 0; j < 16; ++j) EXPECT_EQ(out[j], Z(p.Coeffs[0][j]));
  // Text.
  const auto text = r.PolyToString(p);
  ASSERT_EQ(text.size(), 16u);
  EXPECT_EQ(text[5], Garner({p.Coeffs[0][5], p.Coeffs[1][5], p.Coeffs[2][5]}, moduli).get_str());
  EXPECT_THROW(r.PolyToBigint(p, 0, out), utils::Fault);
}

TEST(Bigint, SetCoefficientsAndCentredRoundTrip) {
  const std::vector<uint64_t> moduli = {kQ61a, kQ61b, 97};
  const Ring r = MakeRing(8, moduli);
  const mpz_class Q = r.ModulusAtLevel()[2];
  const mpz_class half = Q / 2;  // floor(Q/2)
  // These values straddle the centring threshold. floor(Q/2) and -(floor(Q/2)+1) hit it from both
  // sides, and -2^130 has to be reduced first.
  const std::vector<mpz_class> coeffs = {0, 1, -1, half, half - 1, -(half + 1), Q - 1, -(mpz_class(1) << 130)};
  Poly p = r.NewPoly();
  r.SetCoefficientsBigint(coeffs, p);
  for (int i = 0; i <= 2; ++i)
    for (size_t j = 0; j < coeffs.size(); ++j) EXPECT_EQ(p.Coeffs[i][j], Mod(coeffs[j], moduli[i]));

  std::vector<mpz_class> centred(8);
  r.PolyToBigintCentered(p, 1, centred);
  EXPECT_EQ(centred[0], 0);
  EXPECT_EQ(centred[1], 1);
  EXPECT_EQ(centred[2], -1);
  EXPECT_EQ(centred[3], half - Q);  // floor(Q/2) maps to floor(Q/2) - Q
  EXPECT_EQ(centred[4], half - 1);  // and floor(Q/2) - 1 to itself
  // For odd Q = 2h+1, -(h+1) reduces to h, and h centres to h - Q = -(h+1), so the value
  // round-trips.
  EXPECT_EQ(centred[5], -(half + 1));
  EXPECT_EQ(centred[6], -1);
  mpz_class big;  // -2^130 reduced modulo Q, then centred
  mpz_fdiv_r(big.get_mpz_t(), mpz_class(-(mpz_class(1) << 130)).get_mpz_t(), Q.get_mpz_t());
  // Same threshold as the centring under test: residues at or above floor(Q/2) become negative.
  if (big >= half) big -= Q;
  EXPECT_EQ(centred[7], big);
  // Fewer coefficients than N leave the rest alone.
  Poly q = r.NewPoly();
  q.Coeffs[0][7] = 42;
  // A list shorter than N writes only its own coefficients: coefficient 0 becomes 5 and
  // coefficient 7 keeps 42.
  r.SetCoefficientsBigint(std::vector<mpz_class>{5}, q);
  EXPECT_EQ(q.Coeffs[0][0], 5u);
  EXPECT_EQ(q.Coeffs[0][7], 42u);
}

TEST(Bigint, Log2OfStandardDeviation) {
  const Ring r = MakeRing(8, {97, 193});
  Poly p = r.NewPoly();
  // An all-zero polynomial has standard deviation 0, whose log2 is -infinity.
  EXPECT_EQ(r.Log2OfStandardDeviation(p), -INFINITY);
  r.SetCoefficientsBigint(std::vector<mpz_class>{1, -1, 1, -1, 1, -1, 1, -1}, p);
  // Sample variance divides by N-1 = 7. For +-1 the mean is 0 and the squares sum to 8, giving
  // 8/7. For 0..7 the mean is 3.5 and the squared deviations sum to 42, giving 6.
  EXPECT_NEAR(r.Log2OfStandardDeviation(p), 0.5 * std::log2(8.0 / 7.0), 1e-12);
  r.SetCoefficientsBigint(std::vector<mpz_class>{0, 1, 2, 3, 4, 5, 6, 7}, p);
  EXPECT_NEAR(r.Log2OfStandardDeviation(p), 0.5 * std::log2(6.0), 1e-12);  // variance 42/7
}

TEST(Equal, ComparesCanonicalResiduesWithoutChangingTheInputs) {
  const Ring r = MakeRing(8, {97, 193});
  Poly a = r.NewPoly(), b = r.NewPoly();
  // 98 = 1 mod 97 and 193 = 0 mod 193, so a and b agree as residues though not word for word.
  a.Coeffs[0][3] = 97 + 1;
  b.Coeffs[0][3] = 1;
  a.Coeffs[1][0] = 193;  // a lazy zero
  EXPECT_TRUE(r.Equal(a, b));
  EXPECT_EQ(a.Coeffs[0][3], 98u);  // unchanged
  EXPECT_EQ(a.Coeffs[1][0], 193u);
  b.Coeffs[1][5] = 2;
  EXPECT_FALSE(r.Equal(a, b));
  // Rows of different lengths: false.
  Poly c = r.NewPoly();
  c.Coeffs[0].resize(16);
  EXPECT_FALSE(r.Equal(a, c));
  // Different row counts: false. Rows above the ring's level compare exactly.
  EXPECT_FALSE(r.Equal(a, Poly(8, 0)));
  Poly x(8, 1), y(8, 1);
  x.Coeffs[1][0] = 193;
  // Rows above the view's level are compared word for word. At level 0, row 1 holds 193 against 0
  // and differs, while the full ring reduces row 1 and finds them equal.
  EXPECT_FALSE(r.AtLevel(0).Equal(x, y));
  EXPECT_TRUE(r.Equal(x, y));
}

// ---- JSON description ----

std::span<const uint8_t> Bytes(const std::string& s) {
  // A view over the string's own bytes, not a copy, so the string must outlive its use.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Description, KnownAnswerBytes) {
  // Expected texts written by Python's json.dumps(separators=(',', ':')) over
  // independently computed factors and smallest primitive roots >= 3.
  struct Case {
    int N;
    std::vector<uint64_t> moduli;
    Type type;
    std::string want;
  };
  const Case cases[] = {
      {8, {97}, Type::Standard, R"([{"Type":0,"LogN":3,"NthRoot":2,"Modulus":97,"Factors":[2,3],"PrimitiveRoot":5}])"},
      {8, {97, 193}, Type::ConjugateInvariant,
       R"([{"Type":1,"LogN":3,"NthRoot":4,"Modulus":97,"Factors":[2,3],"PrimitiveRoot":5},)"
       R"({"Type":1,"LogN":3,"NthRoot":4,"Modulus":193,"Factors":[2,3],"PrimitiveRoot":5}])"},
      {16, {kQ61a}, Type::Standard,
       R"([{"Type":0,"LogN":4,"NthRoot":2,"Modulus":2305843009211596801,"Factors":[2,3,5,11,17,31,41,61681],)"
       R"("PrimitiveRoot":37}])"},
  };
  for (const Case& c : cases) {
    // NthRoot is written as a multiple of N: 2 for Standard and 4 for ConjugateInvariant. A
    // level-0 view still writes every modulus, and reading it back gives level = count - 1.
    const Ring r = MakeRing(c.N, c.moduli, c.type).AtLevel(0);  // the level is not part of it
    auto js = r.MarshalJSON();
    ASSERT_TRUE(js.Ok());
    EXPECT_EQ(js.Value(), c.want);
    auto bin = r.MarshalBinary();
    ASSERT_TRUE(bin.Ok());
    EXPECT_EQ(std::string(bin.Value().begin(), bin.Value().end()), c.want);

    Ring back;
    // UnmarshalJSON returns an Error that tests false on success. The rebuilt tables, factors and
    // constants must equal those of the ring written out.
    ASSERT_FALSE(back.UnmarshalJSON(Bytes(c.want))) << c.want;
    EXPECT_EQ(back.Level(), static_cast<int>(c.moduli.size()) - 1);
    EXPECT_EQ(back.ModuliChain(), c.moduli);
    EXPECT_EQ(back.Type(), c.type);
    EXPECT_EQ(back.N(), c.N);
    for (size_t i = 0; i < c.moduli.size(); ++i) {
      const SubRing& a = *back.SubRings()[i];
      const SubRing& b = *r.SubRings()[i];
      EXPECT_EQ(a.Table->PrimitiveRoot, b.Table->PrimitiveRoot);
      EXPECT_EQ(a.Table->RootsForward, b.Table->RootsForward);
      EXPECT_EQ(a.Table->RootsBackward, b.Table->RootsBackward);
      EXPECT_EQ(a.Table->NInv, b.Table->NInv);
      EXPECT_EQ(*a.Factors, *b.Factors);
    }
    EXPECT_EQ(back.RescaleConstants(), r.RescaleConstants());
    EXPECT_EQ(back.ModulusAtLevel(), r.ModulusAtLevel());
    Ring viaBinary;
    ASSERT_FALSE(viaBinary.UnmarshalBinary(bin.Value()));
    EXPECT_EQ(viaBinary.MarshalJSON().Value(), c.want);
  }
}

TEST(Description, RefusalsLeaveTheReceiverUnchanged) {
  // Builds one sub-ring object, with ratio as NthRoot/N.
  auto lit = [](int type, int logN, int ratio, uint64_t q, const std::string& factors, uint64_t root) {
    return fmt::format(R"({{"Type":{},"LogN":{},"NthRoot":{},"Modulus":{},"Factors":{},"PrimitiveRoot":{}}})", type,
                       logN, ratio, q, factors, root);
  };
  const std::string ok97 = lit(0, 3, 2, 97, "[2,3]", 5);
  struct Case {
    std::string json;
    std::string want;  // the error text (a prefix for the reader's own errors)
  };
  // Examples: ratio 6 is not a power of two. Ratio 128 makes NthRoot 1024, and 97-1 = 96 is not a
  // multiple of it. LogN 20 with ratio 8 gives 2^23, above 2^22.
  const Case cases[] = {
      {"[" + ok97 + "," + lit(0, 4, 2, 193, "[2,3]", 5) + "]",
       "invalid SubRings: all SubRings must have the same ring degree and NthRoot"},
      {"[" + ok97 + "," + lit(0, 3, 4, 193, "[2,3]", 5) + "]",
       "invalid SubRings: all SubRings must have the same ring degree and NthRoot"},
      {"[" + lit(2, 3, 2, 97, "[2,3]", 5) + "]", "invalid ring type"},
      {"[" + lit(1, 3, 2, 97, "[2,3]", 5) + "]", "invalid ring type: NthRoot must be at least 4N but is 2N"},
      {"[" + lit(0, 3, 1, 97, "[2,3]", 5) + "]", "invalid ring type: NthRoot must be at least 2N but is 1N"},
      {"[" + lit(0, 3, 6, 97, "[2,3]", 5) + "]", "invalid ring type: NthRoot must be a power of two times N but is 6N"},
      {"[" + lit(0, 3, 128, 97, "[2,3]", 5) + "]", "invalid modulus: 97 != 1 mod NthRoot)"},
      {"[" + lit(0, 20, 8, 97, "[2,3]", 5) + "]", "invalid ring type: NthRoot = 8388608 is larger than 2^22"},
      {"[" + lit(0, 2, 2, 97, "[2,3]", 5) + "]", "invalid ring degree: LogN must be between 3 and 20 but is 2"},
      {"[" + lit(0, 21, 2, 97, "[2,3]", 5) + "]", "invalid ring degree: LogN must be between 3 and 20 but is 21"},
      {"[" + lit(0, 3, 2, 0, "[2,3]", 5) + "]", "invalid t parameters (missing)"},
      {"[" + ok97 + "," + ok97 + "]", "invalid ModuliChain (moduli are not distinct)"},
      {"[" + lit(0, 3, 2, 17 * 113, "[2,3]", 5) + "]", "invalid modulus: 1921 is not prime)"},
      {"[" + lit(0, 3, 2, 97, "[2,3]", 4) + "]", "invalid primitive root"},  // 4 is a square
      {"[" + lit(0, 3, 2, 97, "[2]", 5) + "]", "incomplete factor list"},
      {"[" + lit(0, 3, 2, 97, "[]", 5) + "]", "incomplete factor list"},
      {"[" + lit(0, 3, 2, 97, "null", 0) + "]", "incomplete factor list"},
      {"[" + lit(0, 3, 2, 97, "[6]", 0) + "]", "composite factor"},
      {"[]", "invalid ring description: it holds no sub-ring"},
      {"null", "invalid ring description: it holds no sub-ring"},
      {R"([{"Type":0,"LogN":300}])",
       "json: cannot unmarshal number 300 into Go struct field subRingParametersLiteral.LogN of type uint8"},
      {R"([{"Type":0,"LogN":-3}])",
       "json: cannot unmarshal number -3 into Go struct field subRingParametersLiteral.LogN of type uint8"},
      {R"([{"Type":0,"LogN":"3"}])",
       "json: cannot unmarshal string into Go struct field subRingParametersLiteral.LogN of type uint8"},
      {R"([{"Modulus":1.5}])",
       "json: cannot unmarshal number 1.5 into Go struct field subRingParametersLiteral.Modulus of type uint64"},
      {R"({"Type":0})", "json: cannot unmarshal object into Go value of type ring.ringParametersLiteral"},
      {R"([3])", "json: cannot unmarshal number into Go value of type ring.subRingParametersLiteral"},
      {R"([{"Type":0)", "[json.exception.parse_error"},
      {std::string(100000, '[') + std::string(100000, ']'), "invalid ring description: nested deeper than 16 levels"},
  };
  // Each refused text must leave the receiver as it was, judged by its JSON matching that of the
  // ring it was copied from. Only a prefix of the message is compared.
  const Ring before = MakeRing(8, {97});
  for (const Case& c : cases) {
    Ring r = before;
    const Error err = r.UnmarshalJSON(Bytes(c.json));
    ASSERT_TRUE(err) << c.json.substr(0, 200);
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << c.json.substr(0, 200);
    EXPECT_EQ(r.MarshalJSON().Value(), before.MarshalJSON().Value());
  }
  // Keys are matched regardless of case, unknown keys are ignored.
  Ring r;
  // Lower-case keys are accepted and Extra is ignored. A PrimitiveRoot of 0 is searched for over
  // the given factors, giving 5 for 97.
  ASSERT_FALSE(r.UnmarshalJSON(Bytes(
      R"([{"type":0,"logn":3,"nthroot":2,"modulus":97,"factors":[2,3],"primitiveroot":0,"Extra":true}])")));
  EXPECT_EQ(r.SubRings()[0]->Table->PrimitiveRoot, 5u);  // found over the given factors
}

TEST(Description, TruncatedTextEndsInEOF) {
  const std::string text = MakeRing(8, {97, 193}).MarshalJSON().Value();
  // Every proper prefix of a valid text, the empty one included, must fail with an error that
  // matches ErrEOF.
  for (size_t cut = 0; cut < text.size(); ++cut) {
    Ring r;
    const Error err = r.UnmarshalBinary(Bytes(text.substr(0, cut)));
    EXPECT_TRUE(utils::Is(err, utils::ErrEOF())) << cut << ": " << err.Message();
  }
}

// Bounds checked before tables are built. 257 sub-rings exceed 256, and the error comes out even
// though every one repeats 97. 17 moduli at N = 2^20 make 17*2^20 words, above 2^24 = 16*2^20. The
// primes must be 1 mod 2^21 because NthRoot = 2N = 2^21.
TEST(Description, SizeIsBoundedBeforeTablesAreBuilt) {
  // Distinct primes that are 1 mod 2^21, the root order of degree 2^20.
  auto gen = NewNTTFriendlyPrimesGenerator(50, uint64_t{1} << 21);
  ASSERT_TRUE(gen.Ok());
  const std::vector<uint64_t> primes = gen.Value().NextAlternatingPrimes(17).Value();
  std::string big = "[";
  for (size_t i = 0; i < primes.size(); ++i) {
    big += fmt::format(R"({}{{"Type":0,"LogN":20,"NthRoot":2,"Modulus":{},"Factors":[2],"PrimitiveRoot":3}})",
                       i ? "," : "", primes[i]);
  }
  big += "]";
  std::string many = "[";
  for (int i = 0; i < 257; ++i) many += (i ? "," : "") + std::string(R"({"Type":0,"LogN":3,"NthRoot":2,"Modulus":97})");
  many += "]";
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {many, "invalid ring description: 257 sub-rings exceed the bound of 256 moduli"},
      {big, "invalid ring description: N=1048576 with 17 moduli exceeds the bound of 2^24 table coefficients"},
  };
  for (const Case& c : cases) {
    Ring r;
    EXPECT_EQ(r.UnmarshalJSON(Bytes(c.json)).Message(), c.want);
  }
}

}  // namespace
}  // namespace pelorin::ring
