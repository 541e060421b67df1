/*
 * Tests Vector, whose byte form is a 64-bit little-endian count followed by each element in order.
 * The expected images come from outside the code under test and cover primitives of each width,
 * floats and a nested element type. Further tests drive the same forms through plain sinks and
 * sources that split the data into odd pieces, and check that reads reuse existing storage.
 * Failures must carry the layer names shown and end in EOF, and a count larger than its input must
 * not size storage up front. The last tests pin Equal's bitwise treatment of floats, deep copies,
 * nesting, and which operations compile for which element types.
 */
#include "pelorin/utils/structs/vector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "pelorin/config.hpp"
#include "pelorin/utils/structs/test_support.hpp"

namespace pelorin::utils::structs {
namespace {

using namespace testing;  // NOLINT

// Expected bytes below come from Python's struct module ('<Q' count, then
// the values), not from the code under test.

template <class T>
void ExpectBytes(const Vector<T>& v, const Bytes& want) {
  // The size is checked first, so the computed size and the image must agree.
  EXPECT_EQ(v.BinarySize(), static_cast<int64_t>(want.size()));
  auto got = v.MarshalBinary();
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got.Value(), want);
  Vector<T> back;
  // The round trip reads the expected bytes rather than MarshalBinary's output, so a writer and a
  // reader that share a mistake still fail.
  ASSERT_TRUE(back.UnmarshalBinary(want).Ok());
  EXPECT_TRUE(back.Equal(v));
  // The same bytes reach a plain sink by the time WriteTo returns.
  buffer::VectorSink sink;
  // The cast selects the Sink overload, and n must equal the full image length.
  IOResult r = v.WriteTo(static_cast<buffer::Sink&>(sink));
  ASSERT_TRUE(r.err.Ok()) << r.err.Message();
  EXPECT_EQ(r.n, static_cast<int64_t>(want.size()));
  EXPECT_EQ(sink.bytes, want);
}

TEST(Vector, PrimitiveKnownAnswers) {
  // Each image is the 8-byte count, then each value little-endian at its own width: two uint64
  // values make 8 + 16 = 24 bytes.
  ExpectBytes(Vector<uint64_t>{1, 2}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  // int8 values are single bytes, so three of them make an 11-byte image.
  ExpectBytes(Vector<int8_t>{-1, 2, -128}, {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x02, 0x80});
  ExpectBytes(Vector<uint16_t>{0x1234, 0xfffe}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x12, 0xfe, 0xff});
  ExpectBytes(Vector<int32_t>{-2, 7}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0x07,
                                       0x00, 0x00, 0x00});
  // Floats are stored by their bit patterns, so negative zero keeps its sign bit.
  ExpectBytes(Vector<float>{1.5f, -0.0f}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x3f,
                                           0x00, 0x00, 0x00, 0x80});
  ExpectBytes(Vector<double>{0.1, -2.0}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9a, 0x99, 0x99, 0x99,
                                          0x99, 0x99, 0xb9, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0});
  ExpectBytes(Vector<int64_t>{-1}, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff,
                                    0xff, 0xff, 0xff});
  // An empty vector is its zero count alone.
  ExpectBytes(Vector<uint64_t>{}, Bytes(8, 0));
}

