#include "pelorin/utils/json_input.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelorin::utils {
namespace {

// A JSON array of n zeros.
std::string JSONZeros(uint64_t n) {
  std::string s = "[";
  for (uint64_t i = 0; i < n; ++i) s += i == 0 ? "0" : ",0";
  return s + "]";
}

TEST(OutlineJSON, CountsTheValuesAValidTextDecodesTo) {
  const struct {
    const char* text;
    uint64_t values;
  } cases[] = {
      {"0", 1},
      {"[]", 1},
      {" [ \n] ", 1},
      {"[0]", 2},
      {"[ 0 , 1 ]", 3},
      {R"({"a":[1,2],"b":{},"c":{"d":null}})", 7},
      {R"(["a,[b{", "]\",}"])", 3},  // brackets and commas inside strings
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutlineJSON(c.text, kMaxJSONDepth).values, c.values) << c.text;
  }
}

TEST(ParseJSON, RefusesMoreValuesThanTheBoundBeforeDecoding) {
  // The array and its elements: exactly the bound, then one more.
  EXPECT_TRUE(ParseJSON(JSONZeros(kMaxJSONValues - 1)).Ok());
  Result<JsonTree<>> over = ParseJSON(JSONZeros(kMaxJSONValues));
  ASSERT_TRUE(over.Failed());
  EXPECT_EQ(over.Err().Message(), "json: the text holds more than 65536 values");
  // The count wins over a syntax error the decoder would report.
  EXPECT_EQ(ParseJSON(JSONZeros(kMaxJSONValues) + "x").Err().Message(), "json: the text holds more than 65536 values");
}

TEST(ParseJSON, QuotesAtMostTheClippedTokenOfASyntaxError) {
  // Short messages stay the decoder's own.
  EXPECT_EQ(ParseJSON("[1,x]").Err().Message(),
            "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
            "invalid literal; last read: '1,x'");
  const std::string a(1 << 20, 'a');
  const struct {
    std::string text;
    std::string ending;
    bool eof;
  } cases[] = {
      // The note stands after the closing quote. A string that never ends: the text was cut short.
      {"[\"" + a, "last read: '\"" + std::string(199, 'a') + "'... (1048577 bytes in all)", true},
      {"[\"" + a + "\x01\"]",
       "last read: '\"" + std::string(199, 'a') + "'... (1048585 bytes in all)", false},
      {"[" + std::string(1 << 20, '1') + "]",
       "number overflow parsing '" + std::string(200, '1') + "'... (1048576 bytes in all)", false},
  };
  for (const auto& c : cases) {
    Result<JsonTree<>> r = ParseJSON(c.text);
    ASSERT_TRUE(r.Failed());
    const std::string& m = r.Err().Message();
    EXPECT_LT(m.size(), 500u) << m.substr(0, 600);
    EXPECT_NE(m.find(c.ending), std::string::npos) << m;
    EXPECT_EQ(Is(r.Err(), ErrEOF()), c.eof) << m;
  }
}

}  // namespace
}  // namespace pelorin::utils
