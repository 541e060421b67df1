/*
 * Tests switching ciphertexts between ring degrees 16 and 32 (logN 4 and 5) in both domains, and
 * NTTSparseAndMontgomery, which puts a polynomial with few slots into full-degree form. Each test
 * builds parameters over the same three primes and fills polynomials with random words already
 * reduced for their row. Results are compared with expectations built directly: index relations
 * such as out[k] = in[2k] for the degree switches, and for the sparse transform a spread
 * polynomial put through the full NTT and Montgomery conversion. Faults reports whether a call
 * threw utils::Fault, which is how misuse is checked.
 */
#include "pelorin/core/rlwe/ring_degree.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "pelorin/core/rlwe/parameters.hpp"

namespace pelorin::core::rlwe {
namespace {

// Each prime is 1 mod 128, so it is 1 mod 2N for both degrees used here (2N = 32 or 64), which a
// negacyclic NTT of that degree needs.
const std::vector<uint64_t> kQ = {193, 257, 449};  // all 1 mod 128

// Degree 2^logN over kQ, with no P moduli and scale 1; a failed build throws so that the test
// stops instead of going on with no parameters.
Parameters MakeParams(int logN, ring::Type t) {
  Result<Parameters> r = NewParameters(logN, kQ, std::nullopt, DefaultXs, DefaultXe, t, NewScale(1), true);
  if (!r.Ok()) throw std::runtime_error(r.Err().Message());
  return r.Value();
}

// Row i is drawn below kQ[i], so every word is reduced for its row; p must have no more rows than
// kQ has entries.
void FillRandom(ring::Poly& p, std::mt19937_64& rng) {
  for (size_t i = 0; i < p.Coeffs.size(); ++i)
    for (auto& c : p.Coeffs[i]) c = rng() % kQ[i];
}

// True only for utils::Fault; a normal return gives false, and any other exception escapes and
// fails the test.
bool Faults(const std::function<void()>& f) {
  try {
    f();
  } catch (const utils::Fault&) {
    return true;
  }
  return false;
}

TEST(RingDegree, NTTSwitchToSmallerKeepsEveryGapthCoefficient) {
  const Parameters p16 = MakeParams(4, ring::Type::Standard), p32 = MakeParams(5, ring::Type::Standard);
  const ring::Ring& r16 = *p16.RingQ();
  const ring::Ring& r32 = *p32.RingQ();
  std::mt19937_64 rng(1);
  Ciphertext in = NewCiphertext(p32, 1);
  for (auto& poly : in.Value) FillRandom(*poly, rng);
  // Non-default dimensions, so the metadata check below compares something other than defaults.
  in.MetaData->LogDimensions = {0, 2};
  Ciphertext out = NewCiphertext(p16, 1);
  // The input's own degree-32 ring is passed and the output has degree 16, so this switch goes
  // down.
  SwitchCiphertextRingDegreeNTT(in, &r32, out);
  EXPECT_TRUE(out.MetaData->Equal(*in.MetaData));
  // Equal in value but a different object: the output gets its own metadata rather than the
  // input's pointer.
  EXPECT_NE(out.MetaData, in.MetaData);
  for (size_t i = 0; i < 2; ++i) {
    ring::Poly a = in.Value[i]->CopyNew(), b = out.Value[i]->CopyNew();
    // Compared in the coefficient domain: with gap 32 / 16 = 2, output coefficient k is input
    // coefficient 2k, for example out[5] = in[10].
    r32.INTT(a, a);
    r16.INTT(b, b);
    for (size_t j = 0; j < kQ.size(); ++j)
      for (size_t k = 0; k < 16; ++k) ASSERT_EQ(b.Coeffs[j][k], a.Coeffs[j][2 * k]) << i << " " << j << " " << k;
  }
  // Going down without the input ring faults, while the upward switch below accepts a null ring.
  EXPECT_TRUE(Faults([&] { SwitchCiphertextRingDegreeNTT(in, nullptr, out); }));
}

TEST(RingDegree, NTTSwitchToLargerRepeatsValues) {
  const Parameters p16 = MakeParams(4, ring::Type::Standard), p32 = MakeParams(5, ring::Type::Standard);
  std::mt19937_64 rng(2);
  Ciphertext in = NewCiphertext(p16, 1);
  for (auto& poly : in.Value) FillRandom(*poly, rng);
  Ciphertext out = NewCiphertext(p32, 1);
  SwitchCiphertextRingDegreeNTT(in, nullptr, out);
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < kQ.size(); ++j)
      for (size_t k = 0; k < 16; ++k) {
        // Going up in the NTT domain, each value appears twice, at 2k and 2k + 1.
        EXPECT_EQ(out.Value[i]->Coeffs[j][2 * k], in.Value[i]->Coeffs[j][k]);
        EXPECT_EQ(out.Value[i]->Coeffs[j][2 * k + 1], in.Value[i]->Coeffs[j][k]);
      }

