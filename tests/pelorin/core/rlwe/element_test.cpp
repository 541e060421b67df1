/*
 * Tests the generic element, a list of shared polynomials plus an optional shared metadata record,
 * which underlies ciphertexts and plaintexts. Areas covered: construction with level checks, the
 * byte form against a known answer, refusal of every truncated input, and the metadata flag byte.
 * Also covered: ciphertext views over caller polynomials, resize, copy and equality, plaintext
 * views sharing a ciphertext's storage, the extended QP variant, and shape checks on received
 * elements. Each test gets fresh parameters with N = 16, three Q moduli and one P modulus.
 * Failures thrown as Fault are turned into text by FaultOf so they can be compared.
 */
#include "pelorin/core/rlwe/element.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/core/rlwe/plaintext.hpp"
#include "pelorin/utils/buffer/buffer.hpp"

namespace pelorin::core::rlwe {
namespace {

#include "element_kat.inc"

using utils::Fault;

// Reads two hex digits per byte; a trailing odd digit is dropped.
std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Returns the Fault's message, or "<no fault>" if f returns normally. Other exception types are
// not caught.
std::string FaultOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "<no fault>";
}

// A plain source handing out at most 7 bytes per call, so reads go through
// the buffered reader of the stream convention.
class TrickleSource : public utils::buffer::Source {
 public:
  explicit TrickleSource(std::span<const uint8_t> d) : d_(d) {}
  // Returns EOF only when no data is left, never alongside bytes, and hands out at most 7 bytes
  // per call.
  utils::buffer::IOResult Read(std::span<uint8_t> p) override {
    if (d_.empty()) return {0, utils::ErrEOF()};
    const size_t k = std::min<size_t>({p.size(), d_.size(), 7});
    std::copy_n(d_.begin(), k, p.begin());
    d_ = d_.subspan(k);
    return {static_cast<int64_t>(k), {}};
  }

 private:
  std::span<const uint8_t> d_;
};

class ElementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three Q moduli give a maximum level of 2; LogN 4 gives 16 coefficients per row.
    const std::vector<uint64_t> q = {193, 257, 449};
    Result<Parameters> r = NewParameters(4, q, std::vector<uint64_t>{577}, DefaultXs, DefaultXe,
                                         ring::Type::Standard, NewScale(1), true);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    params = r.Value();
  }

  // The ciphertext of the known-answer bytes.
  Ciphertext KatCiphertext() const {
    // Degree 1 at level 0: polynomial 0 holds 1..16 and polynomial 1 holds 100..115. The metadata
    // is fixed so the marshalled bytes match the known answer.
    Ciphertext ct = NewCiphertext(params, 1, 0);
    for (int k = 0; k < 16; ++k) {
      ct.Value[0]->Coeffs[0][static_cast<size_t>(k)] = static_cast<uint64_t>(k + 1);
      ct.Value[1]->Coeffs[0][static_cast<size_t>(k)] = static_cast<uint64_t>(100 + k);
    }
    ct.MetaData->scale = NewScale(std::ldexp(1.0, 40));
    ct.MetaData->LogDimensions = {0, 3};
    ct.MetaData->IsBatched = true;
    ct.MetaData->IsNTT = true;
    return ct;
  }

  Parameters params;
};

