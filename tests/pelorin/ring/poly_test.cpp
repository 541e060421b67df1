/*
 * Tests for Poly, a list of coefficient rows: changing its shape, copying it, comparing it and its
 * byte form. Sample builds a fixed two-row polynomial of degree 8, and its marshalled bytes must
 * equal a hex constant. The read tests check that UnmarshalBinary and ReadFrom rebuild any row
 * shape from those bytes. Truncated input and oversized counts must both end in an EOF error.
 */
#include "pelorin/ring/poly.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelorin::ring {
namespace {

namespace buffer = utils::buffer;
using utils::Error;

// Reads two hex digits per byte. The i + 1 bound drops a trailing odd digit.
std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Expected bytes from Python's struct module (little-endian words).
const char* const kPoly8x2Hex =
    "0200000000000000080000000000000001000000000000000200000000000000030000000000000004000000000000000500000000000000"
    "06000000000000000700000000000000ffffffffffffffff08000000000000000807060504030201080706050403020108070605040302010"
    "8070605040302010807060504030201080706050403020108070605040302010807060504030201";
const char* const kRagged = "020000000000000001000000000000000100000000000000020000000000000002000000000000000300000000000000";

Poly Sample() {
  Poly p(8, 1);
  p.Coeffs[0] = {1, 2, 3, 4, 5, 6, 7, 0xffffffffffffffffULL};
  p.Coeffs[1].assign(8, 0x0102030405060708ULL);
  return p;
}

TEST(Poly, ShapeOperations) {
  Poly p(8, 1);
  EXPECT_EQ(p.N(), 8);
  EXPECT_EQ(p.Level(), 1);
  // 152 fits an 8-byte row count plus, for each row, an 8-byte length word and eight 8-byte
  // coefficients: 8 + 2 × (8 + 64).
  EXPECT_EQ(p.BinarySize(), 152);
  Poly empty;
  EXPECT_EQ(empty.N(), 0);
  EXPECT_EQ(empty.Level(), -1);
  // With no rows, the byte form is only the row count, which is eight zero bytes.
  EXPECT_EQ(empty.MarshalBinary().Value(), std::vector<uint8_t>(8, 0));

  Poly s = Sample();
  // Growing keeps the existing rows and appends zeroed rows of width N. Shrinking drops the rows
  // above the new level.
  s.Resize(3);
  EXPECT_EQ(s.Level(), 3);
  EXPECT_EQ(s.Coeffs[3], std::vector<uint64_t>(8, 0));
  EXPECT_EQ(s.Coeffs[0], Sample().Coeffs[0]);
  s.Resize(0);
  EXPECT_EQ(s.Level(), 0);
  EXPECT_EQ(s.Coeffs[0], Sample().Coeffs[0]);
  empty.Resize(1);
  EXPECT_EQ(empty.Level(), 1);
  // The new row takes width N, which is 0 for a default Poly.
  EXPECT_TRUE(empty.Coeffs[1].empty());

  Poly d = Sample();
  d.Resize(4);
  Poly src(8, 0);
  src.Coeffs[0][0] = 42;
  // Copy takes the source's shape, so d drops from level 4 to 0. Copying d onto itself leaves it
  // unchanged.
  d.Copy(src);
  EXPECT_EQ(d.Level(), 0);
  EXPECT_EQ(d.Coeffs[0][0], 42u);
  d.Copy(d);
  EXPECT_EQ(d.Coeffs[0][0], 42u);

  Poly a = Sample(), b(8, 1);
  b.CopyLvl(0, a);
  EXPECT_EQ(b.Coeffs[0], a.Coeffs[0]);
  EXPECT_EQ(b.Coeffs[1], std::vector<uint64_t>(8, 0));
  // CopyLvl copies rows 0..level. Level 2 needs a third row that a does not have, so the call
  // throws.
  EXPECT_THROW(b.CopyLvl(2, a), utils::Fault);

  EXPECT_TRUE(a.Equal(a.CopyNew()));
  EXPECT_FALSE(a.Equal(Poly(8, 0)));
  Poly c = a.CopyNew();
  // Rows of different lengths make Equal false even when the shared words match.
  c.Coeffs[1].pop_back();
  EXPECT_FALSE(a.Equal(c));
  a.Zero();
  EXPECT_TRUE(a.Equal(Poly(8, 1)));
}

TEST(Poly, ByteFormKnownAnswer) {
  const Poly p = Sample();
  auto bytes = p.MarshalBinary();
  ASSERT_TRUE(bytes.Ok());
  EXPECT_EQ(bytes.Value(), FromHex(kPoly8x2Hex));

  // Reading accepts any shape, reuses storage, ignores trailing bytes.
  std::vector<uint8_t> withTail = FromHex(kPoly8x2Hex);
  withTail.push_back(0xAA);
  Poly q(8, 3);
  // A falsy Error means success. q starts with four rows and ends with Sample's two.
  ASSERT_FALSE(q.UnmarshalBinary(withTail));
  EXPECT_TRUE(q.Equal(p));
  Poly ragged;
  ASSERT_FALSE(ragged.UnmarshalBinary(FromHex(kRagged)));
  ASSERT_EQ(ragged.Coeffs.size(), 2u);
  EXPECT_EQ(ragged.Coeffs[0], std::vector<uint64_t>{1});
  EXPECT_EQ(ragged.Coeffs[1], (std::vector<uint64_t>{2, 3}));
  // BinarySize follows the row lengths that were read: 8 + (8 + 8) + (8 + 16) = 48.
  EXPECT_EQ(ragged.BinarySize(), 48);

  // Plain sinks and sources go through the buffered wrappers.
  buffer::VectorSink sink;
  buffer::IOResult w = p.WriteTo(static_cast<buffer::Sink&>(sink));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 152);
  EXPECT_EQ(sink.bytes, FromHex(kPoly8x2Hex));
  buffer::SpanSource src(sink.bytes, 5);
  Poly r;
  buffer::IOResult rd = r.ReadFrom(static_cast<buffer::Source&>(src));
  EXPECT_FALSE(rd.err);
  EXPECT_EQ(rd.n, 152);
  EXPECT_TRUE(r.Equal(p));
}

