/*
 * Tests the Q-and-P polynomial pair and the ring that pairs a Q ring with an optional P ring.
 * Covered are the byte layout against known bytes, truncated input, copying and resizing, and ring
 * operations that act on each part present. An AtLevel view with level -1 drops that part, and
 * operations through it leave the dropped part of the output untouched. The fixture uses N = 16
 * with three Q moduli and two P moduli, so RNS scalars have five entries, Q's first. Misuse, such
 * as a level above the maximum or an operation that needs an absent ring, throws utils::Fault.
 */
#include "pelorin/ring/ringqp/ringqp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pelorin/ring/sampler_test_util.hpp"
#include "pelorin/ring/sampler_uniform_kat.inc"
#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::ring::ringqp {
namespace {

using namespace ring::testing;

std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> out;
  // Reads hex two digits at a time; a trailing odd digit is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

Poly LayoutPoly(bool withP) {
  // Q has two rows (level 1) of 8 coefficients; P has one row, or without P an empty polynomial at
  // level -1.
  Poly p(ring::Poly(8, 1), withP ? ring::Poly(8, 0) : ring::Poly());
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 8; ++j) p.Q.Coeffs[static_cast<size_t>(i)][static_cast<size_t>(j)] = static_cast<uint64_t>((i + 1) * 1000 + j);
  if (withP)
    for (int j = 0; j < 8; ++j) p.P.Coeffs[0][static_cast<size_t>(j)] = 0xFFFFFFFFFFFFFF00ULL + static_cast<uint64_t>(j);
  return p;
}

// The byte form is the exported secret key's form: checked against bytes laid
// out independently (tools/uniform_kat.py, struct module).
TEST(RingQPPoly, ByteFormMatchesLayout) {
  for (bool withP : {true, false}) {
    SCOPED_TRACE(withP);
    Poly p = LayoutPoly(withP);
    const auto want = FromHex(withP ? kat::kQPBytesHex : kat::kQPNoPBytesHex);
    // BinarySize must predict the marshalled length exactly.
    EXPECT_EQ(p.BinarySize(), static_cast<int64_t>(want.size()));
    auto got = p.MarshalBinary();
    ASSERT_TRUE(got.Ok());
    EXPECT_EQ(got.Value(), want);

    // Read back, with trailing bytes ignored, into a polynomial of another shape.
    auto bytes = want;
    bytes.push_back(0xEE);
    // The target starts at N = 16 with four Q rows and three P rows; UnmarshalBinary reshapes it
    // to what the bytes describe.
    Poly back(ring::Poly(16, 3), ring::Poly(16, 2));
    ASSERT_FALSE(back.UnmarshalBinary(bytes));
    EXPECT_TRUE(back.Equal(p));
    // When the bytes carry no P part, the read-back P ends at level -1.
    EXPECT_EQ(back.LevelP(), withP ? 0 : -1);
  }
}

TEST(RingQPPoly, StreamConventionAndTruncation) {
  Poly p = LayoutPoly(true);
  utils::buffer::VectorSink sink;
  // WriteTo reports the number of bytes written in n and any failure in err.
  auto w = p.WriteTo(static_cast<utils::buffer::Sink&>(sink));
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, p.BinarySize());
  auto want = FromHex(kat::kQPBytesHex);
  const auto bytes = p.MarshalBinary().Value();
  // Cuts at the start, inside the leading bytes, inside the coefficients and just before the end
  // must each give an error that matches utils::ErrEOF.
  for (size_t cut : {size_t{0}, size_t{7}, size_t{100}, bytes.size() - 8, bytes.size() - 1}) {
    Poly back;
    utils::Error err = back.UnmarshalBinary(std::span(bytes).first(cut));
    ASSERT_TRUE(err) << cut;
    EXPECT_TRUE(utils::Is(err, utils::ErrEOF())) << err.Message();
  }
  // BinarySize of N = 4096 with three Q rows and one P row.
  Poly big(ring::Poly(4096, 2), ring::Poly(4096, 0));
  // Four rows of 4096 eight-byte words take 131072 bytes; the remaining 48 bytes lie outside the
  // coefficient words.
  EXPECT_EQ(big.BinarySize(), 131120);
}