TEST(Vector, ElementKnownAnswer) {
  Vector<Elem> v;
  v.push_back(Elem{7, {1, 2}});
  v.push_back(Elem{9, {}});
  // 42 bytes: the count (8), then the first element at 1 + 8 + 16 = 25 and the second at 1 + 8 =
  // 9, each element being its tag followed by its own Vector.
  ExpectBytes(v, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x02, 0x00, 0x00, 0x00, 0x00,
                  0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
}

TEST(Vector, RoundTripsThroughPlainStreamsAcrossBufferBoundaries) {
  // 3000 words (24008 bytes) cross several 4096-byte buffers both ways; the
  // source hands out odd-sized pieces.
  Vector<uint64_t> v(3000);
  // Multiplying by a large odd constant spreads distinct bit patterns across all 3000 words.
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0x9E3779B97F4A7C15ULL * (i + 1);
  Vector<Elem> ev;
  // Element i has i % 17 words, each equal to i, so word counts range from 0 to 16.
  for (uint8_t i = 0; i < 200; ++i) ev.push_back(Elem{i, Vector<uint64_t>(i % 17, i)});

  buffer::VectorSink sink;
  ASSERT_TRUE(v.WriteTo(static_cast<buffer::Sink&>(sink)).err.Ok());
  ASSERT_TRUE(ev.WriteTo(static_cast<buffer::Sink&>(sink)).err.Ok());
  // Both forms go back to back into one sink, so the total is the sum of the two sizes.
  EXPECT_EQ(static_cast<int64_t>(sink.bytes.size()), v.BinarySize() + ev.BinarySize());

  // One buffered reader shared by both reads keeps its read-ahead.
  buffer::SpanSource src(sink.bytes, 1000);
  buffer::BufferedReader br(src);
  Vector<uint64_t> v2;
  Vector<Elem> ev2;
  IOResult r = v2.ReadFrom(static_cast<buffer::Reader&>(br));
  ASSERT_TRUE(r.err.Ok()) << r.err.Message();
  // n counts only the first vector's bytes, even though the reader may already hold more.
  EXPECT_EQ(r.n, v.BinarySize());
  // A new reader here would lose the bytes br had already read ahead past the first vector.
  r = ev2.ReadFrom(static_cast<buffer::Reader&>(br));
  ASSERT_TRUE(r.err.Ok()) << r.err.Message();
  EXPECT_TRUE(v2.Equal(v));
  EXPECT_TRUE(ev2.Equal(ev));

  // A plain source read directly: wrapped for the call.
  buffer::SpanSource src2(sink.bytes, 7);
  Vector<uint64_t> v3;
  // Pieces of 7 bytes never line up with the 8-byte words.
  r = v3.ReadFrom(static_cast<buffer::Source&>(src2));
  ASSERT_TRUE(r.err.Ok()) << r.err.Message();
  EXPECT_TRUE(v3.Equal(v));
}

TEST(Vector, UnmarshalIgnoresTrailingBytes) {
  // One word, 42, then three extra bytes that are left unread without error.
  Bytes b = Cat({Le64(1), Le64(42), {0xAA, 0xBB, 0xCC}});
  Vector<uint64_t> v;
  ASSERT_TRUE(v.UnmarshalBinary(b).Ok());
  EXPECT_EQ(v, (Vector<uint64_t>{42}));
}

TEST(Vector, ReadReusesStorageThatHoldsTheCount) {
  const Bytes three = Cat({Le64(3), Le64(1), Le64(2), Le64(3)});
  Vector<uint64_t> v;
  // Capacity 5 already covers the count of 3, so the read must not reallocate.
  v.reserve(5);
  const uint64_t* before = v.data();
  ASSERT_TRUE(v.UnmarshalBinary(three).Ok());
  EXPECT_EQ(v.data(), before);
  EXPECT_EQ(v, (Vector<uint64_t>{1, 2, 3}));

  Vector<uint64_t> small = {9, 9};
  // Capacity drops to 2, below the count, so the read must grow the storage.
  small.shrink_to_fit();
  ASSERT_TRUE(small.UnmarshalBinary(three).Ok());
  EXPECT_EQ(small, (Vector<uint64_t>{1, 2, 3}));
  EXPECT_GE(small.capacity(), 3u);

  // The empty form keeps the reserved storage.
  Vector<uint64_t> keep;
  keep.reserve(4);
  before = keep.data();
  // Eight zero bytes are the empty form; reading them clears the vector but keeps its capacity.
  ASSERT_TRUE(keep.UnmarshalBinary(Bytes(8, 0)).Ok());
  EXPECT_TRUE(keep.empty());
  EXPECT_EQ(keep.data(), before);

  // Elements are read in place: an element's own storage is reused.
  Vector<Elem> ev(1);
  // The inner vector has room for the two words it will read, so its pointer stays the same.
  ev[0].words.reserve(8);
  const uint64_t* inner = ev[0].words.data();
  Vector<Elem> src;
  src.push_back(Elem{3, {4, 5}});
  ASSERT_TRUE(ev.UnmarshalBinary(src.MarshalBinary().Value()).Ok());
  EXPECT_EQ(ev[0].words.data(), inner);
  EXPECT_TRUE(ev.Equal(src));
}

TEST(Vector, ReadErrorsNameTheirLayerOnce) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* want;
  };
  // A missing or short count fails at the count read; a count of 3 backed by two words fails
  // inside the slice read.
  const Case primitive[] = {
      {"empty", {}, "buffer.ReadAsUint64[int]: EOF"},
      {"short count", {1, 0, 0}, "buffer.ReadAsUint64[int]: EOF"},
      {"3 of 2 words", Cat({Le64(3), Le64(1), Le64(2)}), "buffer.ReadAsUint64Slice[uint64]: EOF"},
  };
  for (const auto& c : primitive) {
    SCOPED_TRACE(c.name);
    Vector<uint64_t> v;
    Error err = v.UnmarshalBinary(c.bytes);
    EXPECT_EQ(err.Message(), c.want);
    // Innermost is EOF in every case.
    EXPECT_EQ(err.Innermost(), ErrEOF());
  }
  Vector<int16_t> s;
  // Two int16 values need 4 bytes but only 3 follow, so the message names the 16-bit slice reader.
  EXPECT_EQ(s.UnmarshalBinary(Cat({Le64(2), {1, 0, 2}})).Message(), "buffer.ReadAsUint16Slice[int16]: EOF");
  Vector<float> f;
  // One float needs 4 bytes, and only 3 follow.
  EXPECT_EQ(f.UnmarshalBinary(Cat({Le64(1), {1, 0, 2}})).Message(), "buffer.ReadAsUint32Slice[float32]: EOF");
  Vector<Elem> ev;
  // Two elements: the first has tag 7 and zero words, the second tag 8 and a count of 1 with no
  // word; only the element layer prefixes the EOF.
  EXPECT_EQ(ev.UnmarshalBinary(Cat({Le64(2), {7}, Le64(0), {8}, Le64(1)})).Message(),
            "*structs.testElem.ReadFrom: buffer.ReadAsUint64Slice[uint64]: EOF");
}

