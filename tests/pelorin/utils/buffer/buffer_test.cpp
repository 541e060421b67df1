/*
 * Tests for fixed-size Buffers and the little-endian scalar and slice readers and writers over
 * them. They also cover the exact error texts when space or data runs out, the buffered Writer and
 * Reader wrappers over a sink or source, typed adapters that treat values as unsigned words, and
 * Marshal/Unmarshal. A Buffer is first written and then read back as the same object, so each read
 * consumes what earlier writes put in.
 */
#include "pelorin/utils/buffer/buffer.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "pelorin/utils/buffer/encoding.hpp"

namespace pelorin::utils::buffer {
namespace {

// Each byte equals its offset, so bytes 0..7 read as the word 0x0706050403020100, and the expected
// constants can be read straight off.
std::vector<uint8_t> Iota(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

TEST(Buffer, ScalarsAreLittleEndianAndRoundTrip) {
  // 8 + 4 + 1 = 13 bytes, which fills the buffer exactly.
  Buffer b = Buffer::NewSize(13);
  ASSERT_FALSE(WriteUint64(b, 0x0102030405060708ULL).err);
  ASSERT_FALSE(WriteUint32(b, 0x0a0b0c0d).err);
  ASSERT_FALSE(WriteUint8(b, 0xee).err);
  const std::vector<uint8_t> want = {8, 7, 6, 5, 4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a, 0xee};
  EXPECT_EQ(std::vector<uint8_t>(b.Bytes().begin(), b.Bytes().end()), want);

  uint64_t u64 = 0;
  uint32_t u32 = 0;
  uint8_t u8 = 0;
  EXPECT_EQ(ReadUint64(b, &u64).n, 8);
  EXPECT_EQ(ReadUint32(b, &u32).n, 4);
  EXPECT_EQ(ReadUint8(b, &u8).n, 1);
  EXPECT_EQ(u64, 0x0102030405060708ULL);
  EXPECT_EQ(u32, 0x0a0b0c0du);
  EXPECT_EQ(u8, 0xee);
  // All 13 bytes have been read, so one more byte is EOF.
  EXPECT_TRUE(Is(ReadUint8(b, &u8).err, ErrEOF()));
}

TEST(Buffer, WritersReportWhenTheBufferIsFull) {
  Buffer b = Buffer::NewSize(12);
  ASSERT_FALSE(WriteUint32(b, 1).err);
  ASSERT_FALSE(WriteUint64(b, 2).err);
  IOResult r = WriteUint8(b, 3);
  EXPECT_EQ(r.err.Message(), "cannot WriteUint8: available buffer is zero even after flush");
  // A write that fails for lack of room reports zero bytes.
  EXPECT_EQ(r.n, 0);

  Buffer s = Buffer::NewSize(20);
  const uint64_t words[3] = {1, 2, 3};
  // Twenty bytes hold two of the three words. The first 16 bytes are written and counted in n, and
  // the third word fails with the /8 message.
  r = WriteUint64Slice(s, words);
  EXPECT_EQ(r.n, 16);
  EXPECT_EQ(r.err.Message(), "cannot WriteUint64Slice: available buffer/8 is zero even after flush");

  Buffer d = Buffer::NewSize(4);
  const uint8_t five[5] = {};
  // Write is all or nothing: five bytes do not fit in four, and nothing is taken.
  r = Write(d, five);
  EXPECT_EQ(r.err.Message(), "buffer too small");
  EXPECT_EQ(d.Available(), 4);
}

TEST(Buffer, ReadersStopAtTheEndWithEOF) {
  auto bytes = Iota(5);
  Buffer b = Buffer::NewReadOnly(bytes);
  uint64_t v = 0;
  EXPECT_TRUE(Is(ReadUint64(b, &v).err, ErrEOF()));
  EXPECT_EQ(b.Size(), 5) << "a failed scalar read leaves the bytes unread";
  // A null destination gives an error rather than a crash.
  EXPECT_EQ(ReadUint64(b, nullptr).err.Message(), "cannot ReadUint64: c is nil");

  auto twenty = Iota(20);
  Buffer s = Buffer::NewReadOnly(twenty);
  uint64_t words[3] = {};
  // The slice read fills two whole words and then hits EOF, yet n counts all 20 bytes and Size
  // drops to 0, unlike the failed scalar read above.
  IOResult r = ReadUint64Slice(s, words);
  EXPECT_TRUE(Is(r.err, ErrEOF()));
  EXPECT_EQ(r.n, 20);
  EXPECT_EQ(words[0], 0x0706050403020100ULL);
  EXPECT_EQ(words[1], 0x0f0e0d0c0b0a0908ULL);
  EXPECT_EQ(s.Size(), 0);
}

TEST(Buffer, EmptySequencesAreNothing) {
  Buffer b = Buffer::NewSize(0);
  // Empty spans succeed even on a zero-size buffer.
  EXPECT_FALSE(WriteUint64Slice(b, std::span<const uint64_t>()).err);
  EXPECT_FALSE(ReadUint32Slice(b, std::span<uint32_t>()).err);
  EXPECT_FALSE(ReadUint8Slice(b, std::span<uint8_t>()).err);
}

// A sink that records every write it receives.
class RecordingSink : public Sink {
 public:
  // Reporting the full length with no error makes every write count as complete, so any split
  // comes from the writer.
  IOResult Write(std::span<const uint8_t> p) override {
    sizes.push_back(p.size());
    bytes.insert(bytes.end(), p.begin(), p.end());
    return {static_cast<int64_t>(p.size()), {}};
  }
  std::vector<size_t> sizes;
  std::vector<uint8_t> bytes;
};

TEST(Buffer, BufferedWriterChunksAndDeliversOnSuccess) {
  std::vector<uint64_t> words(1000);
  std::iota(words.begin(), words.end(), 1);
  RecordingSink sink;
  IOResult r = WithWriter(sink, [&](Writer& w) { return WriteUint64Slice(w, words); });
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 8000);
  // The 8000 bytes arrive as 4096 and then 3904, so the writer passes data on in 4096-byte chunks
  // and sends the rest at the end. Byte 8 is the low byte of the second word, 2.
  EXPECT_EQ(sink.sizes, (std::vector<size_t>{4096, 3904}));
  ASSERT_EQ(sink.bytes.size(), 8000u);
  EXPECT_EQ(sink.bytes[8], 2);
}

TEST(Buffer, BufferedReaderPeeksInChunks) {
  std::vector<uint8_t> bytes(8000);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7);
  // A source that hands out at most 1000 bytes per read exercises refills.
  SpanSource src(bytes, 1000);
  std::vector<uint64_t> words(1000);
  IOResult r = WithReader(src, [&](Reader& rd) { return ReadUint64Slice(rd, words); });
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 8000);
  EXPECT_EQ(0, std::memcmp(words.data(), bytes.data(), 8000));