TEST(RingQPPoly, CopyLvlAndResize) {
  Poly src = LayoutPoly(true);
  Poly dst(ring::Poly(8, 1), ring::Poly());
  dst.CopyLvl(0, 0, src);  // no P rows in dst: P left alone
  EXPECT_EQ(dst.Q.Coeffs[0], src.Q.Coeffs[0]);
  // Only row 0 (level 0) is copied, so Q row 1 stays zero.
  EXPECT_EQ(dst.Q.Coeffs[1], std::vector<uint64_t>(8, 0));
  EXPECT_EQ(dst.LevelP(), -1);
  // Resize shrinks Q to one row and grows P from none to two rows.
  dst.Resize(0, 1);
  EXPECT_EQ(dst.LevelQ(), 0);
  EXPECT_EQ(dst.LevelP(), 1);
  // CopyNew is a deep copy: changing the copy leaves the source's 1000 in place.
  Poly c = src.CopyNew();
  c.Q.Coeffs[0][0] = 1;
  EXPECT_EQ(src.Q.Coeffs[0][0], 1000u);
}

class RingQPTest : public ::testing::Test {
 protected:
  // kQ14 is Q's third modulus, so it becomes entry 2 of the RNS scalars.
  ring::Ring rq = MakeRing(16, {kQ60a, kQ55a, kQ14});
  ring::Ring rp = MakeRing(16, {kQ60b, kQ55b});
  Ring r{rq, rp};
};

TEST_F(RingQPTest, LevelsAndNewPoly) {
  EXPECT_EQ(r.N(), 16);
  EXPECT_EQ(r.LevelQ(), 2);
  EXPECT_EQ(r.LevelP(), 1);
  // Q level -1 removes the Q ring from the view; N then comes from the P ring.
  Ring v = r.AtLevel(-1, 0);
  EXPECT_FALSE(v.RingQ.has_value());
  EXPECT_EQ(v.LevelP(), 0);
  EXPECT_EQ(v.N(), 16);
  Poly p = v.NewPoly();
  EXPECT_EQ(p.LevelQ(), -1);
  EXPECT_EQ(p.LevelP(), 0);
  EXPECT_EQ(r.AtLevel(1, -1).NewPoly().LevelP(), -1);
  // An empty pair reports N = 0 rather than throwing.
  EXPECT_EQ(Ring().N(), 0);
  try {
    (void)r.AtLevel(3, 0);
    ADD_FAILURE();
  } catch (const utils::Fault& f) {
    EXPECT_STREQ(f.what(), "level cannot be larger than max level");
  }
  EXPECT_THROW((void)r.AtLevel(0, 2), utils::Fault);
}

TEST_F(RingQPTest, PairwiseOpsSkipAbsentParts) {
  Poly a = r.NewPoly(), b = r.NewPoly();
  for (auto* part : {&a.Q, &a.P, &b.Q, &b.P})
    for (auto& row : part->Coeffs)
      for (size_t j = 0; j < row.size(); ++j) row[j] = j + 1;
  Poly out = r.NewPoly();
  r.Add(a, b, out);
  // At index 3 each operand holds 4, so the sum is 8 in the last Q row and in the last P row.
  EXPECT_EQ(out.Q.Coeffs[2][3], 8u);
  EXPECT_EQ(out.P.Coeffs[1][3], 8u);

  Poly qOnly = r.NewPoly();
  // The Q-only view writes only the Q part of the output, so its P row stays zero.
  r.AtLevel(2, -1).Add(a, b, qOnly);
  EXPECT_EQ(qOnly.Q.Coeffs[0][0], 2u);
  EXPECT_EQ(qOnly.P.Coeffs[0][0], 0u);
  Poly pOnly = r.NewPoly();
  r.AtLevel(-1, 1).Sub(a, b, pOnly);
  // Neg overwrites the P part that Sub wrote. Coefficient 0 of a is 1, giving kQ60b - 1, and the Q
  // part stays zero.
  r.AtLevel(-1, 1).Neg(a, pOnly);
  EXPECT_EQ(pOnly.Q.Coeffs[0][0], 0u);
  EXPECT_EQ(pOnly.P.Coeffs[0][0], kQ60b - 1);

  // NTT then INTT is the identity on both parts.
  Poly t = r.NewPoly(), back = r.NewPoly();
  r.NTT(a, t);
  r.INTT(t, back);
  EXPECT_TRUE(back.Equal(a));
  // MForm then IMForm likewise.
  r.MForm(a, t);
  r.IMForm(t, back);
  EXPECT_TRUE(back.Equal(a));
}

