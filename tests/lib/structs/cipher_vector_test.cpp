/*
 * Tests the binary forms of MetaData, CipherVector and CipherTable against known-answer hex
 * strings from cipher_vector_kat.inc. It covers round trips, errors on truncated or wrongly sized
 * input, the ciphertext-count limit and ValueCount. The fixture builds small RLWE parameters and a
 * table with one filled row and one empty row. The expected table bytes depend on kLinux386.
 * PlainSource offers only the base Read, so ReadFrom is also exercised without the buffered
 * reader.
 */
#include "lib/structs/cipher_vector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pelorin/core/rlwe/parameters.hpp"

namespace lib::structs {
namespace {

using namespace pelorin;

#include "cipher_vector_kat.inc"

namespace rlwe = pelorin::core::rlwe;

// Reads two hex digits per byte; a lone trailing digit is dropped.
std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A plain source (no Reader operations) over a byte sequence.
class PlainSource : public utils::buffer::Source {
 public:
  explicit PlainSource(std::span<const uint8_t> d) : d_(d) {}
  // Copies up to p.size() bytes and advances. It returns EOF only with zero bytes, after the data
  // is used up, never together with a partial read.
  IOResult Read(std::span<uint8_t> p) override {
    if (d_.empty()) return {0, utils::ErrEOF()};
    const size_t k = std::min(p.size(), d_.size());
    std::copy_n(d_.begin(), k, p.begin());
    d_ = d_.subspan(k);
    return {static_cast<int64_t>(k), {}};
  }

 private:
  std::span<const uint8_t> d_;
};

class CipherVectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // LogN 4 gives 16 coefficients per polynomial, which is why KatTable fills indices 0..15.
    const std::vector<uint64_t> q = {193, 257, 449};
    Result<rlwe::Parameters> r = rlwe::NewParameters(4, q, std::nullopt, rlwe::DefaultXs, rlwe::DefaultXe,
                                                     ring::Type::Standard, rlwe::NewScale(1), true);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    params = r.Value();
  }

  rlwe::MetaData KatMeta() const {
    rlwe::MetaData md;
    md.scale = rlwe::NewScale(std::ldexp(1.0, 40));
    md.LogDimensions = {0, 3};
    md.IsBatched = true;
    md.IsNTT = true;
    return md;
  }

  // Row 0 is one level-0 ciphertext whose two polynomials hold 1..16 and 100..115, so the expected
  // bytes are not all zero. Row 1 is a default, empty vector.
  CipherTable KatTable() const {
    CipherVector row0 = NewCipherVector(params, 0, 1, KatMeta());
    for (size_t k = 0; k < 16; ++k) {
      row0.Value[0].Value[0]->Coeffs[0][k] = k + 1;
      row0.Value[0].Value[1]->Coeffs[0][k] = 100 + k;
    }
    row0.ValPerCT = {5};
    CipherTable t;
    t.Value.push_back(std::move(row0));
    t.Value.emplace_back();
    return t;
  }

  rlwe::Parameters params;
};

TEST_F(CipherVectorTest, MetaDataForm) {
  MetaData md;
  md.ValPerCT = {7, -1, 8};
  md.PackingMethod = -2;
  md.PackingSpacing = 3;
  const std::vector<uint8_t> want = FromHex(kMeta3Hex);
  // 50 is also the value stored in the first two bytes, low byte first (0x32). Byte 2 is 3, which
  // matches the three ValPerCT entries.
  EXPECT_EQ(md.BinarySize(), 50);
  Result<std::vector<uint8_t>> b = md.MarshalBinary();
  ASSERT_TRUE(b.Ok());
  EXPECT_EQ(b.Value(), want);
  EXPECT_EQ(want[0], 0x32);
  EXPECT_EQ(want[2], 3);

  MetaData back;
  // Six stale entries show that unmarshalling replaces ValPerCT rather than appending to it.
  back.ValPerCT = {1, 2, 3, 4, 5, 6};
  ASSERT_FALSE(back.UnmarshalBinary(want));
  EXPECT_TRUE(back.Equal(md));

  // A buffer one byte short is refused before anything is written, so it stays all zero.
  std::vector<uint8_t> shortBuf(49);
  EXPECT_EQ(md.Encode(shortBuf).Message(), "cannot Encode: len(p)=49 < 50");
  EXPECT_EQ(shortBuf, std::vector<uint8_t>(49, 0));

  // Any other stored length is refused, in Decode and through the stream reader.
  for (uint16_t len : {0, 1, 2, 25, 26, 42, 49, 51, 58, 0xffff}) {
    // Stores a size other than 50 in the first two bytes, for example 51 as 33 00.
    std::vector<uint8_t> bad = want;
    bad[0] = static_cast<uint8_t>(len);
    bad[1] = static_cast<uint8_t>(len >> 8);
    // Pads to at least the stored size plus 8, so the failure comes from the size mismatch and not
    // from running out of bytes.
    bad.resize(std::max<size_t>(bad.size(), len) + 8);
    MetaData m;
    EXPECT_EQ(m.Decode(bad).err.Message(), "number of decoded values != encoded binary size") << len;
    EXPECT_EQ(m.UnmarshalBinary(bad).Message(), "number of decoded values != encoded binary size") << len;
  }
  // A count too large for the bytes present.
  std::vector<uint8_t> huge = want;
  huge[9] = 0x40;
  MetaData m;
  EXPECT_EQ(m.Decode(huge).err.Message(), "number of decoded values != encoded binary size");
  // A 40-byte prefix of a valid form also gives the size error.
  EXPECT_EQ(m.Decode(std::span<const uint8_t>(want).first(40)).err.Message(),
            "number of decoded values != encoded binary size");
  // The untouched form decodes and reports all 50 bytes consumed.
  DecodeResult ok = m.Decode(want);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.n, 50);
}

