#include "pelorin/utils/member_names.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace pelorin::utils {
namespace {

constexpr std::string_view kNames[] = {"Key", "Size", "key", "Ask"};

TEST(MemberNames, PeersFoldingRule) {
  const struct {
    std::string_view key;
    int field;  // index in kNames, -1 for none
  } cases[] = {
      {"Key", 0},
      {"key", 2},                // exact match preferred over the folded one before it
      {"KEY", 0},                // folded: the first field that folds alike
      {"\xe2\x84\xaa" "ey", 0},  // U+212A KELVIN SIGN for k
      {"a\xc5\xbfk", 3},         // U+017F LONG S for s
      {"\xc5\xbf" "IZE", 1},
      {"A\xc5\xbf\xe2\x84\xaa", 3},
      {"Kei", -1},
      {"Ke", -1},
      {"Keys", -1},
      {"", -1},
      {"\xc4\xb0" "ize", -1},             // U+0130 is no lookalike of s or i here
      {"\xef\xbc\xab" "ey", -1},          // FULLWIDTH K
      {"\xe2\x84\xab" "ey", -1},          // U+212B ANGSTROM SIGN
      {"\xc5\xbe" "ize", -1},             // U+017E, one code point below LONG S
      {"\xe2\x84\xaa", -1},               // a KELVIN SIGN alone
      {"Si\xc5\xbf" "e", -1},             // LONG S where z belongs
      {"\xe2\x84" "ey", -1},              // a cut character
  };
  for (const auto& c : cases) EXPECT_EQ(FieldIndex(c.key, kNames), c.field) << c.key;
  EXPECT_TRUE(KeyEqualFold("logN", "LogN"));
  EXPECT_FALSE(KeyEqualFold("log_n", "LogN"));
  EXPECT_FALSE(KeyEqualFold("@", "`"));  // only letters fold
}

}  // namespace
}  // namespace pelorin::utils