TEST_F(RingQPTest, EqualLeavesInputsAlone) {
  Poly a = r.NewPoly(), b = r.NewPoly();
  // kQ60a is Q's first modulus and kQ55b is P's second, so both entries are zero modulo their own
  // modulus and a must compare equal to the zero b.
  a.Q.Coeffs[0][0] = kQ60a;  // a negated zero: equal to 0
  a.P.Coeffs[1][5] = kQ55b;
  const Poly a0 = a.CopyNew(), b0 = b.CopyNew();
  // Equal compares reduced values without writing the reduction back into a or b, as the copies a0
  // and b0 check.
  EXPECT_TRUE(r.Equal(a, b));
  EXPECT_TRUE(a.Equal(a0));
  EXPECT_TRUE(b.Equal(b0));
  b.P.Coeffs[0][1] = 3;
  EXPECT_FALSE(r.Equal(a, b));
  // The Q-only view ignores the difference in P.
  EXPECT_TRUE(r.AtLevel(2, -1).Equal(a, b));
  b.Q.Coeffs[1][1] = 3;
  EXPECT_FALSE(r.Equal(a, b));
}

TEST_F(RingQPTest, ExtendBasisSmallNormAndCenter) {
  // One Q row (level 0) modulo q0 holds -1, floor(q0/2), floor(q0/2) + 1 and 5.
  ring::Poly in(16, 0);
  const uint64_t q0 = kQ60a, half = q0 / 2;
  in.Coeffs[0][0] = q0 - 1;
  in.Coeffs[0][1] = half;
  in.Coeffs[0][2] = half + 1;
  in.Coeffs[0][3] = 5;
  ring::Poly outQ(16, 0), outP(16, 1);
  // P level 1 fills both P rows. Values up to half count as non-negative and are copied unchanged,
  // while q0 - 1 stands for -1 and arrives as p_j - 1.
  r.ExtendBasisSmallNormAndCenter(in, 1, outQ, outP);
  EXPECT_TRUE(outQ.Equal(in));
  const uint64_t ps[2] = {kQ60b, kQ55b};
  for (int j = 0; j < 2; ++j) {
    const auto& row = outP.Coeffs[static_cast<size_t>(j)];
    EXPECT_EQ(row[0], ps[j] - 1);
    EXPECT_EQ(row[1], half);
    // half + 1 exceeds half, so it stands for half + 1 - q0 and is written with p_j added.
    EXPECT_EQ(row[2], half + 1 + ps[j] - q0);
    EXPECT_EQ(row[3], 5u);
  }
  // P level 2 exceeds P's maximum of 1; a ring without P throws too.
  EXPECT_THROW(r.ExtendBasisSmallNormAndCenter(in, 2, outQ, outP), utils::Fault);
  EXPECT_THROW(Ring(rq, std::nullopt).ExtendBasisSmallNormAndCenter(in, 0, outQ, outP), utils::Fault);
}

