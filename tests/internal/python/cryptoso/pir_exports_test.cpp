// The retrieval exports driven through their C surface, with answers made by
// the test-only server under the context's own secret key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/python/cryptoso/base64url.hpp"
#include "internal/python/cryptoso/export_results.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "internal/python/cryptoso/operators.hpp"
#include "internal/python/cryptoso/pir_contexts.hpp"
#include "pkg/smc/protocols/pir/test_server.hpp"
#include "testing/result.hpp"

namespace internal::python::cryptoso {
namespace {

namespace backend = pkg::cryptobackend::morvel;
namespace pir = pkg::smc::protocols::pir;

using exporttest::LastErrorText;
using exporttest::TakeBlock;
using exporttest::TakeText;

char* C(const std::string& s) { return const_cast<char*>(s.c_str()); }

// N11Q54 with one object of 2048 coefficients per entry.
pir::ParametersLiteral SmallLiteral() {
  pir::ParametersLiteral lit;
  static_cast<pir::SchemeParametersLiteral&>(lit) = pir::N11Q54;
  lit.L = 4;
  lit.D = 2;
  lit.K = 1;
  lit.ObjectSize = 2048;
  return lit;
}

// A context read from lit's JSON text, with an index of three keys.
std::string NewContext(const pir::ParametersLiteral& lit) {
  const std::string json = lit.MarshalJSON();
  pir::DatabaseIndex idx;
  for (const char* k : {"alice", "bob", "carol"}) idx.AddKey(k);
  const Bytes ib = pelorin::testhelp::ValueOrStop(idx.MarshalBinary());
  const std::string params = EncodeBase64Url(Bytes(json.begin(), json.end()));
  const std::string index = EncodeBase64Url(ib);
  return TakeText(NewPIRContext(C(params), C(index)));
}

// SmallLiteral with values a and b.
std::string NewContext() {
  pir::ParametersLiteral lit = SmallLiteral();
  lit.ValueNames = std::vector<std::string>{"a", "b"};
  return NewContext(lit);
}

TEST(PIRExports, AnswerDecryptsToCSV) {
  const std::string id = NewContext();
  ASSERT_OK_AND_ASSIGN(PIRContext * ctx, GetPIRContext(id.c_str()));

  // Before any key was drawn.
  backend::EncryptedPirResult res;
  res.Result = std::make_shared<pir::Response>(Bytes(8, 0));
  ASSERT_OK_AND_ASSIGN(Bytes early, res.MarshalBinary());
  EXPECT_EQ(DecryptPIRResult(C(id), early.data(), early.size()), nullptr);
  EXPECT_EQ(LastErrorText(), "decrypting PIR results: cannot decrypt result: secret key is nil");

  const Bytes q1 = TakeBlock(EncryptPIRQuery(C(id), C("bob")));
  const Bytes q2 = TakeBlock(EncryptPIRQuery(C(id), C("bob")));
  EXPECT_EQ(q1.size(), 64u + static_cast<size_t>(ctx->PolySize()));
  EXPECT_NE(q1, q2);
  EXPECT_EQ(TakeBlock(GetPIREvaluationKeyBytes(C(id))), TakeBlock(GetPIREvaluationKeyBytes(C(id))));

  // Chunks of 8 bits, least significant first: a = 7, b = 300.
  const std::vector<uint64_t> chunks = {300 & 255, 300 >> 8, 7, 0};
  *res.Result = pir::testserver::Serve(*ctx, *ctx->Crypto->Keys->SecretKey, chunks, 1);
  ASSERT_OK_AND_ASSIGN(Bytes framed, res.MarshalBinary());
  const Bytes csv = TakeBlock(DecryptPIRResult(C(id), framed.data(), framed.size()));
  EXPECT_EQ(std::string(csv.begin(), csv.end()), "a,b\n7,300\n");

  // A frame cut short.
  EXPECT_EQ(DecryptPIRResult(C(id), framed.data(), framed.size() - 1), nullptr);
  EXPECT_EQ(LastErrorText().rfind("unmarshaling encrypted PIR results: reading encrypted result: ", 0), 0u)
      << LastErrorText();
}

// Objects of more values than a JSON text was once allowed to hold: the
// context reads every name from its text, and the answer, spread over as
// many ciphertexts as the object needs, decrypts to every value in order.
TEST(PIRExports, AnswerOfManyValuesDecrypts) {
  for (const size_t count : {size_t{65521}, size_t{100000}}) {
    SCOPED_TRACE(count);
    // Two chunks of 8 bits a value, in whole ciphertexts of 2048 chunks.
    const size_t cts = (2 * count + 2047) / 2048;
    pir::ParametersLiteral lit = SmallLiteral();
    lit.ObjectSize = static_cast<int64_t>(cts * 2048);
    std::vector<std::string> names(count);
    for (size_t k = 0; k < count; ++k) names[k].append("v").append(std::to_string(k));
    lit.ValueNames = names;
    const std::string id = NewContext(lit);
    ASSERT_FALSE(id.empty()) << LastErrorText();
    ASSERT_OK_AND_ASSIGN(PIRContext * ctx, GetPIRContext(id.c_str()));
    ASSERT_FALSE(TakeBlock(EncryptPIRQuery(C(id), C("bob"))).empty()) << LastErrorText();

    // Value 0 is the most significant 16 bits of the object; chunks run
    // from the least significant byte up.
    std::vector<uint16_t> values(count);
    std::vector<uint64_t> chunks(2 * count);
    for (size_t k = 0; k < count; ++k) {
      values[k] = static_cast<uint16_t>(k * 40503 + 17);
      chunks[2 * (count - 1 - k)] = values[k] & 255;
      chunks[2 * (count - 1 - k) + 1] = values[k] >> 8;
    }
    backend::EncryptedPirResult res;
    res.Result =
        std::make_shared<pir::Response>(pir::testserver::Serve(*ctx, *ctx->Crypto->Keys->SecretKey, chunks, cts));
    ASSERT_OK_AND_ASSIGN(Bytes framed, res.MarshalBinary());
    const Bytes csv = TakeBlock(DecryptPIRResult(C(id), framed.data(), framed.size()));
    ASSERT_FALSE(csv.empty()) << LastErrorText();

    std::string want;
    for (size_t k = 0; k < count; ++k) want.append(k == 0 ? "" : ",").append(names[k]);
    want += '\n';
    for (size_t k = 0; k < count; ++k) want.append(k == 0 ? "" : ",").append(std::to_string(values[k]));
    want += '\n';
    const std::string got(csv.begin(), csv.end());
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first difference at byte " << (diff.first - got.begin()) << ": ..."
                             << std::string(diff.first, got.end()).substr(0, 40);
  }
}

TEST(PIRExports, RegistriesAreApart) {
  const std::string pirID = NewContext();
  const std::string params = TakeText(NewPolynomialCkksParams());
  const std::string opID = TakeText(NewCkksOperatorFromB64Parameters(C(params)));
  EXPECT_EQ(EncryptPIRQuery(C(opID), C("bob")), nullptr);
  EXPECT_EQ(LastErrorText(), "getting the pir context: PIRContext with id " + opID + " does not exist");
  EXPECT_EQ(GetSecretKeyB64(C(pirID)), nullptr);
  EXPECT_EQ(LastErrorText(), std::string(kOperatorKind) + " with id " + pirID + " does not exist");

  // A failed construction files nothing.
  const size_t before = PIRContexts().Size();
  EXPECT_EQ(NewPIRContext(C("@@"), C("")), nullptr);
  EXPECT_EQ(LastErrorText().rfind("error: new pir context: unmarshalling pir parameters: ", 0), 0u)
      << LastErrorText();
  pir::ParametersLiteral wide = SmallLiteral();
  wide.DecompExtract = (int64_t{1} << 30) + 1;
  const std::string json = wide.MarshalJSON();
  EXPECT_EQ(NewPIRContext(C(EncodeBase64Url(Bytes(json.begin(), json.end()))), C("")), nullptr);
  EXPECT_EQ(LastErrorText(),
            "error: new pir context: unmarshalling pir parameters: invalid ParametersLiteral: DecompExtract 1073741825 "
            "exceeds 2^30");
  EXPECT_EQ(PIRContexts().Size(), before);
}

}  // namespace
}  // namespace internal::python::cryptoso