  // A truncated source ends in EOF, never in a fault.
  SpanSource shortsrc(std::span<const uint8_t>(bytes).first(7999));
  r = WithReader(shortsrc, [&](Reader& rd) { return ReadUint64Slice(rd, words); });
  EXPECT_TRUE(Is(r.err, ErrEOF()));
}

TEST(Buffer, AllOrNothingRead) {
  auto bytes = Iota(40);
  Buffer b = Buffer::NewReadOnly(bytes);
  uint8_t seed[32];
  ASSERT_FALSE(Read(b, seed).err);
  EXPECT_EQ(seed[31], 31);
  // The second read needs 32 bytes but only 8 remain, so it fails with EOF and leaves all 8
  // unread.
  EXPECT_TRUE(Is(Read(b, seed).err, ErrEOF()));
  EXPECT_EQ(b.Size(), 8);
}

TEST(Buffer, TypedAdaptersWrapWithTheKind) {
  Buffer b = Buffer::NewSize(8);
  const double xs[2] = {1.5, -0.0};
  IOResult r = WriteAsUint64Slice<double>(b, xs);
  // The adapter prefixes its own name and the element kind while keeping the inner text.
  EXPECT_EQ(r.err.Message(),
            "buffer.WriteAsUint64Slice[float64]: cannot WriteUint64Slice: available buffer/8 is zero even after flush");
  int64_t v = 0;
  auto three = Iota(3);
  Buffer rb = Buffer::NewReadOnly(three);
  r = ReadAsUint64(rb, &v);
  EXPECT_EQ(r.err.Message(), "buffer.ReadAsUint64[int]: EOF");
  // Is still finds EOF through the adapter's wrapping.
  EXPECT_TRUE(Is(r.err, ErrEOF()));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double a[2] = {nan, 0.0}, c[2] = {nan, -0.0};
  // Comparison is by bit pattern: a NaN equals itself, but 0.0 and -0.0 differ.
  EXPECT_TRUE(EqualAsUintSlice<double>(a, a));
  EXPECT_FALSE(EqualAsUintSlice<double>(a, c));
}

TEST(Buffer, PlatformIntegerCountsInTheFlavour) {
  // An 8-byte count above what the 32-bit platform integer holds.
  const uint8_t big[8] = {0, 0, 0, 0x80, 0, 0, 0, 0};
  Buffer b = Buffer::NewReadOnly(big);
  int64_t v = 0;
  IOResult r = ReadAsUint64(b, &v);
  // Read little-endian, the bytes give 0x80000000 = 2^31. On the 386 flavour this count is
  // reported as EOF; elsewhere it is read as a value.
  if constexpr (kLinux386) {
    EXPECT_TRUE(Is(r.err, ErrEOF()));
  } else {
    EXPECT_FALSE(r.err);
    EXPECT_EQ(v, int64_t{1} << 31);
  }
}

TEST(Buffer, MarshalAndUnmarshalIgnoreTrailingBytes) {
  struct Pair {
    uint64_t a = 0, b = 0;
    // BinarySize tells MarshalBinary the length to expect. WriteTo and ReadFrom sum n over both
    // words and stop at the first error.
    int64_t BinarySize() const { return 16; }
    IOResult WriteTo(Writer& w) const {
      IOResult r = WriteUint64(w, a);
      if (r.err) return r;
      IOResult s = WriteUint64(w, b);
      return {r.n + s.n, s.err};
    }
    IOResult ReadFrom(Reader& rd) {
      IOResult r = ReadUint64(rd, &a);
      if (r.err) return r;
      IOResult s = ReadUint64(rd, &b);
      return {r.n + s.n, s.err};
    }
  };
  Pair p{7, 9};
  auto bytes = MarshalBinary(p).Value();
  ASSERT_EQ(bytes.size(), 16u);
  bytes.push_back(0xff);
  Pair q;
  // The extra trailing byte does not make unmarshalling fail.
  ASSERT_FALSE(UnmarshalBinary(q, bytes));
  EXPECT_EQ(q.a, 7u);
  EXPECT_EQ(q.b, 9u);
}

}  // namespace
}  // namespace pelorin::utils::buffer
