#include "pelorin/utils/sampling/prng.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "testing/in_child.hpp"

namespace pelorin::utils::sampling {

// Moves a stream's read position (reaching the end of 2^38 bytes by reading
// is out of the question in a test).
struct KeyedPRNGTestPeer {
  static void Seek(KeyedPRNG& p, uint64_t pos) { p.xof_.Seek(pos); }
};

namespace {

std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::vector<uint8_t> Iota(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

KeyedPRNG Keyed(std::span<const uint8_t> key) {
  auto r = NewKeyedPRNG(key);
  EXPECT_TRUE(r.Ok()) << r.Err().Message();
  return std::move(r).Value();
}

std::vector<uint8_t> ReadN(PRNG& p, size_t n) {
  std::vector<uint8_t> out(n);
  ReadResult r = p.Read(out);
  EXPECT_EQ(r.n, static_cast<int64_t>(n));
  EXPECT_FALSE(r.err);
  return out;
}

// Blocks 0 and 1 of the stream, computed from the definition (root hash and
// output-block parameter blocks) by an independent BLAKE2b written in Python
// and checked against the published BLAKE2b and BLAKE2Xb answers.
struct StreamCase {
  const char* name;
  std::vector<uint8_t> key;
  const char* first128;
};

const StreamCase kStreams[] = {
    {"key64", Iota(64, 0),
     "1cfcb94834af6bddb5b7f2bc8b8f17e00fbc1e5fad74daf4f4a59c7c9623aa48afe460b9ae2d2d274db709063efe3ce01493a395c068c831"
     "ff1531d05bbc796f6d6665953c75cd59f9b3cc8f9eeeeb3fa6b1ddbe5a502c2b9f67f3a9432c980d52e9fa95db5c0d8c14e778e42718a7e1"
     "f1b94fa80f7b70281ce380bc6107b099"},
    {"key32", Iota(32, 100),
     "1ff27718fd59305db493bed5fd440188c8e22d79332d85f516e330c568f1f47b0a2c79935e96e7ae23841eb5796cb847d582a12168838570"
     "d319d734c037539b58e08e36df105a26d09865e4ee8b24f60fca93e24f29c4f01c0ada1dec1d1e923f3d505b1ea04ad00223a941800cb156"
     "4e62c89c6d7448959fed02660ecd3d9c"},
    {"key16", Iota(16, 200),
     "8b1296798bfbef603d1f2d60625cbe3a0687f0cee2447ceb89bcff8755411fb39a5e45d7ea439075d692af5a4d324ca7440f4529ff00d6a7"
     "1269598ee55c876eedf5a4c6bf858b3f80f7260e0e49f05da2f1b3dff3a07a06dac51e7364aaa66f4db983920e2b0fee204ca768127d798d"
     "e8804e763fc6d5438151b485940a204a"},
    {"empty", {},
     "bc2cc15201a9ffc24e7d4a7c18543125b5ffec88826ec25b0083ab69ba9680c8362b9226cbc7e799d8274f220ed85a04c68db8c918fe7581"
     "b19eec57668b57688cea87d8cd19baa8cc508f07edf6f46ce1830b92bb80294de9075eddeb9cbb971d22b012b7fdf117e966ab6879d00ab7"
     "eab7768c02bfe8d1e7a526ef87523c8c"},
};

TEST(KeyedPRNG, FirstBlocksMatchDefinition) {
  for (const StreamCase& c : kStreams) {
    KeyedPRNG p = Keyed(c.key);
    EXPECT_EQ(ReadN(p, 128), Hex(c.first128)) << c.name;
    EXPECT_TRUE(p.Key().empty()) << c.name;
  }
}

// How the bytes are split into reads never changes them: every split of a
// 5000-byte run (the uniform sampler reads 1024 at a time) equals one read.
TEST(KeyedPRNG, ReadSplitsGiveTheSameBytes) {
  const std::vector<uint8_t> key = Iota(64, 0);
  KeyedPRNG whole = Keyed(key);
  const std::vector<uint8_t> want = ReadN(whole, 5000);
  EXPECT_EQ(std::vector<uint8_t>(want.begin(), want.begin() + 128), Hex(kStreams[0].first128));
  const std::vector<std::vector<size_t>> patterns = {
      {10, 54}, {1}, {7}, {63}, {64}, {65}, {1024}, {1000, 24, 1024}, {0, 3, 0, 130, 1}, {129, 2000, 3}};
  for (const auto& pattern : patterns) {
    KeyedPRNG p = Keyed(key);
    std::vector<uint8_t> got(want.size());
    size_t pos = 0;
    for (size_t i = 0; pos < got.size(); ++i) {
      const size_t n = std::min(pattern[i % pattern.size()], got.size() - pos);
      ReadResult r = p.Read(std::span<uint8_t>(got).subspan(pos, n));
      ASSERT_EQ(r.n, static_cast<int64_t>(n));
      ASSERT_FALSE(r.err);
      pos += n;
    }
    EXPECT_EQ(got, want) << "pattern starting " << pattern[0];
  }
}

TEST(KeyedPRNG, ResetRestartsFromFirstByte) {
  KeyedPRNG p = Keyed(Iota(32, 100));
  const std::vector<uint8_t> first = ReadN(p, 200);
  for (size_t stop : {size_t{0}, size_t{1}, size_t{37}, size_t{64}, size_t{1030}}) {
    p.Reset();
    (void)ReadN(p, stop);  // stops inside or at the edge of a block
    p.Reset();
    EXPECT_EQ(ReadN(p, 200), first) << "after stopping at " << stop;
  }
}

TEST(KeyedPRNG, ZeroByteReadLeavesPosition) {
  KeyedPRNG a = Keyed(Iota(16, 200)), b = Keyed(Iota(16, 200));
  (void)ReadN(a, 10);
  (void)ReadN(b, 10);
  ReadResult r = a.Read({});
  EXPECT_EQ(r.n, 0);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(ReadN(a, 100), ReadN(b, 100));
}

TEST(KeyedPRNG, StreamsOfOneKeyAgreeAndCopiesAreIndependent) {
  KeyedPRNG a = Keyed(Iota(64, 0)), b = Keyed(Iota(64, 0)), other = Keyed(Iota(64, 1));
  (void)ReadN(a, 33);
  KeyedPRNG copy = a;  // same position, own state
  const std::vector<uint8_t> next = ReadN(a, 500);
  EXPECT_EQ(ReadN(copy, 500), next);
  (void)ReadN(b, 33);
  EXPECT_EQ(ReadN(b, 500), next);
  EXPECT_NE(ReadN(other, 64), std::vector<uint8_t>(next.begin(), next.begin() + 64));
}

TEST(KeyedPRNG, NewPRNGKeysFromTheSystemSource) {
  auto r = NewPRNG();
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  KeyedPRNG p = std::move(r).Value();
  std::vector<uint8_t> key = p.Key();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_NE(key, std::vector<uint8_t>(64, 0));
  // The stream is the keyed stream of that key; Key hands out a copy.
  KeyedPRNG same = Keyed(key);
  key[0] ^= 1;
  EXPECT_EQ(p.Key()[0], static_cast<uint8_t>(key[0] ^ 1));
  EXPECT_EQ(ReadN(p, 300), ReadN(same, 300));
  p.Reset();
  same.Reset();
  EXPECT_EQ(ReadN(p, 70), ReadN(same, 70));
  // Two draws give two keys.
  EXPECT_NE(NewPRNG().Value().Key(), p.Key());
}

// A failing or short entropy source never yields a stream.
TEST(KeyedPRNG, FailingSourceIsAnError) {
  const Error cause = Error::New("source closed");
  auto r = NewPRNGFrom([&](std::span<uint8_t> p) {
    p[0] = 1;  // partly written, then failed
    return cause;
  });
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(r.HasValue());
  EXPECT_EQ(r.Err().Message(), "crypto rand error: source closed");
  EXPECT_TRUE(Is(r.Err(), cause));

  std::vector<uint8_t> buf(1000);
  EXPECT_FALSE(SystemRandom(buf));
  EXPECT_FALSE(SystemRandom({}));
}

// A forked child (and its own child) keys a stream drawn from a source anew
// and reads it from the first byte of its new key; a stream of a given key
// reads on as in the parent.
TEST(KeyedPRNG, ForkedChildrenKeyDrawnStreamsAnew) {
  KeyedPRNG drawn = NewPRNG().Value();
  KeyedPRNG given = Keyed(Iota(64, 0));
  (void)ReadN(drawn, 100);
  (void)ReadN(given, 100);
  const std::vector<uint8_t> parentKey = drawn.Key();
  auto append = [](std::vector<uint8_t>& out, const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); };
  // The child: 300 bytes of each (the drawn one in two reads), its new key,
  // and 300 bytes its own child reads from the drawn stream after that.
  const std::vector<uint8_t> child = testhelp::InChild([&] {
    std::vector<uint8_t> out = ReadN(drawn, 100);
    append(out, ReadN(drawn, 200));
    append(out, ReadN(given, 300));
    append(out, drawn.Key());
    append(out, testhelp::InChild([&] { return ReadN(drawn, 300); }));
    return out;
  });
  ASSERT_EQ(child.size(), 964u);
  const std::vector<uint8_t> childDrawn(child.begin(), child.begin() + 300);
  const std::vector<uint8_t> childGiven(child.begin() + 300, child.begin() + 600);
  const std::vector<uint8_t> childKey(child.begin() + 600, child.begin() + 664);
  const std::vector<uint8_t> grandchildDrawn(child.begin() + 664, child.end());

  EXPECT_EQ(childGiven, ReadN(given, 300));
  EXPECT_NE(childDrawn, ReadN(drawn, 300));
  EXPECT_EQ(drawn.Key(), parentKey);
  EXPECT_NE(childKey, parentKey);
  KeyedPRNG replay = Keyed(childKey);
  EXPECT_EQ(ReadN(replay, 300), childDrawn);
  EXPECT_NE(grandchildDrawn, childDrawn);
  KeyedPRNG childsNext = Keyed(childKey);
  (void)ReadN(childsNext, 300);
  EXPECT_NE(grandchildDrawn, ReadN(childsNext, 300));
}

// A source that fails in the child: its reads deliver nothing and the
// source's error, also after a Reset, which never rewinds to the parent's
// bytes.
TEST(KeyedPRNG, ForkedChildWhoseSourceFails) {
  int draws = 0;
  KeyedPRNG p = NewPRNGFrom([&draws](std::span<uint8_t> b) {
                  if (draws++ > 0) return Error::New("source closed");
                  std::fill(b.begin(), b.end(), uint8_t{7});
                  return Error();
                }).Value();
  (void)ReadN(p, 10);
  const std::vector<uint8_t> child = testhelp::InChild([&] {
    std::vector<uint8_t> buf(64);
    std::string said;
    for (int i = 0; i < 2; ++i) {
      ReadResult r = p.Read(buf);
      said += std::to_string(r.n) + " " + r.err.Message() + ";";
      p.Reset();
    }
    return std::vector<uint8_t>(said.begin(), said.end());
  });
  EXPECT_EQ(std::string(child.begin(), child.end()), "0 crypto rand error: source closed;0 crypto rand error: source closed;");
}

TEST(KeyedPRNG, KeyLongerThan64BytesIsRejected) {
  auto r = NewKeyedPRNG(Iota(65, 0));
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(r.HasValue());
  EXPECT_TRUE(Is(r.Err(), ErrBlake2bKeySize()));
}

// The end of the stream: a read that reaches it is short with no error, a
// read at it returns end of stream, and ReadFull turns either into an error.
TEST(KeyedPRNG, EndOfStream) {
  constexpr uint64_t kEnd = uint64_t{1} << 38;
  // The last 100 bytes: bytes 28..63 of block 2^32 - 2 and all of block
  // 2^32 - 1 (from the same independent implementation as above).
  const std::vector<uint8_t> tail = Hex(
      "a9a1f1d377824b6a97c59de9eae61943ac3d2205327adb3f1e57b519c37fd410b6264d5f26640e3c82f6207f1dc41f30a0f0dae2dedcf16a"
      "9a6d09000e56af4bafb74d77c4231159fe318340c0016b57c313ffc23802e7b032b2a134c5e939d4621cbbcb");
  ASSERT_EQ(tail.size(), 100u);
  KeyedPRNG p = Keyed(Iota(64, 0));
  KeyedPRNGTestPeer::Seek(p, kEnd - 100);
  std::vector<uint8_t> buf(1024, 0xEE);
  ReadResult r = p.Read(buf);
  EXPECT_EQ(r.n, 100);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), buf.begin()));
  EXPECT_TRUE(std::all_of(buf.begin() + 100, buf.end(), [](uint8_t b) { return b == 0xEE; }));

  r = p.Read(buf);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(Is(r.err, ErrEOF()));
  r = p.Read({});
  EXPECT_TRUE(Is(r.err, ErrEOF()));

  // ReadFull: short with no error, and nothing with end of stream.
  KeyedPRNGTestPeer::Seek(p, kEnd - 10);
  Error err = ReadFull(p, std::span<uint8_t>(buf).first(64));
  EXPECT_EQ(err.Message(), "random stream: short read (10 of 64 bytes): EOF");
  EXPECT_TRUE(Is(err, ErrEOF()));
  err = ReadFull(p, std::span<uint8_t>(buf).first(64));
  EXPECT_EQ(err.Message(), "random stream: short read (0 of 64 bytes): EOF");

  // Reset brings the stream back from its end.
  p.Reset();
  EXPECT_FALSE(ReadFull(p, std::span<uint8_t>(buf).first(128)));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 128), Hex(kStreams[0].first128));
}

}  // namespace
}  // namespace pelorin::utils::sampling
