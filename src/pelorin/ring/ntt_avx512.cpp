// AVX-512 kernel (x86-64 with AVX-512F and AVX-512DQ, chosen at run time):
// the precomputed-quotient butterflies of ntt_shoup.cpp on eight
// coefficients at a time, word-identical to the reference.
//
// Per lane, for a root with plain value w and quotient w' = floor(w*2^64/q):
//   hi(V*w') from four 32x32->64 products, r = V*w - hi*q (low products),
//   plus q where lo(V*w') = 0 (reproduces the Montgomery lazy word).
//
// Passes over the row (N >= 16; smaller rows run the scalar formulas):
//   - stages of butterfly distance t >= 16 go two at a time (radix 4): the
//     four vectors at k, k + t/2, k + t, k + 3t/2 of a group take both
//     stages before they are stored; an odd stage count leaves one single
//     stage, run first (forward) or first after the tail (inverse);
//   - the four stages t = 8, 4, 2, 1 run on blocks of 16 coefficients held
//     in two registers, rearranged between stages by in-register shuffles
//     (lane layouts in detail/ntt_avx512_ops.hpp);
//   - the reduction of the full forward transform is folded into its last
//     pass, the scaling by NInv into the last pass of the inverse (for the
//     conjugate-invariant ring, the twist pass); the forward twist of that
//     ring is a pass of its own, before the stages.
// Every butterfly is the reference's on the same words; only the order of
// independent butterflies differs, so the outputs are identical.
#include "pelorin/ring/detail/ntt_kernel.hpp"
#include "pelorin/ring/detail/ntt_shoup_scalar.hpp"

#if defined(__x86_64__) && defined(__GNUC__)

#include "pelorin/ring/detail/ntt_avx512_ops.hpp"

namespace pelorin::ring::detail {
namespace {

using avx512::CSub;
using avx512::Idx;
using avx512::Load;
using avx512::Splat;
using avx512::Store;

// ---- scalar formulas (those of ntt_shoup.cpp), for N < 16 ----

inline uint64_t MulLazyS(uint64_t V, uint64_t w, uint64_t wq, uint64_t q) { return shoup::MulLazy(V, w, wq, q); }

inline void ButterflyS(uint64_t* x, uint64_t* y, uint64_t w, uint64_t wq, uint64_t q, bool reduce) {
  if (reduce) {
    shoup::Butterfly<true>(x, y, w, wq, q);
  } else {
    shoup::Butterfly<false>(x, y, w, wq, q);
  }
}

using shoup::InvButterfly;

inline void TwistS(const uint64_t* p1, uint64_t* p2, int N, const NTTParams& c) { shoup::Twist(p1, p2, N, c); }

// The whole forward transform on scalars (rows of 8 words); rootScale is 1
// (standard) or 2 (conjugate-invariant): stage t uses roots[rootScale*N/(2t) + j].
void ForwardSmall(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy, bool ci) {
  const int N = c.N;
  const uint64_t q = c.q;
  if (ci) {
    TwistS(p1, p2, N, c);
    p2[0] = p1[0];
  } else if (p1 != p2) {
    for (int j = 0; j < N; ++j) p2[j] = p1[j];
  }
  for (int t = N / 2; t >= 1; t /= 2) {
    const int groups = N / (2 * t), base = (ci ? 2 : 1) * groups;
    const bool red = ci ? ForwardReduceConjugateInvariant(N, N / t) : ForwardReduceStandard(N, groups);
    for (int j = 0; j < groups; ++j) {
      uint64_t* x = p2 + 2 * t * j;
      for (int k = 0; k < t; ++k) ButterflyS(x + k, x + t + k, c.rootsPlain[base + j], c.rootsQuot[base + j], q, red);
    }
  }
  if (!lazy)
    for (int j = 0; j < N; ++j) p2[j] = BRedAdd(p2[j], q, c.bred);
}

void BackwardSmall(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy, bool ci) {
  const int N = c.N;
  const uint64_t q = c.q;
  if (p1 != p2) {
    for (int j = 0; j < N; ++j) p2[j] = p1[j];
  }
  for (int t = 1; t < N; t *= 2) {
    const int g = N / (2 * t), base = (ci ? 2 : 1) * g;
    for (int i = 0; i < g; ++i) {
      uint64_t* x = p2 + 2 * t * i;
      for (int k = 0; k < t; ++k) InvButterfly(x + k, x + t + k, c.rootsPlain[base + i], c.rootsQuot[base + i], q);
    }
  }
  if (ci) {
    TwistS(p2, p2, N, c);
    p2[0] = CRed(2 * p2[0], q);
  }
  // Standard rows below 16 words keep the lazy word; conjugate-invariant rows
  // follow the flag.
  for (int j = 0; j < N; ++j) {
    const uint64_t r = MulLazyS(p2[j], c.nInvPlain, c.nInvQuot, q);
    p2[j] = lazy ? r : CRed(r, q);
  }
}

// ---- vector formulas ----

struct Hi {
  __m512i hi;
  __mmask8 loZero;  // lanes where the low word of the product is 0
};

// hi(a*b) and lo(a*b) == 0 from the four 32x32->64 products of the halves:
//   s = hl + hi32(ll)           (no carry out: at most (2^32-1)*2^32)
//   u = lh + lo32(s)            (likewise)
//   hi = hh + hi32(s) + hi32(u),  lo = lo32(u)*2^32 + lo32(ll)
// so lo = 0 exactly when the low halves of u and ll are both 0.
MORVEL_AVX512 inline Hi MulHiV(__m512i a, __m512i b) {
  const __m512i m32 = _mm512_set1_epi64(0xffffffffLL);
  const __m512i ah = _mm512_srli_epi64(a, 32), bh = _mm512_srli_epi64(b, 32);
  const __m512i ll = _mm512_mul_epu32(a, b);
  const __m512i lh = _mm512_mul_epu32(a, bh);
  const __m512i hl = _mm512_mul_epu32(ah, b);
  const __m512i hh = _mm512_mul_epu32(ah, bh);
  const __m512i s = _mm512_add_epi64(hl, _mm512_srli_epi64(ll, 32));
  const __m512i u = _mm512_add_epi64(lh, _mm512_and_si512(s, m32));
  const __m512i hi = _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(s, 32)), _mm512_srli_epi64(u, 32));
  return {hi, _mm512_testn_epi64_mask(_mm512_or_si512(u, ll), m32)};
}

