#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pelorin/schemes/bgv/parameters.hpp"

namespace pelorin::schemes::bgv {

namespace {

using ::testing::HasSubstr;

// Primes = 1 mod 64 (ring degree 32): three Q moduli of 30 bits, one P of 31.
const std::vector<uint64_t> kQ = {1073741441, 1073740609, 1073739649};
const std::vector<uint64_t> kP = {2147483137};

ParametersLiteral Small(uint64_t t) {
  ParametersLiteral lit;
  lit.LogN = 5;
  lit.Q = kQ;
  lit.P = kP;
  lit.PlaintextModulus = t;
  return lit;
}

Parameters Must(const ParametersLiteral& lit) {
  Result<Parameters> r = NewParametersFromLiteral(lit);
  EXPECT_TRUE(r.Ok()) << r.Err().Message();
  return std::move(r).Value();
}

constexpr std::string_view kSmallJSON =
    R"({"LogN":5,"LogNthRoot":6,"Q":[1073741441,1073740609,1073739649],"P":[2147483137],)"
    R"("Xe":{"Type":"DiscreteGaussian","Sigma":3.2,"Bound":19.2},"Xs":{"Type":"Ternary","P":0.6666666666666666},)"
    R"("PlaintextModulus":65537})";

TEST(BgvParameters, ConstructionAndDerivedQuantities) {
  const Parameters p = Must(Small(65537));
  EXPECT_EQ(p.PlaintextModulus(), 65537u);
  EXPECT_TRUE(p.NTTFlag());
  EXPECT_EQ(p.RingType(), ring::Type::Standard);
  ASSERT_TRUE(p.DefaultScale().Mod.has_value());
  EXPECT_EQ(*p.DefaultScale().Mod, 65537);
  EXPECT_EQ(p.DefaultScale().Float64(), 1.0);
  // 65537 = 1 mod 2^16: plaintext ring of degree min(2^15, 32).
  ASSERT_TRUE(p.RingT());
  EXPECT_EQ(p.RingT()->N(), 32);
  EXPECT_EQ(p.RingT()->ModuliChain(), std::vector<uint64_t>{65537});
  EXPECT_EQ(p.MaxDimensions(), (ring::Dimensions{2, 16}));
  EXPECT_EQ(p.LogMaxDimensions(), (ring::Dimensions{1, 4}));
  EXPECT_EQ(p.MaxSlots(), 32);
  EXPECT_EQ(p.LogMaxSlots(), 5);
  EXPECT_DOUBLE_EQ(p.LogT(), std::log2(65537.0));
  // ceil((90 + 5) / 61) = 2 primes of 61 bits, 1 mod 64, below 2^61.
  ASSERT_TRUE(p.RingQMul());
  const std::vector<uint64_t> qMul = p.RingQMul()->ModuliChain();
  ASSERT_EQ(qMul.size(), 2u);
  for (uint64_t q : qMul) {
    EXPECT_EQ(q % 64, 1u);
    EXPECT_EQ(std::bit_width(q), 61);
  }
  EXPECT_GT(qMul[0], qMul[1]);
  EXPECT_EQ(p.RingQMul()->N(), 32);

  // t = 17: order 16, plaintext ring of degree 8.
  const Parameters p17 = Must(Small(17));
  EXPECT_EQ(p17.RingT()->N(), 8);
  EXPECT_EQ(p17.MaxSlots(), 8);
  EXPECT_EQ(p17.LogMaxSlots(), 3);
  EXPECT_EQ(p17.MaxDimensions(), (ring::Dimensions{2, 4}));
  EXPECT_FALSE(p17.Equal(p));
  EXPECT_TRUE(p.Equal(Must(Small(65537))));
}

TEST(BgvParameters, PlaintextModulusChecks) {
  struct Case {
    uint64_t t;
    std::string message;
  };
  const std::string order =
      "provided plaintext modulus t has cyclotomic order < 16 (ring degree of minimum 8 is required by the backend)";
  const Case cases[] = {
      {0, "invalid parameters: t = 0"},
      {kQ[1], "insecure parameters: t|Q"},
      {kQ[0] + 2, "t=1073741443 is larger than Q[0]=1073741441"},
      {9, order},  // order 8
      {1, order},  // order 2
      // Even moduli end the search at order 0 (never a division by zero).
      {2, order},
      {4, order},
      {65536, order},
      {1073741440, order},
      // 1649 = 17 * 97 = 1 mod 16: the order is fine, the modulus is not prime.
      {1649, "provided plaintext modulus t is invalid: "},
  };
  for (const Case& c : cases) {
    Result<Parameters> r = NewParametersFromLiteral(Small(c.t));
    ASSERT_FALSE(r.Ok()) << c.t;
    EXPECT_FALSE(r.HasValue());
    EXPECT_THAT(r.Err().Message(), HasSubstr(c.message)) << c.t;
  }

  // The RLWE construction runs first and its error is returned unchanged.
  ParametersLiteral noQ;
  noQ.LogN = 5;
  Result<Parameters> r = NewParametersFromLiteral(noQ);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), kLinux386 ? "rlwe.NewParametersFromLiteral: invalid parameter literal"
                                         : "rlwe.NewParametersFromLiteral: both Q and LogQ fields are empty");
  // So is a refused distribution (an error density of 1 draws no 0).
  ParametersLiteral noZero = Small(65537);
  noZero.Xe = ring::Ternary{1, 0};
  r = NewParametersFromLiteral(noZero);
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(r.HasValue());
  EXPECT_EQ(r.Err().Message(), R"(error distribution Xe {"Type":"Ternary","P":1} cannot draw: P must be below 1 )"
                               "(the sampler draws 0 with probability 1 - P)");

