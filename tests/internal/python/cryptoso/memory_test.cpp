// Large parameter texts. Read under an address-space limit, every reader of
// parameter text reports memory that runs out, or a text too large to
// decode, as an error of its export, and the host goes on: each case runs in
// a forked child whose address space is capped a little above what it
// already uses. A long text is quoted in part.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/python/cryptoso/base64url.hpp"
#include "internal/python/cryptoso/export_results.hpp"
#include "internal/python/cryptoso/memory_texts.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "pelorin/ring/row_storage.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "testing/address_limit.hpp"
#include "testing/in_child.hpp"
#include "testing/result.hpp"

namespace internal::python::cryptoso::memorytest {
namespace {

namespace ckks = pelorin::schemes::ckks;
using exporttest::LastErrorText;
using exporttest::TakeText;
using memorytexts::Frame;
using memorytexts::PIRParamsWith;
using memorytexts::PredictionWith;

char* C(const std::string& s) { return const_cast<char*>(s.c_str()); }

// Runs call in a child that may take 48 MB more at most, and
// returns what it reports: "ok" when call gave a result, else the last error.
std::string UnderLimit(const std::function<bool()>& call) {
  const std::vector<uint8_t> out = pelorin::testhelp::InChild([&] {
    const pelorin::ring::RowPool::Stats pool = pelorin::ring::GlobalRowPool().GetStats();
    std::string report =
        pelorin::testhelp::LimitAddressSpace(uint64_t{48} << 20, pool.mapped_bytes - pool.in_use_bytes);
    if (report.empty()) report = call() ? "ok" : LastErrorText();
    return std::vector<uint8_t>(report.begin(), report.end());
  });
  return std::string(out.begin(), out.end());
}

// The JSON of a small CKKS parameter set with one more member, "Extra",
// whose value is extra.
std::string ParamsWith(const std::string& extra) {
  ckks::ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{60, 45};
  lit.LogP = std::vector<int64_t>{61};
  lit.LogDefaultScale = 45;
  const Bytes b = pelorin::testhelp::ValueOrStop(
      pelorin::testhelp::ValueOrStop(ckks::NewParametersFromLiteral(lit)).MarshalBinary());
  std::string json(b.begin(), b.end());
  if (!extra.empty()) json.insert(json.size() - 1, ",\"Extra\":" + extra);
  return json;
}

std::string B64(const std::string& s) { return EncodeBase64Url(Bytes(s.begin(), s.end())); }

// Each reader of parameter text: its base64 text with a value replaced by
// extra (made before the limit is set), and the export that reads it.
struct Reader {
  const char* name;
  std::function<std::string(const std::string& extra)> text;
  std::function<bool(const std::string& b64)> read;
};

bool OperatorFrom(char* id) {
  std::free(id);
  return id != nullptr;
}

std::vector<Reader> Readers(const std::string& operatorID) {
  const auto encrypt = [operatorID](const std::string& b64) {
    void* ds = EncryptPredictionDataset(C(operatorID), C("1\n"), 2, C(b64), 0);
    std::free(ds);
    return ds != nullptr;
  };
  return {
      {"operator parameters", [](const std::string& extra) { return B64(ParamsWith(extra)); },
       [](const std::string& b64) { return OperatorFrom(NewCkksOperatorFromB64Parameters(C(b64))); }},
      {"scheme context",
       [](const std::string& extra) {
         std::string context = ParamsWith(extra);
         context.insert(context.begin(), '\x02');  // the CKKS scheme
         return B64(context);
       },
       [](const std::string& b64) { return OperatorFrom(NewCkksOperatorFromB64SchemeContext(C(b64))); }},
      {"PIR parameters", [](const std::string& extra) { return B64(PIRParamsWith(extra)); },
       [](const std::string& b64) { return OperatorFrom(NewPIRContext(C(b64), C(std::string()))); }},
      {"model frame CKKS parameters",
       [](const std::string& extra) { return B64(Frame(ParamsWith(extra), PredictionWith("0"))); }, encrypt},
      {"model frame prediction parameters",
       [](const std::string& extra) { return B64(Frame(ParamsWith(""), PredictionWith(extra))); }, encrypt},
  };
}

TEST(TextsUnderMemoryLimit, FailWithAnErrorAndTheHostLives) {
  if (const std::string why = pelorin::testhelp::AddressLimitUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!pelorin::testhelp::RunningAlone()) return pelorin::testhelp::RunAlone();
  const std::string b64 = B64(ParamsWith(""));
  const std::string id = TakeText(NewCkksOperatorFromB64Parameters(C(b64)));
  ASSERT_EQ(TakeText(GenKeyPair(C(id))), "Key pair successfully generated");

  // Two million zeros (a 4 MB text) in an unknown member are skipped
  // unstored; a string of 16 MB takes a copy of the text, the decoded text
  // and the decoder's growing buffer, beyond 48 MB.
  std::string zeros = "[0";
  for (int i = 1; i < 2000000; ++i) zeros += ",0";
  zeros += "]";
  std::string longString(16 << 20, 'a');
  longString.front() = longString.back() = '"';
  struct Case {
    const char* what;
    const std::string& extra;
    const char* error;  // null: the text is read
  };
  const Case cases[] = {
      {"an array of two million zeros", zeros, nullptr},
      {"a string of 16 MB", longString, "out of memory"},
  };
  for (const Reader& r : Readers(id)) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.name) + ", " + c.what);
      const std::string text = r.text(c.extra);
      const std::string got = UnderLimit([&] { return r.read(text); });
      if (c.error == nullptr) {
        EXPECT_EQ(got, "ok");
        continue;
      }
      EXPECT_NE(got, "ok");
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
    // The same reader with a small value there still reads its text.
    SCOPED_TRACE(r.name);
    const std::string text = r.text("0");
    EXPECT_EQ(UnderLimit([&] { return r.read(text); }), "ok");
  }

  // The PIR index is a byte form of 8-byte words that holds as many as the
  // data base has keys: 1.5 million do not fit beside their copies.
  const std::string params = B64(PIRParamsWith("0"));
  const std::string index = EncodeBase64Url(Bytes(12 << 20, 1));
  const auto withIndex = [&params](const std::string& idx) {
    return [&params, &idx] {
      char* id = NewPIRContext(C(params), C(idx));
      std::free(id);
      return id != nullptr;
    };
  };
  EXPECT_EQ(UnderLimit(withIndex(index)), "out of memory");
  EXPECT_EQ(UnderLimit(withIndex(EncodeBase64Url(Bytes(8 << 10, 1)))), "ok");
}

TEST(LongParameterTexts, AreQuotedInPart) {
  const std::string cut = std::string(200, '!') + "... (1048576 bytes in all)";
  const std::string bad(1 << 20, '!');
  EXPECT_EQ(NewCkksOperatorFromB64Parameters(C(bad)), nullptr);
  EXPECT_TRUE(LastErrorText().ends_with(",base64 parameters: " + cut)) << LastErrorText().substr(0, 400);
  EXPECT_EQ(NewCkksOperatorFromB64SchemeContext(C(bad)), nullptr);
  EXPECT_TRUE(LastErrorText().ends_with(", base64 parameters: " + cut)) << LastErrorText().substr(0, 400);

  std::string ringType = ParamsWith("\"" + bad + "\"");
  ringType.replace(ringType.find("\"Extra\""), 7, "\"RingType\"");
  EXPECT_EQ(NewCkksOperatorFromB64Parameters(C(B64(ringType))), nullptr);
  EXPECT_EQ(LastErrorText(), "error: params.UnmarshalBinary: invalid ring type: " + cut);
}

}  // namespace
}  // namespace internal::python::cryptoso::memorytest