TEST(Poly, TruncatedAndHostileInput) {
  const std::vector<uint8_t> good = FromHex(kPoly8x2Hex);
  for (size_t cut : {size_t{0}, size_t{4}, size_t{8}, size_t{20}, size_t{80}, good.size() - 1}) {
    Poly p;
    Error err = p.UnmarshalBinary(std::span<const uint8_t>(good.data(), cut));
    // Every cut, from empty input up to one byte short, must fail with EOF.
    ASSERT_TRUE(err) << cut;
    EXPECT_TRUE(utils::Is(err, utils::ErrEOF())) << err.Message();
  }
  {
    Poly p;
    Error err = p.UnmarshalBinary(std::span<const uint8_t>(good.data(), 40));
    // At 40 bytes the first row's coefficients run short. At 80 = 8 + 8 + 64 the first row is
    // complete and the second row's length word is missing, so the message names a different read.
    EXPECT_EQ(err.Message(), "structs.Vector[uint64].ReadFrom: buffer.ReadAsUint64Slice[uint64]: EOF");
    err = p.UnmarshalBinary(std::span<const uint8_t>(good.data(), 80));
    EXPECT_EQ(err.Message(), "structs.Vector[uint64].ReadFrom: buffer.ReadAsUint64[int]: EOF");
  }
  // Huge counts over a short input: an EOF error, no giant allocation.
  for (const char* hex : {"ffffffffffffff7f", "ffffffffffffffff", "0100000000000000ffffffffffffff3f0100000000000000",
                          "0100000000000000ffffffffffffffff"}) {
    Poly p;
    // Each input announces more words than it holds, so the read must stop at the end of input
    // with EOF.
    Error err = p.UnmarshalBinary(FromHex(hex));
    ASSERT_TRUE(err) << hex;
    EXPECT_TRUE(utils::Is(err, utils::ErrEOF())) << err.Message();
  }
}

}  // namespace
}  // namespace pelorin::ring