  // RLWE parameters without the NTT flag.
  rlwe::ParametersLiteral noNTT = Small(65537).GetRLWEParametersLiteral();
  noNTT.NTTFlag = false;
  Result<rlwe::Parameters> rp = rlwe::NewParametersFromLiteral(noNTT);
  ASSERT_TRUE(rp.Ok());
  r = NewParameters(rp.Value(), 65537);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "provided RLWE parameters are invalid for BGV scheme (NTTFlag must be true)");
}

TEST(BgvParameters, MultiplicationRingAtFullDegree) {
  // LogN 14, t = 2^16 + 1: the plaintext ring has degree min(2^15, 2^14).
  ParametersLiteral lit;
  lit.LogN = 14;
  lit.LogQ = std::vector<int64_t>{60, 60, 60, 60, 60, 50, 50};
  lit.LogP = std::vector<int64_t>{61};
  lit.PlaintextModulus = 65537;
  const Parameters p = Must(lit);
  EXPECT_EQ(p.MaxSlots(), 1 << 14);
  EXPECT_EQ(p.RingT()->N(), 1 << 14);
  const int bitsQ = static_cast<int>(mpz_sizeinbase(p.QBigInt().get_mpz_t(), 2));
  ASSERT_GE(bitsQ, 397);
  ASSERT_LE(bitsQ, 413);
  EXPECT_EQ(p.RingQMul()->ModuliChain().size(), 7u);  // ceil((bitsQ + 14) / 61)
  for (uint64_t q : p.RingQMul()->ModuliChain()) EXPECT_EQ(q % (1 << 15), 1u);
}

TEST(BgvParameters, GaloisElements) {
  const Parameters p = Must(Small(65537));  // MaxSlots 32, N 32, NthRoot 64
  EXPECT_EQ(p.GaloisElementForColRotation(1), 5u);
  EXPECT_EQ(p.GaloisElementForRowRotation(), 63u);
  // batch * n = 16 <= MaxSlots / 2: the RLWE list alone; 17 and above adds NthRoot - 1.
  EXPECT_EQ(p.GaloisElementsForInnerSum(4, 4), rlwe::GaloisElementsForInnerSum(p, 4, 4));
  std::vector<uint64_t> withRow = rlwe::GaloisElementsForInnerSum(p, 3, 6);
  withRow.push_back(63);
  EXPECT_EQ(p.GaloisElementsForInnerSum(3, 6), withRow);
  EXPECT_EQ(p.GaloisElementsForReplicate(1, 16), rlwe::GaloisElementsForInnerSum(p, -1, 16));
  withRow = rlwe::GaloisElementsForInnerSum(p, -1, 17);
  withRow.push_back(63);
  EXPECT_EQ(p.GaloisElementsForReplicate(1, 17), withRow);
  EXPECT_EQ(p.GaloisElementsForTrace(2), rlwe::GaloisElementsForTrace(p, 2));
}