// Lazy product V*w mod q in [0, 2q), the reference's word.
MORVEL_AVX512 inline __m512i MulLazyV(__m512i V, __m512i w, __m512i wq, __m512i q) {
  const Hi h = MulHiV(V, wq);
  const __m512i r = _mm512_sub_epi64(_mm512_mullo_epi64(V, w), _mm512_mullo_epi64(h.hi, q));
  return _mm512_mask_add_epi64(r, h.loZero, r, q);
}

// A root vector and its quotients.
struct Root {
  __m512i w, wq;
};

// Modulus constants of one transform.
struct Mod {
  __m512i q, q2, q4;
  __m512i q8;      // 8q, or 0 when 8q does not fit in a word (see ReduceOutputs)
  __m512i u0;      // high word of floor(2^128/q)
  Root nInv;       // the scaling factor of the inverse
};

MORVEL_AVX512 inline Mod MakeMod(const NTTParams& c) {
  const uint64_t q8 = c.q < (uint64_t{1} << 61) ? 8 * c.q : 0;
  return {Splat(c.q), Splat(2 * c.q), Splat(4 * c.q), Splat(q8), Splat(c.bred[0]),
          {Splat(c.nInvPlain), Splat(c.nInvQuot)}};
}

// Roots of one group on every lane, and of 2, 4 or 8 consecutive groups on
// lanes {0,0,0,0,1,1,1,1}, {0,0,1,1,2,2,3,3} and {0..7}.
MORVEL_AVX512 inline Root Roots1(const NTTParams& c, int i) { return {Splat(c.rootsPlain[i]), Splat(c.rootsQuot[i])}; }
MORVEL_AVX512 inline Root Roots2(const NTTParams& c, int i) {
  return {avx512::Spread2(c.rootsPlain + i), avx512::Spread2(c.rootsQuot + i)};
}
MORVEL_AVX512 inline Root Roots4(const NTTParams& c, int i) {
  return {avx512::Spread4(c.rootsPlain + i), avx512::Spread4(c.rootsQuot + i)};
}
MORVEL_AVX512 inline Root Roots8(const NTTParams& c, int i) { return {Load(c.rootsPlain + i), Load(c.rootsQuot + i)}; }

