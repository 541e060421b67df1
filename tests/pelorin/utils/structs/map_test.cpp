/*
 * Tests Map's binary encoding against fixed byte strings, and decoding back through
 * UnmarshalBinary and ReadFrom. Keys are written in ascending order whatever order they were
 * inserted in. Further cases cover reads cut short, which keep the entries decoded before the
 * error, and reads into a map that already has entries. They also cover writer failures, the
 * 4-byte entry-count limit and deep copying with CopyNew.
 */
#include "pelorin/utils/structs/map.hpp"

#include <gtest/gtest.h>

#include "pelorin/utils/structs/test_support.hpp"

namespace pelorin::utils::structs {
namespace {

using namespace testing;  // NOLINT

// Python struct: pack('<I', 3), then per key in ascending unsigned order
// pack('<Q', key) + the element (1-byte tag, Vector of uint64):
// 2 -> Elem{2,[20]}, 5 -> Elem{5,[]}, 2^63 -> Elem{8,[1]}.
const Bytes kMapU64 = {0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Signed keys -1, 0, 3 (pack('<q', key)), values Elem{key & 0xff, []}.
const Bytes kMapI64 = {0x03, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Keys are inserted out of order as 5, 2^63, 2, so the encoder must sort them. 2^63 is placed
// last, as unsigned order requires.
Map<uint64_t, Elem> SampleU64() {
  Map<uint64_t, Elem> m;
  m[5] = Elem{5, {}};
  m[uint64_t{1} << 63] = Elem{8, {1}};
  m[2] = Elem{2, {20}};
  return m;
}

void ExpectSameEntries(const Map<uint64_t, Elem>& a, const Map<uint64_t, Elem>& b) {
  ASSERT_EQ(GetSortedKeys(a), GetSortedKeys(b));
  // b.at cannot throw here, because the assertion above already matched the key sets.
  for (const auto& [k, v] : a) EXPECT_TRUE(v.Equal(b.at(k))) << k;
}

TEST(Map, KnownAnswersInAscendingKeyOrder) {
  Map<uint64_t, Elem> m = SampleU64();
  EXPECT_EQ(m.BinarySize(), static_cast<int64_t>(kMapU64.size()));
  EXPECT_EQ(m.MarshalBinary().Value(), kMapU64);

  Map<int64_t, Elem> s;
  s[3] = Elem{3, {}};
  s[-1] = Elem{0xff, {}};
  s[0] = Elem{0, {}};
  s[-1].tag = 1;  // the known answer stores tag 1 for key -1
  EXPECT_EQ(s.MarshalBinary().Value(), kMapI64);
  Map<int64_t, Elem> s2;
  ASSERT_TRUE(s2.UnmarshalBinary(kMapI64).Ok());
  EXPECT_EQ(GetSortedKeys(s2), (std::vector<int64_t>{-1, 0, 3}));

  Map<uint64_t, Elem> empty;
  // An empty map encodes as its entry count alone, which is four zero bytes.
  EXPECT_EQ(empty.BinarySize(), 4);
  EXPECT_EQ(empty.MarshalBinary().Value(), Bytes(4, 0));
}

TEST(Map, RoundTripThroughPlainStreams) {
  const Map<uint64_t, Elem> m = SampleU64();
  buffer::VectorSink sink;
  // The cast picks the WriteTo overload for a plain buffer::Sink instead of the buffer::Writer one
  // used further down.
  IOResult w = m.WriteTo(static_cast<buffer::Sink&>(sink));
  ASSERT_TRUE(w.err.Ok());
  EXPECT_EQ(sink.bytes, kMapU64);  // all delivered on return
  EXPECT_EQ(w.n, m.BinarySize());

  Map<uint64_t, Elem> back;
  buffer::SpanSource src(sink.bytes, 5);
  IOResult r = back.ReadFrom(static_cast<buffer::Source&>(src));
  ASSERT_TRUE(r.err.Ok()) << r.err.Message();
  // n counts every byte consumed, which equals BinarySize.
  EXPECT_EQ(r.n, m.BinarySize());
  ExpectSameEntries(back, m);

  // The empty map reaches a plain sink too.
  buffer::VectorSink sink2;
  ASSERT_TRUE((Map<int64_t, Elem>{}.WriteTo(static_cast<buffer::Sink&>(sink2)).err.Ok()));
  EXPECT_EQ(sink2.bytes, Bytes(4, 0));

  // Trailing bytes are ignored.
  Bytes extra = kMapU64;
  extra.push_back(0xEE);
  Map<uint64_t, Elem> back2;
  ASSERT_TRUE(back2.UnmarshalBinary(extra).Ok());
  ExpectSameEntries(back2, m);
}

TEST(Map, ReadKeepsEarlierEntriesAndReplacesReadKeys) {
  Map<uint64_t, Elem> one;
  one[7] = Elem{70, {1}};
  Map<uint64_t, Elem> into;
  into[7] = Elem{1, {}};
  into[9] = Elem{90, {9}};
  // Decoding into a map that already has entries replaces key 7 and keeps key 9, which the encoded
  // data does not mention.
  ASSERT_TRUE(into.UnmarshalBinary(one.MarshalBinary().Value()).Ok());
  EXPECT_TRUE(into.at(7).Equal(Elem{70, {1}}));
  EXPECT_TRUE(into.at(9).Equal(Elem{90, {9}}));
}

TEST(Map, TruncatedValueKeepsEntriesBeforeItAndErrorsUnwrapped) {
  // The third value (key 2^63) cut short inside its words.
  const Bytes cut(kMapU64.begin(), kMapU64.end() - 3);
  Map<uint64_t, Elem> m;
  Error err = m.UnmarshalBinary(cut);
  EXPECT_EQ(err.Message(), "buffer.ReadAsUint64Slice[uint64]: EOF");
  EXPECT_EQ(GetSortedKeys(m), (std::vector<uint64_t>{2, 5}));

  Map<uint64_t, Elem> m2;
  // Two bytes are too few for the count. Count 1 followed by a one-byte key is too few for the
  // key. Both fail with bare EOF and add nothing to the map.
  EXPECT_EQ(m2.UnmarshalBinary(Bytes{1, 0}).Message(), "EOF");
  EXPECT_EQ(m2.UnmarshalBinary(Bytes{1, 0, 0, 0, 7}).Message(), "EOF");
  EXPECT_TRUE(m2.empty());

  // Every proper prefix ends in EOF.
  for (size_t k = 0; k < kMapU64.size(); ++k) {
    Map<uint64_t, Elem> p;
    Error e = p.UnmarshalBinary(std::span<const uint8_t>(kMapU64.data(), k));
    EXPECT_EQ(e.Innermost(), ErrEOF()) << k << ": " << e.Message();
  }
}

TEST(Map, LargeEntryCountOverFewBytes) {
  // 2^32 - 1 entries announced, one whole entry and a lone key present.
  const Bytes b = Cat({{0xff, 0xff, 0xff, 0xff}, Le64(4), {1}, Le64(0), Le64(6)});
  Map<uint64_t, Elem> m;
  buffer::SpanSource src(b);
  IOResult r = m.ReadFrom(static_cast<buffer::Source&>(src));
  EXPECT_EQ(r.err.Innermost(), ErrEOF());
  EXPECT_EQ(GetSortedKeys(m), (std::vector<uint64_t>{4}));
  // Bytes read: 4 for the count, 8 for key 4, 9 for its element and 8 for key 6, 29 in all. Only
  // key 4 is stored.
  EXPECT_EQ(r.n, 4 + 8 + 9 + 8);  // the second key is read, its value is not there
}

TEST(Map, WriteErrorsAndTheEntryLimit) {
  FailingSink sink;
  EXPECT_EQ(SampleU64().WriteTo(static_cast<buffer::Sink&>(sink)).err.Message(), "sink closed");
  // After the 4-byte count, 6 bytes of the 10 remain, which is less than one 8-byte key. The write
  // therefore stops with n = 4.
  buffer::Buffer b = buffer::Buffer::NewSize(10);
  IOResult r = SampleU64().WriteTo(static_cast<buffer::Writer&>(b));
  EXPECT_EQ(r.err.Message(), "cannot WriteUint64: available buffer/8 is zero even after flush");
  EXPECT_EQ(r.n, 4);
  // A map cannot hold that many entries in a test; the check it runs can.
  EXPECT_TRUE(detail::CheckMapEntries(kMaxMapEntries).Ok());
  // The message shows that kMaxMapEntries + 1 is 2^32, one more than a 4-byte count can hold.
  EXPECT_EQ(detail::CheckMapEntries(kMaxMapEntries + 1).Message(),
            "cannot WriteTo: map of 4294967296 entries exceeds the 4-byte entry count (at most 4294967295)");
}

TEST(Map, CopyNewIsDeep) {
  Map<uint64_t, Elem> m = SampleU64();
  Map<uint64_t, Elem> cp = m.CopyNew();
  ExpectSameEntries(cp, m);
  // Changing a word in the copy must leave the original's 20 untouched.
  cp.at(2).words[0] = 0;
  EXPECT_EQ(m.at(2).words[0], 20u);
  EXPECT_TRUE((Map<int64_t, Elem>{}.CopyNew().empty()));
}

template <class M>
concept HasCopyNew = requires(const M& m) { m.CopyNew(); };
// These pin at compile time that CopyNew exists for Map<uint64_t, Elem> and not for Map<uint64_t,
// Bare>.
static_assert(!HasCopyNew<Map<uint64_t, Bare>>);
static_assert(HasCopyNew<Map<uint64_t, Elem>>);

}  // namespace
}  // namespace pelorin::utils::structs
