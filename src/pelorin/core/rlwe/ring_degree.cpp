/*
 * Moves ciphertexts between rings of different degree and spreads sparse-slot polynomials over a
 * full ring. Going down keeps every gap-th coefficient, and going up spreads each value over gap
 * positions, either directly on coefficients or, for NTT-domain input, through an inverse
 * transform and a short forward transform with the large ring's sub-rings. Row access is
 * bounds-checked with panics, and both switches end by copying the input's metadata into the
 * output's, so both metadata objects must exist.
 */
#include "pelorin/core/rlwe/ring_degree.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "pelorin/ring/ntt.hpp"
#include "pelorin/ring/subring.hpp"

namespace pelorin::core::rlwe {

namespace {

// Returns row j of p after checking that the row exists and holds at least minLen words; the span
// covers the whole row.
std::span<uint64_t> RowOf(ring::Poly& p, size_t j, size_t minLen) {
  if (j >= p.Coeffs.size()) utils::Panicf("runtime error: index out of range [{}] with length {}", j, p.Coeffs.size());
  if (p.Coeffs[j].size() < minLen)
    utils::Panicf("runtime error: slice bounds out of range [:{}] with capacity {}", minLen, p.Coeffs[j].size());
  return p.Coeffs[j];
}

std::span<const uint64_t> RowOf(const ring::Poly& p, size_t j, size_t minLen) {
  return RowOf(const_cast<ring::Poly&>(p), j, minLen);
}

const ring::Poly& PolyOf(const Ciphertext& ct, size_t i) {
  if (i >= ct.Value.size()) utils::Panicf("runtime error: index out of range [{}] with length {}", i, ct.Value.size());
  return *ct.Value[i];
}

void CopyMetaData(const Ciphertext& ctIn, Ciphertext& opOut) {
  if (!ctIn.MetaData || !opOut.MetaData)
    utils::Panic("runtime error: invalid memory address or nil pointer dereference");
  *opOut.MetaData = *ctIn.MetaData;
}

// The forward transform of the first n words of row with sub-ring s's
// modulus, constants and forward roots (the first n roots of a larger table
// are those of the size-n transform).
void ForwardShort(const ring::SubRing& s, std::span<uint64_t> row, int n) {
  const std::span<uint64_t> head = row.first(static_cast<size_t>(n));
  if (s.Type() == ring::Type::ConjugateInvariant) {
    ring::NTTConjugateInvariant(head, head, n, s.Modulus, s.MRedConstant, s.BRedConstant, s.Table->RootsForward);
  } else {
    ring::NTTStandard(head, head, n, s.Modulus, s.MRedConstant, s.BRedConstant, s.Table->RootsForward);
  }
}

}  // namespace

void SwitchCiphertextRingDegreeNTT(const Ciphertext& ctIn, const ring::Ring* ringQLargeDim, Ciphertext& opOut) {
  const auto NIn = static_cast<size_t>(ctIn.N());
  const auto NOut = static_cast<size_t>(opOut.N());

  if (NOut < NIn) {
    if (ringQLargeDim == nullptr) utils::Panic("runtime error: invalid memory address or nil pointer dereference");
    // Coefficient k of the small ring is coefficient k·gap of the large one, so each row leaves
    // the NTT domain at full size, is sampled and is transformed back at the small size: NIn 2048
    // and NOut 1024 keep buff[0], buff[2], …, buff[2046].
    const size_t gap = NIn / NOut;
    std::vector<uint64_t> buff(NIn);
    const auto& subs = ringQLargeDim->SubRings();
    // The output decides how many polynomials and rows are handled; the input and the large ring's
    // sub-rings must have at least as many.
    for (size_t i = 0; i < opOut.Value.size(); ++i) {
      const ring::Poly& in = PolyOf(ctIn, i);
      ring::Poly& out = *opOut.Value[i];
      for (size_t j = 0; j < out.Coeffs.size(); ++j) {
        if (j >= subs.size()) utils::Panicf("runtime error: index out of range [{}] with length {}", j, subs.size());
        const ring::SubRing& s = *subs[j];
        s.INTT(RowOf(in, j, NIn).first(NIn), buff);
        std::span<uint64_t> o = RowOf(out, j, NOut);
        for (size_t k = 0; k < NOut; ++k) o[k] = buff[k * gap];
        ForwardShort(s, o, static_cast<int>(NOut));
      }
    }
  } else {
    // Going up in the NTT domain each value is repeated gap times: NIn 4 and NOut 8 turn [a,b,c,d]
    // into [a,a,b,b,c,c,d,d]. Here rows are counted on the input.
    const size_t gap = NIn == 0 ? 1 : NOut / NIn;
    for (size_t i = 0; i < opOut.Value.size(); ++i) {
      const ring::Poly& in = PolyOf(ctIn, i);
      ring::Poly& out = *opOut.Value[i];
      for (size_t j = 0; j < in.Coeffs.size(); ++j) {
        std::span<const uint64_t> src = RowOf(in, j, NIn);
        std::span<uint64_t> dst = RowOf(out, j, NIn * gap);
        if (gap == 1) {
          if (src.data() != dst.data()) std::copy_n(src.begin(), NIn, dst.begin());
          continue;
        }
        // Downwards so that an output row sharing the input row's storage
        // never overwrites a value still to be read.
        for (size_t k = NIn; k-- > 0;) std::fill_n(dst.begin() + static_cast<ptrdiff_t>(k * gap), gap, src[k]);
      }
    }
  }
  CopyMetaData(ctIn, opOut);
}

void SwitchCiphertextRingDegree(const Ciphertext& ctIn, Ciphertext& opOut) {
  const auto NIn = static_cast<size_t>(ctIn.N());
  const auto NOut = static_cast<size_t>(opOut.N());
  // At most one gap exceeds 1: gapIn samples the input when shrinking, and gapOut spreads it when
  // growing.
  size_t gapIn = 1, gapOut = 1;
  if (NOut < NIn) {
    gapIn = NIn / NOut;
  } else if (NIn != 0) {
    gapOut = NOut / NIn;
  }
  for (size_t i = 0; i < opOut.Value.size(); ++i) {
    const ring::Poly& in = PolyOf(ctIn, i);
    ring::Poly& out = *opOut.Value[i];
    for (size_t j = 0; j < out.Coeffs.size(); ++j) {
      // count output words are written, gapOut apart, and the last one reads input word
      // (count-1)·gapIn: NIn 2048 and NOut 512 give gapIn 4, count 512 and a minimum input length
      // of 2045. Output words between the written ones are left as they are.
      const size_t count = (NOut + gapOut - 1) / gapOut;
      std::span<const uint64_t> src = RowOf(in, j, count == 0 ? 0 : (count - 1) * gapIn + 1);
      std::span<uint64_t> dst = RowOf(out, j, NOut);
      if (gapIn == 1 && gapOut == 1 && src.data() == dst.data()) continue;
      for (size_t k = 0; k * gapOut < NOut; ++k) dst[k * gapOut] = src[k * gapIn];
    }
  }
  CopyMetaData(ctIn, opOut);
}

void NTTSparseAndMontgomery(const ring::Ring& r, const MetaData& metadata, ring::Poly& pol) {
  const int64_t cols = metadata.LogDimensions.Cols;
  if (cols < 0) utils::Panicf("cannot NTTSparseAndMontgomery: invalid slot dimension {}", cols);
  const uint64_t quarter = r.NthRoot() / 4;
  // When 2^cols equals a quarter of NthRoot the slots fill the ring and the full-size transforms
  // apply; the bound on cols keeps the shift defined.
  if (cols < 63 && (uint64_t{1} << cols) == quarter) {
    if (metadata.IsNTT) r.NTT(pol, pol);
    if (metadata.IsMontgomery) r.MForm(pol, pol);
    return;
  }

  const ring::Type type = r.Type();
  // The sparse polynomial occupies the first n = 2^logn words, 2^cols for the conjugate-invariant
  // ring and twice that otherwise; gap spreads them over N.
  const int64_t logn = type == ring::Type::ConjugateInvariant ? cols : cols + 1;
  const auto& subs = r.SubRings();
  const auto N = static_cast<size_t>(r.N());
  if (logn >= 62 || (size_t{1} << logn) > N)
    utils::Panicf("cannot NTTSparseAndMontgomery: 2^{} coefficients exceed the ring degree {}", logn, N);
  const size_t n = size_t{1} << logn;
  const size_t gap = N / n;

  for (int i = 0; i <= r.Level(); ++i) {
    const ring::SubRing& s = *subs[static_cast<size_t>(i)];
    std::span<uint64_t> row = RowOf(pol, static_cast<size_t>(i), N);
    const std::span<uint64_t> head = row.first(n);
    if (metadata.IsMontgomery) s.MForm(head, head);
    if (metadata.IsNTT) {
      ForwardShort(s, row, static_cast<int>(n));
      // Each of the n transformed values is repeated gap times, going downwards so that row[j] is
      // read before any write reaches it, e.g. gap 2 gives v0 v0 v1 v1 ….
      for (size_t j = n; j-- > 0;) std::fill_n(row.begin() + static_cast<ptrdiff_t>(j * gap), gap, row[j]);
    } else {
      // On coefficients, coefficient j moves to j·gap with zeros between: c0 0 c1 0 … for gap 2.
      for (size_t j = n; j-- > 0;) {
        const uint64_t c = row[j];
        std::fill_n(row.begin() + static_cast<ptrdiff_t>(j * gap), gap, 0);
        row[j * gap] = c;
      }
    }
  }
}

}  // namespace pelorin::core::rlwe