// Forward (Cooley-Tukey) butterfly on registers. r4 is 4q on stages that
// reduce U and 0 on the others.
MORVEL_AVX512 inline void Fwd(__m512i& X, __m512i& Y, const Root& w, const Mod& m, __m512i r4) {
  const __m512i U = CSub(X, r4);
  const __m512i T = MulLazyV(Y, w.w, w.wq, m.q);
  X = _mm512_add_epi64(U, T);
  Y = _mm512_sub_epi64(_mm512_add_epi64(U, m.q2), T);
}

// Inverse (Gentleman-Sande) butterfly on registers.
MORVEL_AVX512 inline void Inv(__m512i& X, __m512i& Y, const Root& w, const Mod& m) {
  const __m512i U = X, V = Y;
  X = CSub(_mm512_add_epi64(U, V), m.q2);
  Y = MulLazyV(_mm512_sub_epi64(_mm512_add_epi64(U, m.q4), V), w.w, w.wq, m.q);
}

// x mod q (BRedAdd).
MORVEL_AVX512 inline __m512i ReduceV(__m512i x, const Mod& m) {
  const __m512i r = _mm512_sub_epi64(x, _mm512_mullo_epi64(MulHiV(x, m.u0).hi, m.q));
  return CSub(r, m.q);
}

// X, Y mod q. Words of the last forward stage stay below 8q when the inputs
// are below 4q (6q in the standard ring): then three conditional subtractions
// reach the canonical residue; any vector with a lane at 8q or above (inputs
// beyond 4q, or m.q8 = 0) takes ReduceV. Both give the unique residue, so the
// words are the reference's either way.
MORVEL_AVX512 inline void ReduceOutputs(__m512i& X, __m512i& Y, const Mod& m) {
  if ((_mm512_cmpge_epu64_mask(X, m.q8) | _mm512_cmpge_epu64_mask(Y, m.q8)) == 0) {
    X = CSub(CSub(CSub(X, m.q4), m.q2), m.q);
    Y = CSub(CSub(CSub(Y, m.q4), m.q2), m.q);
  } else {
    X = ReduceV(X, m);
    Y = ReduceV(Y, m);
  }
}

// x*NInv mod q: lazy (the MRedLazy word) or canonical.
template <bool kLazy>
MORVEL_AVX512 inline __m512i ScaleV(__m512i x, const Mod& m) {
  const __m512i r = MulLazyV(x, m.nInv.w, m.nInv.wq, m.q);
  return kLazy ? r : CSub(r, m.q);
}

// Lanes in reverse order.
MORVEL_AVX512 inline __m512i Reverse(__m512i x) { return _mm512_permutexvar_epi64(Idx(7, 6, 5, 4, 3, 2, 1, 0), x); }

// Reduce-flag vector of forward stage t (4q or 0).
MORVEL_AVX512 inline __m512i ForwardFlag(int N, int t, bool ci, const Mod& m) {
  const bool red = ci ? ForwardReduceConjugateInvariant(N, N / t) : ForwardReduceStandard(N, N / (2 * t));
  return red ? m.q4 : _mm512_setzero_si512();
}

// ---- forward passes (stage t: groups j = 0..N/(2t)-1, root rootScale*N/(2t) + j) ----

