#include "pkg/common/varnexio/varnexio.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelorin/utils/buffer/buffer.hpp"

namespace pkg::common::varnexio {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes LE64(uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A value with its own binary form of any length.
struct Blob {
  static constexpr std::string_view kTypeName = "*test.Blob";
  Bytes b;
  bool failMarshal = false;
  Result<Bytes> MarshalBinary() const {
    if (failMarshal) return Error::New("no form");
    return b;
  }
  Error UnmarshalBinary(std::span<const uint8_t> d) {
    b.assign(d.begin(), d.end());
    return {};
  }
};

// A sink that fails after `room` bytes.
class FailingSink : public buffer::Sink {
 public:
  explicit FailingSink(size_t room) : room_(room) {}
  IOResult Write(std::span<const uint8_t> p) override {
    if (p.size() > room_) return {0, Error::New("disk full")};
    room_ -= p.size();
    return {static_cast<int64_t>(p.size()), {}};
  }

 private:
  size_t room_;
};

// The frame reader over the in-memory form and over a plain source that
// hands out three bytes per read: both must give the same result.
template <class F>
void BothSources(const Bytes& in, F&& check) {
  buffer::Buffer mem = buffer::Buffer::NewReadOnly(in);
  check(static_cast<buffer::Source&>(mem), "buffer");
  buffer::SpanSource chunked(in, 3);
  check(static_cast<buffer::Source&>(chunked), "chunked source");
}

TEST(NumberIO, LittleEndianAndShortInput) {
  buffer::VectorSink sink;
  NumberWriter nw = NewNumberWriter(sink);
  IOResult w = nw.WriteUint64(0x0102030405060708ULL);
  EXPECT_EQ(w.n, 8);
  ASSERT_FALSE(nw.WriteInt(-2).err);
  EXPECT_EQ(sink.bytes, Cat(Bytes{8, 7, 6, 5, 4, 3, 2, 1}, Bytes{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));

  BothSources(sink.bytes, [](buffer::Source& src, const char* how) {
    NumberReader nr = NewNumberReader(src);
    Result<uint64_t> a = nr.ReadUint64();
    ASSERT_TRUE(a.Ok()) << how;
    EXPECT_EQ(a.Value(), 0x0102030405060708ULL);
    Result<int64_t> b = nr.ReadInt();
    ASSERT_TRUE(b.Ok()) << how;
    EXPECT_EQ(b.Value(), -2);
    EXPECT_EQ(nr.ReadUint64().Err(), utils::ErrEOF()) << how;  // the stream's own end, unchanged
  });
  // The input ends after 1, 5 or 7 bytes: a short number, not the end.
  for (const Bytes& in : {Bytes{1}, Bytes{1, 2, 3, 4, 5}, Bytes{1, 2, 3, 4, 5, 6, 7}}) {
    BothSources(in, [&](buffer::Source& src, const char* how) {
      Result<uint64_t> r = NewNumberReader(src).ReadUint64();
      ASSERT_TRUE(r.Failed()) << how << ", " << in.size();
      EXPECT_EQ(r.Err().Message(), "not enough bytes") << how << ", " << in.size();
      EXPECT_TRUE(utils::Is(r.Err(), utils::ErrEOF()));
    });
  }
}

TEST(StructIO, FrameBytes) {
  // A value with its own 3-byte form: 3 as 8 bytes, then the form.
  buffer::VectorSink sink;
  StructWriter sw = NewStructWriter(sink);
  IOResult w = sw.WriteStruct(Blob{{0xa, 0xb, 0xc}});
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, 11);
  EXPECT_EQ(sink.bytes, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0xa, 0xb, 0xc}));
  // A plain byte sequence: the frame of its CBOR byte string.
  sink.bytes.clear();
  w = sw.WriteStruct(Bytes{1, 2});
  EXPECT_EQ(w.n, 11);
  EXPECT_EQ(sink.bytes, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0x42, 1, 2}));

  Blob bad;
  bad.failMarshal = true;
  EXPECT_EQ(sw.WriteStruct(bad).err.Message(), "marshaling value *test.Blob: no form");
  FailingSink none(0);
  EXPECT_EQ(NewStructWriter(none).WriteStruct(Blob{{1}}).err.Message(), "writing size: disk full");
  FailingSink eight(8);
  IOResult half = NewStructWriter(eight).WriteStruct(Blob{{1}});
  EXPECT_EQ(half.err.Message(), "writing value: disk full");
  EXPECT_EQ(half.n, 8);
}