TEST_F(ElementTest, NewCiphertextAndLevels) {
  Ciphertext ct = NewCiphertext(params, 1);
  EXPECT_EQ(ct.Degree(), 1);
  // Without a level argument the ciphertext sits at the maximum level, 2.
  EXPECT_EQ(ct.Level(), 2);
  EXPECT_EQ(ct.N(), 16);
  EXPECT_EQ(ct.LogN(), 4);
  ASSERT_TRUE(ct.MetaData);
  EXPECT_TRUE(ct.MetaData->IsNTT);
  // A fresh ciphertext is marked NTT and carries scale 0.
  EXPECT_TRUE(ct.MetaData->scale.Equal(NewScale(0)));
  for (const auto& p : ct.Value) {
    ASSERT_EQ(p->Coeffs.size(), 3u);
    for (const auto& row : p->Coeffs) EXPECT_EQ(row, std::vector<uint64_t>(16, 0));
  }
  // Each polynomial is a separate allocation, not one shared twice.
  EXPECT_FALSE(ct.Value[0].Same(ct.Value[1]));

  EXPECT_EQ(FaultOf([&] { (void)NewCiphertext(params, 1, -1); }), "level cannot be negative");
  EXPECT_EQ(FaultOf([&] { (void)NewCiphertext(params, 1, 3); }), "level cannot be larger than max level");
  EXPECT_EQ(FaultOf([&] { (void)ct.LevelP(); }), "cannot levelP on Element[ring.Poly]");

  Plaintext pt = NewPlaintext(params, 1);
  EXPECT_EQ(pt.Degree(), 0);
  EXPECT_EQ(pt.Level(), 1);
  // A plaintext's Value aliases its only polynomial.
  EXPECT_TRUE(pt.Value.Same(pt.Polys()[0]));

  Element<ring::ringqp::Poly> ext = NewElementExtended(params, 1, 2, 0);
  EXPECT_EQ(ext.LevelQ(), 2);
  EXPECT_EQ(ext.LevelP(), 0);
  // A P level of -1 means the element has no P rows.
  EXPECT_EQ(NewElementExtended(params, 1, 1, -1).LevelP(), -1);
  EXPECT_EQ(FaultOf([&] { ext.Resize(1, 1); }), "can only resize Element[ring.Poly] but is *rlwe.Element[ringqp.Poly]");

  // LogN is taken from the polynomial's length: 16384 gives 14, and a polynomial with no
  // coefficients gives N 0 and LogN 64.
  Element<ring::Poly> big(nullptr, {Shared<ring::Poly>(ring::NewPoly(16384, 0))});
  EXPECT_EQ(big.LogN(), 14);
  Element<ring::Poly> rowless(nullptr, {Shared<ring::Poly>()});
  EXPECT_EQ(rowless.N(), 0);
  EXPECT_EQ(rowless.LogN(), 64);
  // A default element has no polynomial, so asking its level faults.
  EXPECT_NE(FaultOf([&] { (void)Element<ring::Poly>().Level(); }), "<no fault>");
}

TEST_F(ElementTest, ByteFormKnownAnswer) {
  const Ciphertext ct = KatCiphertext();
  // kLinux386 picks one of two known answers, which differ in length: 555 against 574 bytes.
  const std::vector<uint8_t> want = FromHex(kLinux386 ? kCiphertextHex32 : kCiphertextHex64);
  ASSERT_EQ(want.size(), kLinux386 ? 555u : 574u);
  EXPECT_EQ(ct.BinarySize(), static_cast<int64_t>(want.size()));
  Result<std::vector<uint8_t>> got = ct.MarshalBinary();
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got.Value(), want);
  // Byte 0 is the metadata flag, 1 when metadata is present. The polynomial count's low byte, 2,
  // follows the fixed-size metadata.
  EXPECT_EQ(got.Value()[0], 1);
  EXPECT_EQ(got.Value()[1 + MetaData::kBinarySize], 2);

  // Read into a fresh ciphertext, into one of another shape, and through a plain source.
  Ciphertext back;
  // A falsy Error means success.
  ASSERT_FALSE(back.UnmarshalBinary(want));
  EXPECT_TRUE(back.Equal(ct));
  // A degree-2 receiver is reshaped to degree 1 by reading.
  Ciphertext reshaped = NewCiphertext(params, 2);
  ASSERT_FALSE(reshaped.UnmarshalBinary(want));
  EXPECT_TRUE(reshaped.Equal(ct));
  Ciphertext streamed = NewCiphertext(params, 1, 0);
  // Remembered so the test can confirm that a receiver of the same shape is filled in place.
  const uint64_t* storage = streamed.Value[1]->Coeffs[0].data();
  TrickleSource src(want);
  utils::buffer::IOResult r = streamed.ReadFrom(static_cast<utils::buffer::Source&>(src));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.n, static_cast<int64_t>(want.size()));
  EXPECT_TRUE(streamed.Equal(ct));
  EXPECT_EQ(streamed.Value[1]->Coeffs[0].data(), storage);  // same shape: storage reused

  // Trailing bytes are ignored.
  std::vector<uint8_t> longer = want;
  longer.push_back(0xAB);
  Ciphertext trailing;
  EXPECT_FALSE(trailing.UnmarshalBinary(longer));
  EXPECT_TRUE(trailing.Equal(ct));
}