TEST(Vector, WriteErrorsNameTheirLayer) {
  {
    Vector<uint64_t> v = {1, 2, 3};
    // Four bytes cannot hold the 8-byte count, so nothing is written and n is 0.
    buffer::Buffer b = buffer::Buffer::NewSize(4);
    IOResult r = v.WriteTo(static_cast<buffer::Writer&>(b));
    EXPECT_EQ(r.err.Message(), "buffer.WriteAsUint64[int]: cannot WriteUint64: available buffer/8 is zero even after flush");
    EXPECT_EQ(r.n, 0);
  }
  {
    Vector<uint64_t> v = {1, 2, 3};
    // 28 bytes take the count and two of the three words (24 bytes); the 4 left cannot hold the
    // third.
    buffer::Buffer b = buffer::Buffer::NewSize(28);
    IOResult r = v.WriteTo(static_cast<buffer::Writer&>(b));
    EXPECT_EQ(r.err.Message(),
              "buffer.WriteAsUint64Slice[uint64]: cannot WriteUint64Slice: available buffer/8 is zero even after flush");
    EXPECT_EQ(r.n, 24);
  }
  {
    Vector<Elem> v;
    v.push_back(Elem{1, {}});
    v.push_back(Elem{2, {}});
    // 17 bytes take the count (8) and the first element's tag and empty word count (9), leaving no
    // room for the second tag; the element name alone prefixes the failure.
    buffer::Buffer b = buffer::Buffer::NewSize(17);
    IOResult r = v.WriteTo(static_cast<buffer::Writer&>(b));
    EXPECT_EQ(r.err.Message(),
              "*structs.testElem.WriteTo: cannot WriteUint8: available buffer is zero even after flush");
    EXPECT_EQ(r.n, 17);
  }
  {
    // A sink error surfaces through the wrapper's flush.
    FailingSink sink;
    Vector<uint64_t> v = {1};
    IOResult r = v.WriteTo(static_cast<buffer::Sink&>(sink));
    // The sink's own message comes back with no prefix.
    EXPECT_EQ(r.err.Message(), "sink closed");
  }
}

TEST(Vector, EveryProperPrefixFailsWithEOF) {
  Vector<Elem> ev;
  ev.push_back(Elem{7, {1, 2}});
  ev.push_back(Elem{9, {}});
  ev.push_back(Elem{1, {3}});
  // The image is 59 bytes: the count, then elements of 25, 9 and 17 bytes.
  const Bytes full = ev.MarshalBinary().Value();
  // k starts at 0, so the empty input is covered.
  for (size_t k = 0; k < full.size(); ++k) {
    SCOPED_TRACE(k);
    std::span<const uint8_t> prefix(full.data(), k);
    Vector<Elem> into;
    Error err = into.UnmarshalBinary(prefix);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Innermost(), ErrEOF()) << err.Message();
    // Through a plain source that delivers a byte at a time.
    buffer::SpanSource src(prefix, 1);
    // into2 starts as a full copy, so the read overwrites existing elements in place until the
    // input runs out.
    Vector<Elem> into2 = ev;  // reading over existing elements
    IOResult r = into2.ReadFrom(static_cast<buffer::Source&>(src));
    EXPECT_EQ(r.err.Innermost(), ErrEOF()) << r.err.Message();
  }
}