// x_j <- x_j + 2q - c*x_{N-j} for j = 1..N-1 and x_0 unchanged (p2 may be p1).
// Blocks of eight j from 1 to N/2 meet their mirrors N-j; the last block
// ends on the middle word, which pairs with itself and is written twice
// with the same value.
template <int kScale>  // 0: no scaling; 1: lazy NInv; 2: full NInv
MORVEL_AVX512 void TwistV(const uint64_t* p1, uint64_t* p2, int N, const NTTParams& c, const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const Root w = Roots1(c, 1);
  for (int j = 1; j < N / 2; j += 8) {
    const __m512i a = Load(p1 + j), b = Reverse(Load(p1 + N - j - 7));
    __m512i x = _mm512_sub_epi64(_mm512_add_epi64(a, m.q2), MulLazyV(b, w.w, w.wq, m.q));
    __m512i y = _mm512_sub_epi64(_mm512_add_epi64(b, m.q2), MulLazyV(a, w.w, w.wq, m.q));
    if constexpr (kScale != 0) {
      x = ScaleV<kScale == 1>(x, m);
      y = ScaleV<kScale == 1>(y, m);
    }
    Store(p2 + j, x);
    Store(p2 + N - j - 7, Reverse(y));
  }
}

// One stage of distance t >= 8 from src into dst (same positions).
MORVEL_AVX512 void ForwardStage(const uint64_t* src, uint64_t* dst, int N, int t, int rootScale, const NTTParams& c,
                                const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const int groups = N / (2 * t);
  const __m512i r4 = ForwardFlag(N, t, rootScale == 2, m);
  for (int j = 0; j < groups; ++j) {
    const Root w = Roots1(c, rootScale * groups + j);
    const int o = 2 * t * j;
    for (int k = o; k < o + t; k += 8) {
      __m512i X = Load(src + k), Y = Load(src + k + t);
      Fwd(X, Y, w, m, r4);
      Store(dst + k, X);
      Store(dst + k + t, Y);
    }
  }
}

// Stages t and t/2 (t >= 32) from src into dst.
MORVEL_AVX512 void ForwardPair(const uint64_t* src, uint64_t* dst, int N, int t, int rootScale, const NTTParams& c,
                               const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const int groups = N / (2 * t), h = t / 2;
  const bool ci = rootScale == 2;
  const __m512i ra = ForwardFlag(N, t, ci, m), rb = ForwardFlag(N, h, ci, m);
  const int baseA = rootScale * groups, baseB = 2 * baseA;
  for (int j = 0; j < groups; ++j) {
    const Root wa = Roots1(c, baseA + j), wb0 = Roots1(c, baseB + 2 * j), wb1 = Roots1(c, baseB + 2 * j + 1);
    const int o = 2 * t * j;
    for (int k = o; k < o + h; k += 8) {
      __m512i x0 = Load(src + k), x1 = Load(src + k + h), x2 = Load(src + k + t), x3 = Load(src + k + t + h);
      Fwd(x0, x2, wa, m, ra);
      Fwd(x1, x3, wa, m, ra);
      Fwd(x0, x1, wb0, m, rb);
      Fwd(x2, x3, wb1, m, rb);
      Store(dst + k, x0);
      Store(dst + k + h, x1);
      Store(dst + k + t, x2);
      Store(dst + k + t + h, x3);
    }
  }
}

// Stages t = 8, 4, 2, 1 on blocks of 16 words, in the lane layouts of
// detail/ntt_avx512_ops.hpp. kFull reduces every output word (as BRedAdd
// does) before the store.
template <bool kFull>
MORVEL_AVX512 void ForwardTail(const uint64_t* src, uint64_t* dst, int N, int rootScale, const NTTParams& c,
                               const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const bool ci = rootScale == 2;
  const __m512i r8 = ForwardFlag(N, 8, ci, m), r4 = ForwardFlag(N, 4, ci, m);
  const __m512i r2 = ForwardFlag(N, 2, ci, m), r1 = ForwardFlag(N, 1, ci, m);
  const int b8 = rootScale * N / 16, b4 = 2 * b8, b2 = 4 * b8, b1 = 8 * b8;
  for (int b = 0; b < N / 16; ++b) {
    __m512i X = Load(src + 16 * b), Y = Load(src + 16 * b + 8);
    Fwd(X, Y, Roots1(c, b8 + b), m, r8);
    avx512::Layout8To4(X, Y);
    Fwd(X, Y, Roots2(c, b4 + 2 * b), m, r4);
    avx512::Layout4To2(X, Y);
    Fwd(X, Y, Roots4(c, b2 + 4 * b), m, r2);
    avx512::Layout2To1(X, Y);
    Fwd(X, Y, Roots8(c, b1 + 8 * b), m, r1);
    if constexpr (kFull) ReduceOutputs(X, Y, m);
    avx512::Layout1ToWords(X, Y);
    Store(dst + 16 * b, X);
    Store(dst + 16 * b + 8, Y);
  }
}

