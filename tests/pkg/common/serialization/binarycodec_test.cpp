/*
 * Tests the binary codec. A value with its own MarshalBinary and UnmarshalBinary passes through
 * unchanged, while byte sequences are written and read as CBOR byte strings, with null for an
 * empty optional. The reader cases cover definite, over-long and chunked indefinite heads, null
 * and undefined, cut-off input, wrong major types and trailing data. Base64 uses the URL alphabet
 * with padding required, and UnmarshalFromBase64 decodes first, then unmarshals.
 */
#include "pkg/common/serialization/binarycodec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/common/serialization/base64.hpp"

namespace pkg::common::serialization {
namespace {

// Turns small integers into bytes so byte lists can be written inline.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// A value with its own three-byte binary form.
struct Own {
  Bytes b;
  Result<Bytes> MarshalBinary() const { return b; }
  Error UnmarshalBinary(std::span<const uint8_t> d) {
    // Any length but 3 is refused, so tests can see Own's own error pass through the codec.
    if (d.size() != 3) return Error::New("own: want 3 bytes");
    b.assign(d.begin(), d.end());
    return {};
  }
};

TEST(Base64URL, DecodesLikeThePlatform) {
  struct Case {
    std::string in;
    std::string want;  // bytes as text, or the error
    bool ok;
  };
  // Padding is required, standard-alphabet characters are refused, and an error names the byte
  // offset where decoding stopped.
  const Case cases[] = {
      {"", "", true},
      {"YQ==", "a", true},
      {"YWI=", "ab", true},
      {"YWJj", "abc", true},
      {"YW\r\nJj\n", "abc", true},        // line ends skipped anywhere
      {"YR==", "a", true},                // trailing bits ignored
      {"_-8=", "\xff\xef", true},         // URL alphabet
      {"+/8=", "illegal base64 data at input byte 0", false},
      {"YQ", "illegal base64 data at input byte 0", false},  // padding required
      {"YWJjZA", "illegal base64 data at input byte 4", false},
      {"Y", "illegal base64 data at input byte 0", false},
      {"YQ=", "illegal base64 data at input byte 3", false},
      {"YQ==YQ==", "illegal base64 data at input byte 4", false},
      {"Y===", "illegal base64 data at input byte 1", false},
      {"YQ=x", "illegal base64 data at input byte 2", false},
      {"YWJ!", "illegal base64 data at input byte 3", false},
      {"YWI=\n", "ab", true},
  };
  for (const Case& c : cases) {
    Result<Bytes> r = DecodeBase64URL(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Err().Message();
      EXPECT_EQ(std::string(r.Value().begin(), r.Value().end()), c.want) << c.in;
    } else {
      ASSERT_TRUE(r.Failed()) << c.in;
      EXPECT_EQ(r.Err().Message(), c.want) << c.in;
    }
  }
}

TEST(Binarycodec, OwnFormOrCBORByteString) {
  const Binarycodec codec;
  // A type with its own MarshalBinary is written as its own bytes, with no CBOR head.
  Result<Bytes> own = codec.Marshal(Own{B({1, 2, 3})});
  ASSERT_TRUE(own.Ok());
  EXPECT_EQ(own.Value(), B({1, 2, 3}));

  // CBOR byte strings with the shortest head.
  EXPECT_EQ(codec.Marshal(Bytes{}).Value(), B({0x40}));
  EXPECT_EQ(codec.Marshal(B({7, 8})).Value(), B({0x42, 7, 8}));
  Bytes b24(24, 0xaa);
  Bytes want24 = B({0x58, 24});
  want24.insert(want24.end(), b24.begin(), b24.end());
  EXPECT_EQ(codec.Marshal(b24).Value(), want24);
  Bytes b256(256, 1);
  const Bytes m256 = codec.Marshal(b256).Value();
  EXPECT_EQ(m256.size(), 259u);
  EXPECT_EQ(Bytes(m256.begin(), m256.begin() + 3), B({0x59, 1, 0}));
  // An empty optional is written as CBOR null.
  EXPECT_EQ(codec.Marshal(OptionalBytes{}).Value(), B({0xf6}));

  Own o;
  // Unmarshal returns an Error that tests false on success.
  EXPECT_FALSE(codec.Unmarshal(B({4, 5, 6}), o));
  EXPECT_EQ(o.b, B({4, 5, 6}));
  // Own's error comes back unprefixed.
  EXPECT_EQ(codec.Unmarshal(B({4}), o).Message(), "own: want 3 bytes");
}

TEST(Binarycodec, CBORReader) {
  const Binarycodec codec;
  struct Case {
    Bytes in;
    std::optional<Bytes> want;  // nullopt: null
    std::string err;            // non-empty: refused with this message
  };
  // Both 0xf6 and 0xf7 read as null, and stated lengths with too few bytes behind them fail as
  // unexpected EOF.
  const Case cases[] = {
      {B({0x42, 7, 8}), B({7, 8}), ""},
      {B({0x58, 2, 7, 8}), B({7, 8}), ""},                       // longer head than needed
      {B({0x5f, 0x41, 1, 0x40, 0x42, 2, 3, 0xff}), B({1, 2, 3}), ""},  // indefinite, chunked
      {B({0xf6}), std::nullopt, ""},
      {B({0xf7}), std::nullopt, ""},
      {B({}), std::nullopt, "EOF"},
      {B({0x43, 1, 2}), std::nullopt, "unexpected EOF"},
      {B({0x5b, 0, 0, 0, 1, 0, 0, 0, 0, 1}), std::nullopt, "unexpected EOF"},  // 2^32 stated, 1 present
      {B({0x5b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), std::nullopt, "unexpected EOF"},
      {B({0x5f, 0x41, 1}), std::nullopt, "unexpected EOF"},
      {B({0x5f, 0x61, 0x61, 0xff}), std::nullopt,
       "cbor: wrong element type UTF-8 text string for indefinite-length byte string"},
      {B({0x61, 0x61}), std::nullopt, "cbor: cannot unmarshal UTF-8 text string into a byte sequence"},
      {B({0x01}), std::nullopt, "cbor: cannot unmarshal positive integer into a byte sequence"},
      {B({0x5c}), std::nullopt, "cbor: invalid additional information 28 for type byte string"},
      {B({0x41, 1, 0}), std::nullopt, "cbor: 1 bytes of extraneous data starting at index 2"},
  };
  for (const Case& c : cases) {
    // Each case starts from {9}, so a null or changed result shows the target was overwritten.
    OptionalBytes got = B({9});
    Error e = codec.Unmarshal(c.in, got);
    if (!c.err.empty()) {
      EXPECT_EQ(e.Message(), c.err);
      continue;
    }
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(got, c.want);
  }
  // A cut-off item has end of stream innermost.
  Bytes plain;
  Error cut = codec.Unmarshal(B({0x43, 1}), plain);
  // Is searches the error chain, so a cut-off item still matches the shared EOF.
  EXPECT_TRUE(utils::Is(cut, utils::ErrEOF()));
  // Into a plain sequence, null reads as no bytes.
  plain = B({1});
  ASSERT_FALSE(codec.Unmarshal(B({0xf6}), plain));
  EXPECT_TRUE(plain.empty());

  // What the writer writes reads back.
  for (size_t n : {0, 1, 23, 24, 255, 256, 65536}) {
    // The sizes sit at the edges of each head form: 23 and 24 around the one-byte length, 255 and
    // 256 around two bytes, 65536 into four.
    Bytes v(n, 0x5a);
    Bytes back;
    ASSERT_FALSE(codec.Unmarshal(codec.Marshal(v).Value(), back)) << n;
    EXPECT_EQ(back, v);
  }
}

TEST(UnmarshalFromBase64, DecodesThenHandsOver) {
  Own o;
  // The decoded three bytes go to Own's UnmarshalBinary.
  ASSERT_FALSE(UnmarshalFromBase64("AQID", o));
  EXPECT_EQ(o.b, B({1, 2, 3}));
  // '+' is outside the URL alphabet, so decoding fails at offset 2, and the error carries the
  // conversion prefix.
  EXPECT_EQ(UnmarshalFromBase64("AQ+D", o).Message(), "converting b64 string to bytes: illegal base64 data at input byte 2");
  // Decoding succeeds but yields one byte, so Own's length check fails.
  EXPECT_EQ(UnmarshalFromBase64("AQ==", o).Message(), "own: want 3 bytes");
  Bytes b;
  ASSERT_FALSE(UnmarshalFromBase64("QwECAw==", b));  // CBOR h'010203'
  EXPECT_EQ(b, B({1, 2, 3}));
}

}  // namespace
}  // namespace pkg::common::serialization