TEST(StructIO, ReadsFramesAndRefusesBadLengths) {
  // Two frames of the same length, then an empty one: each target its own value.
  const Bytes two = Cat(Cat(Cat(LE64(2), {1, 2}), Cat(LE64(2), {3, 4})), LE64(0));
  BothSources(two, [](buffer::Source& src, const char* how) {
    StructReader sr = NewStructReader(src);
    Blob a, b, c{{9}};
    ASSERT_FALSE(sr.ReadStruct(a)) << how;
    ASSERT_FALSE(sr.ReadStruct(b)) << how;
    ASSERT_FALSE(sr.ReadStruct(c)) << how;
    EXPECT_EQ(a.b, (Bytes{1, 2}));
    EXPECT_EQ(b.b, (Bytes{3, 4}));
    EXPECT_TRUE(c.b.empty());
  });

  struct Case {
    const char* name;
    Bytes in;
    std::string want;
    bool eof;  // end of stream innermost
  };
  const Case cases[] = {
      {"empty input", {}, "reading size: EOF", true},
      {"5 bytes", {1, 2, 3, 4, 5}, "reading size: not enough bytes", true},
      {"2^31 + 1", LE64((uint64_t{1} << 31) + 1), "size too large: 2147483649", false},
      {"2^64 - 1", LE64(~uint64_t{0}), "size too large: 18446744073709551615", false},
      {"10 then 4 bytes", Cat(LE64(10), {1, 2, 3, 4}), "reading bytes: not enough bytes", true},
      {"10 then nothing", LE64(10), "reading bytes: EOF", true},
      // As stated, 2^31 is accepted: with 16 bytes present it fails for want
      // of bytes, without first reserving 2 GiB.
      {"2^31 then 8 bytes", Cat(LE64(uint64_t{1} << 31), LE64(7)), "reading bytes: not enough bytes", true},
  };
  for (const Case& c : cases) {
    BothSources(c.in, [&](buffer::Source& src, const char* how) {
      Blob t;
      Error e = NewStructReader(src).ReadStruct(t);
      EXPECT_EQ(e.Message(), c.want) << c.name << " via " << how;
      EXPECT_EQ(utils::Is(e, utils::ErrEOF()), c.eof) << c.name << " via " << how;
    });
  }

  // The payload goes through the codec: CBOR for a byte sequence, with its
  // error unchanged.
  BothSources(Cat(LE64(3), {0x42, 7, 8}), [](buffer::Source& src, const char* how) {
    Bytes v;
    ASSERT_FALSE(NewStructReader(src).ReadStruct(v)) << how;
    EXPECT_EQ(v, (Bytes{7, 8}));
  });
  BothSources(Cat(LE64(1), {0x01}), [](buffer::Source& src, const char* how) {
    Bytes v;
    EXPECT_EQ(NewStructReader(src).ReadStruct(v).Message(),
              "cbor: cannot unmarshal positive integer into a byte sequence")
        << how;
  });
}

TEST(StructIO, LargeFrameThroughAStream) {
  // A payload larger than the stream reader's growth step arrives whole.
  Bytes payload(200000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const Bytes in = Cat(LE64(payload.size()), payload);
  buffer::SpanSource src(in, 4096);
  Blob t;
  ASSERT_FALSE(NewStructReader(src).ReadStruct(t));
  EXPECT_EQ(t.b, payload);
}

}  // namespace
}  // namespace pkg::common::varnexio