// Forward transform, N >= 16. Conjugate-invariant rows are twisted first
// (into p2) and use roots[2*N/(2t) + j].
MORVEL_AVX512 void Forward(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy, bool ci) {
  const int N = c.N, rootScale = ci ? 2 : 1;
  const Mod m = MakeMod(c);
  const uint64_t* src = p1;
  if (ci) {
    const uint64_t x0 = p1[0];
    TwistV<0>(p1, p2, N, c, m);
    p2[0] = x0;
    src = p2;
  }
  int stages = 0;  // stages with t >= 16
  for (int t = N / 2; t >= 16; t /= 2) ++stages;
  int t = N / 2;
  if (stages & 1) {
    ForwardStage(src, p2, N, t, rootScale, c, m);
    src = p2;
    t /= 2;
  }
  for (; t >= 32; t /= 4) {
    ForwardPair(src, p2, N, t, rootScale, c, m);
    src = p2;
  }
  if (lazy)
    ForwardTail<false>(src, p2, N, rootScale, c, m);
  else
    ForwardTail<true>(src, p2, N, rootScale, c, m);
}

// ---- inverse passes (stage t: groups i = 0..N/(2t)-1, root rootScale*N/(2t) + i) ----

// One stage of distance t >= 8 in place; kScale as in TwistV.
template <int kScale>
MORVEL_AVX512 void InverseStage(uint64_t* p, int N, int t, int rootScale, const NTTParams& c, const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const int g = N / (2 * t);
  for (int i = 0; i < g; ++i) {
    const Root w = Roots1(c, rootScale * g + i);
    const int o = 2 * t * i;
    for (int k = o; k < o + t; k += 8) {
      __m512i X = Load(p + k), Y = Load(p + k + t);
      Inv(X, Y, w, m);
      if constexpr (kScale != 0) {
        X = ScaleV<kScale == 1>(X, m);
        Y = ScaleV<kScale == 1>(Y, m);
      }
      Store(p + k, X);
      Store(p + k + t, Y);
    }
  }
}

// Stages t and 2t (t >= 16) in place: group i of stage 2t holds groups 2i and
// 2i+1 of stage t.
template <int kScale>
MORVEL_AVX512 void InversePair(uint64_t* p, int N, int t, int rootScale, const NTTParams& c, const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const int g = N / (4 * t);  // groups of stage 2t
  const int baseA = rootScale * 2 * g, baseB = rootScale * g;
  for (int i = 0; i < g; ++i) {
    const Root wa0 = Roots1(c, baseA + 2 * i), wa1 = Roots1(c, baseA + 2 * i + 1), wb = Roots1(c, baseB + i);
    const int o = 4 * t * i;
    for (int k = o; k < o + t; k += 8) {
      __m512i x0 = Load(p + k), x1 = Load(p + k + t), x2 = Load(p + k + 2 * t), x3 = Load(p + k + 3 * t);
      Inv(x0, x1, wa0, m);
      Inv(x2, x3, wa1, m);
      Inv(x0, x2, wb, m);
      Inv(x1, x3, wb, m);
      if constexpr (kScale != 0) {
        x0 = ScaleV<kScale == 1>(x0, m);
        x1 = ScaleV<kScale == 1>(x1, m);
        x2 = ScaleV<kScale == 1>(x2, m);
        x3 = ScaleV<kScale == 1>(x3, m);
      }
      Store(p + k, x0);
      Store(p + k + t, x1);
      Store(p + k + 2 * t, x2);
      Store(p + k + 3 * t, x3);
    }
  }
}

