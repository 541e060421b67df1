/*
 * Tests how encrypted statistics are read from CBOR and decrypted into one result per name. A
 * small CBOR writer builds entry lists, and Encrypt makes their ciphertexts under CKKS parameters
 * with 16 slots. Run reads the bytes with UnmarshalBinary and then decrypts them. The tests cover
 * how quantities group by name, the checks on quantile k, clipped names in messages, the quantity
 * named in decryption errors, negative variances, JSON output, and what the CBOR reader accepts
 * and refuses. The parameters and key are made once in SetUpTestSuite and shared by every test, so
 * Encrypt and Run work only between suite setup and teardown.
 */
#include "lib/structs/statistics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "testing/result.hpp"

namespace lib::structs {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
namespace rlwe = pelorin::core::rlwe;
namespace ckks = pelorin::schemes::ckks;

// A hand-written CBOR writer: shortest heads, definite lengths unless asked.
struct Cbor {
  Bytes b;
  // Writes a CBOR head: the major type goes in the top three bits, and a value below 24 goes
  // inline. Larger values get additional-information code 24, 25, 26 or 27, then 1, 2, 4 or 8
  // big-endian bytes. Example: Head(4, 300) has 300 > 0xff, so w = 2, giving 0x80 | 25 = 0x99,
  // then 0x01, 0x2c.
  Cbor& Head(uint8_t major, uint64_t v) {
    const auto m = static_cast<uint8_t>(major << 5);
    if (v < 24) {
      b.push_back(static_cast<uint8_t>(m | v));
      return *this;
    }
    const int w = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffffULL ? 4 : 8;
    b.push_back(static_cast<uint8_t>(m | (w == 1 ? 24 : w == 2 ? 25 : w == 4 ? 26 : 27)));
    for (int i = w - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Appends bytes as given, for the forms Head cannot make: indefinite lengths, breaks, null, half
  // floats and tags.
  Cbor& Raw(std::initializer_list<uint8_t> r) {
    b.insert(b.end(), r);
    return *this;
  }
  Cbor& Text(std::string_view s) {
    Head(3, s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Cbor& Blob(const Bytes& s) {
    Head(2, s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Always writes the 0xfb head and all 8 big-endian bytes of the double, never a shorter float,
  // so bounds travel exactly.
  Cbor& F64(double v) {
    b.push_back(0xfb);
    const auto u = std::bit_cast<uint64_t>(v);
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
    return *this;
  }
};

// One list entry. The tests' brace order is name, variable, quantity, ciphertext, maxBound,
// minBound, k, and a missing maxBound is written as CBOR null.
struct Stat {
  std::string name, variable, quantity;
  Bytes ct;
  std::optional<double> maxBound;
  double minBound = 0;
  uint64_t k = 0;
};

void PutStat(Cbor& c, const Stat& s) {
  // A map of exactly 7 pairs, which must match the keys written below; otherwise the reader would
  // take the following bytes as more pairs.
  c.Head(5, 7);
  c.Text("Name").Text(s.name).Text("Variable").Text(s.variable).Text("Quantity").Text(s.quantity);
  c.Text("Ciphertext").Blob(s.ct);
  c.Text("MaxBound");
  if (s.maxBound) {
    c.F64(*s.maxBound);
  } else {
    c.Raw({0xf6});
  }
  c.Text("MinBound").F64(s.minBound).Text("QuantilesKValue").Head(0, s.k);
}

// A definite-length array holding the entries in the given order.
Bytes List(const std::vector<Stat>& stats) {
  Cbor c;
  c.Head(4, stats.size());
  for (const Stat& s : stats) PutStat(c, s);
  return c.b;
}

class StatisticsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ckks::ParametersLiteral lit;
    lit.LogN = 5;  // 16 slots
    lit.LogQ = std::vector<int64_t>{55, 45};
    lit.LogDefaultScale = 45;
    auto r = ckks::NewParametersFromLiteral(lit);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    // Kept on the heap and static so every test shares one parameter set; deleted in
    // TearDownTestSuite.
    params_ = new ckks::Parameters(r.Value());
    sk_ = std::make_shared<const rlwe::SecretKey>(rlwe::NewKeyGenerator(*params_).GenSecretKeyNew().Value());
  }
  static void TearDownTestSuite() {
    delete params_;
    sk_.reset();
  }

  // The byte form of an encryption of values in the first slots (logSlots
  // slots, all of them by default).
  static Bytes Encrypt(std::vector<double> values, int logSlots = -1) {
    rlwe::Plaintext pt = ckks::NewPlaintext(*params_, params_->MaxLevel());
    // Shrinking the column dimension encrypts fewer slots: Encrypt({0, 1}, 1) gives a ciphertext
    // of 2 slots, which the quantile slot check is tested against.
    if (logSlots >= 0) pt.MetaData->LogDimensions.Cols = logSlots;
    ckks::Encoder enc = ckks::NewEncoder(*params_);
    EXPECT_TRUE(enc.Encode(std::span<const double>(values), pt).Ok());
    auto encryptor = pelorin::testhelp::ValueOrStop(rlwe::NewEncryptor(*params_, *sk_));
    auto ct = pelorin::testhelp::ValueOrStop(encryptor.EncryptNew(pt));
    return pelorin::testhelp::ValueOrStop(ct.MarshalBinary());
  }

  // Each call uses a fresh statistics object, and an unmarshal error is returned before any
  // decryption starts.
  static Result<std::vector<StatisticResult>> Run(const Bytes& cbor) {
    EncryptedStatistics s = NewEncryptedStatistics();
    if (Error e = s.UnmarshalBinary(cbor)) return e;
    ckks::Encoder enc = ckks::NewEncoder(*params_);
    auto dec = pelorin::testhelp::ValueOrStop(rlwe::NewDecryptor(*params_, sk_));
    return s.Decrypt(enc, dec);
  }

  // If decryption unexpectedly succeeds, the EXPECT records a failure and a default Error is
  // returned, so callers can still ask for its message.
  static Error RunErr(const Bytes& cbor) {
    auto r = Run(cbor);
    EXPECT_TRUE(r.Failed());
    return r.Failed() ? r.Err() : Error();
  }

  static inline ckks::Parameters* params_ = nullptr;
  static inline std::shared_ptr<const rlwe::SecretKey> sk_;
};

// Absolute tolerance for values that come back through CKKS encoding noise.
constexpr double kTol = 1e-6;

TEST_F(StatisticsTest, DecryptsMeanVarianceAndQuantilesIntoOneResultPerName) {
  const Bytes list = List({
      {"weight", "w", "quantiles", Encrypt({0, 0.25, 0.5, 0.75, 1}), 30.0, 10, 1},
      {"age", "a", "mean", Encrypt({41.5}), 90.0, 1.5, 0},
      {"age", "a", "variance", Encrypt({6.25}), std::nullopt, 0, 0},
      {"weight", "other", "mean", Encrypt({20}), 1.0, 0, 1},
      {"count", "c", "histogram", Encrypt({1}), std::nullopt, 2, 0},
  });
  ASSERT_OK_AND_ASSIGN(auto results, Run(list));
  // Five entries carry three distinct names, and each result appears in the order its name first
  // appeared.
  ASSERT_EQ(results.size(), 3u);

  const StatisticResult& w = results[0];  // first appearance first
  EXPECT_EQ(w.Name, "weight");
  EXPECT_EQ(w.Variable, "w");  // set by the first entry only
  // MaxBound 30 comes from the quantiles entry, which appears first for "weight"; the later mean
  // entry's bound of 1.0 is ignored.
  EXPECT_EQ(w.MaxBound, 30.0);
  EXPECT_EQ(w.QuantilesKValue, 1u);
  ASSERT_TRUE(w.Quantiles.has_value());
  // Decrypted fractions are mapped into [MinBound, MaxBound]: 0.25 becomes 10 + 0.25 * (30 - 10) =
  // 15. With k = 1 there are 2^1 + 1 = 5 values.
  EXPECT_THAT(*w.Quantiles, ::testing::Pointwise(::testing::DoubleNear(kTol), {10.0, 15.0, 20.0, 25.0, 30.0}));
  EXPECT_NEAR(*w.Min, 10, kTol);
  EXPECT_NEAR(*w.Median, 20, kTol);
  EXPECT_NEAR(*w.Max, 30, kTol);
  // The IQR is the fourth value minus the second: 25 - 15 = 10.
  EXPECT_NEAR(*w.IQR, 10, kTol);
  // The mean comes from the second "weight" entry: later entries still add their quantity, though
  // the fields come from the first.
  EXPECT_NEAR(*w.Mean, 20, kTol);

  const StatisticResult& a = results[1];
  EXPECT_NEAR(*a.Mean, 41.5, kTol);
  EXPECT_NEAR(*a.Variance, 6.25, kTol);
  EXPECT_NEAR(*a.Stddev, 2.5, kTol);
  EXPECT_FALSE(a.Quantiles.has_value());
  EXPECT_EQ(a.MinBound, 1.5);

  const StatisticResult& c = results[2];  // another quantity: fields only
  EXPECT_EQ(c.Name, "count");
  EXPECT_EQ(c.MinBound, 2);
  // An unrecognised quantity such as "histogram" fills only the plain fields and decrypts nothing.
  EXPECT_FALSE(c.Mean || c.Variance || c.Quantiles || c.Min);

  // The JSON: keys in field order, quantiles null where none were decrypted.
  ASSERT_OK_AND_ASSIGN(std::string text, MarshalStatisticResults(results));
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j[0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("name", "variable", "IQR", "max", "mean", "median", "min", "quantiles",
                                           "maxBound", "minBound", "quantilesKValue"));
  EXPECT_TRUE(j[1]["quantiles"].is_null());
  // Absent fields are left out of the JSON, but "quantiles" is always written, as null when empty.
  EXPECT_EQ(j[2].dump(), R"({"name":"count","variable":"c","quantiles":null,"minBound":2})");
}

TEST_F(StatisticsTest, QuantileKMatchesItsListAndTheSlots) {
  // k = 0: minimum, median, maximum and an IQR of 0.
  ASSERT_OK_AND_ASSIGN(auto r0, Run(List({{"x", "", "quantiles", Encrypt({0.5, 0.5, 1}), 30.0, 10, 0}})));
  // k = 0 gives 2^0 + 1 = 3 values: minimum, median and maximum.
  ASSERT_EQ(r0[0].Quantiles->size(), 3u);
  EXPECT_NEAR(*r0[0].Min, 20, kTol);  // 0.5 within [10, 30]
  EXPECT_EQ(*r0[0].IQR, 0);

  const Bytes five = Encrypt({0, 0.25, 0.5, 0.75, 1});
  struct Case {
    const char* what;
    std::vector<Stat> stats;
    const char* msg;
  };
  // The k = 3 case needs 2^4 + 1 = 17 values against 16 slots. A k of 4000000000 is refused with
  // the same slot message. The 2-slot ciphertext is checked against its own slot count, not the
  // parameters'.
  const std::vector<Case> cases = {
      // The name's k (from its first entry) is 0; the quantiles entry's is 1.
      {"k differs from the first entry of the name",
       {{"x", "", "mean", five, 30.0, 10, 0}, {"x", "", "quantiles", five, 30.0, 10, 1}},
       "decrypting quantiles: statistic \"x\" has QuantilesKValue 1 here but 0 in its first entry"},
      {"k = 3 needs 17 of 16 slots",
       {{"x", "", "quantiles", five, 30.0, 10, 3}},
       "decrypting quantiles: decrypting quantiles: QuantilesKValue 3 asks for 2^4+1 values, more than the 16 slots "
       "of the parameters"},
      {"k near 2^32", {{"x", "", "quantiles", five, 30.0, 10, 4000000000}}, "more than the 16 slots of the parameters"},
      {"ciphertext of 2 slots holds no 3 values",
       {{"x", "", "quantiles", Encrypt({0, 1}, 1), 30.0, 10, 0}},
       "QuantilesKValue 0 asks for 3 values, more than the 2 slots of the ciphertext"},
      {"no MaxBound", {{"x", "", "quantiles", five, std::nullopt, 10, 1}},
       "decrypting quantiles: statistic \"x\" has no MaxBound"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(RunErr(List(c.stats)).Message(), HasSubstr(c.msg)) << c.what;
  }
}

// A long name is quoted in part, escaped within the quotes, its size after
// them: 200 bytes of a name of 1,000 stand in every message that names it.
TEST_F(StatisticsTest, MessagesClipALongName) {
  // A 1000-byte name that starts with a quote. Its message form keeps 200 bytes, the escaped quote
  // plus 199 'n's, then gives the full size.
  const std::string name = "\"" + std::string(999, 'n');
  const std::string quoted = "\"\\\"" + std::string(199, 'n') + "\"... (1000 bytes in all)";
  const Bytes five = Encrypt({0, 0.25, 0.5, 0.75, 1});
  // Infinite bounds are refused as not finite and printed as +Inf or -Inf.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<Stat> stats;
    std::string msg;
  } cases[] = {
      {{{name, "", "mean", five, 30.0, 10, 0}, {name, "", "quantiles", five, 30.0, 10, 1}},
       "decrypting quantiles: statistic " + quoted + " has QuantilesKValue 1 here but 0 in its first entry"},
      {{{name, "", "quantiles", five, std::nullopt, 10, 1}},
       "decrypting quantiles: statistic " + quoted + " has no MaxBound"},
      {{{name, "", "quantiles", five, inf, 10, 1}},
       "statistic " + quoted + " has a MaxBound that is not a finite number (got +Inf)"},
      {{{name, "", "mean", five, 30.0, -inf, 0}},
       "statistic " + quoted + " has a MinBound that is not a finite number (got -Inf)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunErr(List(c.stats)).Message(), c.msg);
}

TEST_F(StatisticsTest, DecryptionFailuresNameTheQuantity) {
  // Encrypted under LogN 6 parameters, so it cannot be decrypted with the suite's LogN 5 key and
  // parameters.
  Bytes other;  // a ciphertext of another ring degree
  {
    ckks::ParametersLiteral lit;
    lit.LogN = 6;
    lit.LogQ = std::vector<int64_t>{55, 45};
    lit.LogDefaultScale = 45;
    ASSERT_OK_AND_ASSIGN(ckks::Parameters p, ckks::NewParametersFromLiteral(lit));
    auto sk = rlwe::NewKeyGenerator(p).GenSecretKeyNew().Value();
    ASSERT_OK_AND_ASSIGN(auto encr, rlwe::NewEncryptor(p, sk));
    ASSERT_OK_AND_ASSIGN(auto ct, encr.EncryptNew(ckks::NewPlaintext(p, 1)));
    ASSERT_OK_AND_ASSIGN(other, ct.MarshalBinary());
  }
  // The error message is prefixed with the quantity whose decryption failed.
  for (const char* q : {"mean", "variance"}) {
    EXPECT_THAT(RunErr(List({{"x", "", q, other, 1.0, 0, 0}})).Message(),
                ::testing::StartsWith(std::string("decrypting ") + q + ": cannot Decrypt"));
  }
  // An entry without a ciphertext.
  Cbor c;
  // A one-element array holding a one-pair map with only Quantity. The entry has no Ciphertext,
  // and the failure is still prefixed with its quantity.
  c.Head(4, 1).Head(5, 1).Text("Quantity").Text("mean");
  EXPECT_THAT(RunErr(c.b).Message(), ::testing::StartsWith("decrypting mean: "));
}

// A constant variable's variance of 0 decrypts as a tiny number of either
// sign. Over 40 fresh encryptions both signs occur; every deviation is 0
// where the variance is negative, and the list still writes as JSON (the
// negative variances kept as they were decrypted).
TEST_F(StatisticsTest, AVarianceBelowZeroHasADeviationOfZero) {
  std::vector<Stat> stats;
  // Forty fresh encryptions of 0, so that noise of both signs shows up with near certainty.
  for (int i = 0; i < 40; ++i) stats.push_back({std::to_string(i), "", "variance", Encrypt({0}), 1.0, 0, 0});
  // A clearly negative variance also gets a deviation of 0, not NaN.
  stats.push_back({"far", "", "variance", Encrypt({-4}), 1.0, 0, 0});
  ASSERT_OK_AND_ASSIGN(auto r, Run(List(stats)));
  ASSERT_EQ(r.size(), 41u);
  int negative = 0, positive = 0;
  for (size_t i = 0; i < 40; ++i) {
    const double v = *r[i].Variance;
    EXPECT_LT(std::abs(v), 1e-6) << i;
    if (v < 0) {
      ++negative;
      EXPECT_EQ(*r[i].Stddev, 0) << i;
      // The zero must be +0; a -0 would write differently.
      EXPECT_FALSE(std::signbit(*r[i].Stddev)) << i;
    } else {
      ++positive;
      EXPECT_EQ(*r[i].Stddev, std::sqrt(v)) << i;
    }
  }
  EXPECT_GT(negative, 0);
  EXPECT_GT(positive, 0);
  EXPECT_EQ(*r[40].Stddev, 0);
  ASSERT_OK_AND_ASSIGN(std::string text, MarshalStatisticResults(r));
  auto j = nlohmann::ordered_json::parse(text);
  for (size_t i = 0; i < 41; ++i) {
    EXPECT_EQ(j[i]["variance"].get<double>(), *r[i].Variance) << i;
    EXPECT_EQ(j[i]["stddev"].get<double>(), *r[i].Stddev) << i;
  }
  EXPECT_NEAR(j[40]["variance"].get<double>(), -4, kTol);
  // The deviation key precedes the variance key, and the negative variance is written unchanged.
  EXPECT_THAT(text, HasSubstr(R"("stddev":0,"variance":-)"));
}

TEST(StatisticsJSON, KnownAnswers) {
  // An empty list marshals as an empty JSON array.
  EXPECT_EQ(MarshalStatisticResults({}).Value(), "[]");
  StatisticResult full;
  full.Name = "a<b>&\"c\"\n\u2028";
  full.Variable = "v";
  full.IQR = 0.5;
  // Very large and very small magnitudes are written in exponent form (1e+21, 1e-7), while
  // -0.000001 and the 21-digit quantile stay in plain notation.
  full.Max = 1e21;
  full.Mean = 1e-7;
  full.Median = 3;
  full.Min = -0.000001;
  full.Quantiles = std::vector<double>{1, 2.5, 123456789012345680000.0};
  full.Stddev = 0.1;
  full.Variance = 0.01;
  full.MaxBound = 100;
  full.MinBound = -2.5;
  full.QuantilesKValue = 7;
  // A default result writes only "quantiles":null.
  StatisticResult empty;
  const std::vector<StatisticResult> rs = {full, empty};
  EXPECT_EQ(MarshalStatisticResults(rs).Value(),
            R"([{"name":"a\u003cb\u003e\u0026\"c\"\n\u2028","variable":"v","IQR":0.5,"max":1e+21,"mean":1e-7,)"
            R"("median":3,"min":-0.000001,"quantiles":[1,2.5,123456789012345680000],"stddev":0.1,"variance":0.01,)"
            R"("maxBound":100,"minBound":-2.5,"quantilesKValue":7},{"quantiles":null}])");
  StatisticResult inf;
  // A non-finite quantile makes marshalling fail rather than write invalid JSON.
  inf.Quantiles = std::vector<double>{1, -INFINITY};
  EXPECT_EQ(MarshalStatisticResults(std::vector<StatisticResult>{inf}).Err().Message(),
            "json: unsupported value: -Inf");
}

// ---- the CBOR reader ----------------------------------------------------------

TEST_F(StatisticsTest, ReadsTheShapeLeniently) {
  EncryptedStatistics s;
  // 0x80 is an empty definite array; CBOR null below is also taken as an empty list.
  ASSERT_TRUE(s.UnmarshalBinary(Bytes{0x80}).Ok());
  EXPECT_TRUE(s.Value.empty());
  ASSERT_TRUE(s.UnmarshalBinary(Bytes{0xf6}).Ok());  // null: no entries

  const Bytes ct = Encrypt({7});
  Cbor c;
  c.Raw({0x9f});          // indefinite array
  c.Raw({0xbf});          // indefinite map
  // Keys match case-insensitively, and the chunked text "me" + "an" arrives as the single value
  // "mean".
  c.Text("name").Raw({0x7f}).Text("me").Text("an").Raw({0xff});  // folded key, chunked text
  c.Text("QUANTITY").Text("mean");
  c.Text("quantiles\xe2\x84\xaavalue").Head(0, 3);  // KELVIN SIGN folds to k
  c.Text("MaxBound").Raw({0xf9, 0x3c, 0x00});       // half 1.0
  // Major type 1 encodes -1 - v, so 4 becomes -5.
  c.Text("MinBound").Head(1, 4);                    // -5
  c.Text("Extra").Raw({0x82, 0xa1, 0x01, 0xc1, 0x00, 0x5f, 0x41, 0x00, 0xff});  // skipped whatever it holds
  c.Text("Variable").Text("first").Text("Variable").Text("second");            // last one wins
  c.Text("Ciphertext").Blob(ct);
  c.Raw({0xff, 0xff});
  ASSERT_TRUE(s.UnmarshalBinary(c.b).Ok()) << s.UnmarshalBinary(c.b).Message();
  ASSERT_EQ(s.Value.size(), 1u);
  const EncryptedStat& e = s.Value[0];
  EXPECT_EQ(e.Name, "mean");
  EXPECT_EQ(e.Quantity, "mean");
  EXPECT_EQ(e.Variable, "second");
  EXPECT_EQ(e.QuantilesKValue, 3u);
  EXPECT_EQ(e.MaxBound, 1.0);
  EXPECT_EQ(e.MinBound, -5);
  EXPECT_FALSE(e.Ciphertext.Value.empty());
}

TEST_F(StatisticsTest, RefusesWhatIsNotTheShape) {
  Bytes noMeta = Encrypt({1});
  noMeta[0] = 0;  // flag: no metadata follows
  // Removes the metadata bytes that follow the flag byte, leaving a ciphertext that claims no
  // metadata.
  noMeta.erase(noMeta.begin() + 1, noMeta.begin() + 1 + static_cast<std::ptrdiff_t>(rlwe::MetaData().BinarySize()));
  Bytes deep;
  // Forty nested one-element arrays, deeper than the reader's limit of 32 levels.
  for (int i = 0; i < 40; ++i) deep.push_back(0x81);
  deep.push_back(0x00);
  // A one-entry list whose only map pair is QuantilesKValue with the given raw bytes as its value.
  auto entry = [](std::initializer_list<uint8_t> value) {
    Cbor c;
    c.Raw({0x81, 0xa1}).Text("QuantilesKValue").Raw(value);
    return c.b;
  };
  // The same shape as entry, but with any key and already-encoded value bytes.
  auto withKey = [](std::string_view key, const Bytes& value) {
    Cbor c;
    c.Raw({0x81, 0xa1}).Text(key);
    c.b.insert(c.b.end(), value.begin(), value.end());
    return c.b;
  };
  struct Case {
    const char* what;
    Bytes in;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "EOF"},
      {"a map", {0xa0}, "cbor: cannot unmarshal map into EncryptedStatistics (an array is needed)"},
      {"element not a map", {0x81, 0x01}, "cbor: cannot unmarshal positive integer into EncryptedStat"},
      {"trailing byte", {0x80, 0x00}, "cbor: 1 bytes of extraneous data starting at index 1"},
      {"cut array", {0x82, 0xa0}, "unexpected EOF"},
      {"unfinished indefinite array", {0x9f, 0xa0}, "unexpected EOF"},
      {"count beyond the bytes", {0x9a, 0x00, 0x01, 0x00, 0x00}, "unexpected EOF"},
      {"count beyond the bound", {0x9a, 0x7f, 0xff, 0xff, 0xff}, "cbor: exceeded max number of elements 131072"},
      {"integer key", {0x81, 0xa1, 0x01, 0x01}, "a text string is needed"},
      {"k negative", entry({0x20}), "cbor: cannot unmarshal negative integer into EncryptedStat.QuantilesKValue"},
      {"k over 32 bits", entry({0x1b, 0, 0, 0, 1, 0, 0, 0, 0}), "(4294967296 overflows)"},
      {"k as float", entry({0xf9, 0x3c, 0x00}), "cannot unmarshal primitives into EncryptedStat.QuantilesKValue"},
      {"tagged field", entry({0xc1, 0x00}), "cannot unmarshal tag into EncryptedStat.QuantilesKValue"},
      {"name not text", withKey("Name", {0x41, 0x61}), "cannot unmarshal byte string into EncryptedStat.Name"},
      {"name not UTF-8", withKey("Name", {0x62, 0xc3, 0x28}), "cbor: invalid UTF-8 string"},
      {"bound as text", withKey("MinBound", {0x61, 0x31}), "into EncryptedStat.MinBound of type float64"},
      {"deep unknown value", withKey("Other", deep), "cbor: exceeded max nested level 32"},
      {"stray break", withKey("Other", {0xff}), "cbor: unexpected \"break\" code"},
      {"reserved info", withKey("Other", {0x1c}), "invalid additional information 28"},
      {"bad simple value", withKey("Other", {0xf8, 0x10}), "invalid simple value 16"},
      {"ciphertext not a ciphertext", withKey("Ciphertext", {0x43, 1, 2, 3}), "EOF"},
      {"ciphertext without metadata", withKey("Ciphertext", Cbor().Blob(noMeta).b), "carries no metadata"},
  };
  for (const Case& c : cases) {
    EncryptedStatistics s;
    // Pre-sized to 2 so that the size check below shows a failed read leaves Value untouched.
    s.Value.resize(2);
    Error e = s.UnmarshalBinary(c.in);
    EXPECT_THAT(e.Message(), HasSubstr(c.msg)) << c.what;
    EXPECT_EQ(s.Value.size(), 2u) << c.what << ": a failed read changes nothing";
  }
  EncryptedStatistics s;
  // A truncated input matches the ErrEOF sentinel through Is, even though its message says
  // "unexpected EOF".
  EXPECT_TRUE(s.UnmarshalBinary(Bytes{0x82, 0xa0}).Is(pelorin::utils::ErrEOF()));
}

}  // namespace
}  // namespace lib::structs
