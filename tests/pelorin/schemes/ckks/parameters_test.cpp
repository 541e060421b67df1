#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <limits>
#include <string>

#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/utils/buffer/buffer.hpp"

namespace pelorin::schemes::ckks {
namespace {

using ::testing::HasSubstr;

// The set the C interface hands out: LogN 14, one 60-bit and six 45-bit Q
// primes, two 61-bit P primes, default scale 2^45.
ParametersLiteral PolynomialLiteral() {
  ParametersLiteral lit;
  lit.LogN = 14;
  lit.LogQ = std::vector<int64_t>{60, 45, 45, 45, 45, 45, 45};
  lit.LogP = std::vector<int64_t>{61, 61};
  lit.LogDefaultScale = 45;
  return lit;
}

// Its exchange form. The primes are those of the prime generator (each is
// 1 mod 2^15 and prime; checked independently when this text was pinned).
constexpr std::string_view kPolynomialJSON =
    R"({"LogN":14,"LogNthRoot":15,)"
    R"("Q":[1152921504606748673,35184372121601,35184372744193,35184373006337,35184371138561,35184370941953,35184370352129],)"
    R"("P":[2305843009211662337,2305843009211596801],)"
    R"("Xe":{"Type":"DiscreteGaussian","Sigma":3.2,"Bound":19.2},"Xs":{"Type":"Ternary","P":0.6666666666666666},)"
    R"("RingType":"Standard","LogDefaultScale":45})";

// Seven Q moduli at ring degree 32.
ParametersLiteral SmallLiteral(int64_t logDefaultScale, ring::Type ringType = ring::Type::Standard) {
  ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{55, 45, 45, 45, 45, 45, 45};
  lit.LogP = std::vector<int64_t>{60};
  lit.RingType = ringType;
  lit.LogDefaultScale = logDefaultScale;
  return lit;
}

Parameters Must(const ParametersLiteral& lit) {
  Result<Parameters> r = NewParametersFromLiteral(lit);
  EXPECT_TRUE(r.Ok()) << r.Err().Message();
  return std::move(r).Value();
}

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::span<const uint8_t> Bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(CkksParameters, PolynomialSetKnownAnswerAndDerivedQuantities) {
  const Parameters params = Must(PolynomialLiteral());

  Result<std::vector<uint8_t>> bin = params.MarshalBinary();
  ASSERT_TRUE(bin.Ok());
  EXPECT_EQ(Text(bin.Value()), kPolynomialJSON);
  EXPECT_EQ(params.MarshalJSON().Value(), kPolynomialJSON);

  EXPECT_EQ(params.MaxLevel(), 6);
  EXPECT_EQ(params.MaxSlots(), 8192);
  EXPECT_EQ(params.LogMaxSlots(), 13);
  EXPECT_EQ(params.MaxDimensions(), (ring::Dimensions{1, 8192}));
  EXPECT_EQ(params.LogMaxDimensions(), (ring::Dimensions{0, 13}));
  EXPECT_EQ(params.LogDefaultScale(), 45);
  EXPECT_EQ(params.EncodingPrecision(), 53u);
  EXPECT_EQ(params.PrecisionMode(), PrecisionMode64);
  EXPECT_EQ(params.LevelsConsumedPerRescaling(), 1);
  EXPECT_EQ(params.MaxDepth(), 6);
  EXPECT_TRUE(params.NTTFlag());
  EXPECT_EQ(params.DefaultScale().Float64(), 35184372088832.0);
  EXPECT_EQ(&params.GetRLWEParameters(), static_cast<const rlwe::Parameters*>(&params));

  // Read back: an equal set that writes the same bytes.
  Parameters back;
  ASSERT_FALSE(back.UnmarshalBinary(bin.Value()));
  EXPECT_TRUE(back.Equal(params));
  EXPECT_EQ(back.MarshalJSON().Value(), kPolynomialJSON);
  EXPECT_EQ(back.MaxDepth(), 6);
}

TEST(CkksParameters, LogDefaultScaleRange) {
  for (int64_t ok : {int64_t{0}, int64_t{128}}) {
    const Parameters p = Must(SmallLiteral(ok));
    EXPECT_EQ(p.LogDefaultScale(), ok);
    Result<std::string> j = p.MarshalJSON();
    ASSERT_TRUE(j.Ok());
    EXPECT_THAT(j.Value(), HasSubstr(",\"LogDefaultScale\":" + std::to_string(ok) + "}"));
  }
  // Out of range is an error, never a fault, however far out (2^1024 and
  // beyond do not fit a double).
  for (int64_t bad : {int64_t{-1}, int64_t{129}, int64_t{1024}, std::numeric_limits<int64_t>::max(),
                      std::numeric_limits<int64_t>::min()}) {
    Result<Parameters> r = NewParametersFromLiteral(SmallLiteral(bad));
    ASSERT_FALSE(r.Ok()) << bad;
    EXPECT_FALSE(r.HasValue());
    EXPECT_EQ(r.Err().Message(),
              "cannot NewParametersFromLiteral: LogDefaultScale=" + std::to_string(bad) + " > 128 or < 0");
    EXPECT_FALSE(SmallLiteral(bad).GetRLWEParametersLiteral().Ok());
  }
}

TEST(CkksParameters, RLWEErrorsComeFirstAndFail) {
  // Both Q and LogQ, and a scale out of range: the RLWE error is reported.
  ParametersLiteral both = SmallLiteral(200);
  both.Q = std::vector<uint64_t>{65537};
  Result<Parameters> r = NewParametersFromLiteral(both);
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(r.HasValue());
  if constexpr (kLinux386) {
    EXPECT_EQ(r.Err().Message(), "cannot NewParametersFromLiteral: rlwe.NewParametersFromLiteral: invalid parameter literal");
  } else {
    EXPECT_EQ(r.Err().Message(),
              "cannot NewParametersFromLiteral: rlwe.NewParametersFromLiteral: both Q and LogQ fields are set");
  }

  // So is a refused distribution (an error density of 1 draws no 0).
  ParametersLiteral noZero = SmallLiteral(40);
  noZero.Xe = ring::Ternary{1, 0};
  r = NewParametersFromLiteral(noZero);
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(r.HasValue());
  EXPECT_EQ(r.Err().Message(),
            "cannot NewParametersFromLiteral: "
            R"(error distribution Xe {"Type":"Ternary","P":1} cannot draw: P must be below 1 )"
            "(the sampler draws 0 with probability 1 - P)");
}

TEST(CkksParameters, PrecisionFigures) {
  struct Case {
    int64_t logScale;
    uint32_t encodingPrecision;
    PrecisionMode mode;
    int perRescaling;
    int maxDepth;
  };
  const Case cases[] = {
      {45, 53, PrecisionMode64, 1, 6},  {53, 53, PrecisionMode64, 1, 6},  {54, 54, PrecisionMode64, 1, 6},
      {64, 64, PrecisionMode64, 1, 6},  {65, 65, PrecisionMode128, 2, 3}, {90, 90, PrecisionMode128, 2, 3},
      {128, 128, PrecisionMode128, 2, 3},
  };
  for (const Case& c : cases) {
    const Parameters p = Must(SmallLiteral(c.logScale));
    EXPECT_EQ(p.EncodingPrecision(), c.encodingPrecision) << c.logScale;
    EXPECT_EQ(p.PrecisionMode(), c.mode) << c.logScale;
    EXPECT_EQ(p.LevelsConsumedPerRescaling(), c.perRescaling) << c.logScale;
    EXPECT_EQ(p.MaxDepth(), c.maxDepth) << c.logScale;
  }
}

// The precision mode follows the default scale whichever way a set is made:
// read back over another set, made standard (the RLWE set assigned to the
// base, the mode carried over) or read through the RLWE byte form. The
// 32-bit flavour stores the mode, so each of these must set it.
TEST(CkksParameters, PrecisionModeReadBackAndThroughTheRLWEBase) {
  const Parameters p90 = Must(SmallLiteral(90, ring::Type::ConjugateInvariant));
  const Parameters p45 = Must(SmallLiteral(45));
  ASSERT_EQ(p90.PrecisionMode(), PrecisionMode128);
  auto expectMode = [](const Parameters& p, PrecisionMode mode, const char* how) {
    EXPECT_EQ(p.PrecisionMode(), mode) << how;
    EXPECT_EQ(p.LevelsConsumedPerRescaling(), mode == PrecisionMode128 ? 2 : 1) << how;
  };
  Parameters back = p45;
  ASSERT_FALSE(back.UnmarshalBinary(p90.MarshalBinary().Value()));
  expectMode(back, PrecisionMode128, "read back over a 2^45 set");
  ASSERT_FALSE(back.UnmarshalJSON(p45.MarshalJSON().Value()));
  expectMode(back, PrecisionMode64, "read back over a 2^90 set");
  expectMode(p90.StandardParameters().Value(), PrecisionMode128, "made standard");
  for (const Parameters* from : {&p90, &p45}) {
    utils::buffer::VectorSink sink;
    ASSERT_FALSE(from->WriteTo(sink).err);
    Parameters read = from == &p90 ? p45 : p90;
    utils::buffer::SpanSource src(sink.bytes);
    ASSERT_FALSE(read.ReadFrom(src).err);
    expectMode(read, from->PrecisionMode(), "RLWE byte form");
  }
}

TEST(CkksParameters, ModuliProductsAndScalingFactor) {
  const Parameters p45 = Must(SmallLiteral(45));
  const std::vector<uint64_t> q = p45.Q();
  mpz_class prod = 1;
  for (int l = 0; l <= p45.MaxLevel(); ++l) {
    prod *= utils::bignum::NewIntU64(q[static_cast<size_t>(l)]);
    EXPECT_EQ(p45.QLvl(l), prod);
    EXPECT_EQ(p45.LogQLvl(l), static_cast<int>(mpz_sizeinbase(prod.get_mpz_t(), 2)));
  }
  EXPECT_THROW((void)p45.QLvl(-1), utils::Fault);
  EXPECT_THROW((void)p45.LogQLvl(7), utils::Fault);

  // Not offered by the 32-bit flavour: reached through a template so that
  // the call is only compiled where it exists.
  const auto scaling = [](const auto& p, int level) {
    if constexpr (!kLinux386) {
      return p.GetOptimalScalingFactor(rlwe::NewScale(3), rlwe::NewScale(1e30), level);
    } else {
      return rlwe::Scale();
    }
  };
  if constexpr (!kLinux386) {
    EXPECT_EQ(scaling(p45, 6).Value, rlwe::NewScale(q[6]).Value);
    EXPECT_FALSE(scaling(p45, 6).Mod.has_value());
    const Parameters p90 = Must(SmallLiteral(90));
    const std::vector<uint64_t> q90 = p90.Q();
    const mpz_class two = utils::bignum::NewIntU64(q90[6]) * utils::bignum::NewIntU64(q90[5]);
    EXPECT_EQ(scaling(p90, 6).Value, rlwe::NewScale(two).Value);
    EXPECT_THROW((void)scaling(p90, 0), utils::Fault);
    EXPECT_THROW((void)scaling(p45, 7), utils::Fault);
  }
}

TEST(CkksParameters, RingTypes) {
  const Parameters ci = Must(SmallLiteral(40, ring::Type::ConjugateInvariant));
  EXPECT_EQ(ci.MaxDimensions(), (ring::Dimensions{1, 32}));
  EXPECT_EQ(ci.LogMaxDimensions(), (ring::Dimensions{0, 5}));
  EXPECT_EQ(ci.MaxSlots(), 32);
  EXPECT_EQ(ci.LogMaxSlots(), 5);
  EXPECT_EQ(ci.ParametersLiteral().LogNthRoot, 7);
  EXPECT_THROW((void)ci.GaloisElementForComplexConjugation(), utils::Fault);

  const std::string text = ci.MarshalJSON().Value();
  EXPECT_THAT(text, HasSubstr("{\"LogN\":5,\"LogNthRoot\":7,"));
  EXPECT_THAT(text, HasSubstr(",\"RingType\":\"ConjugateInvariant\",\"LogDefaultScale\":40}"));
  Parameters back;
  ASSERT_FALSE(back.UnmarshalJSON(text));
  EXPECT_TRUE(back.Equal(ci));
  EXPECT_EQ(back.RingType(), ring::Type::ConjugateInvariant);

  Result<Parameters> std = ci.StandardParameters();
  ASSERT_TRUE(std.Ok());
  EXPECT_EQ(std.Value().LogN(), 6);
  EXPECT_EQ(std.Value().RingType(), ring::Type::Standard);
  EXPECT_EQ(std.Value().Q(), ci.Q());
  EXPECT_EQ(std.Value().MaxSlots(), 32);
  EXPECT_EQ(std.Value().LogDefaultScale(), 40);

  const Parameters st = Must(SmallLiteral(40));
  EXPECT_EQ(st.ParametersLiteral().LogNthRoot, 6);
  EXPECT_EQ(st.GaloisElementForComplexConjugation(), 63u);
  EXPECT_TRUE(st.StandardParameters().Value().Equal(st));
}

TEST(CkksParameters, GaloisElements) {
  const Parameters p = Must(SmallLiteral(40));
  EXPECT_EQ(p.GaloisElementForRotation(1), 5u);
  EXPECT_EQ(p.GaloisElementForRotation(-1), p.GaloisElementForRotation(15));  // 5 has order 16 mod 64
  EXPECT_EQ((p.GaloisElementForRotation(-1) * 5) % 64, 1u);
  EXPECT_EQ(p.GaloisElementsForInnerSum(2, 4), rlwe::GaloisElementsForInnerSum(p, 2, 4));
  EXPECT_EQ(p.GaloisElementsForReplicate(2, 4), rlwe::GaloisElementsForInnerSum(p, -2, 4));
  EXPECT_EQ(p.GaloisElementsForTrace(0), rlwe::GaloisElementsForTrace(p, 0));
}

TEST(CkksParameters, NewPlaintextAndCiphertextMetadata) {
  for (ring::Type t : {ring::Type::Standard, ring::Type::ConjugateInvariant}) {
    const Parameters p = Must(SmallLiteral(40, t));
    const rlwe::Plaintext pt = NewPlaintext(p, 0);
    ASSERT_EQ(pt.Degree(), 0);
    EXPECT_EQ(pt.Level(), 0);
    const rlwe::Ciphertext ct = NewCiphertext(p, 2, 3);
    EXPECT_EQ(ct.Degree(), 2);
    EXPECT_EQ(ct.Level(), 3);
    for (const rlwe::MetaData* md : {pt.MetaData.get(), ct.MetaData.get()}) {
      ASSERT_NE(md, nullptr);
      EXPECT_TRUE(md->IsBatched);
      EXPECT_TRUE(md->IsNTT);
      EXPECT_FALSE(md->IsMontgomery);
      EXPECT_FALSE(md->IsBitReversed);
      EXPECT_EQ(md->scale.Float64(), 1099511627776.0);
      EXPECT_EQ(md->LogDimensions, p.LogMaxDimensions());
    }
    EXPECT_THROW((void)NewPlaintext(p, -1), utils::Fault);
    EXPECT_THROW((void)NewCiphertext(p, 1, 7), utils::Fault);
  }
}

TEST(CkksParametersJSON, ReaderRules) {
  const Parameters ref = Must(SmallLiteral(40));
  const std::string q = ref.MarshalJSON().Value();
  // The reference text with its Xe and Xs members dropped, then decorated.
  const std::string moduli = q.substr(0, q.find(",\"Xe\""));

  // Missing distributions take the defaults and are written explicitly; an
  // ignored Pow2Base, unknown members and names in another letter case are read.
  const std::string loose = "{\"pow2base\":7,\"Other\":[1,{}]," + moduli.substr(1) +
                            ",\"ringtype\":\"Standard\",\"LOGDEFAULTSCALE\":40}";
  Parameters p;
  ASSERT_FALSE(p.UnmarshalJSON(loose));
  EXPECT_TRUE(p.Equal(ref));
  EXPECT_EQ(p.MarshalJSON().Value(), q);
  EXPECT_THAT(q, HasSubstr("\"Xs\":{\"Type\":\"Ternary\",\"P\":0.6666666666666666}"));

  struct Case {
    std::string text;
    std::string message;  // substring of the error
  };
  const std::string bad = "{\"Type\":\"Nope\"}";
  const Case cases[] = {
      {"{\"RingType\":\"Twisted\"}", "invalid ring type: Twisted"},
      {"{\"Xs\":" + bad + ",\"Xe\":{\"Sigma\":1}}", "distribution type Nope does not exist"},
      {"{\"Xe\":{\"Sigma\":1}}", "map specifies no distribution type"},
      {"{\"Xe\":3}", "cannot unmarshal number 3 into field ParametersLiteral.Xe"},
      {"{\"LogN\":1.5}", "ParametersLiteral.LogN of type int"},
      {"{\"Q\":[-3]}", "ParametersLiteral.Q of type uint64"},
      {"{\"Q\":[18446744073709551616]}", "ParametersLiteral.Q of type uint64"},
      {"{\"Pow2Base\":\"x\"}", "ParametersLiteral.Pow2Base of type int"},
      {"[1]", "cannot unmarshal array"},
      {"{\"LogN\":", "parse error"},
      {"", "parse error"},
  };
  for (const Case& c : cases) {
    Parameters target = ref;
    const Error err = target.UnmarshalJSON(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_THAT(err.Message(), HasSubstr(c.message)) << c.text;
    EXPECT_TRUE(target.Equal(ref)) << "a reader error leaves the set unchanged: " << c.text;
  }

  // The platform integer is 32 bits in the 32-bit flavour.
  ParametersLiteral lit;
  const Error big = lit.UnmarshalJSON(std::string_view("{\"LogDefaultScale\":4294967296}"));
  EXPECT_EQ(static_cast<bool>(big), kLinux386);

  // A literal that the reader accepts but the construction refuses leaves
  // the empty set.
  Parameters target = ref;
  const Error err = target.UnmarshalBinary(Bytes(moduli + ",\"LogDefaultScale\":200}"));
  EXPECT_EQ(err.Message(), "cannot NewParametersFromLiteral: LogDefaultScale=200 > 128 or < 0");
  EXPECT_EQ(target.QCount(), 0);
  EXPECT_EQ(target.MaxLevel(), -1);
  EXPECT_TRUE(target.Equal(Parameters()));
}

// An array nested n deep: "[[[...]]]".
std::string Nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// The text of a small set with `member` inserted before its last member, so
// that members follow it.
std::string WithMember(const std::string& member) {
  return R"({"LogN":5,"LogQ":[55,45],)" + member + R"(,"LogDefaultScale":40})";
}

// Copying and printing a decoded value recurse once per level: 100,000
// levels overflow an 8 MiB stack wherever they sit. The depth guard refuses
// them before anything is decoded, in every member, with its own message; a
// shallow member of no meaning is still skipped.
TEST(CkksParametersJSON, DeepNestingIsRefusedBeforeDecoding) {
  const std::string deep = Nested(100000);
  const std::string guard = "json: the text nests deeper than 64 levels";
  const std::string texts[] = {
      WithMember(R"("Xe":{"Type":"DiscreteGaussian","Sigma":3.2,"Bound":19.2,"x":)" + deep + "}"),
      WithMember(R"("Xs":)" + deep),
      WithMember(R"("RingType":)" + deep),
      R"({"LogN":5,"LogQ":)" + deep + R"(,"LogDefaultScale":40})",
      WithMember(R"("unknown":)" + deep),
      deep,
      WithMember(R"("x":)" + Nested(65)),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    ParametersLiteral lit;
    EXPECT_EQ(lit.UnmarshalJSON(std::string_view(text)).Message(), guard);
    Parameters params;
    EXPECT_EQ(params.UnmarshalJSON(std::string_view(text)).Message(), guard);
  }
  // 64 levels in all (the text's object, "x", 62 arrays) are read.
  ParametersLiteral lit;
  ASSERT_FALSE(lit.UnmarshalJSON(std::string_view(WithMember(R"("x":{"y":)" + Nested(62) + "}"))));
  EXPECT_EQ(lit.LogDefaultScale, 40);
  EXPECT_EQ(lit.LogQ, (std::vector<int64_t>{55, 45}));
}

// A host thread may have far less stack than the main thread: 4,000 levels
// (8 KB of text) were enough to overflow 512 KiB. The guard refuses them
// there too.
TEST(CkksParametersJSON, DeepNestingOnASmallStackThread) {
  struct Job {
    std::string text;
    std::string message;
  } job{WithMember(R"("Xe":{"Type":"DiscreteGaussian","Sigma":3.2,"Bound":19.2,"x":)" + Nested(4000) + "}"), ""};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  const auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    Parameters params;
    j->message = params.UnmarshalJSON(std::string_view(j->text)).Message();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.message, "json: the text nests deeper than 64 levels");
}

TEST(CkksParametersJSON, LiteralReaderKeepsGeneratorFields) {
  ParametersLiteral lit;
  ASSERT_FALSE(lit.UnmarshalJSON(std::string_view(
      R"({"LogN":5,"LogNthRoot":9,"LogQ":[40,40],"LogP":null,"Xs":null,"Xe":{"Type":"DiscreteGaussian","Sigma":1,"Bound":6},"RingType":"ConjugateInvariant","LogDefaultScale":30})")));
  EXPECT_EQ(lit.LogN, 5);
  EXPECT_EQ(lit.LogNthRoot, 9);
  EXPECT_EQ(lit.LogQ, (std::vector<int64_t>{40, 40}));
  EXPECT_FALSE(lit.LogP.has_value());
  EXPECT_FALSE(lit.Q.has_value());
  EXPECT_TRUE(lit.Xs.Empty());
  EXPECT_EQ(lit.Xe, ring::DistributionParameters(ring::DiscreteGaussian{1, 6}));
  EXPECT_EQ(lit.RingType, ring::Type::ConjugateInvariant);
  EXPECT_EQ(lit.LogDefaultScale, 30);

  // LogNthRoot steers prime generation only: the primes are 1 mod 2^9, and
  // the set writes its own root order.
  const Parameters p = Must(lit);
  for (uint64_t qi : p.Q()) EXPECT_EQ(qi % 512, 1u);
  EXPECT_EQ(p.ParametersLiteral().LogNthRoot, 7);
  EXPECT_THAT(p.MarshalJSON().Value(), HasSubstr("\"Xe\":{\"Type\":\"DiscreteGaussian\",\"Sigma\":1,\"Bound\":6}"));
}

TEST(CkksParameters, RLWEByteFormStaysAvailable) {
  const Parameters p = Must(SmallLiteral(40));
  // WriteTo/ReadFrom/BinarySize keep the RLWE form: a 4-byte length and the RLWE JSON.
  const std::string rlweJSON = p.GetRLWEParameters().MarshalJSON().Value();
  EXPECT_EQ(p.BinarySize(), 4 + static_cast<int64_t>(rlweJSON.size()));
  EXPECT_NE(rlweJSON, p.MarshalJSON().Value());
}

}  // namespace
}  // namespace pelorin::schemes::ckks