TEST_F(ElementTest, EveryProperPrefixEndsInEOF) {
  const std::vector<uint8_t> want = FromHex(kLinux386 ? kCiphertextHex32 : kCiphertextHex64);
  // Every length from 0 to size - 1 must end in EOF, both from UnmarshalBinary and from ReadFrom
  // through the trickling source.
  for (size_t len = 0; len < want.size(); ++len) {
    const std::span<const uint8_t> prefix(want.data(), len);
    Ciphertext ct = NewCiphertext(params, 1, 0);
    Error e = ct.UnmarshalBinary(prefix);
    ASSERT_TRUE(e) << "prefix " << len;
    EXPECT_TRUE(utils::Is(e, utils::ErrEOF())) << "prefix " << len << ": " << e.Message();
    Plaintext pt;
    TrickleSource src(prefix);
    Error e2 = pt.ReadFrom(static_cast<utils::buffer::Source&>(src)).err;
    ASSERT_TRUE(e2) << "prefix " << len;
    EXPECT_TRUE(utils::Is(e2, utils::ErrEOF())) << "prefix " << len << ": " << e2.Message();
  }
  // A count beyond the input allocates nothing for it and ends in EOF too.
  std::vector<uint8_t> huge = {0, 0, 0, 0, 0, 0, 0, 0, 0x40};
  Ciphertext ct;
  Error e = ct.UnmarshalBinary(huge);
  EXPECT_TRUE(utils::Is(e, utils::ErrEOF())) << e.Message();
}

TEST_F(ElementTest, FlagByteAndMissingMetadata) {
  Ciphertext ct = KatCiphertext();
  ct.MetaData = nullptr;
  Result<std::vector<uint8_t>> b = ct.MarshalBinary();
  ASSERT_TRUE(b.Ok());
  // Flag byte + 8-byte count + two polynomials of 8 + 8 + 128 bytes each, where 128 is 16
  // coefficients of 8 bytes. That comes to 297 bytes.
  ASSERT_EQ(b.Value().size(), 1u + 8 + 2 * (8 + 8 + 128));
  EXPECT_EQ(b.Value()[0], 0);
  EXPECT_EQ(b.Value()[1], 2);

  // Reading a form without metadata keeps the metadata the receiver had; a flag of 2 reads like 0.
  for (uint8_t flag : {uint8_t{0}, uint8_t{2}}) {
    std::vector<uint8_t> bytes = b.Value();
    bytes[0] = flag;
    Ciphertext into = KatCiphertext();
    into.MetaData->IsMontgomery = true;
    const auto md = into.MetaData;
    ASSERT_FALSE(into.UnmarshalBinary(bytes));
    EXPECT_EQ(into.MetaData, md);
    EXPECT_TRUE(into.MetaData->IsMontgomery);
    Ciphertext bare;
    ASSERT_FALSE(bare.UnmarshalBinary(bytes));
    EXPECT_FALSE(bare.MetaData);
    EXPECT_TRUE(bare.Equal(ct));
  }

  // A plaintext form without a polynomial is refused.
  Element<ring::Poly> empty(std::make_shared<MetaData>(), {});
  Result<std::vector<uint8_t>> eb = empty.MarshalBinary();
  ASSERT_TRUE(eb.Ok());
  Plaintext pt;
  EXPECT_EQ(pt.UnmarshalBinary(eb.Value()).Message(), "cannot ReadFrom: plaintext has no polynomial");
}

TEST_F(ElementTest, FromPolyViews) {
  std::vector<Shared<ring::Poly>> polys = {ring::NewPoly(16, 2), ring::NewPoly(16, 1)};
  // Level 2 needs every polynomial to reach level 2, and polys[1] stops at 1. The ciphertext
  // builder wraps the element builder's error.
  Result<Ciphertext> bad = NewCiphertextAtLevelFromPoly(2, polys);
  EXPECT_EQ(bad.Err().Message(),
            "cannot NewCiphertextAtLevelFromPoly: cannot NewElementAtLevelFromPoly: provided ring.Poly[1] level is too "
            "small");
  EXPECT_EQ(NewElementAtLevelFromPoly(2, polys).Err().Message(),
            "cannot NewElementAtLevelFromPoly: provided ring.Poly[1] level is too small");

  Result<Ciphertext> ok = NewCiphertextAtLevelFromPoly(1, polys);
  ASSERT_TRUE(ok.Ok());
  Ciphertext ct = std::move(ok).Value();
  EXPECT_EQ(ct.Level(), 1);
  // Building the view cuts the caller's level-2 polynomial down to level 1.
  EXPECT_EQ(polys[0]->Level(), 1);  // cut to the view's level
  ASSERT_TRUE(ct.MetaData);
  EXPECT_FALSE(ct.MetaData->IsNTT);
  ct.Value[0]->Coeffs[1][3] = 42;
  EXPECT_EQ(polys[0]->Coeffs[1][3], 42u);  // writes reach the caller's polynomial
  // The bare element builder leaves MetaData null, while the ciphertext builder attaches a record
  // with IsNTT false.
  EXPECT_FALSE(NewElementAtLevelFromPoly(1, polys).Value().MetaData);

  Result<Plaintext> pt = NewPlaintextAtLevelFromPoly(0, polys[1]);
  ASSERT_TRUE(pt.Ok());
  EXPECT_TRUE(pt.Value().Value.Same(polys[1]));
  EXPECT_TRUE(pt.Value().MetaData);
  // Level 3 is above polys[1]'s level 1, and a plaintext's single polynomial is reported as index
  // 0.
  EXPECT_EQ(NewPlaintextAtLevelFromPoly(3, polys[1]).Err().Message(),
            "cannot NewElementAtLevelFromPoly: provided ring.Poly[0] level is too small");
}

