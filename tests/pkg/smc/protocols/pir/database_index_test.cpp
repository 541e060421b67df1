/*
 * Tests DatabaseIndex, which maps text keys to 64-bit hashes and maps each hash to its position in
 * the unsigned sorted list of all the hashes it holds. The index is loaded from, or written as, a
 * list of little-endian 64-bit words; it can also be filled by AddKey or AddUint64Key, or merged
 * with Aggregate. GetHash looks up a hash, while Get and Value look up a key text. Duplicate
 * hashes count once in Size but keep their places in the sorted list, so positions can skip
 * numbers.
 */
#include "pkg/smc/protocols/pir/database_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/result.hpp"

namespace pkg::smc::protocols::pir {
namespace {

// Writes each word as eight bytes, lowest byte first, which is the byte form UnmarshalBinary
// reads.
std::vector<uint8_t> Words(std::initializer_list<uint64_t> ws) {
  std::vector<uint64_t> v(ws);
  return MarshalUint64Slice(v);
}

// Bytes 0, 1, ..., n-1 as a key text.
std::string Counting(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

TEST(DatabaseIndex, KeyHashIsFirstEightBlake3BytesLittleEndian) {
  // First 8 output bytes from the published vectors (inputs 0, 1, ..., n-1) and "abc".
  struct Case {
    std::string key;
    uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xa6a1f9f5b94913afu},          {Counting(1), 0xf1611bf1dfde3a2du},
      {Counting(3), 0x0a56b58a7a4dbee1u}, {Counting(8), 0xad16fc047d205123u},
      {Counting(63), 0x83adda94a537bce9u}, {"abc", 0x33514638acb33764u},
  };
  DatabaseIndex idx;
  // Key sizes are streamed on failure because most keys here are raw bytes that print badly.
  for (const Case& c : cases) EXPECT_EQ(idx.HashToIndexKey(c.key), c.hash) << c.key.size();
}

TEST(DatabaseIndex, PositionsFromHashLists) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> positions;
    size_t size;
  };
  const uint64_t top = uint64_t{1} << 63;
  const Case cases[] = {
      {"empty", {}, {}, 0},
      {"any order", Words({30, 10, 20}), {{10, 0}, {20, 1}, {30, 2}}, 3},
      // A duplicate takes the place of its last occurrence; the next place is skipped.
      {"duplicates", Words({7, 5, 5}), {{5, 1}, {7, 2}}, 2},
      {"duplicate in the middle", Words({9, 4, 1, 4}), {{1, 0}, {4, 2}, {9, 3}}, 3},
      // Unsigned order: the top bit sorts last.
      {"top bit", Words({top | 1, 2, top, 1}), {{1, 0}, {2, 1}, {top, 2}, {top | 1, 3}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseIndex idx;
    // UnmarshalBinary returns an Error that tests false when the bytes were read.
    ASSERT_FALSE(idx.UnmarshalBinary(c.bytes));
    EXPECT_EQ(idx.Size(), c.size);
    for (const auto& [hash, pos] : c.positions) EXPECT_EQ(idx.GetHash(hash), std::make_pair(pos, true)) << hash;
    // No case holds the hash 3, so the lookup reports not found.
    EXPECT_FALSE(idx.GetHash(3).second);
  }
}

TEST(DatabaseIndex, GetByKeyText) {
  DatabaseIndex src;
  for (const char* k : {"carol", "alice", "bob"}) src.AddKey(k);
  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> bytes, src.MarshalBinary());
  // Three keys give three eight-byte hashes, 24 bytes in all.
  EXPECT_EQ(bytes.size(), 24u);

  DatabaseIndex idx;
  ASSERT_FALSE(idx.UnmarshalBinary(bytes));
  std::vector<uint64_t> hashes = {idx.HashToIndexKey("alice"), idx.HashToIndexKey("bob"), idx.HashToIndexKey("carol")};
  std::vector<uint64_t> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  for (const char* k : {"alice", "bob", "carol"}) {
    const auto [pos, found] = idx.Get(k);
    ASSERT_TRUE(found) << k;
    // A position is the rank of the key's hash among all hashes in ascending order.
    EXPECT_EQ(sorted[pos], idx.HashToIndexKey(k)) << k;
    EXPECT_EQ(idx.Value(k), pos);
    EXPECT_EQ(src.Get(k), std::make_pair(pos, true)) << "round trip";
  }
  // A missing key gives position 0 with false; Value drops the flag, so it cannot tell a missing
  // key from the key at position 0.
  EXPECT_EQ(idx.Get("dave"), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(idx.Value("dave"), 0u);

  // Adding and aggregating re-sort on the next lookup.
  DatabaseIndex more;
  more.AddUint64Key(0);
  ASSERT_FALSE(idx.Aggregate(more));
  EXPECT_EQ(idx.Size(), 4u);
  // Raw key 0 sorts before all three text hashes, so alice's rank in the old sorted list moves up
  // by one.
  EXPECT_EQ(idx.Value("alice"), std::find(sorted.begin(), sorted.end(), idx.HashToIndexKey("alice")) - sorted.begin() + 1);

  DatabaseIndex empty;
  ASSERT_FALSE(empty.UnmarshalBinary({}));
  EXPECT_FALSE(empty.Get("alice").second);
}

TEST(DatabaseIndex, ExactPositionsOfHashes) {
  // Known hashes put at known places: the index is looked up through keys
  // whose hashes are known (the empty key and "abc").
  const uint64_t hEmpty = 0xa6a1f9f5b94913afu, hAbc = 0x33514638acb33764u;
  DatabaseIndex idx;
  ASSERT_FALSE(idx.UnmarshalBinary(Words({hEmpty, 5, hAbc, 5, uint64_t{1} << 63})));
  // Sorted: 5, 5, hAbc, 2^63, hEmpty -> 5 at 1, hAbc at 2, hEmpty at 4.
  EXPECT_EQ(idx.Get("abc"), std::make_pair(uint64_t{2}, true));
  EXPECT_EQ(idx.Get(""), std::make_pair(uint64_t{4}, true));
  EXPECT_EQ(idx.Size(), 4u);
}

TEST(DatabaseIndex, ByteFormRefusesPartialWords) {
  DatabaseIndex idx;
  // Twelve bytes are one and a half words, so the read fails instead of dropping the tail.
  const Error err = idx.UnmarshalBinary(std::vector<uint8_t>(12));
  EXPECT_EQ(err.Message(), "unmarshaling uint64 slice: invalid index bytes: number of bytes must be a multiple of 8");
  EXPECT_EQ(Words({0x0102030405060708u}), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  ASSERT_OK_AND_ASSIGN(std::vector<uint64_t> w, UnmarshalUint64Slice(std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(w, std::vector<uint64_t>{0x0102030405060708u});
}

}  // namespace
}  // namespace pkg::smc::protocols::pir