// Stages t = 1, 2, 4, 8 on blocks of 16 words from src into dst, the lane
// layouts of ForwardTail in reverse order.
template <int kScale>
MORVEL_AVX512 void InverseTail(const uint64_t* src, uint64_t* dst, int N, int rootScale, const NTTParams& c,
                               const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const int b8 = rootScale * N / 16, b4 = 2 * b8, b2 = 4 * b8, b1 = 8 * b8;
  for (int b = 0; b < N / 16; ++b) {
    __m512i X = Load(src + 16 * b), Y = Load(src + 16 * b + 8);
    avx512::WordsToLayout1(X, Y);
    Inv(X, Y, Roots8(c, b1 + 8 * b), m);
    avx512::Layout1To2(X, Y);
    Inv(X, Y, Roots4(c, b2 + 4 * b), m);
    avx512::Layout2To4(X, Y);
    Inv(X, Y, Roots2(c, b4 + 2 * b), m);
    avx512::Layout4To8(X, Y);
    Inv(X, Y, Roots1(c, b8 + b), m);
    if constexpr (kScale != 0) {
      X = ScaleV<kScale == 1>(X, m);
      Y = ScaleV<kScale == 1>(Y, m);
    }
    Store(dst + 16 * b, X);
    Store(dst + 16 * b + 8, Y);
  }
}

// Inverse core for N >= 16 with the scaling (kScale) folded into the last
// stage.
template <int kScale>
MORVEL_AVX512 void InverseCore(const uint64_t* p1, uint64_t* p2, int N, int rootScale, const NTTParams& c,
                               const Mod& m) {
  int stages = 0;  // stages with t >= 16
  for (int t = 16; t < N; t *= 2) ++stages;
  if (stages == 0) {
    InverseTail<kScale>(p1, p2, N, rootScale, c, m);
    return;
  }
  InverseTail<0>(p1, p2, N, rootScale, c, m);
  int t = 16;
  if (stages & 1) {
    if (stages == 1) {
      InverseStage<kScale>(p2, N, t, rootScale, c, m);
      return;
    }
    InverseStage<0>(p2, N, t, rootScale, c, m);
    t *= 2;
  }
  for (; 4 * t < N; t *= 4) InversePair<0>(p2, N, t, rootScale, c, m);
  InversePair<kScale>(p2, N, t, rootScale, c, m);
}

MORVEL_AVX512 void ForwardStandard(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  if (c.N < 16) return ForwardSmall(p1, p2, c, lazy, false);
  Forward(p1, p2, c, lazy, false);
}

MORVEL_AVX512 void ForwardConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  if (c.N < 16) return ForwardSmall(p1, p2, c, lazy, true);
  Forward(p1, p2, c, lazy, true);
}

// The standard inverse of 16 words or more always ends canonical.
MORVEL_AVX512 void BackwardStandard(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  if (c.N < 16) return BackwardSmall(p1, p2, c, lazy, false);
  InverseCore<2>(p1, p2, c.N, 1, c, MakeMod(c));
}

// Inverse core, then the twist with the scaling folded in; x_0 is doubled
// (mod q) and scaled on its own.
MORVEL_AVX512 void BackwardConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  const int N = c.N;
  if (N < 16) return BackwardSmall(p1, p2, c, lazy, true);
  const Mod m = MakeMod(c);
  InverseCore<0>(p1, p2, N, 2, c, m);
  const uint64_t q = c.q;
  const uint64_t x0 = MulLazyS(CRed(2 * p2[0], q), c.nInvPlain, c.nInvQuot, q);
  if (lazy)
    TwistV<1>(p2, p2, N, c, m);
  else
    TwistV<2>(p2, p2, N, c, m);
  p2[0] = lazy ? x0 : CRed(x0, q);
}

constexpr NTTKernel kAvx512{"avx512", ForwardStandard, BackwardStandard, ForwardConjugateInvariant,
                            BackwardConjugateInvariant, true};

}  // namespace

const NTTKernel* Avx512NTTKernel() { return &kAvx512; }

}  // namespace pelorin::ring::detail

#else

namespace pelorin::ring::detail {
const NTTKernel* Avx512NTTKernel() { return nullptr; }
}  // namespace pelorin::ring::detail

#endif
