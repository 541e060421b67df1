#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pelorin/core/rlwe/keys.hpp"
#include "key_test_util.hpp"
#include "pelorin/ring/row_storage.hpp"
#include "pelorin/utils/buffer/buffer.hpp"

// Expected byte forms come from this Python script (struct, little-endian),
// written independently of the code under test:
//
//   import struct
//   N = 16
//   def W(p, part, r, k): return ((p + 1) << 52) | (part << 48) | (r << 40) | (k << 8) | 0xA5
//   def rpoly(p, part, rows):
//       b = struct.pack('<Q', rows)
//       for r in range(rows):
//           b += struct.pack('<Q', N) + b''.join(struct.pack('<Q', W(p, part, r, k)) for k in range(N))
//       return b
//   def qp(p, rq, rp): return rpoly(p, 0, rq) + rpoly(p, 1, rp)
//   def fnv(b):   # FNV-1a 64
//       h = 0xcbf29ce484222325
//       for x in b: h = ((h ^ x) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
//       return h
//   sk = qp(0, 1, 1)                                        # 288 bytes, hex below
//   pk = struct.pack('<Q', 2) + qp(0, 1, 1) + qp(1, 1, 1)   # 584 bytes, fnv 0x4af93f7e0c1553e7

namespace pelorin::core::rlwe {
namespace {

using keytest::Fill;
using keytest::Fnv;
using keytest::MakeParams;
using utils::ErrEOF;
using utils::buffer::SpanSource;
using utils::buffer::VectorSink;

std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

uint64_t Word(std::span<const uint8_t> b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + static_cast<size_t>(i)];
  return v;
}

const char* const kSecretKeyHex =
    "01000000000000001000000000000000a500000000001000a501000000001000a502000000001000a503000000001000a50400000000"
    "1000a505000000001000a506000000001000a507000000001000a508000000001000a509000000001000a50a000000001000a50b0000"
    "00001000a50c000000001000a50d000000001000a50e000000001000a50f00000000100001000000000000001000000000000000a500"
    "000000001100a501000000001100a502000000001100a503000000001100a504000000001100a505000000001100a506000000001100"
    "a507000000001100a508000000001100a509000000001100a50a000000001100a50b000000001100a50c000000001100a50d00000000"
    "1100a50e000000001100a50f000000001100";

TEST(SecretKey, ShapesFollowTheParameters) {
  Parameters withP = MakeParams({40, 40}, {41});
  SecretKey sk = NewSecretKey(withP);
  EXPECT_EQ(sk.LevelQ(), 1);
  EXPECT_EQ(sk.LevelP(), 0);
  EXPECT_EQ(sk.Value.Q.N(), 16);
  EXPECT_EQ(sk.BinarySize(), 16 + 3 * (8 + 8 * 16));

  // Without P moduli: no P part, an eight-byte zero P count, LevelP -1 after reading.
  Parameters noP = MakeParams({40}, {});
  SecretKey s2 = NewSecretKey(noP);
  Fill(s2.Value, 0);
  EXPECT_EQ(s2.LevelP(), -1);
  auto bytes = s2.MarshalBinary().Value();
  ASSERT_EQ(bytes.size(), 16u + 136u);
  EXPECT_EQ(Word(bytes, bytes.size() - 8), 0u);
  SecretKey back;
  ASSERT_FALSE(back.UnmarshalBinary(bytes));
  EXPECT_EQ(back.LevelP(), -1);
  EXPECT_TRUE(back.Equal(s2));
}

TEST(SecretKey, KnownBytesRoundTrip) {
  Parameters params = MakeParams({40}, {41});
  SecretKey sk = NewSecretKey(params);
  Fill(sk.Value, 0);
  const std::vector<uint8_t> want = FromHex(kSecretKeyHex);
  ASSERT_EQ(sk.BinarySize(), 288);
  auto got = sk.MarshalBinary();
  ASSERT_TRUE(got.Ok());
  EXPECT_TRUE(got.Value() == want) << "secret key byte form differs";

  // Through a plain sink and source (the stream convention), and with
  // trailing bytes that the reader ignores.
  VectorSink sink;
  auto wr = sk.WriteTo(static_cast<utils::buffer::Sink&>(sink));
  ASSERT_FALSE(wr.err);
  EXPECT_EQ(wr.n, 288);
  EXPECT_TRUE(sink.bytes == want);
  std::vector<uint8_t> padded = want;
  padded.push_back(0xFF);
  SecretKey back;
  ASSERT_FALSE(back.UnmarshalBinary(padded));
  EXPECT_TRUE(back.Equal(sk));
  SecretKey streamed;
  SpanSource src(want, 7);
  auto rd = streamed.ReadFrom(static_cast<utils::buffer::Source&>(src));
  ASSERT_FALSE(rd.err);
  EXPECT_EQ(rd.n, 288);
  EXPECT_TRUE(streamed.Equal(sk));

  // A copy is independent.
  SecretKey c = sk.CopyNew();
  c.Value.Q.Row(0)[0] ^= 1;
  EXPECT_FALSE(c.Equal(sk));
}

TEST(PublicKey, KnownBytesRoundTrip) {
  Parameters params = MakeParams({40}, {41});
  PublicKey pk = NewPublicKey(params);
  ASSERT_EQ(pk.Value.size(), 2u);
  EXPECT_EQ(pk.LevelQ(), 0);
  EXPECT_EQ(pk.LevelP(), 0);
  Fill(pk.Value[0], 0);
  Fill(pk.Value[1], 1);
  auto bytes = pk.MarshalBinary().Value();
  ASSERT_EQ(bytes.size(), 584u);
  EXPECT_EQ(pk.BinarySize(), 584);
  EXPECT_EQ(Word(bytes, 0), 2u);
  EXPECT_EQ(Fnv(bytes), 0x4af93f7e0c1553e7ULL);

  PublicKey back;
  ASSERT_FALSE(back.UnmarshalBinary(bytes));
  EXPECT_TRUE(back.Equal(pk));
  PublicKey c = pk.CopyNew();
  c.Value[1].P.Row(0)[3] = 0;
  EXPECT_FALSE(c.Equal(pk));
  EXPECT_TRUE(back.Equal(pk));
}

TEST(VectorQP, LevelsAndEquality) {
  Parameters params = MakeParams({40, 40}, {41});
  VectorQP v = NewVectorQP(params, 3, 1, -1);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.LevelQ(), 1);
  EXPECT_EQ(v.LevelP(), -1);
  // Each polynomial's form ends with an eight-byte zero P count.
  auto pb = v[0].MarshalBinary().Value();
  EXPECT_EQ(Word(pb, pb.size() - 8), 0u);

