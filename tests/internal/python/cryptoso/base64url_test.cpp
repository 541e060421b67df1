#include "internal/python/cryptoso/base64url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/result.hpp"

namespace internal::python::cryptoso {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

struct Known {
  std::vector<uint8_t> bytes;
  const char* text;
};

// RFC 4648's vectors and the two URL-safe symbols.
TEST(Base64Url, KnownAnswersBothWays) {
  const Known cases[] = {
      {B(""), ""},           {B("f"), "Zg=="},         {B("fo"), "Zm8="},
      {B("foo"), "Zm9v"},    {B("foob"), "Zm9vYg=="},  {B("fooba"), "Zm9vYmE="},
      {B("foobar"), "Zm9vYmFy"}, {{0xfb, 0xff}, "-_8="}, {{0xff, 0xfe, 0xfd}, "__79"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64Url(c.bytes), c.text);
    ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> back, DecodeBase64Url(c.text));
    EXPECT_EQ(back, c.bytes) << c.text;
  }
}

TEST(Base64Url, DecoderSkipsLineBreaksAndIgnoresSpareBits) {
  const Known cases[] = {
      {B("foobar"), "Zm9v\r\nYmFy"}, {B("foo"), "Z\nm\n9\nv\n"}, {B("f"), "Zg=\r\n="},
      {B("f"), "Zg==\n\n"},          {B(""), "\r\n"},          {B("A"), "QR=="},  // low bits of R dropped
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> got, DecodeBase64Url(c.text));
    EXPECT_EQ(got, c.bytes) << c.text;
  }
}

// The offset names the first bad byte, counting line breaks.
TEST(Base64Url, DecoderErrorsNameTheOffset) {
  const struct {
    const char* text;
    int offset;
  } cases[] = {
      {"Zg", 0},        // padding missing
      {"Z", 0},         {"Zm9", 0},      {"Zm9vY", 4},
      {"Zg=", 3},       // half the padding
      {"Zg=x", 2},      {"=", 0},        {"Z===", 1},
      {"Zg==Zg==", 4},  // bytes after the padding
      {"Zg==\n\nx", 6}, {"Zm9v+", 4},    // the standard alphabet's symbols
      {"Zm9v/w==", 4},  {"Zm 9v", 2},
      {"\nZ\n", 2},     // a short end counts back from the end by the symbols read
      {"Zm9v\x80", 4},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64Url(c.text);
    ASSERT_TRUE(r.Failed()) << c.text;
    EXPECT_EQ(r.Err().Message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.text;
  }
}

TEST(Base64Url, RoundTripsEveryLengthAndByte) {
  std::vector<uint8_t> b;
  for (int n = 0; n < 300; ++n) {
    ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> back, DecodeBase64Url(EncodeBase64Url(b)));
    ASSERT_EQ(back, b) << n;
    b.push_back(static_cast<uint8_t>(n * 167 + 13));
  }
}

}  // namespace
}  // namespace internal::python::cryptoso
