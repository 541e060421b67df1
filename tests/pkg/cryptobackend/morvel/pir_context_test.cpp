/*
 * Tests the PIR client context built from base64url metadata, made of parameters as JSON and a
 * database index in binary form. MakeMetadata builds both strings from SmallLiteral, with optional
 * value names and a three-key index. The tests cover when the secret key is drawn and that later
 * evaluation keys reuse it, and refusals when the query size exceeds the ring degree. They also
 * cover decrypting a served answer into CSV through the result's byte form, metadata parse errors,
 * and a result with no payload.
 */
#include "pkg/cryptobackend/morvel/pir_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/common/serialization/base64.hpp"
#include "pkg/smc/protocols/pir/test_params.hpp"
#include "pkg/smc/protocols/pir/test_server.hpp"
#include "testing/result.hpp"

namespace pkg::cryptobackend::morvel {
namespace {

// Both metadata arguments of NewPIRContextFromB64Metadata are given in this URL-safe base64 form.
std::string B64(std::span<const uint8_t> b) { return common::serialization::EncodeBase64URL(b); }

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// N11Q54 (the preset's parameters travel as JSON), one object per entry of
// 2048 coefficients, value names a and b; an index of three keys.
struct Metadata {
  std::string params, index;
};

pir::ParametersLiteral SmallLiteral() {
  pir::ParametersLiteral lit;
  // Assigning through the base-class reference copies only the preset's scheme fields, leaving the
  // database fields to be set below.
  static_cast<pir::SchemeParametersLiteral&>(lit) = pir::N11Q54;
  lit.L = 4;
  lit.D = 2;
  lit.K = 1;
  lit.ObjectSize = 2048;
  return lit;
}

Metadata MakeMetadata(std::optional<std::vector<std::string>> names) {
  pir::ParametersLiteral lit = SmallLiteral();
  // nullopt leaves the value names unset, which is a different case from an empty list.
  lit.ValueNames = std::move(names);
  const std::string json = lit.MarshalJSON();
  pir::DatabaseIndex idx;
  for (const char* k : {"alice", "bob", "carol"}) idx.AddKey(k);
  const std::vector<uint8_t> ib = pelorin::testhelp::ValueOrStop(idx.MarshalBinary());
  return {B64(std::vector<uint8_t>(json.begin(), json.end())), B64(ib)};
}

TEST(PIRContext, KeysAreDrawnOnceAndShared) {
  const Metadata md = MakeMetadata(std::vector<std::string>{"a", "b"});
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<PIRContext> ctx, NewPIRContextFromB64Metadata(md.params, md.index));
  EXPECT_EQ(ctx->LogN(), 11);
  EXPECT_EQ(ctx->Index.Size(), 3u);
  EXPECT_FALSE(ctx->Crypto->Keys->SecretKey) << "no key before it is needed";

  // A query first draws the key; the evaluation keys then use the same one.
  ASSERT_OK_AND_ASSIGN(EncryptedPirSearch q, ctx->EncryptQuery("bob"));
  ASSERT_TRUE(q.Query);
  // The serialized query is one polynomial of PolySize() bytes plus a fixed 64 bytes.
  EXPECT_EQ(q.Query->size(), 64u + static_cast<size_t>(ctx->PolySize()));
  const auto sk = ctx->Crypto->Keys->SecretKey;
  ASSERT_TRUE(sk);
  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> e1, ctx->GetMarshaledEvaluationKeySet());
  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> e2, ctx->GetMarshaledEvaluationKeySet());
  // Marshalling the key set twice gives identical bytes and the same secret key, so the evaluation
  // keys do not draw a new one.
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(ctx->Crypto->Keys->SecretKey, sk);

  // An unknown key: the message, and the key stays.
  Result<EncryptedPirSearch> missing = ctx->EncryptQuery("dave");
  ASSERT_TRUE(missing.Failed());
  EXPECT_EQ(missing.Err().Message(), "query was not found in index");
}