  // Equal degrees copy rows and metadata, in both domains.
  Ciphertext same = NewCiphertext(p16, 1);
  // A non-default flag is set before the equal-degree switches.
  in.MetaData->IsBatched = true;
  SwitchCiphertextRingDegreeNTT(in, nullptr, same);
  EXPECT_TRUE(same.Equal(in));
  Ciphertext same2 = NewCiphertext(p16, 1);
  SwitchCiphertextRingDegree(in, same2);
  EXPECT_TRUE(same2.Equal(in));
  // Too few input polynomials is a fault.
  Ciphertext deg2 = NewCiphertext(p32, 2);
  // deg2 has three polynomials and the input only two, so there is not enough input to fill the
  // output.
  EXPECT_TRUE(Faults([&] { SwitchCiphertextRingDegreeNTT(in, nullptr, deg2); }));
}

TEST(RingDegree, CoefficientSwitch) {
  const Parameters p16 = MakeParams(4, ring::Type::Standard), p32 = MakeParams(5, ring::Type::Standard);
  std::mt19937_64 rng(3);
  Ciphertext small = NewCiphertext(p16, 1);
  for (auto& poly : small.Value) FillRandom(*poly, rng);
  Ciphertext large = NewCiphertext(p32, 1);
  SwitchCiphertextRingDegree(small, large);
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < kQ.size(); ++j)
      for (size_t k = 0; k < 16; ++k) {
        EXPECT_EQ(large.Value[i]->Coeffs[j][2 * k], small.Value[i]->Coeffs[j][k]);
        // Going up in the coefficient domain, the odd positions are left at zero instead of being
        // repeated.
        EXPECT_EQ(large.Value[i]->Coeffs[j][2 * k + 1], 0u);
      }

  Ciphertext big = NewCiphertext(p32, 1);
  for (auto& poly : big.Value) FillRandom(*poly, rng);
  Ciphertext down = NewCiphertext(p16, 1);
  SwitchCiphertextRingDegree(big, down);
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < kQ.size(); ++j)
      for (size_t k = 0; k < 16; ++k) EXPECT_EQ(down.Value[i]->Coeffs[j][k], big.Value[i]->Coeffs[j][2 * k]);
  EXPECT_TRUE(down.MetaData->Equal(*big.MetaData));
}

// The spread polynomial: coefficient j of the short one at position j * gap.
ring::Poly Spread(const ring::Poly& shortPoly, size_t n, size_t gap) {
  // Only positions j * gap are written: for n = 4 and gap = 4, positions 0, 4, 8 and 12.
  ring::Poly out(static_cast<int>(n * gap), shortPoly.Level());
  for (size_t i = 0; i < out.Coeffs.size(); ++i)
    for (size_t j = 0; j < n; ++j) out.Coeffs[i][j * gap] = shortPoly.Coeffs[i][j];
  return out;
}

