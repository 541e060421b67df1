/*
 * Tests the names of the scheme types and Context::UnmarshalBinary. That method reads one leading
 * type byte and hands the remaining bytes to the RLWE, CKKS or BGV parameter reader. Inputs are
 * built by putting a type byte in front of each parameter set's own marshalled form. Each case
 * then checks the context's scheme type and RLWE parameters, or the exact error. Type 4 loads no
 * parameters, so making keys from that context fails. The accepted RLWE framing depends on the
 * build's kLinux386 flag.
 */
#include "lib/schemes/scheme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/schemes/keys.hpp"
#include "pelorin/config.hpp"
#include "testing/result.hpp"
#include "testing/small_params.hpp"

namespace lib::schemes {
namespace {

namespace ckks = pelorin::schemes::ckks;
namespace bgv = pelorin::schemes::bgv;
using Bytes = std::vector<uint8_t>;

ckks::Parameters CKKSParams() { return pelorin::testhelp::SmallCKKSParams(); }

bgv::Parameters BGVParams() { return pelorin::testhelp::SmallBGVParams(); }

Bytes WithType(uint8_t t, const Bytes& body) { return pelorin::testhelp::WithTypeByte(t, body); }

TEST(SchemeType, Text) {
  // Only 1 to 4 have names; 0 and every value from 5 up, including 255, print INVALID.
  const std::vector<std::pair<int, std::string>> cases = {{0, "INVALID"}, {1, "RLWE"}, {2, "CKKS"},   {3, "BGV"},
                                                          {4, "NULL"},    {5, "INVALID"}, {6, "INVALID"}, {255, "INVALID"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(String(static_cast<Type>(v)), text) << v;
}

// Every type byte: what the context holds afterwards, or the error.
TEST(Context, EveryTypeByte) {
  const ckks::Parameters cp = CKKSParams();
  const bgv::Parameters bp = BGVParams();
  ASSERT_OK_AND_ASSIGN(const Bytes ckksBytes, cp.MarshalBinary());
  ASSERT_OK_AND_ASSIGN(const Bytes bgvBytes, bp.MarshalBinary());
  ASSERT_OK_AND_ASSIGN(const Bytes rlweBytes, cp.GetRLWEParameters().MarshalBinary());

  // An empty err means the read must succeed. want points into cp or bp, which outlive the loop.
  struct Case {
    std::string name;
    Bytes in;
    std::string err;  // empty: read
    Type type;
    const pelorin::core::rlwe::Parameters* want = nullptr;
  };
  // Types 0, 5 and 255 and empty input fail with the same message whatever follows. Type 4
  // succeeds with or without a body and still reports Invalid.
  const std::vector<Case> cases = {
      {"empty", {}, "cannot UnmarshalBinary: INVALID scheme", Type::Invalid},
      {"zero", {0, '{', '}'}, "cannot UnmarshalBinary: INVALID scheme", Type::Invalid},
      {"five", {5}, "cannot UnmarshalBinary: INVALID scheme", Type::Invalid},
      {"255", {255, 1, 2}, "cannot UnmarshalBinary: INVALID scheme", Type::Invalid},
      {"rlwe", WithType(1, rlweBytes), "", Type::RLWE, &cp.GetRLWEParameters()},
      {"ckks", WithType(2, ckksBytes), "", Type::CKKS, &cp.GetRLWEParameters()},
      {"bgv", WithType(3, bgvBytes), "", Type::BGV, &bp.GetRLWEParameters()},
      {"null alone", {4}, "", Type::Invalid},
      {"null with bytes", WithType(4, ckksBytes), "", Type::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    const Error err = ctx.UnmarshalBinary(c.in);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ctx.SchemeType(), c.type);
    // The null type leaves Parameters unset. NewKeys given that null pointer refuses with
    // "parameters must be loaded".
    if (c.type == Type::Invalid) {
      EXPECT_EQ(ctx.Parameters, nullptr);
      Result<Keys> keys = NewKeys(ctx.Parameters.get());
      ASSERT_TRUE(keys.Failed());
      EXPECT_EQ(keys.Err().Message(), "parameters must be loaded");
    } else {
      EXPECT_TRUE(ctx.GetRLWEParameters().Equal(*c.want));
    }
  }
  // The downcast shows that a CKKS context stores CKKSParameters, so the whole CKKS set is
  // compared and not only its RLWE part.
  Context ckksCtx;
  ASSERT_FALSE(ckksCtx.UnmarshalBinary(WithType(2, ckksBytes)));
  EXPECT_TRUE(static_cast<const CKKSParameters&>(*ckksCtx.Parameters).Value.Equal(cp));
}

// The parameter reader's own error comes back unchanged.
TEST(Context, MalformedParametersGiveTheReadersError) {
  // A JSON object whose LogN value is not a number, so all three readers reject it.
  const Bytes bad = {'{', '"', 'L', 'o', 'g', 'N', '"', ':', 'x', '}'};
  for (const uint8_t t : {1, 2, 3}) {
    SCOPED_TRACE(int(t));
    Context ctx;
    const Error err = ctx.UnmarshalBinary(WithType(t, bad));
    ASSERT_TRUE(err);
    // The same bytes are decoded straight with the matching reader; the context must return that
    // message unchanged, with no wrapping.
    Error direct;
    if (t == 1) {
      pelorin::core::rlwe::Parameters p;
      direct = p.UnmarshalBinary(bad);
    } else if (t == 2) {
      ckks::Parameters p;
      direct = p.UnmarshalBinary(bad);
    } else {
      bgv::Parameters p;
      direct = p.UnmarshalBinary(bad);
    }
    EXPECT_EQ(err.Message(), direct.Message());
  }
}

// Type 1 carries a 4-byte little-endian length before the JSON text in the
// main flavour and the bare text in the 32-bit flavour.
TEST(Context, RLWEFormOfTheFlavour) {
  const ckks::Parameters cp = CKKSParams();
  ASSERT_OK_AND_ASSIGN(const std::string json, cp.GetRLWEParameters().MarshalJSON());
  const Bytes text(json.begin(), json.end());
  const Bytes bare = WithType(1, text);
  // Framed layout: type byte at 0, length at 1..4 low byte first, text from byte 5. A length of
  // 0x1234 is stored as 34 12 00 00.
  Bytes framed = WithType(1, Bytes(4 + text.size()));
  const uint32_t n = static_cast<uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) framed[1 + i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(text.begin(), text.end(), framed.begin() + 5);

  // The framing the flavour does not use must be rejected.
  const Bytes& good = pelorin::kLinux386 ? bare : framed;
  const Bytes& other = pelorin::kLinux386 ? framed : bare;
  Context ctx;
  ASSERT_FALSE(ctx.UnmarshalBinary(good));
  EXPECT_EQ(ctx.SchemeType(), Type::RLWE);
  EXPECT_TRUE(ctx.GetRLWEParameters().Equal(cp.GetRLWEParameters()));
  Context wrong;
  EXPECT_TRUE(wrong.UnmarshalBinary(other));
}

}  // namespace
}  // namespace lib::schemes