TEST_F(ElementTest, ResizeCopyEqual) {
  Ciphertext ct = NewCiphertext(params, 1, 2);
  ct.Value[0]->Coeffs[1][0] = 5;
  // Raising the degree to 2 adds a zeroed polynomial. Cutting to level 1 keeps rows 0 and 1 with
  // their values.
  ct.Resize(2, 1);
  ASSERT_EQ(ct.Value.size(), 3u);
  for (const auto& p : ct.Value) EXPECT_EQ(p->Coeffs.size(), 2u);
  EXPECT_EQ(ct.Value[0]->Coeffs[1][0], 5u);
  EXPECT_TRUE(ct.Value[2]->Equal(ring::NewPoly(16, 1)));
  ct.Resize(0, 1);
  EXPECT_EQ(ct.Degree(), 0);
  // A default ciphertext has no polynomials, so resizing faults.
  EXPECT_NE(FaultOf([] { Ciphertext().Resize(1, 1); }), "<no fault>");

  // Degree 1 into degree 2: polynomials 0 and 1 and the metadata replaced, 2 unchanged.
  Ciphertext src = KatCiphertext();
  Ciphertext dst = NewCiphertext(params, 2, 2);
  dst.Value[2]->Coeffs[2][7] = 9;
  const auto md = dst.MetaData;
  // Copying degree 1 into degree 2 overwrites polynomials 0 and 1 and the metadata contents.
  // Polynomial 2 and the metadata pointer stay as they were.
  dst.Copy(src);
  EXPECT_TRUE(dst.Value[0]->Equal(*src.Value[0]));
  EXPECT_TRUE(dst.Value[1]->Equal(*src.Value[1]));
  EXPECT_EQ(dst.Value[2]->Coeffs[2][7], 9u);
  EXPECT_EQ(dst.MetaData, md);  // the record is written, not replaced
  EXPECT_TRUE(dst.MetaData->Equal(*src.MetaData));
  // Copying a higher degree into a lower one faults rather than growing the receiver.
  EXPECT_NE(FaultOf([&] { src.Copy(dst); }), "<no fault>");

  // Copy into a plaintext at another level: Value follows polynomial 0.
  Plaintext pt = NewPlaintext(params, 2);
  Plaintext from = NewPlaintext(params, 0);
  from.Value->Coeffs[0][1] = 77;
  // After Copy the plaintext's Value is re-pointed at polynomial 0, which is now at level 0.
  pt.Copy(from);
  EXPECT_TRUE(pt.Value.Same(pt.Polys()[0]));
  EXPECT_EQ(pt.Value->Level(), 0);
  EXPECT_EQ(pt.Value->Coeffs[0][1], 77u);

  // Equality and copies with and without metadata.
  Element<ring::Poly> a(nullptr, {Shared<ring::Poly>(ring::NewPoly(16, 0))});
  Element<ring::Poly> b = a.CopyNew();
  EXPECT_FALSE(b.MetaData);
  EXPECT_FALSE(b.Value[0].Same(a.Value[0]));
  EXPECT_TRUE(a.Equal(b));
  b.MetaData = std::make_shared<MetaData>();
  // Equal requires metadata to be present on both sides or on neither, checked in each direction.
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(b.Equal(a));
  Ciphertext c1 = KatCiphertext();
  Ciphertext c2 = c1.CopyNew();
  // CopyNew gives a separate metadata record and separate polynomials, so changing c2 leaves c1's
  // 100 untouched.
  EXPECT_NE(c1.MetaData, c2.MetaData);
  EXPECT_TRUE(c1.Equal(c2));
  c2.Value[1]->Coeffs[0][0] ^= 1;
  EXPECT_FALSE(c1.Equal(c2));
  EXPECT_EQ(c1.Value[1]->Coeffs[0][0], 100u);

  Plaintext p1 = NewPlaintext(params, 0);
  Plaintext p2 = p1.CopyNew();
  EXPECT_TRUE(p2.Value.Same(p2.Polys()[0]));
  EXPECT_FALSE(p2.Value.Same(p1.Value));
  EXPECT_TRUE(p1.Equal(p2));
}

