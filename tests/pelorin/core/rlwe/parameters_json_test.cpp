/*
 * Tests how Parameters and ParametersLiteral are serialized: as JSON text, as a byte form, and
 * through WriteTo and ReadFrom. Outside kLinux386 the byte form is a 4-byte little-endian length
 * followed by the text. Known-answer tests pin the exact text and bytes for a LogN = 14 set, and
 * round trips cover variations of moduli, ring type, NTT flag, scale and distributions. Reading
 * tests cover defaults, case-insensitive member names, null and repeated members, and the errors
 * for malformed, out-of-range, oversized or deeply nested input. Decoding errors leave the
 * receiver unchanged, while a literal that decodes but fails construction leaves the empty
 * parameter set. Bounds on the modulus chain and table size, a failing sink and truncated input
 * are also checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "encryptor_test_util.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/utils/buffer/buffer.hpp"

namespace pelorin::core::rlwe {
namespace {

using utils::buffer::SpanSource;
using utils::buffer::VectorSink;

// Three Q moduli for the LogN = 14 known-answer tests; ExpectedJSON14 prints them as they are.
const std::vector<uint64_t> kQ14 = {36028797017456641ULL, 1099512938497ULL, 1099514314753ULL};


// Reports a construction failure through EXPECT, naming the error, instead of aborting the test at
// that point.
Parameters Must(const ParametersLiteral& lit) {
  Result<Parameters> r = NewParametersFromLiteral(lit);
  EXPECT_TRUE(r.Ok()) << r.Err().Message();
  return std::move(r).Value();
}

// Sets no distributions, so the expected text shows the default Xe and Xs written out.
ParametersLiteral Lit14(ring::Type t) {
  ParametersLiteral lit;
  lit.LogN = 14;
  lit.Q = kQ14;
  lit.RingType = t;
  lit.DefaultScale = NewScale(std::ldexp(1.0, 40));
  lit.NTTFlag = true;
  return lit;
}

// Expected texts written from the layout: scale texts in decimal (hexadecimal
// in the 32-bit flavour), 39 digits after the point.
std::string ExpectedScale2To40() {
  const std::string z39(39, '0');
  // The same fixed-width scale strings as in MetaData, with the zero modulus written out in full.
  if constexpr (kLinux386) return "{\"Value\":\"0x1." + z39 + "p+40\",\"Mod\":\"0x0." + z39 + "p+00\"}";
  return "{\"Value\":\"1.099511627776" + std::string(27, '0') + "e+12\",\"Mod\":\"0." + z39 + "e+00\"}";
}

// A RingType member appears only for ConjugateInvariant, so the Standard ring's text omits it. The
// default Xe bound of 19.2 is six times its sigma of 3.2.
std::string ExpectedJSON14(bool ci) {
  return std::string("{\"LogN\":14,\"Q\":[36028797017456641,1099512938497,1099514314753],") +
         "\"Xe\":{\"Type\":\"DiscreteGaussian\",\"Sigma\":3.2,\"Bound\":19.2}," +
         "\"Xs\":{\"Type\":\"Ternary\",\"P\":0.6666666666666666}" + (ci ? ",\"RingType\":\"ConjugateInvariant\"" : "") +
         ",\"DefaultScale\":" + ExpectedScale2To40() + ",\"NTTFlag\":true}";
}

TEST(ParametersJSON, KnownAnswerText) {
  for (bool ci : {false, true}) {
    const Parameters params = Must(Lit14(ci ? ring::Type::ConjugateInvariant : ring::Type::Standard));
    Result<std::string> text = params.MarshalJSON();
    ASSERT_TRUE(text.Ok());
    EXPECT_EQ(text.Value(), ExpectedJSON14(ci));
  }
}

TEST(ParametersJSON, KnownAnswerBytes) {
  const Parameters params = Must(Lit14(ring::Type::Standard));
  const std::vector<uint8_t> bytes = params.MarshalBinary().Value();
  const std::string json = ExpectedJSON14(false);
  // The kLinux386 byte form is the JSON text alone, with no prefix.
  if constexpr (kLinux386) {
    // The bare JSON text.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), json);
  } else {
    // 310 bytes of text: length word 36 01 00 00 (struct.pack('<I', 310)).
    ASSERT_EQ(json.size(), 310u);
    // 314 = 4 bytes of length word + 310 bytes of text.
    ASSERT_EQ(bytes.size(), 314u);
    // Worked: 0x36 + 0x01·256 = 54 + 256 = 310, the text length in little-endian order.
    EXPECT_EQ(bytes[0], 0x36);
    EXPECT_EQ(bytes[1], 0x01);
    EXPECT_EQ(bytes[2], 0x00);
    EXPECT_EQ(bytes[3], 0x00);
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.end()), json);
    // BinarySize counts the length word as well as the text.
    EXPECT_EQ(params.BinarySize(), 314);
  }
}

TEST(ParametersJSON, RoundTrips) {
  struct Case {
    const char* name;
    ParametersLiteral lit;
  };
  std::vector<Case> cases;
  // Each case starts from LogN 4 with three Q moduli, and change then adjusts the literal before
  // it is stored.
  const auto add = [&](const char* name, auto change) {
    ParametersLiteral lit;
    lit.LogN = 4;
    lit.Q = std::vector<uint64_t>{193, 257, 449};
    change(lit);
    cases.push_back({name, lit});
  };
  add("defaults", [](ParametersLiteral&) {});
  add("with P", [](ParametersLiteral& l) { l.P = std::vector<uint64_t>{577, 1153}; });
  add("conjugate invariant", [](ParametersLiteral& l) { l.RingType = ring::Type::ConjugateInvariant; });
  add("NTT flag", [](ParametersLiteral& l) { l.NTTFlag = true; });
  add("modular scale", [](ParametersLiteral& l) { l.DefaultScale = NewScaleModT(65537, 257); });
  add("fractional scale", [](ParametersLiteral& l) { l.DefaultScale = NewScale(std::ldexp(1.0, 40) + 0.5); });
  add("Hamming-weight secret, Gaussian secret", [](ParametersLiteral& l) {
    // Ternary takes (P, H) and DiscreteGaussian takes (Sigma, Bound): here the secret is Gaussian
    // and the error has Hamming weight 5.
    l.Xs = ring::DiscreteGaussian{0.5, 3};
    l.Xe = ring::Ternary{0, 5};
  });
  add("everything", [](ParametersLiteral& l) {
    l.P = std::vector<uint64_t>{577};
    l.RingType = ring::Type::ConjugateInvariant;
    l.NTTFlag = true;
    l.Xs = ring::Ternary{0, 7};
    l.DefaultScale = NewScaleModT(3, 65537);
  });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parameters params = Must(c.lit);
    const std::vector<uint8_t> bytes = params.MarshalBinary().Value();
    Parameters back;
    ASSERT_FALSE(back.UnmarshalBinary(bytes)) << c.name;
    EXPECT_TRUE(back.Equal(params));
    // The scale's modulus is compared directly, in addition to Equal.
    EXPECT_EQ(back.DefaultScale().Mod, params.DefaultScale().Mod);
    // Identical texts also catch differences that Equal might not look at.
    EXPECT_EQ(back.MarshalJSON().Value(), params.MarshalJSON().Value());

    // JSON alone.
    Parameters fromJSON;
    ASSERT_FALSE(fromJSON.UnmarshalJSON(params.MarshalJSON().Value()));
    EXPECT_TRUE(fromJSON.Equal(params));

    // Stream forms over plain sinks and sources (short reads).
    VectorSink sink;
    // The stream form is written in one call, and n must match BinarySize, length word included.
    utils::buffer::IOResult w = params.WriteTo(sink);
    ASSERT_FALSE(w.err);
    EXPECT_EQ(w.n, params.BinarySize());
    EXPECT_EQ(static_cast<int64_t>(sink.bytes.size()), params.BinarySize());
    // A source that hands out short reads, so ReadFrom has to keep reading until the whole
    // announced length is in.
    SpanSource src(sink.bytes, 7);
    Parameters streamed;
    utils::buffer::IOResult r = streamed.ReadFrom(src);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, params.BinarySize());
    EXPECT_TRUE(streamed.Equal(params));
  }
}

TEST(ParametersJSON, ReadingLiterals) {
  // Sizes instead of moduli: primes are generated.
  Parameters params;
  // Equality with a set built separately from the same sizes shows that generating primes from
  // LogQ and LogP gives the same moduli each time.
  ASSERT_FALSE(params.UnmarshalJSON(std::string_view(R"({"LogN":4,"LogQ":[40,30],"LogP":[45]})")));
  ParametersLiteral want;
  want.LogN = 4;
  want.LogQ = std::vector<int64_t>{40, 30};
  want.LogP = std::vector<int64_t>{45};
  EXPECT_TRUE(params.Equal(Must(want)));
  EXPECT_EQ(params.PCount(), 1);

  // Defaults for the distributions and the scale.
  ASSERT_FALSE(params.UnmarshalJSON(std::string_view(R"({"LogN":4,"Q":[193]})")));
  EXPECT_EQ(params.Xs(), ring::DistributionParameters(DefaultXs));
  EXPECT_EQ(params.Xe(), ring::DistributionParameters(DefaultXe));
  EXPECT_TRUE(params.DefaultScale().Equal(NewScale(1)));

  // "LogNthRoot" is not read.
  Parameters a, b;
  // Besides being ignored, LogNthRoot causes no error.
  ASSERT_FALSE(a.UnmarshalJSON(std::string_view(R"({"LogN":4,"LogNthRoot":12,"LogQ":[30]})")));
  ASSERT_FALSE(b.UnmarshalJSON(std::string_view(R"({"LogN":4,"LogQ":[30]})")));
  EXPECT_TRUE(a.Equal(b));

  // null is absent, [] is present and empty; unknown members are ignored;
  // member names match whatever their case.
  ParametersLiteral lit;
  ASSERT_FALSE(lit.UnmarshalJSON(std::string_view(R"({"logn":5,"Q":[193],"P":[],"LogQ":null,"Extra":[1,{}],"nttflag":true})")));
  EXPECT_EQ(lit.LogN, 5);
  EXPECT_TRUE(lit.P.has_value() && lit.P->empty());
  EXPECT_FALSE(lit.LogQ.has_value());
  EXPECT_FALSE(lit.LogP.has_value());
  EXPECT_TRUE(lit.NTTFlag);
  // In a literal, an Xs absent from the text stays empty; no default is filled in at this stage.
  EXPECT_TRUE(lit.Xs.Empty());
  // LONG S folds to s, as in every reader of the library.
  ASSERT_FALSE(lit.UnmarshalJSON(std::string_view(
      "{\"LogN\":4,\"X\u017f\":{\"Type\":\"DiscreteGaussian\",\"Sigma\":1,\"Bound\":6}}")));
  EXPECT_FALSE(lit.Xs.Empty());

  // A null array element reads as zero, as in the scheme literals.
  ASSERT_FALSE(lit.UnmarshalJSON(std::string_view(R"({"LogN":5,"Q":[193,null],"LogP":[null,3]})")));
  EXPECT_EQ(lit.Q, (std::vector<uint64_t>{193, 0}));
  EXPECT_EQ(lit.LogP, (std::vector<int64_t>{0, 3}));

  // Distributions not given keep their previous value in a literal.
  lit.Xs = ring::Ternary{0, 9};
  ASSERT_FALSE(lit.UnmarshalJSON(std::string_view(R"({"LogN":4,"Xe":{"Type":"DiscreteGaussian","Sigma":1,"Bound":6}})")));
  EXPECT_EQ(lit.Xs, ring::DistributionParameters(ring::Ternary{0, 9}));
  EXPECT_EQ(lit.Xe, ring::DistributionParameters(ring::DiscreteGaussian{1, 6}));
  // Q, absent from this text, is reset to nullopt, while the distributions keep their previous
  // values.
  EXPECT_FALSE(lit.Q.has_value());

  // A ring type and a scale read by their own readers.
  ASSERT_FALSE(lit.UnmarshalJSON("{\"LogN\":4,\"RingType\":\"ConjugateInvariant\",\"DefaultScale\":" + ExpectedScale2To40() + "}"));
  EXPECT_EQ(lit.RingType, ring::Type::ConjugateInvariant);
  EXPECT_TRUE(lit.DefaultScale.Equal(NewScale(std::ldexp(1.0, 40))));
}

// The number of non-zero coefficients of a secret drawn under params.
int64_t DrawnSecretWeight(const Parameters& params) {
  KeyGenerator kg = NewKeyGenerator(params);
  const SecretKey sk = testhelp::ValueOrStop(kg.GenSecretKeyNew());
  const ringqp::Ring r = RingQPOf(params).AtLevel(sk.LevelQ(), sk.LevelP());
  ringqp::Poly s = sk.Value.CopyNew();
  r.IMForm(s, s);
  r.INTT(s, s);
  testutil::Centred rows;
  testutil::AppendCentred(*r.RingQ, s.Q, sk.LevelQ(), rows);
  int64_t weight = 0;
  for (const int64_t c : rows.front()) weight += c != 0 ? 1 : 0;
  return weight;
}

// A member named twice in a distribution's object: the last occurrence wins,
// in the distribution read and in the secret drawn from it (N = 1024).
TEST(ParametersJSON, RepeatedDistributionMembersLastWins) {
  struct Case {
    const char* xs;
    ring::DistributionParameters want;
    int64_t weightFrom, weightTo;  // the drawn secret's weight lies in [from, to]
  };
  // The two H orderings give exact weights. The density cases are split at 512 of 1024, far from
  // 102 ± 10 and 922 ± 10. With repeated Type members the last Type decides which other members
  // matter, so H is ignored once DiscreteGaussian comes last.
  const Case cases[] = {
      {R"({"Type":"Ternary","H":64,"H":192})", ring::Ternary{0, 192}, 192, 192},
      {R"({"Type":"Ternary","H":192,"H":64})", ring::Ternary{0, 64}, 64, 64},
      // Densities 0.1 and 0.9 draw about 102 and 922 non-zero coefficients
      // (standard deviation 10).
      {R"({"Type":"Ternary","P":0.9,"P":0.1})", ring::Ternary{0.1, 0}, 0, 511},
      {R"({"Type":"Ternary","P":0.1,"P":0.9})", ring::Ternary{0.9, 0}, 513, 1024},
      {R"({"Type":"DiscreteGaussian","Type":"Ternary","H":64})", ring::Ternary{0, 64}, 64, 64},
      {R"({"Type":"Ternary","Type":"DiscreteGaussian","H":64,"Sigma":1,"Bound":3,"Sigma":0.5})",
       ring::DiscreteGaussian{0.5, 3}, 0, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xs);
    // LogN 10 gives N = 1024 with one 55-bit modulus, the range used for the weights.
    const std::string text = std::string(R"({"LogN":10,"LogQ":[55],"Xs":)") + c.xs + "}";
    ParametersLiteral lit;
    ASSERT_FALSE(lit.UnmarshalJSON(std::string_view(text)));
    // Distributions are compared through their JSON text, which is what both readers must agree
    // on.
    EXPECT_EQ(lit.Xs.MarshalJSON().Value(), c.want.MarshalJSON().Value());
    Parameters params;
    ASSERT_FALSE(params.UnmarshalJSON(std::string_view(text)));
    EXPECT_EQ(params.Xs().MarshalJSON().Value(), c.want.MarshalJSON().Value());
    const int64_t weight = DrawnSecretWeight(params);
    EXPECT_GE(weight, c.weightFrom);
    EXPECT_LE(weight, c.weightTo);
  }
  // The error distribution alike.
  ParametersLiteral lit;
  ASSERT_FALSE(lit.UnmarshalJSON(std::string_view(
      R"({"LogN":10,"LogQ":[55],"Xe":{"Type":"DiscreteGaussian","Sigma":3.2,"Bound":19.2,"Bound":6,"Sigma":1}})")));
  // The last Bound (6) and the last Sigma (1) win, whatever their order relative to each other.
  EXPECT_EQ(lit.Xe.MarshalJSON().Value(), R"({"Type":"DiscreteGaussian","Sigma":1,"Bound":6})");
}

// The scale's members named twice: the last occurrence wins; a DefaultScale
// named twice is the last one.
TEST(ParametersJSON, RepeatedScaleMembersLastWins) {
  const struct {
    const char* scale;
    Scale want;
  } cases[] = {
      {R"({"Value":"1024","Mod":"0","Value":"4096"})", NewScale(4096)},
      {R"({"Value":"4096","Value":"1024","Mod":"0"})", NewScale(1024)},
      {R"({"Value":"3","Mod":"65537","Mod":"257"})", NewScaleModT(3, 257)},
      {R"({"Mod":"257","Value":"3","Mod":"65537"})", NewScaleModT(3, 65537)},
      {R"({"Value":"1024","Mod":"0"},"DefaultScale":{"Value":"4096","Mod":"257"})", NewScaleModT(4096, 257)},
  };
  // The last case closes the first DefaultScale inside its text and names the member again, so the
  // outer object carries DefaultScale twice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    const std::string text = std::string(R"({"LogN":4,"Q":[193],"DefaultScale":)") + c.scale + "}";
    ParametersLiteral lit;
    ASSERT_FALSE(lit.UnmarshalJSON(std::string_view(text)));
    EXPECT_EQ(lit.DefaultScale.MarshalJSON().Value(), c.want.MarshalJSON().Value());
    Parameters params;
    ASSERT_FALSE(params.UnmarshalJSON(std::string_view(text)));
    EXPECT_EQ(params.DefaultScale().MarshalJSON().Value(), c.want.MarshalJSON().Value());
  }
}

TEST(ParametersJSON, DecoderErrorsLeaveReceiver) {
  ParametersLiteral base;
  base.LogN = 4;
  base.Q = std::vector<uint64_t>{193, 257};
  const Parameters original = Must(base);
  // Each text fails while decoding: bad syntax, a wrong kind, a fraction or exponent where an
  // integer is needed, a negative or signed-zero unsigned value, overflow past 64 bits or past the
  // signed range, or a refused distribution, ring type or scale.
  const char* bad[] = {
      "{\"LogN\":4,\"Q\":[193,",              // malformed
      "[1,2]",                                 // not an object
      R"({"LogN":4.5,"Q":[193]})",             // fractional integer
      R"({"LogN":1e1,"Q":[193]})",             // exponent form
      R"({"LogN":"4","Q":[193]})",             // wrong kind
      R"({"LogN":4,"Q":[193.0]})",             // fraction for an unsigned integer
      R"({"LogN":4,"Q":[-193]})",              // negative unsigned
      R"({"LogN":4,"Q":[-0]})",                // signed zero for an unsigned integer
      R"({"LogN":4,"Q":[18446744073709551616]})",  // beyond 64 bits
      R"({"LogN":4,"Q":193})",                 // not an array
      R"({"LogN":9223372036854775808,"Q":[193]})",  // beyond the signed integer
      R"({"LogN":4,"LogQ":[1.5]})",
      R"({"LogN":4,"Q":[193],"NTTFlag":1})",
      R"({"LogN":4,"Q":[193],"Xs":[1]})",
      R"({"LogN":4,"Q":[193],"Xs":{"Type":"Ternary","P":1e400}})",
      R"({"LogN":4,"Q":[193],"Xs":{"Type":"Gauss"}})",        // refused distribution
      R"({"LogN":4,"Q":[193],"Xe":{"Type":"DiscreteGaussian","Sigma":3.2}})",
      R"({"LogN":4,"Q":[193],"RingType":"Other"})",           // refused ring type
      R"({"LogN":4,"Q":[193],"RingType":1})",
      R"({"LogN":4,"Q":[193],"DefaultScale":{"Value":"x","Mod":"0"}})",  // refused scale
  };
  for (const char* text : bad) {
    Parameters params = original;
    Error err = params.UnmarshalJSON(std::string_view(text));
    EXPECT_TRUE(err) << text;
    EXPECT_TRUE(params.Equal(original)) << text;
    // The same RingQ pointer shows that the ring was not rebuilt or replaced.
    EXPECT_EQ(params.RingQ(), original.RingQ()) << text;
  }
  Parameters params = original;
  // Deep nesting is refused before decoding (copies of a decoded value recurse per level).
  const std::string deep =
      R"({"LogN":4,"Q":[193],"Xe":{"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_EQ(params.UnmarshalJSON(std::string_view(deep)).Message(), "json: the text nests deeper than 64 levels");
  EXPECT_TRUE(params.Equal(original));
  // The receiver has survived the earlier failures unchanged and is reused for the messages.
  EXPECT_EQ(params.UnmarshalJSON(std::string_view(R"({"LogN":4,"Q":[193],"Xs":{"Type":"Gauss"}})")).Message(),
            "distribution type Gauss does not exist");
  EXPECT_EQ(params.UnmarshalJSON(std::string_view(R"({"LogN":4,"Q":[193],"RingType":"Other"})")).Message(),
            "invalid ring type: Other");
  // A long value is quoted in part: its first 200 bytes and its size.
  const std::string mb(1 << 20, 'x');
  const std::string cut = std::string(200, 'x') + "... (1048576 bytes in all)";
  const struct {
    std::string text, message;
  } long_values[] = {
      {R"({"LogN":4,"Q":[193],"RingType":")" + mb + "\"}", "invalid ring type: " + cut},
      {R"({"LogN":4,"Q":[193],"Xe":{"Type":")" + mb + "\"}}", "distribution type " + cut + " does not exist"},
      {R"({"LogN":4,"Q":[193],"DefaultScale":{"Value":")" + mb + R"(","Mod":"0"}})",
       "cannot parse \"" + std::string(200, 'x') + "\"... (1048576 bytes in all) as a number"},
  };
  for (const auto& c : long_values) {
    EXPECT_EQ(params.UnmarshalJSON(std::string_view(c.text)).Message(), c.message);
  }

  // 32-bit flavour: the platform integer is 32 bits wide.
  Error wide = params.UnmarshalJSON(std::string_view(R"({"LogN":4294967296,"Q":[193]})"));
  if constexpr (kLinux386) {
    EXPECT_NE(wide.Message().find("json: cannot unmarshal number 4294967296"), std::string::npos) << wide.Message();
    EXPECT_TRUE(params.Equal(original));
  } else {
    EXPECT_EQ(wide.Message(), "logN=4294967296 is larger than MaxLogN=20");
  }
}

TEST(ParametersJSON, ConstructionErrorsAndWarnings) {
  ParametersLiteral base;
  base.LogN = 4;
  base.Q = std::vector<uint64_t>{193};
  Parameters params = Must(base);

  // Both Q and LogQ: the receiver becomes the empty parameter set.
  Error err = params.UnmarshalJSON(std::string_view(R"({"LogN":4,"Q":[193],"LogQ":[30]})"));
  EXPECT_EQ(err.Message(), kLinux386 ? "rlwe.NewParametersFromLiteral: invalid parameter literal"
                                     : "rlwe.NewParametersFromLiteral: both Q and LogQ fields are set");
  // Zero Q moduli and a null RingQ are what the empty parameter set looks like.
  EXPECT_EQ(params.QCount(), 0);
  EXPECT_EQ(params.RingQ(), nullptr);

  params = Must(base);
  // An empty Q array decodes fine but fails when the Q ring is built.
  err = params.UnmarshalJSON(std::string_view(R"({"LogN":4,"Q":[]})"));
  EXPECT_EQ(err.Message().rfind("cannot NewParameters: initRings/ringQ: ", 0), 0u) << err.Message();
  EXPECT_EQ(params.RingQ(), nullptr);

  // And where a distribution cannot draw (an error density of 1 draws no 0).
  params = Must(base);
  err = params.UnmarshalJSON(
      std::string_view(R"({"LogN":4,"Q":[193,257],"Xe":{"Type":"Ternary","P":1}})"));
  EXPECT_EQ(err.Message(), R"(error distribution Xe {"Type":"Ternary","P":1} cannot draw: P must be below 1 )"
                           "(the sampler draws 0 with probability 1 - P)");
  EXPECT_EQ(params.RingQ(), nullptr);
}

TEST(ParametersJSON, ShortAndLyingByteForms) {
  if constexpr (kLinux386) GTEST_SKIP() << "the 32-bit byte form has no length word";
  ParametersLiteral base;
  base.LogN = 4;
  base.Q = std::vector<uint64_t>{193};
  const Parameters original = Must(base);
  const std::vector<uint8_t> good = original.MarshalBinary().Value();

  // Trailing bytes are ignored.
  std::vector<uint8_t> longer = good;
  // The length word limits how much is read, so one extra byte after the text is ignored.
  longer.push_back('x');
  Parameters p;
  EXPECT_FALSE(p.UnmarshalBinary(longer));
  EXPECT_TRUE(p.Equal(original));

  // The length word announces more than follows, up to 4 GiB: EOF, no allocation of that size.
  for (uint32_t n : {static_cast<uint32_t>(good.size() - 4 + 1), 0xffffffffu}) {
    std::vector<uint8_t> lying = good;
    std::memcpy(lying.data(), &n, 4);  // little-endian host
    Parameters q = original;
    Error err = q.UnmarshalBinary(lying);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "io.Reader.Read: EOF");
    EXPECT_TRUE(utils::Is(err, utils::ErrEOF()));
    SpanSource src(lying, 5);
    utils::buffer::IOResult r = q.ReadFrom(src);
    EXPECT_EQ(r.err.Message(), "io.Reader.Read: EOF");
    // ReadFrom reports as read every byte it got before hitting EOF, which is the whole input.
    EXPECT_EQ(r.n, static_cast<int64_t>(lying.size()));
  }

  // Inside the length word.
  for (size_t cut : {size_t{0}, size_t{3}}) {
    Parameters q;
    Error err = q.UnmarshalBinary(std::span(good.data(), cut));
    ASSERT_TRUE(err);
    EXPECT_TRUE(utils::Is(err, utils::ErrEOF()));
  }
}

// A writer that takes the first `limit` bytes and then fails.
class FailingWriter final : public utils::buffer::Writer {
 public:
  explicit FailingWriter(int64_t limit) : limit_(limit) {}
  utils::buffer::IOResult Write(std::span<const uint8_t> p) override {
    // A write that would pass the limit is refused whole and accepts nothing; the earlier ones are
    // accepted in full.
    if (taken_ + static_cast<int64_t>(p.size()) > limit_) return {0, Error::New("disk full")};
    taken_ += static_cast<int64_t>(p.size());
    return {static_cast<int64_t>(p.size()), {}};
  }
  // Offers a fixed 4096-byte scratch buffer, and Flush always succeeds, so failures come only from
  // Write.
  int64_t Available() const override { return 4096; }
  std::span<uint8_t> AvailableBuffer() override { return buf_; }
  Error Flush() override { return {}; }

 private:
  int64_t limit_;
  int64_t taken_ = 0;
  uint8_t buf_[4096] = {};
};

TEST(ParametersJSON, FailingSink) {
  ParametersLiteral base;
  base.LogN = 4;
  base.Q = std::vector<uint64_t>{193};
  const Parameters params = Must(base);
  // With a limit of 4, the length word goes through and the text write fails: n is 4, and the
  // error carries the io.Write.Write prefix.
  FailingWriter w(4);
  utils::buffer::IOResult r = params.WriteTo(w);
  EXPECT_EQ(r.n, 4);
  EXPECT_EQ(r.err.Message(), "io.Write.Write: disk full");
  // With a limit of 0, the first write already fails, and the error is reported without that
  // prefix.
  FailingWriter none(0);
  r = params.WriteTo(none);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.err.Message().find("io.Write.Write"), std::string::npos);
}

TEST(ParametersJSON, AcceptedParametersReadBackEqual) {
  // Distributions whose JSON form the reader refuses (the writer leaves zero
  // members out) or reads as another value are refused at construction;
  // everything accepted goes through the JSON and byte forms unchanged.
  struct Case {
    const char* name;
    ring::DistributionParameters xs, xe;
    const char* refusal;  // nullptr: accepted
  };
  // 2^53 + 1 is the first integer a double cannot hold, and 2^31 is one past the 32-bit signed
  // range; either way H does not come back unchanged.
  const int64_t inexactH = kLinux386 ? int64_t{1} << 31 : (int64_t{1} << 53) + 1;
  // The zero-member and inexact cases are refused when the set is built, because their JSON form
  // would not read back as the same distribution.
  const Case cases[] = {
      {"zero Gaussian", DefaultXs, ring::DiscreteGaussian{0, 0},
       R"(error distribution {"Type":"DiscreteGaussian"} does not read back from its JSON form: map specifies no value for Sigma)"},
      {"zero bound", DefaultXs, ring::DiscreteGaussian{3.2, 0}, "map specifies no value for Bound"},
      {"zero sigma", DefaultXs, ring::DiscreteGaussian{0, 19.2}, "map specifies no value for Sigma"},
      {"zero-sigma secret", ring::DiscreteGaussian{0, 3}, DefaultXe, "secret distribution"},
      {"ternary without P or H", ring::Ternary{0, 0}, DefaultXe, "need to be set"},
      {"ternary with P and H", ring::Ternary{0.5, 3}, DefaultXe, "need to be set"},
      {"H not read exactly", ring::Ternary{0, inexactH}, DefaultXe, "secret distribution"},
      {"NaN sigma", DefaultXs, ring::DiscreteGaussian{std::nan(""), 3},
       "error distribution has no JSON form: json: unsupported value: NaN"},
      {"defaults", DefaultXs, DefaultXe, nullptr},
      {"Gaussian secret, ternary error", ring::DiscreteGaussian{0.5, 3}, ring::Ternary{0, 5}, nullptr},
      {"ternary error density just below 1", DefaultXs, ring::Ternary{std::nextafter(1.0, 0.0), 0}, nullptr},
  };
  for (const Case& c : cases) {
    ParametersLiteral lit;
    lit.LogN = 4;
    lit.Q = std::vector<uint64_t>{193, 257};
    lit.Xs = c.xs;
    lit.Xe = c.xe;
    Result<Parameters> r = NewParametersFromLiteral(lit);
    if (c.refusal) {
      ASSERT_FALSE(r.HasValue()) << c.name;
      EXPECT_NE(r.Err().Message().find(c.refusal), std::string::npos) << c.name << ": " << r.Err().Message();
      continue;
    }
    ASSERT_TRUE(r.HasValue()) << c.name << ": " << r.Err().Message();
    const Parameters& params = r.Value();
    const std::vector<uint8_t> bytes = params.MarshalBinary().Value();
    Parameters back;
    const Error err = back.UnmarshalBinary(bytes);
    // A Result can carry a message next to its value; the reread must produce the same message, or
    // none.
    EXPECT_EQ(err.Message(), r.Err().Message()) << c.name << ": the same warning, or none";
    EXPECT_TRUE(back.Equal(params)) << c.name;
    EXPECT_EQ(back.MarshalJSON().Value(), params.MarshalJSON().Value()) << c.name;
  }
  // The same refusal when the zero members are written out in the text.
  Parameters params;
  // Writing Sigma 0 and Bound 0 out in the text leads to the same refusal as leaving them out.
  const Error err = params.UnmarshalJSON(std::string_view(
      R"({"LogN":5,"LogQ":[30,30,30],"Xs":{"Type":"Ternary","P":0.5},"Xe":{"Type":"DiscreteGaussian","Sigma":0,"Bound":0}})"));
  EXPECT_NE(err.Message().find("does not read back from its JSON form"), std::string::npos) << err.Message();
  EXPECT_EQ(params.RingQ(), nullptr);
}

TEST(ParametersJSON, ChainLengthAndTableSizeAreBounded) {
  const auto repeat = [](const char* item, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ',';
      s += item;
    }
    return s;
  };
  struct Case {
    const char* name;
    std::string json;
    const char* want;  // a part of the error message
  };
  // Worked: 200 + 57 = 257 moduli, one past 256. N = 2^20 times 17 moduli gives 17825792
  // coefficients, above 2^24 = 16777216; for the generated case, 16 + 1 = 17 moduli.
  const Case cases[] = {
      {"257 explicit moduli", R"({"LogN":4,"Q":[)" + repeat("193", 200) + "],\"P\":[" + repeat("257", 57) + "]}",
       "257 moduli in the Q and P chains exceed the bound of 256 moduli"},
      {"257 generated moduli", R"({"LogN":4,"LogQ":[)" + repeat("30", 257) + "]}", "exceed the bound of 256 moduli"},
      {"2^20 times 17 explicit moduli", R"({"LogN":20,"Q":[)" + repeat("193", 17) + "]}",
       "N=2^20 with 17 moduli in the Q and P chains exceeds the bound of 2^24 table coefficients"},
      {"2^20 times 17 generated moduli", R"({"LogN":20,"LogQ":[)" + repeat("50", 16) + R"(],"LogP":[55]})",
       "exceeds the bound of 2^24 table coefficients"},
  };
  for (const Case& c : cases) {
    Parameters params;
    const Error err = params.UnmarshalJSON(std::string_view(c.json));
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
    // Each bound is checked before any ring is built, so RingQ stays null.
    EXPECT_EQ(params.RingQ(), nullptr) << c.name;
  }
  const std::vector<int64_t> sizes(257, 30);
  // GenModuli applies the same 256 bound to its list of bit sizes.
  EXPECT_EQ(GenModuli(5, sizes, {}).Err().Message(), "cannot GenModuli: 257 bit sizes exceed the bound of 256 moduli");

  // At the bound: 256 moduli at N = 16.
  Parameters params;
  // 250 + 6 = 256 moduli exactly, at N = 16 only 4096 table coefficients, so this set is accepted.
  const Error err = params.UnmarshalJSON(std::string_view(R"({"LogN":4,"LogQ":[)" + repeat("30", 250) +
                                                          R"(],"LogP":[)" + repeat("31", 6) + "]}"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(params.QCount() + params.PCount(), 256);
}

TEST(ParametersJSON, TruncatedFormsEndInEOF) {
  ParametersLiteral lit;
  lit.LogN = 4;
  lit.Q = std::vector<uint64_t>{193, 257};
  lit.P = std::vector<uint64_t>{449};
  const Parameters original = Must(lit);
  const std::vector<uint8_t> bytes = original.MarshalBinary().Value();  // the bare text in the 32-bit flavour
  const std::string text = original.MarshalJSON().Value();
  // Every prefix of the byte form ends in EOF, including cuts inside the length word.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Parameters p;
    const Error err = p.UnmarshalBinary(std::span(bytes.data(), cut));
    EXPECT_TRUE(utils::Is(err, utils::ErrEOF())) << cut << ": " << err.Message();
  }
  // Every prefix of the JSON text also reports EOF rather than a syntax error.
  for (size_t cut = 0; cut < text.size(); ++cut) {
    Parameters p;
    const Error err = p.UnmarshalJSON(std::string_view(text).substr(0, cut));
    EXPECT_TRUE(utils::Is(err, utils::ErrEOF())) << cut << ": " << err.Message();
  }
}

}  // namespace
}  // namespace pelorin::core::rlwe