  VectorQP empty;
  EXPECT_EQ(empty.LevelQ(), -1);
  EXPECT_EQ(empty.LevelP(), -1);
  VectorQP two = NewVectorQP(params, 2, 1, -1);
  EXPECT_FALSE(v.Equal(two));
  EXPECT_FALSE(two.Equal(v));
  EXPECT_TRUE(v.Equal(v.CopyNew()));

  // Parameters without P moduli give no P part whatever levelP says.
  Parameters noP = MakeParams({40}, {});
  EXPECT_EQ(NewVectorQP(noP, 1, 0, 0).LevelP(), -1);

  try {
    (void)NewVectorQP(params, 1, 2, 0);
    FAIL() << "no fault";
  } catch (const utils::Fault& f) {
    EXPECT_STREQ(f.what(), "level cannot be larger than max level");
  }
}

// Every proper prefix fails with the end of stream as innermost cause, on a
// Buffer and on a plain source read a few bytes at a time.
template <class T>
void ExpectPrefixesFail(const std::vector<uint8_t>& bytes) {
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::span<const uint8_t> prefix(bytes.data(), n);
    T a;
    utils::Error e = a.UnmarshalBinary(prefix);
    ASSERT_TRUE(e) << "prefix " << n;
    ASSERT_TRUE(utils::Is(e, ErrEOF())) << "prefix " << n << ": " << e.Message();
    T b;
    SpanSource src(prefix, 5);
    auto r = b.ReadFrom(static_cast<utils::buffer::Source&>(src));
    ASSERT_TRUE(utils::Is(r.err, ErrEOF())) << "prefix " << n << ": " << r.err.Message();
  }
}

TEST(Keys, EveryProperPrefixIsEndOfStream) {
  Parameters params = MakeParams({40}, {41});
  SecretKey sk = NewSecretKey(params);
  Fill(sk.Value, 0);
  ExpectPrefixesFail<SecretKey>(sk.MarshalBinary().Value());
  PublicKey pk = NewPublicKey(params);
  Fill(pk.Value[0], 0);
  Fill(pk.Value[1], 1);
  ExpectPrefixesFail<PublicKey>(pk.MarshalBinary().Value());
}

TEST(Keys, HugeStoredCountsDoNotAllocate) {
  // A public key claiming 2^62 polynomials, a secret key claiming 2^62 rows,
  // and a row claiming 2^62 words, each over a few bytes.
  std::vector<uint8_t> b(40, 0);
  b[7] = 0x40;
  PublicKey pk;
  EXPECT_TRUE(utils::Is(pk.UnmarshalBinary(b), ErrEOF()));
  SecretKey sk;
  EXPECT_TRUE(utils::Is(sk.UnmarshalBinary(b), ErrEOF()));
  std::vector<uint8_t> row(40, 0);
  row[0] = 1;     // one row
  row[15] = 0x40; // of 2^62 words
  SecretKey sk2;
  EXPECT_TRUE(utils::Is(sk2.UnmarshalBinary(row), ErrEOF()));
}