TEST(BgvParametersJSON, KnownAnswerAndReadBack) {
  const Parameters p = Must(Small(65537));
  EXPECT_EQ(p.MarshalJSON().Value(), kSmallJSON);
  const std::vector<uint8_t> bin = p.MarshalBinary().Value();
  EXPECT_EQ(std::string(bin.begin(), bin.end()), kSmallJSON);

  Parameters back;
  ASSERT_FALSE(back.UnmarshalBinary(bin));
  EXPECT_TRUE(back.Equal(p));
  EXPECT_EQ(back.RingT()->N(), 32);

  // A set built from bit sizes writes explicit moduli; it reads back equal.
  ParametersLiteral gen;
  gen.LogN = 5;
  gen.LogQ = std::vector<int64_t>{40, 40};
  gen.PlaintextModulus = 65537;
  const Parameters g = Must(gen);
  const std::string text = g.MarshalJSON().Value();
  EXPECT_THAT(text, HasSubstr(",\"P\":[],"));
  EXPECT_THAT(text, Not(HasSubstr("LogQ")));
  ASSERT_FALSE(back.UnmarshalJSON(text));
  EXPECT_TRUE(back.Equal(g));
}

TEST(BgvParametersJSON, ReaderRules) {
  const Parameters ref = Must(Small(65537));
  std::string text(kSmallJSON);
  // A ring-type member is checked and ignored; Pow2Base and unknown members are ignored.
  const std::string decorated =
      "{\"RingType\":\"ConjugateInvariant\",\"pow2base\":3,\"Extra\":null," + text.substr(1);
  Parameters p;
  ASSERT_FALSE(p.UnmarshalJSON(decorated));
  EXPECT_TRUE(p.Equal(ref));
  EXPECT_EQ(p.RingType(), ring::Type::Standard);

  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"{\"RingType\":\"Other\"}", "invalid ring type: Other"},
      {"{\"PlaintextModulus\":-1}", "ParametersLiteral.PlaintextModulus of type uint64"},
      {"{\"PlaintextModulus\":1e3}", "ParametersLiteral.PlaintextModulus of type uint64"},
      {"{\"Xs\":{\"Type\":\"Ternary\",\"P\":0.5,\"H\":3},\"Xe\":{}}", "exactly one of the field"},
      {"{\"Q\":{}}", "ParametersLiteral.Q of type []uint64"},
      {"\"text\"", "cannot unmarshal string"},
      // Copying or printing 100,000 levels would overflow the stack: the
      // depth guard refuses them before decoding, in a member of meaning or
      // of none.
      {"{\"RingType\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "json: the text nests deeper than 64 levels"},
      {"{\"Extra\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"LogN\":5}",
       "json: the text nests deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    Parameters target = ref;
    const Error err = target.UnmarshalJSON(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_THAT(err.Message(), HasSubstr(c.message)) << c.text;
    EXPECT_TRUE(target.Equal(ref)) << c.text;
  }

  // Accepted by the reader, refused by the construction: the empty set.
  Parameters target = ref;
  std::string even = text;
  even.replace(even.find("65537"), 5, "65536");
  EXPECT_THAT(target.UnmarshalJSON(even).Message(), HasSubstr("cyclotomic order < 16"));
  EXPECT_TRUE(target.Equal(Parameters()));
  EXPECT_FALSE(target.RingT());
}

}  // namespace
}  // namespace pelorin::schemes::bgv