// Query sizes around the ring degree (N = 32, 32-bit primes): up to N the
// context has keys and queries; past it both are refused with errors (the
// expansion keys would need an even Galois element) and no key is drawn.
TEST(PIRContext, QuerySizeBeyondTheRingIsRefused) {
  struct Case {
    int64_t k;
    uint64_t querySize;
  };
  // With these settings, K 0 gives a query size of 32, equal to the ring degree 2^5, and K 1 gives
  // 34, which exceeds it.
  for (const Case c : {Case{0, 32}, Case{1, 34}}) {
    SCOPED_TRACE(c.querySize);
    pir::ParametersLiteral lit;
    static_cast<pir::SchemeParametersLiteral&>(lit) = pir::N11Q54;
    lit.LogN = 5;
    lit.H = 16;
    lit.DecompL = 1;    // 32 digits for the first dimension
    lit.DecompDK = 32;  // one digit for each further one
    lit.L = 1;
    lit.D = 1;
    lit.K = c.k;
    lit.ObjectSize = 32;
    const std::string json = lit.MarshalJSON();
    pir::DatabaseIndex idx;
    idx.AddKey("alice");
    const std::vector<uint8_t> ib = pelorin::testhelp::ValueOrStop(idx.MarshalBinary());
    ASSERT_OK_AND_ASSIGN(std::unique_ptr<PIRContext> ctx,
                         NewPIRContextFromB64Metadata(B64(std::vector<uint8_t>(json.begin(), json.end())), B64(ib)));
    ASSERT_EQ(ctx->QuerySize(), c.querySize);
    Result<std::vector<uint8_t>> keys = ctx->GetMarshaledEvaluationKeySet();
    if (c.querySize <= 32) {
      EXPECT_TRUE(keys.Ok()) << keys.Err().Message();
      EXPECT_TRUE(ctx->EncryptQuery("alice").Ok());
      continue;
    }
    ASSERT_TRUE(keys.Failed());
    EXPECT_EQ(keys.Err().Message(),
              "getting evaluation key set: cannot generate evaluation keys: query size 34 exceeds the ring degree 32");
    // The refused key-set request draws no secret key, and the query below is refused the same
    // way.
    EXPECT_FALSE(ctx->Crypto->Keys->SecretKey);
    Result<EncryptedPirSearch> q = ctx->EncryptQuery("alice");
    ASSERT_TRUE(q.Failed());
    EXPECT_EQ(q.Err().Message(), "generating query: cannot generate query: query size 34 exceeds the ring degree 32");
  }
}

TEST(PIRContext, UnknownKeyStillDrawsTheSecretKey) {
  const Metadata md = MakeMetadata(std::nullopt);
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<PIRContext> ctx, NewPIRContextFromB64Metadata(md.params, md.index));
  // Unlike the oversize case, a lookup that fails on an unknown key still leaves a secret key
  // drawn.
  EXPECT_TRUE(ctx->EncryptQuery("nobody").Failed());
  EXPECT_TRUE(ctx->Crypto->Keys->SecretKey);
}