TEST_F(RingQPTest, PolyToBigintCentered) {
  Ring small = r.AtLevel(0, 0);  // M = q0 * p0
  const mpz_class q0 = utils::bignum::NewIntU64(kQ60a), p0 = utils::bignum::NewIntU64(kQ60b);
  const mpz_class M = q0 * p0, H = M / 2;
  Poly p = small.NewPoly();
  // Coefficient 0: -3; coefficient 2: floor(M/2), which comes out negative.
  p.Q.Coeffs[0][0] = kQ60a - 3;
  p.P.Coeffs[0][0] = kQ60b - 3;
  mpz_class hq = H % q0, hp = H % p0;
  p.Q.Coeffs[0][2] = utils::bignum::LowU64(hq);
  p.P.Coeffs[0][2] = utils::bignum::LowU64(hp);
  p.Q.Coeffs[0][4] = 7;
  p.P.Coeffs[0][4] = 7;
  std::vector<mpz_class> out(8, mpz_class(99));
  // Gap 2 reads coefficients 0, 2, ..., 14 into out[0..7], so out[1] is coefficient 2 and out[3]
  // is coefficient 6, which is zero.
  small.PolyToBigintCentered(p, 2, out);
  EXPECT_EQ(out[0], -3);
  // The residues of H modulo q0 and p0 recombine to H = floor(M/2), which is reported on the
  // negative side as H - M.
  EXPECT_EQ(out[1], H - M);
  EXPECT_EQ(out[2], 7);
  EXPECT_EQ(out[3], 0);
  std::vector<mpz_class> tooShort(7);
  // N = 16 with gap 2 needs eight outputs, so a seven-entry vector throws.
  EXPECT_THROW(small.PolyToBigintCentered(p, 2, tooShort), utils::Fault);
}

TEST_F(RingQPTest, Log2OfStandardDeviation) {
  // Coefficients alternate -4, +4 (mean 0): sample variance 16 * 16 / 15.
  Poly p = r.NewPoly();
  for (int j = 0; j < 16; ++j) {
    const bool neg = j % 2 == 0;
    for (auto* part : {&p.Q, &p.P}) {
      for (size_t i = 0; i < part->Coeffs.size(); ++i) {
        // Each modulus gets its own residue of -4, so all rows agree on the signed value.
        const uint64_t q = (part == &p.Q ? rq : rp).SubRings()[i]->Modulus;
        part->Coeffs[i][static_cast<size_t>(j)] = neg ? q - 4 : 4;
      }
    }
  }
  // Sixteen squares of 4 sum to 256; dividing by n - 1 = 15 gives the variance 256/15.
  EXPECT_NEAR(r.Log2OfStandardDeviation(p), std::log2(std::sqrt(16.0 * 16 / 15)), 1e-12);
}

