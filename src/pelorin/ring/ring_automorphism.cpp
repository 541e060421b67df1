// Automorphisms in the coefficient and transformed domains, and the
// conversions between the conjugate-invariant ring of degree N and the
// standard ring of degree 2N in the transformed domain.
#include "pelorin/ring/ring_automorphism.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pelorin/ring/modular.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/slices.hpp"

namespace pelorin::ring {

using utils::Panicf;

namespace {

// Counts the bits up to and including the highest set bit, so BitLen(8) is 4 and BitLen(7) is 3;
// zero is handled apart because __builtin_clzll(0) is undefined.
int BitLen(uint64_t x) { return x == 0 ? 0 : 64 - __builtin_clzll(x); }

// Level() is the index of the last row, so a polynomial with Level() = 2 has three rows and meets
// any level up to 2.
inline void NeedRows(const char* op, const Poly& p, int level) {
  if (p.Level() < level) Panicf("cannot {}: polynomial has {} rows but the level needs {}", op, p.Level() + 1, level + 1);
}

// Rows 0..level of p hold at least n words.
inline void NeedRowLength(const char* op, const Poly& p, int level, size_t n) {
  // Reads p.Row(i) for every i up to level, so callers run NeedRows first to be sure those rows
  // exist.
  for (int i = 0; i <= level; ++i)
    if (p.Row(i).size() < n) Panicf("cannot {}: row of length {} is shorter than {}", op, p.Row(i).size(), n);
}

// Automorphisms move values between positions: the output may not be the input.
inline void NeedDistinct(const char* op, const Poly& in, const Poly& out) {
  // Catches both the same object passed twice and two distinct Poly objects whose rows begin at
  // the same address; empty input rows are skipped because their data() pointers carry no storage
  // to share.
  bool shared = &in == &out;
  for (size_t i = 0; !shared && i < in.Coeffs.size(); ++i)
    for (size_t j = 0; !shared && j < out.Coeffs.size(); ++j)
      shared = !in.Coeffs[i].empty() && in.Coeffs[i].data() == out.Coeffs[j].data();
  if (shared) Panicf("cannot {}: the output must not share storage with the input", op);
}

}  // namespace

// For an odd GalEl every f is odd, so (f - 1) >> 1 undoes the 2*x + 1 step exactly. Example N = 8,
// NthRoot = 16, GalEl = 3, i = 1: L = 3, bitrev(1) = 4, e = 9, f = 27 & 15 = 11, (11 - 1) >> 1 =
// 5, so index[1] = bitrev(5) = 5.
utils::Result<std::vector<uint64_t>> AutomorphismNTTIndex(int64_t N, uint64_t NthRoot, uint64_t GalEl) {
  if ((N & (N - 1)) != 0) return utils::Error::New("N must be a power of two");
  if ((NthRoot & (NthRoot - 1)) != 0) return utils::Error::New("NthRoot must be w power of two");
  const uint64_t mask = NthRoot - 1;
  const int L = BitLen(NthRoot) - 2;  // log2(NthRoot) - 1; <= 0 gives all-zero entries
  // N = 0 passes the power-of-two test and yields an empty table.
  std::vector<uint64_t> index(N > 0 ? static_cast<size_t>(N) : 0);
  for (size_t i = 0; i < index.size(); ++i) {
    // Output i holds the evaluation at psi^e, e = 2*bitrev(i) + 1; X -> X^g
    // sends it to the evaluation at psi^(g*e).
    const uint64_t e = 2 * utils::BitReverse64(static_cast<uint64_t>(i), L) + 1;
    // The mask works as a reduction mod NthRoot only because NthRoot is a power of two;
    // psi^NthRoot = 1.
    const uint64_t f = (GalEl * e) & mask;
    index[i] = utils::BitReverse64((f - 1) >> 1, L);
  }
  return index;
}

// Every sub-ring shares the degree and NthRoot of the first (newRingFromparametersLiteral enforces
// this), so one table serves all rows. The table is rebuilt on each call; callers that apply the
// same GalEl often can build it once and call AutomorphismNTTWithIndex.
void Ring::AutomorphismNTT(const Poly& polIn, uint64_t gen, Poly& polOut) const {
  const SubRing& s0 = *SubRings().front();
  utils::Result<std::vector<uint64_t>> index = AutomorphismNTTIndex(s0.N, s0.Table->NthRoot, gen);
  if (!index.Ok()) utils::Panic(index.Err().Message());
  AutomorphismNTTWithIndex(polIn, index.Value(), polOut);
}

namespace {

// out[i][j] <- in[i][index[j]] (or out += in[...] without reduction) for
// j < N and rows 0..level.
template <bool kAdd>
void Gather(const Ring& r, const char* op, const Poly& polIn, std::span<const uint64_t> index, Poly& polOut) {
  // The ring's level, not the polynomials' own levels, sets how many rows are permuted.
  const int level = r.Level();
  const auto N = static_cast<size_t>(r.N());
  NeedRows(op, polIn, level);
  NeedRows(op, polOut, level);
  NeedRowLength(op, polOut, level, N);
  NeedDistinct(op, polIn, polOut);
  if (index.size() < N) Panicf("cannot {}: index has {} entries but N = {}", op, index.size(), N);
  // Rather than demanding N words per input row, the smallest input row length is taken and every
  // index entry used is checked against it. This keeps each in[idx[t]] read in bounds even for
  // input rows longer than N, as in FoldStandardToConjugateInvariant.
  size_t inLen = SIZE_MAX;
  for (int i = 0; i <= level; ++i) inLen = std::min(inLen, polIn.Row(i).size());
  const uint64_t maxIndex = N == 0 ? 0 : *std::max_element(index.begin(), index.begin() + static_cast<ptrdiff_t>(N));
  if (N > 0 && maxIndex >= inLen) Panicf("cannot {}: index entry {} out of range [0, {})", op, maxIndex, inLen);
  const uint64_t* idx = index.data();
  for (int i = 0; i <= level; ++i) {
    const uint64_t* in = polIn.Row(i).data();
    uint64_t* out = polOut.Row(i).data();
    // The blocks of 8 do the same work as one flat loop over j; grouping changes only the grouping
    // of iterations, not the result.
    for (size_t j = 0; j < N; j += 8) {
      const size_t end = std::min(j + 8, N);
      for (size_t t = j; t < end; ++t) {
        if constexpr (kAdd) {
          // No modular reduction here: each call adds at most q - 1 to a word, so repeated
          // accumulation grows values past the modulus until the caller reduces them.
          out[t] += in[idx[t]];
        } else {
          out[t] = in[idx[t]];
        }
      }
    }
  }
}

}  // namespace

void Ring::AutomorphismNTTWithIndex(const Poly& polIn, std::span<const uint64_t> index, Poly& polOut) const {
  Gather<false>(*this, "AutomorphismNTTWithIndex", polIn, index, polOut);
}

void Ring::AutomorphismNTTWithIndexThenAddLazy(const Poly& polIn, std::span<const uint64_t> index,
                                               Poly& polOut) const {
  Gather<true>(*this, "AutomorphismNTTWithIndexThenAddLazy", polIn, index, polOut);
}

void Ring::Automorphism(const Poly& polIn, uint64_t gen, Poly& polOut) const {
  const int level = Level();
  const auto N = static_cast<uint64_t>(this->N());
  NeedRows("Automorphism", polIn, level);
  NeedRows("Automorphism", polOut, level);
  NeedRowLength("Automorphism", polIn, level, N);
  NeedRowLength("Automorphism", polOut, level, N);
  NeedDistinct("Automorphism", polIn, polOut);
  const auto& subs = SubRings();
  // Copies coefficient s to position d in every row, replacing it by q_i - v when the sign must
  // flip.
  auto put = [&](uint64_t d, uint64_t s, bool neg) {
    for (int i = 0; i <= level; ++i) {
      const uint64_t v = polIn.Row(i)[s];
      polOut.Row(i)[d] = neg ? subs[static_cast<size_t>(i)]->Modulus - v : v;
    }
  };
  switch (Type()) {
    case ring::Type::Standard: {
      const int logN = BitLen(N) - 1;
      for (uint64_t i = 0; i < N; ++i) {
        // gen * i may wrap mod 2^64, but 2N divides 2^64, so the low logN + 1 bits used for d and
        // the sign stay correct.
        const uint64_t e = gen * i;  // X^i -> X^(g*i), X^N = -1
        // The sign is the parity of floor(e / N). Example N = 8, gen = 3, i = 5: e = 15, d = 7,
        // bit 3 of 15 is set, so out[7] = -x_5, since X^15 = X^8 * X^7 = -X^7.
        put(e & (N - 1), i, ((e >> logN) & 1) != 0);
      }
      break;
    }
    case ring::Type::ConjugateInvariant: {
      // The N stored words stand for the degree-2N polynomial with x_j at
      // j < N, 0 at N and -x_(2N-j) at 2N - j.
      const uint64_t twoN = 2 * N;
      const int logTwoN = BitLen(twoN) - 1;
      // With gen odd, i -> gen*i mod 2N is a bijection, so each d < N is produced by exactly one i
      // and every output word is written once.
      for (uint64_t i = 0; i < twoN; ++i) {
        const uint64_t e = gen * i;
        const uint64_t d = e & (twoN - 1);
        // Only the first N positions are stored; targets at or above N belong to the implied
        // mirror half.
        if (d >= N) continue;
        bool neg = ((e >> logTwoN) & 1) != 0;
        uint64_t s = i;
        if (i >= N) {
          // The implied coefficient at i > N is -x_(2N-i). Example N = 4, gen = 3, i = 6: e = 18,
          // d = 2, bit 3 is clear, and flipping for the mirror gives out[2] = -x_2.
          neg = !neg;
          s = twoN - i;  // i = N never reaches here: g*N lands on N
        }
        put(d, s, neg);
      }
      break;
    }
  }
}

void Ring::UnfoldConjugateInvariantToStandard(const Poly& polyConjugateInvariant, Poly& polyStandard) const {
  // N comes from the input's row 0, not from the ring, so this works with a ring of either degree
  // as long as the row lengths match.
  const size_t N = polyConjugateInvariant.Coeffs.empty() ? 0 : polyConjugateInvariant.Row(0).size();
  const size_t stdN = polyStandard.Coeffs.empty() ? 0 : polyStandard.Row(0).size();
  if (2 * N != stdN)
    utils::Panic(
        "cannot UnfoldConjugateInvariantToStandard: degree mismatch: polyStandard must have twice the degree of "
        "polyConjugateInvariant");
  const int level = Level();
  NeedRows("UnfoldConjugateInvariantToStandard", polyConjugateInvariant, level);
  NeedRows("UnfoldConjugateInvariantToStandard", polyStandard, level);
  NeedRowLength("UnfoldConjugateInvariantToStandard", polyConjugateInvariant, level, N);
  NeedRowLength("UnfoldConjugateInvariantToStandard", polyStandard, level, 2 * N);
  for (int i = 0; i <= level; ++i) {
    const auto in = polyConjugateInvariant.Row(i);
    auto out = polyStandard.Row(i);
    std::copy(in.begin(), in.begin() + static_cast<ptrdiff_t>(N), out.begin());
    // Example N = 4: a row x0 x1 x2 x3 becomes x0 x1 x2 x3 x3 x2 x1 x0.
    for (size_t j = 0; j < N; ++j) out[N + j] = in[N - 1 - j];
  }
}

void Ring::FoldStandardToConjugateInvariant(const Poly& polyStandard, std::span<const uint64_t> permuteNTTIndexInv,
                                            Poly& polyConjugateInvariant) const {
  const size_t stdN = polyStandard.Coeffs.empty() ? 0 : polyStandard.Row(0).size();
  const size_t ciN = polyConjugateInvariant.Coeffs.empty() ? 0 : polyConjugateInvariant.Row(0).size();
  if (stdN != 2 * ciN)
    utils::Panic(
        "cannot FoldStandardToConjugateInvariant: Ring degree of polyStandard must be 2N and ring degree of "
        "polyConjugateInvariant must be N");
  const int level = Level();
  const auto N = static_cast<size_t>(this->N());
  // Only rows present in both the ring level and polyStandard are checked here; Gather inside
  // AutomorphismNTTWithIndex checks row counts, output lengths and index range itself.
  NeedRowLength("FoldStandardToConjugateInvariant", polyStandard, std::min(level, polyStandard.Level()), N);
  // Must come first: the addition below reads back the permuted words written here.
  AutomorphismNTTWithIndex(polyStandard, permuteNTTIndexInv, polyConjugateInvariant);
  for (int i = 0; i <= level; ++i) {
    const auto si = static_cast<size_t>(i);
    // Each word j ends as polyStandard[index[j]] + polyStandard[j] reduced mod q_i through the
    // sub-ring's Add.
    SubRings()[si]->Add(polyConjugateInvariant.Row(i).first(N), polyStandard.Row(i).first(N),
                        polyConjugateInvariant.Row(i).first(N));
  }
}

void Ring::PadDefaultRingToConjugateInvariant(const Poly& polyStandard, bool IsNTT, Poly& polyConjugateInvariant) const {
  const size_t N = polyStandard.Coeffs.empty() ? 0 : polyStandard.Row(0).size();
  const size_t outN = polyConjugateInvariant.Coeffs.empty() ? 0 : polyConjugateInvariant.Row(0).size();
  if (outN != 2 * N)
    utils::Panic(
        "cannot PadDefaultRingToConjugateInvariant: polyConjugateInvariant degree must be twice the one of "
        "polyStandard");
  const int level = Level();
  NeedRows("PadDefaultRingToConjugateInvariant", polyStandard, level);
  NeedRows("PadDefaultRingToConjugateInvariant", polyConjugateInvariant, level);
  NeedRowLength("PadDefaultRingToConjugateInvariant", polyStandard, level, N);
  NeedRowLength("PadDefaultRingToConjugateInvariant", polyConjugateInvariant, level, 2 * N);
  NeedDistinct("PadDefaultRingToConjugateInvariant", polyStandard, polyConjugateInvariant);
  // The N input words x followed by their mirror, read from the input (never
  // from entries already written): transformed domain out[N + j] =
  // x[N - 1 - j], as UnfoldConjugateInvariantToStandard writes it; coefficient
  // domain out[N] = 0 and out[2N - j] = -x[j], the degree-2N polynomial that
  // the N words of a conjugate-invariant polynomial stand for.
  for (int i = 0; i <= level; ++i) {
    const uint64_t q = SubRings()[static_cast<size_t>(i)]->Modulus;
    const auto in = polyStandard.Row(i);
    auto out = polyConjugateInvariant.Row(i);
    std::copy(in.begin(), in.begin() + static_cast<ptrdiff_t>(N), out.begin());
    if (IsNTT) {
      for (size_t j = 0; j < N; ++j) out[N + j] = in[N - 1 - j];
    } else if (N > 0) {
      // x_0 has no mirror partner, so the loop below starts at j = 1 and fills positions 2N - 1
      // down to N + 1. Example N = 4: x0 x1 x2 x3 becomes x0 x1 x2 x3 0 -x3 -x2 -x1.
      out[N] = 0;
      for (size_t j = 1; j < N; ++j) out[2 * N - j] = q - in[j];
    }
  }
}

}  // namespace pelorin::ring
