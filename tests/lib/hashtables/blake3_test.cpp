/*
 * Checks the BLAKE3 hash against the JSON vector file in the test data directory, in two ways.
 * Each vector is hashed in one call at its full extended length and also fed through Update in
 * uneven pieces, with a 32-byte Finalize. A HashFunction with 8-byte output must also give the
 * same digest for the same input on repeated calls, so nothing from one call leaks into the next.
 */
#include "lib/hashtables/blake3.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/hashtables/hash_function.hpp"

namespace lib::hashtables {
namespace {

// Each byte becomes two lowercase hex digits, high nibble first, so 0x3a gives "3a" and the string
// is twice the byte count.
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (const uint8_t x : b) {
    s.push_back(kHex[x >> 4]);
    s.push_back(kHex[x & 15]);
  }
  return s;
}

// The published vectors: input bytes i mod 251, extended output in hex.
TEST(Blake3, PublishedVectorsAtEveryLength) {
  std::ifstream f(std::string(MORVEL_TESTDATA_DIR) + "/blake3-test-vectors.json");
  ASSERT_TRUE(f) << "blake3-test-vectors.json not found under " MORVEL_TESTDATA_DIR;
  const nlohmann::json j = nlohmann::json::parse(f);
  // The file must hold exactly 35 cases, so a truncated or swapped vector file fails here rather
  // than passing on fewer lengths.
  ASSERT_EQ(j.at("cases").size(), 35u);
  for (const auto& c : j.at("cases")) {
    const size_t len = c.at("input_len").get<size_t>();
    SCOPED_TRACE(len);
    std::vector<uint8_t> in(len);
    for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i % 251);
    const std::string want = c.at("hash").get<std::string>();
    // Two hex digits per byte, so the output length is whatever extended length the vector lists.
    std::vector<uint8_t> out(want.size() / 2);
    Blake3Hash(in, out);
    EXPECT_EQ(Hex(out), want);
    // Fed in uneven pieces, and a 32-byte output is the prefix of the extended one.
    Blake3 h;
    for (size_t at = 0; at < len;) {
      // Piece sizes are 1 + (at * 7) mod 1500, capped by what remains: offset 0 takes 1, offset 1
      // takes 8, offset 9 takes 64, and offset 73 takes 512, so piece ends land at irregular
      // offsets.
      const size_t take = std::min<size_t>(len - at, 1 + (at * 7) % 1500);
      h.Update(std::span(in).subspan(at, take));
      at += take;
    }
    std::vector<uint8_t> out32(32);
    h.Finalize(out32);
    // 64 hex digits are the first 32 bytes of the extended output.
    EXPECT_EQ(Hex(out32), want.substr(0, 64));
  }
}

TEST(Blake3, HashFunctionResetsBetweenCalls) {
  // Known 8-byte outputs (b3sum -l 8): "" and "abc".
  HashFunction h = NewHashFunction(8);
  const std::string abc = "abc";
  EXPECT_EQ(Hex(h.Hash({})), "af1349b9f5f9a1a6");
  EXPECT_EQ(Hex(h.Hash(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()))), "6437b3ac38465133");
  // After "abc" the empty input must give its first digest again.
  EXPECT_EQ(Hex(h.Hash({})), "af1349b9f5f9a1a6");
}

}  // namespace
}  // namespace lib::hashtables