// Counts that the input cannot back fail like the first element read that
// runs out of data, and no storage is sized from them.
TEST(Vector, HugeCountsFailWithoutAllocating) {
  // Counts from 2^31 up to the largest uint64, each followed by only two words, 5 and 6.
  for (uint64_t count : {uint64_t{1} << 62, uint64_t{1} << 63, ~uint64_t{0}, uint64_t{1} << 31}) {
    SCOPED_TRACE(count);
    const Bytes b = Cat({Le64(count), Le64(5), Le64(6)});

    g_largest_alloc = 0;
    std::vector<uint64_t, CountingAlloc<uint64_t>> v;
    buffer::Buffer buf = buffer::Buffer::NewReadOnly(b);
    IOResult r = ReadVector(static_cast<buffer::Reader&>(buf), v);
    EXPECT_EQ(r.err.Innermost(), ErrEOF()) << r.err.Message();
    // At most 64 bytes, eight words, are ever requested, whatever the stated count.
    EXPECT_LE(g_largest_alloc, 64u);
    if constexpr (!kLinux386) {
      EXPECT_EQ(r.err.Message(), "buffer.ReadAsUint64Slice[uint64]: EOF");
      // All 24 bytes are consumed: the count and both words are read before the third word runs
      // out.
      EXPECT_EQ(r.n, 24);
      // The guard keeps a short vector from being indexed out of range; the second word read must
      // be 6.
      EXPECT_EQ(v.size() >= 2 ? v[1] : 0, 6u);
    } else {
      // The 32-bit platform integer cannot hold these counts at all.
      EXPECT_EQ(r.err.Message().rfind("buffer.ReadAsUint64[int]: ", 0), 0u) << r.err.Message();
    }

    g_largest_alloc = 0;
    std::vector<Elem, CountingAlloc<Elem>> ev;
    buffer::Buffer buf2 = buffer::Buffer::NewReadOnly(b);
    r = ReadVector(static_cast<buffer::Reader&>(buf2), ev);
    EXPECT_EQ(r.err.Innermost(), ErrEOF()) << r.err.Message();
    // The element vector is likewise held to eight elements.
    EXPECT_LE(g_largest_alloc, 8 * sizeof(Elem));

    // Through a buffered reader, whose Size() says nothing of the input.
    g_largest_alloc = 0;
    buffer::SpanSource src(b);
    buffer::BufferedReader br(src);
    std::vector<uint64_t, CountingAlloc<uint64_t>> v2;
    r = ReadVector(static_cast<buffer::Reader&>(br), v2);
    EXPECT_EQ(r.err.Innermost(), ErrEOF()) << r.err.Message();
    // Without an input size, storage is bounded by twice the reader's buffer rather than by the
    // count.
    EXPECT_LE(g_largest_alloc, 2 * buffer::kBufferedSize);
  }
}

TEST(Vector, LongInputBehindHugeCountGrowsWithTheData) {
  // 2^40 announced, 100000 words present, through a plain source: storage
  // follows the data (at most twice what arrived), then EOF.
  Bytes b = Le64(uint64_t{1} << 40);
  // 800000 bytes follow the count, which makes 100000 words.
  b.resize(8 + 8 * 100000, 0x11);
  g_largest_alloc = 0;
  buffer::SpanSource src(b);
  buffer::BufferedReader br(src);
  std::vector<uint64_t, CountingAlloc<uint64_t>> v;
  IOResult r = ReadVector(static_cast<buffer::Reader&>(br), v);
  EXPECT_EQ(r.err.Innermost(), ErrEOF());
  if constexpr (!kLinux386) {
    // All 800008 bytes are consumed before EOF.
    EXPECT_EQ(r.n, static_cast<int64_t>(b.size()));
    // The bound is twice the 800000 bytes that arrived plus two reader buffers, so growth follows
    // the data and not the 2^40 count.
    EXPECT_LE(g_largest_alloc, 2 * 8 * 100000 + 2 * buffer::kBufferedSize);
  }
}