TEST_F(RingQPTest, RNSScalars) {
  auto z = r.NewRNSScalar();
  // Three Q and two P moduli give five entries, Q first.
  EXPECT_EQ(z.size(), 5u);
  const uint64_t a = 0xFFFFFFFFFFFFFFFFULL;
  auto s = r.NewRNSScalarFromUInt64(a);
  ASSERT_EQ(s.size(), 5u);
  // 2^64 - 1 is reduced per modulus; entries 3 and 4 use P's moduli.
  EXPECT_EQ(s[2], a % kQ14);
  EXPECT_EQ(s[3], a % kQ60b);
  EXPECT_EQ(s[4], a % kQ55b);
  // Levels (0, 0) keep one Q entry and one P entry.
  EXPECT_EQ(r.AtLevel(0, 0).NewRNSScalarFromUInt64(a).size(), 2u);

  RNSScalar out(5);
  r.SubRNSScalar(s, s, out);
  for (uint64_t v : out) EXPECT_EQ(v, 0u);
  auto one = r.NewRNSScalarFromUInt64(1), two = r.NewRNSScalarFromUInt64(2);
  r.SubRNSScalar(one, two, out);
  // 1 - 2 = -1, written as q - 1.
  EXPECT_EQ(out[0], kQ60a - 1);
  EXPECT_EQ(out[4], kQ55b - 1);

  // Montgomery forms: MulRNSScalar of the forms of 3 and 5 is the form of 15
  // (up to q); Inverse of the form of 3 times the form of 3 is the form of 1.
  const ring::SubRing* subs[5] = {rq.SubRings()[0].get(), rq.SubRings()[1].get(), rq.SubRings()[2].get(),
                                  rp.SubRings()[0].get(), rp.SubRings()[1].get()};
  RNSScalar m3(5), m5(5);
  for (size_t k = 0; k < 5; ++k) {
    m3[k] = ring::MForm(3, subs[k]->Modulus, subs[k]->BRedConstant);
    m5[k] = ring::MForm(5, subs[k]->Modulus, subs[k]->BRedConstant);
  }
  r.MulRNSScalar(m3, m5, out);
  for (size_t k = 0; k < 5; ++k) {
    // The product is lazy and stays below 2q, so CRed reduces it before it is compared with
    // MForm(15).
    EXPECT_LT(out[k], 2 * subs[k]->Modulus);
    EXPECT_EQ(ring::CRed(out[k], subs[k]->Modulus), ring::MForm(15, subs[k]->Modulus, subs[k]->BRedConstant));
  }
  RNSScalar inv = m3;
  // Inverse maps the form of a to the form of a^-1 in place; MRed of the two then gives the form
  // of 1.
  r.Inverse(inv);
  for (size_t k = 0; k < 5; ++k)
    EXPECT_EQ(ring::MRed(inv[k], m3[k], subs[k]->Modulus, subs[k]->MRedConstant),
              ring::MForm(1, subs[k]->Modulus, subs[k]->BRedConstant));
  RNSScalar zero(5, 0);
  // A zero entry has no inverse and stays zero.
  r.Inverse(zero);
  for (uint64_t v : zero) EXPECT_EQ(v, 0u);

  // MulRNSScalarMontgomery: row i times entry i (P rows take entries from nQ on).
  Poly p = r.NewPoly(), po = r.NewPoly();
  for (auto* part : {&p.Q, &p.P})
    for (auto& row : part->Coeffs) row.assign(16, 2);
  // Rows of 2 times MForm(3) give a plain 6 because the Montgomery factor cancels; P row 1 uses
  // entry nQ + 1 = 4.
  r.MulRNSScalarMontgomery(p, m3, po);
  EXPECT_EQ(po.Q.Coeffs[2][0], 6u);
  EXPECT_EQ(po.P.Coeffs[1][15], 6u);

  // Building a scalar needs the Q ring.
  EXPECT_THROW(Ring(std::nullopt, rp).NewRNSScalar(), utils::Fault);
}

TEST_F(RingQPTest, EvalPolyScalar) {
  // pols[k] holds k + 1 in every coefficient.
  std::vector<Poly> pols(3, r.NewPoly());
  for (size_t k = 0; k < 3; ++k)
    for (auto* part : {&pols[k].Q, &pols[k].P})
      for (auto& row : part->Coeffs) row.assign(16, k + 1);
  Poly out = r.NewPoly();
  // With one polynomial the result is that polynomial.
  r.EvalPolyScalar(std::span<const Poly>(pols).first(1), 10, out);
  EXPECT_TRUE(out.Equal(pols[0]));
  r.EvalPolyScalar(std::span<const Poly>(pols).first(2), 10, out);
  // Two terms give 1 + 2 * 10 = 21, so pols[0] is the constant term.
  EXPECT_EQ(out.Q.Coeffs[0][0], 21u);
  r.EvalPolyScalar(pols, 10, out);
  // Three terms give 1 + 2 * 10 + 3 * 100 = 321, in Q and P alike.
  EXPECT_EQ(out.Q.Coeffs[2][7], 321u);
  EXPECT_EQ(out.P.Coeffs[1][7], 321u);
}

}  // namespace
}  // namespace pelorin::ring::ringqp