TEST_F(CipherVectorTest, TableKnownAnswerAndPrefixes) {
  const CipherTable t = KatTable();
  const std::vector<uint8_t> want = FromHex(kLinux386 ? kTableHex32 : kTableHex64);
  EXPECT_EQ(t.Value.BinarySize(), static_cast<int64_t>(want.size()));
  Result<std::vector<uint8_t>> b = t.MarshalBinary();
  ASSERT_TRUE(b.Ok()) << b.Err().Message();
  EXPECT_EQ(b.Value(), want);

  CipherTable back;
  ASSERT_FALSE(back.UnmarshalBinary(want));
  ASSERT_EQ(back.Value.size(), 2u);
  EXPECT_TRUE(back.Value.Equal(t.Value));
  EXPECT_TRUE(back.Value[1].Value.empty());
  EXPECT_TRUE(back.Value[1].ValPerCT.empty());
  EXPECT_EQ(back.Value[0].Level(), 0);
  EXPECT_TRUE(back.Value[0].IsBatched());
  EXPECT_TRUE(back.Value[0].Scale().Equal(rlwe::NewScale(std::ldexp(1.0, 40))));

  // Every strict prefix, the empty one included, must fail with an error that Is EOF.
  for (size_t len = 0; len < want.size(); ++len) {
    CipherTable p;
    Error e = p.UnmarshalBinary(std::span<const uint8_t>(want).first(len));
    ASSERT_TRUE(e) << len;
    EXPECT_TRUE(utils::Is(e, utils::ErrEOF())) << len << ": " << e.Message();
  }
}

TEST_F(CipherVectorTest, EmptyVectorAndReuse) {
  CipherVector empty;
  Result<std::vector<uint8_t>> b = empty.MarshalBinary();
  ASSERT_TRUE(b.Ok());
  // An empty vector marshals to 34 bytes: 0x1a (26) first, all other bytes zero.
  std::vector<uint8_t> want(34, 0);
  want[0] = 0x1a;
  EXPECT_EQ(b.Value(), want);

  // Reading replaces ValPerCT entirely and reuses ciphertext storage.
  CipherTable t = KatTable();
  Result<std::vector<uint8_t>> row0 = t.Value[0].MarshalBinary();
  ASSERT_TRUE(row0.Ok());
  // Starts with three ciphertexts and three ValPerCT entries; reading row 0 must shrink both to
  // one.
  CipherVector into = NewCipherVector(params, 0, 3, KatMeta());
  into.ValPerCT = {9, 9, 9};
  // Keeps the coefficient buffer's address to show that decoding writes into existing storage
  // instead of allocating new storage.
  const uint64_t* storage = into.Value[0].Value[1]->Coeffs[0].data();
  ASSERT_FALSE(into.UnmarshalBinary(row0.Value()));
  EXPECT_EQ(into.ValPerCT, std::vector<int64_t>{5});
  ASSERT_EQ(into.Value.size(), 1u);
  EXPECT_EQ(into.Value[0].Value[1]->Coeffs[0].data(), storage);
  EXPECT_TRUE(into.Equal(t.Value[0]));

  // A null target is refused before anything is read.
  EXPECT_EQ(ReadFrom(nullptr, *std::make_unique<utils::buffer::Buffer>(utils::buffer::Buffer::NewReadOnly(want)))
                .err.Message(),
            "cannot ReadFrom: target object is nil");
}

