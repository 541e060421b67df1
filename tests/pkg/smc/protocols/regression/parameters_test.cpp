/*
 * Tests the binary model-parameter frame and the prediction-parameter JSON against bytes assembled
 * here by hand, the refusals of truncated, oversized, deeply nested or out-of-range input, how
 * repeated and differently cased keys are merged, and the preset CKKS literals chosen for a
 * prediction. The Put helpers write the frame independently of the code under test: each section
 * is an 8-byte big-endian length or count followed by its bytes or 8-byte values, so a cut or a
 * false count can be placed at any byte.
 */
#include "pkg/smc/protocols/regression/parameters.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "pelorin/utils/errors.hpp"
#include "test_env.hpp"
#include "testing/result.hpp"

namespace pkg::smc::protocols::regression {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes v as eight bytes, most significant first.
void PutBE(Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads the first eight characters of s as a big-endian number; s must hold at least eight, which
// the CKKS JSON it is given here does.
uint64_t ReadBE(const std::string& s) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(s[i]);
  return v;
}
// A length-prefixed text section: the byte count, then the characters with no terminator.
void PutText(Bytes& out, const std::string& s) {
  PutBE(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
// A count, then each double's IEEE bit pattern as a big-endian word, so 0.5 is written from its
// exact bits rather than as text.
void PutFloats(Bytes& out, const std::vector<double>& v) {
  PutBE(out, v.size());
  for (double x : v) PutBE(out, std::bit_cast<uint64_t>(x));
}

// Key order and spelling here are exactly what MarshalBinary emits for Sigmoid63, since the JSON
// test compares the bytes; Normalization false is written out although Sigmoid63 never sets it.
const char* kPredictionJSON =
    R"({"ActivationParams":{"ActivationType":1,"A":-8,"B":8,"Deg":63},"MinLogSlots":3,"Features":3,)"
    R"("Classes":2,"Compressed":true,"Standardization":true,"Normalization":false})";

PredictionParameters Sigmoid63() {
  PredictionParameters p;
  p.ActivationParams = {kSigmoid, -8, 8, 63};
  p.MinLogSlots = 3;
  p.Features = 3;
  p.Classes = 2;
  p.Compressed = true;
  p.Standardization = true;
  return p;
}

// The model form assembled here by hand, big-endian: three means and two
// standard deviations take 24 and 16 bytes; appended bytes are ignored.
TEST(ModelParameters, ByteFormBuiltIndependently) {
  const ckks::Parameters ck = regression_test::SmallParams(5, {55, 45}, {}, 45);
  const std::string ckJSON = pelorin::testhelp::ValueOrStop(ck.MarshalJSON());
  Bytes want;
  PutText(want, ckJSON);
  PutText(want, kPredictionJSON);
  PutFloats(want, {0.5, -1, 2.25});
  PutFloats(want, {1, 3});

  ModelParameters m;
  m.CkksParams = ck;
  m.PredictionParams = Sigmoid63();
  m.Mn = {0.5, -1, 2.25};
  m.Std = {1, 3};
  EXPECT_EQ(pelorin::testhelp::ValueOrStop(m.MarshalBinary()), want);

  // Three trailing bytes after the standard deviations must not cause a failure.
  Bytes withTail = want;
  withTail.insert(withTail.end(), {1, 2, 3});
  ModelParameters r;
  ASSERT_FALSE(r.UnmarshalBinary(withTail));
  EXPECT_TRUE(r.CkksParams.Equal(ck));
  EXPECT_EQ(r.PredictionParams, Sigmoid63());
  EXPECT_EQ(r.Mean(), m.Mn);
  EXPECT_EQ(r.StandardDeviation(), m.Std);
  EXPECT_TRUE(r.Standardization());
  EXPECT_FALSE(r.Normalization());

  // Empty lists.
  Bytes empty;
  PutText(empty, ckJSON);
  PutText(empty, kPredictionJSON);
  PutFloats(empty, {});
  PutFloats(empty, {});
  ASSERT_FALSE(r.UnmarshalBinary(empty));
  EXPECT_TRUE(r.Mn.empty());
  EXPECT_TRUE(r.Std.empty());
}

// Sizes beyond the bytes left end with end of stream, every cut of a valid
// form fails, and descriptions the platform cannot mean are refused before
// anything is sized or approximated by them.
TEST(ModelParameters, Refusals) {
  const ckks::Parameters ck = regression_test::SmallParams(5, {55, 45}, {}, 45);
  const std::string ckJSON = pelorin::testhelp::ValueOrStop(ck.MarshalJSON());
  // Writes a mean count m but at most two zero values after it, then a standard-deviation count s
  // with no values, so any m above 2 or any nonzero s claims more bytes than follow.
  auto form = [&](const std::string& pp, uint64_t m, uint64_t s) {
    Bytes b;
    PutText(b, ckJSON);
    PutText(b, pp);
    PutBE(b, m);
    for (uint64_t i = 0; i < std::min<uint64_t>(m, 2); ++i) PutBE(b, 0);
    PutBE(b, s);
    return b;
  };
  const Bytes good = form(kPredictionJSON, 2, 0);
  ASSERT_FALSE(ModelParameters().UnmarshalBinary(good));
  // Cuts inside the first length, and everywhere after the CKKS section.
  std::vector<size_t> cuts;
  // Cuts 0 to 11 fall inside the first length word and just past it; the rest cover every byte
  // from the end of the CKKS JSON to one short of the full frame.
  for (size_t cut = 0; cut < 12; ++cut) cuts.push_back(cut);
  for (size_t cut = 8 + ckJSON.size(); cut < good.size(); ++cut) cuts.push_back(cut);
  for (size_t cut : cuts) {
    Error e = ModelParameters().UnmarshalBinary(std::span<const uint8_t>(good).first(cut));
    EXPECT_TRUE(e) << cut;
  }
  // 2^61 values of 8 bytes come to 2^64 bytes, which wraps to 0 in 64-bit arithmetic; the count
  // must still end with end of stream.
  Error huge = ModelParameters().UnmarshalBinary(form(kPredictionJSON, uint64_t{1} << 61, 0));
  EXPECT_TRUE(pelorin::utils::Is(huge, pelorin::utils::ErrEOF())) << huge.Message();
  Bytes bigLen;
  // A first length of all ones, with nothing behind it.
  PutBE(bigLen, ~uint64_t{0});
  EXPECT_TRUE(pelorin::utils::Is(ModelParameters().UnmarshalBinary(bigLen), pelorin::utils::ErrEOF()));
  // The CKKS parameters' JSON alone, where the frame belongs: the error says
  // what was expected.
  Error json = ModelParameters().UnmarshalBinary(Bytes(ckJSON.begin(), ckJSON.end()));
  EXPECT_TRUE(pelorin::utils::Is(json, pelorin::utils::ErrEOF()));
  // The JSON's own first eight characters are read as the length, which ReadBE recomputes for the
  // expected text; ckJSON.size() - 8 bytes remain after them.
  EXPECT_EQ(json.Message(),
            fmt::format("model parameters: CKKS parameters of {} bytes exceeds the {} bytes left: EOF (expected the "
                        "binary model-parameter frame: an 8-byte big-endian length and the CKKS parameters' JSON, "
                        "the same for the prediction parameters, then the means and the standard deviations, each "
                        "an 8-byte count and 8-byte values; these bytes are JSON text)",
                        ReadBE(ckJSON), ckJSON.size() - 8));

  // Prediction parameters that nest 100,000 deep in a member the reader
  // skips are refused before they are decoded, as the CKKS parameters are.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // One nesting sits in an unknown member, the other in the A value of the activation; both must
  // fail with the depth-limit message rather than be decoded.
  for (const std::string& pp : {R"({"x":)" + deep + R"(,"Features":2,"ActivationParams":{"ActivationType":0}})",
                                R"({"Features":2,"ActivationParams":{"ActivationType":0,"A":)" + deep + "}}"}) {
    Error e = ModelParameters().UnmarshalBinary(form(pp, 0, 0));
    EXPECT_TRUE(e);
    EXPECT_TRUE(e.Message().ends_with("json: the text nests deeper than 64 levels")) << e.Message();
  }

  struct Case {
    const char* json;
    const char* msg;
  };
  // Each JSON is checked for its exact message, and a null message means the description must be
  // accepted: the identity (type 0) with the empty interval [8, 8] and degree 0 passes, unlike the
  // sigmoid over the same interval.
  for (const Case& c : std::vector<Case>{
           {R"({"Features":0,"ActivationParams":{"ActivationType":0}})", "invalid number of features: 0"},
           {R"({"Features":1,"ActivationParams":{"ActivationType":1,"A":-8,"B":8,"Deg":4096}})",
            "invalid approximation degree: 4096"},
           {R"({"Features":1,"ActivationParams":{"ActivationType":2,"A":-8,"B":8,"Deg":-1}})",
            "invalid approximation degree: -1"},
           {R"({"Features":1,"ActivationParams":{"ActivationType":1,"A":8,"B":8,"Deg":7}})",
            "invalid approximation interval [8, 8]"},
           {R"({"Features":2,"ActivationParams":{"ActivationType":0,"A":8,"B":8,"Deg":0}})", nullptr},
       }) {
    Error e = ModelParameters().UnmarshalBinary(form(c.json, 0, 0));
    if (c.msg == nullptr) {
      EXPECT_FALSE(e) << c.json << ": " << e.Message();
    } else {
      EXPECT_EQ(e.Message(), c.msg) << c.json;
    }
  }
}

TEST(PredictionParameters, JSON) {
  // Marshalling Sigmoid63 must reproduce kPredictionJSON byte for byte.
  EXPECT_EQ(pelorin::testhelp::ValueOrStop(Sigmoid63().MarshalBinary()),
            Bytes(kPredictionJSON, kPredictionJSON + std::string(kPredictionJSON).size()));
  // Keys ignore case, unknown keys are skipped, missing ones keep their value.
  PredictionParameters p;
  p.Classes = 9;
  // Classes is preset to 9 and absent from the text, so it must survive; "a" sets A by case
  // folding and "Other" is skipped.
  const std::string in = R"({"features":4,"ACTIVATIONPARAMS":{"deg":7,"a":-1.5},"Other":[1],"normalization":true})";
  ASSERT_FALSE(p.UnmarshalBinary(Bytes(in.begin(), in.end())));
  EXPECT_EQ(p.Features, 4);
  EXPECT_EQ(p.Classes, 9);
  EXPECT_EQ(p.ActivationParams.Deg, 7);
  EXPECT_EQ(p.ActivationParams.A, -1.5);
  EXPECT_TRUE(p.Normalization);
  // LONG S folds to s, as in every reader of the library.
  const std::string longS = "{\"Cla\u017f\u017fe\u017f\":3}";
  ASSERT_FALSE(p.UnmarshalBinary(Bytes(longS.begin(), longS.end())));
  EXPECT_EQ(p.Classes, 3);
  // A quoted number where an integer is expected is refused rather than converted.
  const std::string bad = R"({"Features":"4"})";
  EXPECT_TRUE(p.UnmarshalBinary(Bytes(bad.begin(), bad.end())));
  PredictionParameters inf = Sigmoid63();
  // An infinite bound has no JSON number form, so marshalling must fail.
  inf.ActivationParams.B = INFINITY;
  EXPECT_TRUE(inf.MarshalBinary().Failed());
}

// The JSON text of an activation, every member shown.
std::string ActivationText(const ActivationParams& a) {
  // Comparing the marshalled texts checks every member of two activations at once.
  const Bytes b = pelorin::testhelp::ValueOrStop(a.MarshalBinary());
  return std::string(b.begin(), b.end());
}

// A member of ActivationParams named twice, and ActivationParams named
// twice: the last occurrence wins, member by member, in the prediction
// parameters and in the model frame that carries them.
TEST(PredictionParameters, RepeatedActivationMembersLastWins) {
  // The third case names A and a, deg and DEG: matching ignores case, so the later of each wins,
  // and with no ActivationType the expected type is kIdentity.
  const struct {
    const char* json;
    ActivationParams want;
  } cases[] = {
      {R"({"ActivationParams":{"ActivationType":0,"ActivationType":1,"A":-8,"B":8,"Deg":3,"Deg":7}})",
       {kSigmoid, -8, 8, 7}},
      {R"({"ActivationParams":{"ActivationType":1,"ActivationType":0,"A":-8,"B":8,"Deg":7,"Deg":3}})",
       {kIdentity, -8, 8, 3}},
      {R"({"ActivationParams":{"A":-1,"B":8,"a":-8,"deg":3,"DEG":5}})", {kIdentity, -8, 8, 5}},
      // The second object changes only the members it names; null changes nothing.
      {R"({"ActivationParams":{"ActivationType":1,"A":-8,"B":8,"Deg":3},"ActivationParams":{"Deg":7}})",
       {kSigmoid, -8, 8, 7}},
      {R"({"ActivationParams":{"ActivationType":2,"A":-8,"B":8,"Deg":7},"activationparams":null})",
       {kExpPoisson, -8, 8, 7}},
  };
  const ckks::Parameters ck = regression_test::SmallParams(5, {55, 45}, {}, 45);
  const std::string ckJSON = pelorin::testhelp::ValueOrStop(ck.MarshalJSON());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string text = c.json;
    PredictionParameters p;
    p.Features = 1;
    ASSERT_FALSE(p.UnmarshalBinary(Bytes(text.begin(), text.end())));
    EXPECT_EQ(ActivationText(p.ActivationParams), ActivationText(c.want));
    Bytes frame;
    PutText(frame, ckJSON);
    // The closing brace is replaced to append Features 1, since a frame with zero features is
    // refused.
    PutText(frame, text.substr(0, text.size() - 1) + R"(,"Features":1})");
    PutFloats(frame, {});
    PutFloats(frame, {});
    ModelParameters m;
    ASSERT_FALSE(m.UnmarshalBinary(frame));
    EXPECT_EQ(ActivationText(m.PredictionParams.ActivationParams), ActivationText(c.want));
  }
  // The degree read last is the one checked.
  const auto frameWith = [&](const std::string& activation) {
    Bytes frame;
    PutText(frame, ckJSON);
    PutText(frame, R"({"Features":1,"ActivationParams":)" + activation + "}");
    PutFloats(frame, {});
    PutFloats(frame, {});
    return frame;
  };
  // Deg 4096 followed by 7 is accepted and 7 followed by 4096 is refused, so the degree is checked
  // after the members are merged.
  EXPECT_FALSE(ModelParameters().UnmarshalBinary(frameWith(R"({"ActivationType":1,"A":-8,"B":8,"Deg":4096,"Deg":7})")));
  EXPECT_EQ(ModelParameters().UnmarshalBinary(frameWith(R"({"ActivationType":1,"A":-8,"B":8,"Deg":7,"Deg":4096})")).Message(),
            "invalid approximation degree: 4096");
}

// ActivationParams of another kind than an object is refused, naming the
// member, by the prediction parameters and by the model frame; never read as
// the identity model.
TEST(PredictionParameters, ActivationParamsOfAnotherKindRefused) {
  const ckks::Parameters ck = regression_test::SmallParams(5, {55, 45}, {}, 45);
  const std::string ckJSON = pelorin::testhelp::ValueOrStop(ck.MarshalJSON());
  const struct {
    const char* value;
    const char* kind;
  } cases[] = {{R"("sigmoid")", "string"}, {"5", "number 5"}, {"[1]", "array"}, {"[]", "array"}, {"true", "bool"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string want = std::string("json: cannot unmarshal ") + c.kind +
                             " into Go struct field PredictionParameters.ActivationParams of type "
                             "regression.ActivationParams";
    // Features is 1 so that the only fault in the text is the kind of ActivationParams.
    const std::string text = std::string(R"({"Features":1,"ActivationParams":)") + c.value + "}";
    PredictionParameters p;
    EXPECT_EQ(p.UnmarshalBinary(Bytes(text.begin(), text.end())).Message(), want);
    Bytes frame;
    PutText(frame, ckJSON);
    PutText(frame, text);
    PutFloats(frame, {});
    PutFloats(frame, {});
    EXPECT_EQ(ModelParameters().UnmarshalBinary(frame).Message(), want);
  }
}

// The preset table of CKKS parameters for a prediction.
TEST(PredictionParameters, CKKSLiteralTable) {
  struct Case {
    ActivationType type;
    int64_t deg;
    bool compressed;
    int64_t logN;
    std::vector<int64_t> logQ;
    bool withP;
    int64_t logScale;
  };
  // Nine moduli for the uncompressed degree-63 sigmoid; the compressed one takes one more of 49
  // bits.
  const std::vector<int64_t> q63{60, 49, 49, 49, 49, 49, 49, 49, 49};
  std::vector<int64_t> q63c = q63;
  q63c.push_back(49);
  for (const Case& c : std::vector<Case>{
           {kIdentity, 5, false, 12, {60, 48}, false, 48},
           {kIdentity, 5, true, 13, {60, 49, 49}, false, 49},
           {kSigmoid, 63, false, 14, q63, true, 49},
           {kSigmoid, 63, true, 14, q63c, true, 49},
           {kExpPoisson, 0, false, 14, {60, 49, 49}, true, 49},
       }) {
    PredictionParameters p;
    // The interval [-3, 5] and 17 features are the same in every case, so only type, degree and
    // compression vary.
    p.ActivationParams = {c.type, -3, 5, c.deg};
    p.Compressed = c.compressed;
    p.Features = 17;
    const ckks::ParametersLiteral lit = GenNewParametersLiteralForPrediction(p);
    EXPECT_EQ(lit.LogN, c.logN);
    EXPECT_EQ(lit.LogQ, c.logQ);
    // The identity gets no P chain in either form, while the exponential with degree 0 still gets
    // one.
    EXPECT_EQ(lit.LogP.has_value(), c.withP);
    if (c.withP) {
      // Where a P chain is expected it is two 61-bit moduli.
      EXPECT_EQ(*lit.LogP, (std::vector<int64_t>{61, 61}));
    }
    // Q is never given explicitly, only LogQ.
    EXPECT_FALSE(lit.Q.has_value());
    EXPECT_EQ(lit.LogDefaultScale, c.logScale);
    EXPECT_EQ(lit.RingType, pelorin::ring::Type::ConjugateInvariant);
  }
}

}  // namespace
}  // namespace pkg::smc::protocols::regression