TEST(PIRContext, DecryptsAnswersToCSV) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> names;
    std::string csv;
  };
  const Case cases[] = {
      {"names", std::vector<std::string>{"a", "b"}, "a,b\n7,300\n"},
      {"one name", std::vector<std::string>{"x"}, "x\n300\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Metadata md = MakeMetadata(c.names);
    ASSERT_OK_AND_ASSIGN(std::unique_ptr<PIRContext> ctx, NewPIRContextFromB64Metadata(md.params, md.index));
    EncryptedPirResult res;
    res.Result = std::make_shared<pir::Response>(std::vector<uint8_t>(8, 0));
    Result<std::vector<uint8_t>> early = ctx->DecryptVectorResult(res);
    ASSERT_TRUE(early.Failed());
    // Before any query has drawn the secret key, decryption is refused with this message.
    EXPECT_EQ(early.Err().Message(), "cannot decrypt result: secret key is nil");

    ASSERT_TRUE(ctx->EncryptQuery("alice").Ok());
    // Chunks of 8 bits, least significant first: B = 7 * 2^16 + 300.
    const std::vector<uint64_t> chunks = {300 & 255, 300 >> 8, 7, 0};
    *res.Result = pir::testserver::Serve(*ctx, *ctx->Crypto->Keys->SecretKey, chunks, 1);
    // Through the byte form of the encrypted result.
    ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> framed, res.MarshalBinary());
    EncryptedPirResult back;
    // The response goes through the framed byte form and back before it is decrypted, so the test
    // also covers that path.
    ASSERT_FALSE(back.UnmarshalBinary(framed));
    ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> csv, ctx->DecryptVectorResult(back));
    EXPECT_EQ(Text(csv), c.csv);

    // A bad answer is wrapped.
    res.Result->push_back(0);
    Result<std::vector<uint8_t>> bad = ctx->DecryptVectorResult(res);
    ASSERT_TRUE(bad.Failed());
    EXPECT_EQ(bad.Err().Message(),
              "decrypting result: decrypting: decryptor/response: response size does not match number of bytes read");
  }
}

TEST(PIRContext, MetadataErrors) {
  const Metadata md = MakeMetadata(std::nullopt);
  // An extraction decomposition beyond 2^30 is refused with the parameters,
  // not when the keys are made.
  pir::ParametersLiteral wide = SmallLiteral();
  // 2^30 + 1 is 1073741825, the number shown in the expected message.
  wide.DecompExtract = (int64_t{1} << 30) + 1;
  const std::string wideJSON = wide.MarshalJSON();
  struct Case {
    std::string params, index, prefix;
  };
  // "@@" and "%" are not valid base64url. "{}" decodes but holds no usable parameters, and twelve
  // zero bytes do not form an index. Only the prefixes are checked, since the inner messages come
  // from the parsers.
  const Case cases[] = {
      {"@@", md.index, "unmarshalling pir parameters: "},
      {B64(std::vector<uint8_t>{'{', '}'}), md.index, "unmarshalling pir parameters: "},
      {B64(std::vector<uint8_t>(wideJSON.begin(), wideJSON.end())), md.index,
       "unmarshalling pir parameters: invalid ParametersLiteral: DecompExtract 1073741825 exceeds 2^30"},
      {md.params, B64(std::vector<uint8_t>(12)), "unmarshalling index: "},
      {md.params, "%", "unmarshalling index: "},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<PIRContext>> r = NewPIRContextFromB64Metadata(c.params, c.index);
    ASSERT_TRUE(r.Failed());
    // rfind starting at position 0 can only match at the start, so this checks that the message
    // begins with the prefix.
    EXPECT_EQ(r.Err().Message().rfind(c.prefix, 0), 0u) << r.Err().Message();
  }
}

TEST(EncryptedPirResult, NullPayloadIsRefused) {
  EncryptedPirResult none;
  // A result with no response still marshals, to a frame of length 1 holding CBOR null (0xF6), but
  // reading that frame back is refused.
  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> bytes, none.MarshalBinary());
  // Frame of one byte: CBOR null.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0xF6}));
  EncryptedPirResult r;
  const Error err = r.UnmarshalBinary(bytes);
  ASSERT_TRUE(static_cast<bool>(err));
  EXPECT_EQ(err.Message(), "reading encrypted result: the payload holds no response");
  // A byte string of three bytes.
  EncryptedPirResult three;
  three.Result = std::make_shared<pir::Response>(std::vector<uint8_t>{1, 2, 3});
  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> tb, three.MarshalBinary());
  // The frame length is 4: the CBOR byte-string header 0x43, for three bytes, followed by the
  // three bytes themselves.
  EXPECT_EQ(tb, (std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0, 0, 0x43, 1, 2, 3}));
  ASSERT_FALSE(r.UnmarshalBinary(tb));
  EXPECT_EQ(*r.Result, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace pkg::cryptobackend::morvel