TEST_F(CipherVectorTest, CopiesEqualityAndConstruction) {
  // Level 1 with two ciphertexts gives two zero ValPerCT entries, and each ciphertext gets its own
  // metadata object.
  CipherVector cv = NewCipherVector(params, 1, 2, KatMeta());
  ASSERT_EQ(cv.Value.size(), 2u);
  EXPECT_EQ(cv.ValPerCT, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(cv.Level(), 1);
  EXPECT_EQ(cv.Value[0].Degree(), 1);
  EXPECT_NE(cv.Value[0].MetaData, cv.Value[1].MetaData);  // own copies of the record
  EXPECT_TRUE(cv.Value[0].MetaData->Equal(KatMeta()));

  CipherVector c = cv.CopyNew();
  EXPECT_TRUE(c.Equal(cv));
  // Changing the copy leaves the original's coefficient at 0, so CopyNew copies the polynomials
  // themselves.
  c.Value[1].Value[0]->Coeffs[1][2] = 1;
  EXPECT_FALSE(c.Equal(cv));
  EXPECT_EQ(cv.Value[1].Value[0]->Coeffs[1][2], 0u);
  CipherVector d = cv.CopyNew();
  // PackingSpacing and ValPerCT are both part of Equal.
  d.PackingSpacing = 1;
  EXPECT_FALSE(d.Equal(cv));
  d = cv.CopyNew();
  d.ValPerCT[1] = 4;
  EXPECT_FALSE(d.Equal(cv));
}

TEST_F(CipherVectorTest, LengthFieldLimit) {
  // Ciphertexts without metadata or polynomials keep this cheap: 9 bytes each.
  CipherVector cv;
  cv.Value.resize(kMaxCiphertexts);
  cv.ValPerCT.assign(kMaxCiphertexts, 3);
  Result<std::vector<uint8_t>> b = cv.MarshalBinary();
  ASSERT_TRUE(b.Ok()) << b.Err().Message();
  // The metadata size field holds 26 + 8 × 8188 = 65530, just under the 16-bit limit of 65535.
  EXPECT_EQ(b.Value()[0] | (b.Value()[1] << 8), 26 + 8 * kMaxCiphertexts);
  CipherVector back;
  ASSERT_FALSE(back.UnmarshalBinary(b.Value()));
  EXPECT_TRUE(back.Equal(cv));
  // Through a plain source: the 65 KiB metadata form exceeds the 4096-byte
  // buffered reader of the stream convention.
  PlainSource src(b.Value());
  CipherVector streamed;
  // The call goes through the base Source reference, so the plain path is used, and it must
  // consume every marshalled byte.
  IOResult r = streamed.ReadFrom(static_cast<utils::buffer::Source&>(src));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.n, static_cast<int64_t>(b.Value().size()));
  EXPECT_TRUE(streamed.Equal(cv));

  // A 8189th ciphertext would need 26 + 8 × 8189 = 65538, more than 16 bits can hold. Marshalling
  // fails, and so does a table holding that vector.
  cv.Value.emplace_back();
  cv.ValPerCT.push_back(3);
  Result<std::vector<uint8_t>> over = cv.MarshalBinary();
  ASSERT_TRUE(over.Failed());
  EXPECT_EQ(over.Err().Message(), "cannot Encode: 8189 ciphertexts exceed the 8188 that the format can hold");
  CipherTable t;
  t.Value.push_back(cv);
  EXPECT_FALSE(t.MarshalBinary().Ok());
}

// ValueCount(slots) adds up the ValPerCT entries and refuses totals that do not fit the
// ciphertexts. For example, three ciphertexts of 8 slots holding 8, 8 and 3 give 19.
TEST(CipherVectorValueCount, RefusesCountsTheCiphertextsCannotHold) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int ciphertexts;
    std::vector<int64_t> valPerCT;
    int64_t slots;
    int64_t want;  // -1: refused
  };
  const Case cases[] = {
      {3, {8, 8, 3}, 8, 19},
      {3, {8, 8, 8}, 8, 24},
      {1, {0}, 8, 0},                      // the only ciphertext starts at position 0
      {2, {8, 0}, 8, 8},                   // the last one starts exactly at the end
      {2, {4, 0}, 8, -1},                  // ... or beyond it: no position left
      {3, {8, 8, 9}, 8, -1},               // more than 3 * 8
      {1, {int64_t{1} << 40}, 8, -1},      // a peer's 2^40 values
      {2, {kMax, kMax}, kMax, -1},         // the sum overflows
      {2, {kMax, 1}, kMax / 2 + 1, -1},    // count * slots overflows, the sum too
      {2, {-1, 9}, 8, -1},                 // negative entry, even with a fitting sum
      {2, {8}, 8, 8},                      // the total is what counts, not the entry count
      {0, {5}, 8, 0},                      // no ciphertexts: nothing to read
  };
  for (const Case& c : cases) {
    CipherVector cv;
    cv.Value.resize(static_cast<size_t>(c.ciphertexts));
    cv.ValPerCT = c.valPerCT;
    Result<int64_t> r = cv.ValueCount(c.slots);
    // A want of -1 expects a refusal whose message starts with "cannot count values: ".
    if (c.want < 0) {
      ASSERT_TRUE(r.Failed()) << ::testing::PrintToString(c.valPerCT);
      EXPECT_EQ(r.Err().Message().rfind("cannot count values: ", 0), 0u) << r.Err().Message();
    } else {
      ASSERT_TRUE(r.Ok()) << r.Err().Message();
      EXPECT_EQ(r.Value(), c.want) << ::testing::PrintToString(c.valPerCT);
    }
  }
  CipherVector cv;
  cv.Value.resize(2);
  cv.ValPerCT = {-1, 9};
  // The message names the first negative entry by its index.
  EXPECT_EQ(cv.ValueCount(8).Err().Message(), "cannot count values: ValPerCT[0] = -1 is negative");
  // Zero slots throws a Fault instead of returning an error.
  EXPECT_THROW((void)cv.ValueCount(0), utils::Fault);
}

}  // namespace
}  // namespace lib::structs