TEST(Vector, Equal) {
  Vector<uint64_t> a = {1, 2, 3};
  Vector<uint64_t> b = {1, 2};
  // A length mismatch is checked in both directions.
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(b.Equal(a));
  EXPECT_TRUE(a.Equal(a));
  EXPECT_TRUE(a.Equal(Vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(a.Equal(Vector<uint64_t>{1, 2, 4}));
  EXPECT_TRUE(Vector<uint64_t>{}.Equal(Vector<uint64_t>{}));
  // Views of the same storage are equal without comparing.
  std::span<const uint64_t> s1(a), s2(a);
  EXPECT_TRUE(EqualVector(s1, s2));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Equal compares floats by their bits: a NaN matches an identical NaN, while 0.0 and -0.0, equal
  // under ==, do not match.
  EXPECT_TRUE(Vector<double>{nan}.Equal(Vector<double>{nan}));
  EXPECT_FALSE(Vector<double>{0.0}.Equal(Vector<double>{-0.0}));
  // A NaN with its sign flipped differs in bits, so the two are unequal.
  EXPECT_FALSE(Vector<double>{nan}.Equal(Vector<double>{-nan}));

  Vector<Elem> e1, e2;
  e1.push_back(Elem{1, {2}});
  e2.push_back(Elem{1, {2}});
  EXPECT_TRUE(e1.Equal(e2));
  // Elem{} is tag 0 with no words.
  e2.push_back(Elem{});
  EXPECT_FALSE(e1.Equal(e2));
  EXPECT_FALSE(e2.Equal(e1));
  // Both now have two elements, but e1's second element has one word and e2's has none.
  e1.push_back(Elem{0, {0}});
  EXPECT_FALSE(e1.Equal(e2));
  EXPECT_TRUE(Vector<Elem>{}.Equal(Vector<Elem>{}));
}

TEST(Vector, CopyNewSharesNothing) {
  Vector<Elem> src;
  src.push_back(Elem{1, {10, 20}});
  Vector<Elem> cp = src.CopyNew();
  EXPECT_TRUE(cp.Equal(src));
  // Changing the copy leaves the source's word at 10, so element Vectors are copied in depth.
  cp[0].words[0] = 99;
  EXPECT_EQ(src[0].words[0], 10u);

  Vector<uint64_t> p = {1, 2};
  Vector<uint64_t> pc = p.CopyNew();
  // Primitive copies get fresh storage.
  EXPECT_NE(pc.data(), p.data());
  EXPECT_TRUE(pc.Equal(p));

  // Elements whose CopyNew returns a handle and whose Equal takes a pointer.
  Vector<Handle> h;
  h.push_back(Handle{{1, 2}});
  // Vector works with Handle's CopyNew, which returns a unique_ptr, and with its Equal, which
  // takes a pointer.
  Vector<Handle> hc = h.CopyNew();
  EXPECT_TRUE(hc.Equal(h));
  hc[0].data[0] = 5;
  // The copy is independent, so changing it makes the two unequal.
  EXPECT_FALSE(hc.Equal(h));
}

TEST(Vector, VectorsNestAsElements) {
  // A Vector of Vectors has the byte form of a Matrix and names its rows
  // the way a Matrix does.
  Vector<Vector<uint64_t>> vv = {{1}, {2, 3}};
  const Bytes b = vv.MarshalBinary().Value();
  // The outer count 2, then each row as its count and words, which is the Matrix image.
  EXPECT_EQ(b, Cat({Le64(2), Le64(1), Le64(1), Le64(2), Le64(2), Le64(3)}));
  Vector<Vector<uint64_t>> back;
  ASSERT_TRUE(back.UnmarshalBinary(b).Ok());
  EXPECT_TRUE(back.Equal(vv));
  // Dropping the last byte leaves the second row one word short, and the message matches the
  // Matrix row error.
  EXPECT_EQ(back.UnmarshalBinary(std::span<const uint8_t>(b.data(), b.size() - 1)).Message(),
            "structs.Vector[uint64].ReadFrom: buffer.ReadAsUint64Slice[uint64]: EOF");
  Vector<Vector<uint64_t>> cp = vv.CopyNew();
  // The copy's inner vectors are separate from the originals.
  cp[1][0] = 7;
  EXPECT_EQ(vv[1][0], 2u);
}

// Operations an element type cannot support are rejected when built.
template <class V>
concept HasEqual = requires(const V& a) { a.Equal(a); };
template <class V>
concept HasCopyNew = requires(const V& a) { a.CopyNew(); };
template <class V>
concept HasWriteTo = requires(const V& a, buffer::Writer& w) { a.WriteTo(w); };
// Bare has neither Equal nor CopyNew, so Vector<Bare> lacks both but can still write; Handle has
// no codec methods, so Vector<Handle> cannot write.
static_assert(!HasEqual<Vector<Bare>>);
static_assert(!HasCopyNew<Vector<Bare>>);
static_assert(HasWriteTo<Vector<Bare>>);
static_assert(!HasWriteTo<Vector<Handle>>);
static_assert(HasEqual<Vector<Elem>> && HasCopyNew<Vector<Elem>>);
// Elem satisfies Codec while Handle does not; uint64_t is accepted as an Element and bool is not.
static_assert(Codec<Elem> && !Codec<Handle> && Element<uint64_t> && !Element<bool>);

}  // namespace
}  // namespace pelorin::utils::structs