TEST(RingDegree, SparseTransformEqualsFullTransformOfSpreadPolynomial) {
  struct Case {
    ring::Type type;
    int cols;
  };
  for (const Case& c : {Case{ring::Type::Standard, 2}, Case{ring::Type::Standard, 0}, Case{ring::Type::Standard, 1},
                        Case{ring::Type::ConjugateInvariant, 2}, Case{ring::Type::ConjugateInvariant, 1}}) {
    const Parameters p = MakeParams(4, c.type);
    const ring::Ring& r = *p.RingQ();
    const size_t N = 16;
    // n = 2^(cols + 1) for Standard and 2^cols for ConjugateInvariant. Standard with cols 2 gives
    // n = 8 and gap 2, and with cols 0 gives n = 2 and gap 8. ConjugateInvariant with cols 2 gives
    // n = 4 and gap 4.
    const size_t n = size_t{1} << (c.type == ring::Type::Standard ? c.cols + 1 : c.cols);
    // Bit 0 selects the NTT domain and bit 1 Montgomery form, so all four combinations are tried.
    for (int flags = 0; flags < 4; ++flags) {
      MetaData md;
      md.LogDimensions = {0, c.cols};
      md.IsNTT = flags & 1;
      md.IsMontgomery = flags & 2;
      std::mt19937_64 rng(static_cast<uint64_t>(flags + 10 * c.cols));
      ring::Poly pol = r.NewPoly();
      FillRandom(pol, rng);  // coefficients past n are overwritten
      ring::Poly want = Spread(pol, n, N / n);
      // The expectation is built in the same order the flags imply: the full NTT first, then
      // Montgomery form.
      if (md.IsNTT) r.NTT(want, want);
      if (md.IsMontgomery) r.MForm(want, want);
      NTTSparseAndMontgomery(r, md, pol);
      EXPECT_TRUE(pol.Equal(want)) << ring::TypeString(c.type) << " cols " << c.cols << " flags " << flags;
    }
  }
}

TEST(RingDegree, SparseFullSlotsAndCoefficientLayout) {
  const Parameters p = MakeParams(4, ring::Type::Standard);
  const ring::Ring& r = *p.RingQ();
  std::mt19937_64 rng(5);
  ring::Poly pol = r.NewPoly();
  FillRandom(pol, rng);

  // Full slots (Cols = LogN - 1): the full transform and Montgomery conversion.
  MetaData full;
  // Cols 3 with logN 4 is LogN - 1, so n = 16 = N, the gap is 1, and the result must be the full
  // transform.
  full.LogDimensions = {0, 3};
  full.IsNTT = full.IsMontgomery = true;
  ring::Poly a = pol.CopyNew(), want = pol.CopyNew();
  r.NTT(want, want);
  r.MForm(want, want);
  NTTSparseAndMontgomery(r, full, a);
  EXPECT_TRUE(a.Equal(want));
  // Full slots without flags leave the polynomial unchanged.
  MetaData none;
  none.LogDimensions = {0, 3};
  ring::Poly b = pol.CopyNew();
  NTTSparseAndMontgomery(r, none, b);
  EXPECT_TRUE(b.Equal(pol));

  // Coefficient domain, gap 4 (Cols 1 -> n = 4): c0 0 0 0 c1 0 0 0 ...
  MetaData sparse;
  sparse.LogDimensions = {0, 1};
  sparse.IsMontgomery = true;
  ring::Poly c = pol.CopyNew();
  NTTSparseAndMontgomery(r, sparse, c);
  for (size_t i = 0; i < kQ.size(); ++i)
    for (size_t k = 0; k < 16; ++k) {
      const uint64_t expect =
          k % 4 == 0 ? ring::MForm(pol.Coeffs[i][k / 4], kQ[i], r.SubRings()[i]->BRedConstant) : 0;
      EXPECT_EQ(c.Coeffs[i][k], expect) << i << " " << k;
    }

  // Only rows 0..level of the ring are touched.
  const ring::Ring r0 = r.AtLevel(0);
  ring::Poly d = pol.CopyNew();
  // The level-0 view must leave rows 1 and 2 alone; row 2 is checked against the original.
  NTTSparseAndMontgomery(r0, sparse, d);
  EXPECT_EQ(d.Coeffs[2], pol.Coeffs[2]);

  MetaData neg;
  neg.LogDimensions = {0, -1};
  // Negative cols faults.
  EXPECT_TRUE(Faults([&] { NTTSparseAndMontgomery(r, neg, d); }));
  MetaData tooWide;
  tooWide.LogDimensions = {0, 4};
  // Cols 4 would give n = 32, more than N = 16, so it faults, as does a value far out of range.
  EXPECT_TRUE(Faults([&] { NTTSparseAndMontgomery(r, tooWide, d); }));
  tooWide.LogDimensions = {0, 100};
  EXPECT_TRUE(Faults([&] { NTTSparseAndMontgomery(r, tooWide, d); }));
}

}  // namespace
}  // namespace pelorin::core::rlwe
