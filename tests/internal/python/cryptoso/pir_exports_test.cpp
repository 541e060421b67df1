// The retrieval exports driven through their C surface, with answers made by
// the test-only server under the context's own secret key.
#include <gtest/gtest.h>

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

// SmallLiteral with values a and b; an index of three keys.
std::string NewContext() {
  pir::ParametersLiteral lit = SmallLiteral();
  lit.ValueNames = std::vector<std::string>{"a", "b"};
  const std::string json = lit.MarshalJSON();
  pir::DatabaseIndex idx;
  for (const char* k : {"alice", "bob", "carol"}) idx.AddKey(k);
  const Bytes ib = pelorin::testhelp::ValueOrStop(idx.MarshalBinary());
  const std::string params = EncodeBase64Url(Bytes(json.begin(), json.end()));
  const std::string index = EncodeBase64Url(ib);
  return TakeText(NewPIRContext(C(params), C(index)));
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