TEST(Keys, CheckKeyShape) {
  Parameters params = MakeParams({40, 40}, {41});
  SecretKey sk = NewSecretKey(params);
  EXPECT_FALSE(CheckKeyShape(params, sk.Value, 1, 0, "secret key"));

  struct Case {
    const char* name;
    int dropQ, dropP, extraQ, shortRow;
    int levelQ;
  };
  const Case cases[] = {
      {"too few Q rows for the level", 1, 0, 0, -1, 1},
      {"too few P rows", 0, 1, 0, -1, 1},
      {"more Q rows than moduli", 0, 0, 1, -1, 0},
      {"short row", 0, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SecretKey k = sk.CopyNew();
    if (c.dropQ) k.Value.Q.Resize(k.Value.Q.Level() - c.dropQ);
    if (c.dropP) k.Value.P.Resize(k.Value.P.Level() - c.dropP);
    if (c.extraQ) k.Value.Q.Resize(k.Value.Q.Level() + c.extraQ);
    if (c.shortRow >= 0) k.Value.Q.Coeffs[static_cast<size_t>(c.shortRow)].resize(8);
    EXPECT_TRUE(CheckKeyShape(params, k.Value, c.levelQ, 0, "secret key")) << c.name;
  }
  // A key with fewer Q rows is fine at a level it covers.
  SecretKey low = sk.CopyNew();
  low.Value.Q.Resize(0);
  EXPECT_FALSE(CheckKeyShape(params, low.Value, 0, -1, "secret key"));
}

// A secret key zeroes its rows before they go back to the row pool. Rows of
// 64 KiB (N = 2^13) come from the pool, which hands a freed block out again
// as its last user left it (the control row shows it).
TEST(SecretKey, ReleasedRowsReachThePoolZeroed) {
  if (!ring::detail::RowsUsePool()) {
    GTEST_SKIP() << "sanitizer builds give every row its own heap allocation; freed rows cannot be looked at again";
  }
  constexpr int N = 1 << 13;
  constexpr size_t kRowBytes = N * sizeof(uint64_t);
  ring::RowPool& pool = ring::GlobalRowPool();
  // The words of the block at `want` once the pool hands it out again.
  auto reacquire = [&](const void* want) -> std::optional<std::vector<uint64_t>> {
    std::vector<void*> taken;
    std::optional<std::vector<uint64_t>> words;
    for (int i = 0; i < 256 && !words; ++i) {
      taken.push_back(pool.Allocate(kRowBytes));
      if (taken.back() == want) {
        words.emplace(N);
        std::memcpy(words->data(), want, kRowBytes);
      }
    }
    for (void* p : taken) pool.Free(p, kRowBytes);
    return words;
  };
  auto fill = [](ring::Poly& p) {
    for (auto& row : p.Coeffs)
      for (auto& w : row) w = 0xA5A5A5A5A5A5A5A5ULL;
  };
  auto newKey = [&] {
    SecretKey sk(ringqp::Poly(ring::Poly(N, 1), ring::Poly(N, 0)));
    fill(sk.Value.Q);
    fill(sk.Value.P);
    return sk;
  };
  auto rowsOf = [](const SecretKey& sk) {
    return std::vector<const void*>{sk.Value.Q.Coeffs[0].data(), sk.Value.Q.Coeffs[1].data(),
                                    sk.Value.P.Coeffs[0].data()};
  };
  const std::vector<uint64_t> zero(N, 0), pattern(N, 0xA5A5A5A5A5A5A5A5ULL);

  const void* control = nullptr;
  {
    ring::Poly plain(N, 0);
    fill(plain);
    control = plain.Coeffs[0].data();
  }
  EXPECT_EQ(reacquire(control), pattern) << "the pool zeroes blocks by itself; this test shows nothing";

  std::vector<const void*> released;
  {
    SecretKey sk = newKey();
    released = rowsOf(sk);
  }
  for (const void* row : released) EXPECT_EQ(reacquire(row), zero) << "destroyed key";

  SecretKey sk = newKey();
  released = rowsOf(sk);
  sk = newKey();  // move assignment releases the old rows
  for (const void* row : released) EXPECT_EQ(reacquire(row), zero) << "move-assigned key";
}

}  // namespace
}  // namespace pelorin::core::rlwe