TEST_F(ElementTest, PlaintextOfCiphertextShares) {
  Ciphertext ct = KatCiphertext();
  // The plaintext view shares the ciphertext's metadata and polynomial 0, so writes through either
  // side show in the other.
  Plaintext pt = ct.Plaintext();
  EXPECT_EQ(pt.Degree(), 0);
  EXPECT_TRUE(pt.Value.Same(ct.Value[0]));
  pt.MetaData->scale = NewScale(3);
  EXPECT_TRUE(ct.MetaData->scale.Equal(NewScale(3)));
  pt.Value->Coeffs[0][0] = 11;
  EXPECT_EQ(ct.Value[0]->Coeffs[0][0], 11u);
  // LogDimensions {0, 3} gives LogSlots 3, that is 8 slots.
  EXPECT_EQ(ct.LogSlots(), 3);
  EXPECT_EQ(pt.Slots(), 8);

  // Reading into a plaintext re-points Value at the new polynomial 0.
  Result<std::vector<uint8_t>> b = NewPlaintext(params, 1).MarshalBinary();
  ASSERT_TRUE(b.Ok());
  Plaintext into;
  // Reading a plaintext re-points Value at the freshly read polynomial 0 at level 1.
  ASSERT_FALSE(into.UnmarshalBinary(b.Value()));
  EXPECT_TRUE(into.Value.Same(into.Polys()[0]));
  EXPECT_EQ(into.Value->Level(), 1);
}

TEST_F(ElementTest, ExtendedElementRoundTrip) {
  // Degree 1 with Q level 1 and P level 0; the P row is written so the round trip carries P data
  // too.
  Element<ring::ringqp::Poly> el = NewElementExtended(params, 1, 1, 0);
  el.Value[1]->P.Coeffs[0][2] = 8;
  Result<std::vector<uint8_t>> b = el.MarshalBinary();
  ASSERT_TRUE(b.Ok());
  EXPECT_EQ(static_cast<int64_t>(b.Value().size()), el.BinarySize());
  Element<ring::ringqp::Poly> back;
  ASSERT_FALSE(back.UnmarshalBinary(b.Value()));
  EXPECT_TRUE(back.Equal(el));
  EXPECT_EQ(back.LevelP(), 0);
}

TEST_F(ElementTest, ShapeCheckOfReceivedElements) {
  const ring::Ring& rq = *params.RingQ();
  Ciphertext ct = KatCiphertext();
  // A falsy result means the well-formed known-answer ciphertext passes at level 0. Each case
  // below spoils one thing and must be reported.
  EXPECT_FALSE(CheckElementShape(rq, ct, 0));

  struct Case {
    const char* name;
    std::function<void(Ciphertext&)> spoil;
    int level;
  };
  // The known-answer ciphertext has only row 0, so level 1 fails. With LogN 4, Cols 3 passes while
  // -1, 4 and 127 fail. Rows 0 and 1 pass while 2 and -128 fail.
  const std::vector<Case> cases = {
      {"no metadata", [](Ciphertext& c) { c.MetaData = nullptr; }, 0},
      {"no polynomial", [](Ciphertext& c) { c.Value.clear(); }, 0},
      {"level above chain", [](Ciphertext&) {}, 3},
      {"negative level", [](Ciphertext&) {}, -1},
      {"too few rows", [](Ciphertext&) {}, 1},
      {"short row", [](Ciphertext& c) { c.Value[1]->Coeffs[0].resize(8); }, 0},
      {"negative Cols", [](Ciphertext& c) { c.MetaData->LogDimensions.Cols = -1; }, 0},
      {"Cols above LogN-1", [](Ciphertext& c) { c.MetaData->LogDimensions.Cols = 4; }, 0},
      {"Cols 127", [](Ciphertext& c) { c.MetaData->LogDimensions.Cols = 127; }, 0},
      {"Rows 2", [](Ciphertext& c) { c.MetaData->LogDimensions.Rows = 2; }, 0},
      {"negative Rows", [](Ciphertext& c) { c.MetaData->LogDimensions.Rows = -128; }, 0},
  };
  for (const Case& c : cases) {
    Ciphertext bad = KatCiphertext();
    c.spoil(bad);
    EXPECT_TRUE(CheckElementShape(rq, bad, c.level)) << c.name;
  }
  Ciphertext edge = KatCiphertext();
  edge.MetaData->LogDimensions = {1, 3};
  EXPECT_FALSE(CheckElementShape(rq, edge, 0));
}

}  // namespace
}  // namespace pelorin::core::rlwe
