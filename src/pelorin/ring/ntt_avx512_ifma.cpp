// AVX-512 IFMA kernel (x86-64 with AVX-512F/DQ and AVX-512 IFMA, chosen at
// run time): the transforms whose outputs are canonical, for moduli below
// 2^50, with 52-bit precomputed-quotient butterflies; every other call goes
// to the AVX-512 kernel (ntt_avx512.cpp).
//
// With q < 2^50 every word below stays below 2^52, the operand width of the
// 52-bit multiply-add instructions. For a root w < q and its quotient
// w' = floor(w*2^52/q) (the 64-bit quotient of the tables shifted right by
// 12: floor(floor(x)/2^12) = floor(x/2^12)), and V < 2^52:
//   h = hi52(V*w'),  r = V*w - h*q  in [0, 2q)
// (V*w/q - h < V/2^52 + 1 <= 2), computed modulo 2^52 as
// lo52(V*w) + lo52(h*(2^52 - q)), masked to 52 bits.
// Butterflies (Harvey; x mod' c is x - c when x >= c, else x): forward on
// words in [0, 4q),
//   U = X mod' 2q,  T = r(Y),  (X, Y) <- (U + T, U + 2q - T)   in [0, 4q);
// below 2^49 (8q < 2^52) the forward instead takes U = X mod' 4q on the
// stages of even number only (U = X on the others): words below 6q after a
// reducing stage, below 8q after the others. Inverse on words in [0, 2q),
//   X <- (U + V) mod' 2q,  Y <- r(U + 2q - V)                   in [0, 2q).
// These intermediate words differ from the reference's, so the kernel only
// takes the calls whose outputs are fully reduced (and therefore unique):
// the full standard forward transform of N >= 16 words below 4q and the
// standard inverse of N >= 16 words below 2q (lazy or not: both end
// canonical). A vector scan checks the input range first; any other call,
// conjugate-invariant rows and q >= 2^50 run the AVX-512 kernel.
//
// The passes are those of the AVX-512 kernel: stages of distance t >= 16 two
// at a time, the four last stages in registers on blocks of 16 words; the
// final reduction (forward) or the scaling by NInv (inverse) is folded into
// the last pass.
#include "pelorin/ring/detail/ntt_kernel.hpp"

#if defined(__x86_64__) && defined(__GNUC__)

#include "pelorin/ring/detail/ntt_avx512_ops.hpp"

#define MORVEL_AVX512_IFMA __attribute__((target("avx512f,avx512dq,avx512ifma")))

namespace pelorin::ring::detail {
namespace {

using avx512::CSub;
using avx512::Load;
using avx512::Splat;
using avx512::Store;

constexpr uint64_t kModulusBound = uint64_t{1} << 50;
constexpr uint64_t kLazyModulusBound = uint64_t{1} << 49;  // the forward's second schedule
constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;

// A root vector: plain values and their 52-bit quotients.
struct Root {
  __m512i w, wq;
};

struct Mod {
  __m512i q, q2, q4, qNeg, mask;  // qNeg = 2^52 - q
  __m512i red;                     // the forward's U reduction: 2q, or 4q below 2^49
  Root nInv;
};

MORVEL_AVX512_IFMA inline __m512i Quot52(__m512i wq64) { return _mm512_srli_epi64(wq64, 12); }

MORVEL_AVX512_IFMA inline Mod MakeMod(const NTTParams& c) {
  return {Splat(c.q),
          Splat(2 * c.q),
          Splat(4 * c.q),
          Splat((uint64_t{1} << 52) - c.q),
          Splat(kMask52),
          Splat(c.q < kLazyModulusBound ? 4 * c.q : 2 * c.q),
          {Splat(c.nInvPlain), Splat(c.nInvQuot >> 12)}};
}

// Roots of one group on every lane; of 2, 4 or 8 consecutive groups in the
// lane layouts of the last stages.
MORVEL_AVX512_IFMA inline Root Roots1(const NTTParams& c, int i) {
  return {Splat(c.rootsPlain[i]), Splat(c.rootsQuot[i] >> 12)};
}
MORVEL_AVX512_IFMA inline Root Roots2(const NTTParams& c, int i) {
  return {avx512::Spread2(c.rootsPlain + i), Quot52(avx512::Spread2(c.rootsQuot + i))};
}
MORVEL_AVX512_IFMA inline Root Roots4(const NTTParams& c, int i) {
  return {avx512::Spread4(c.rootsPlain + i), Quot52(avx512::Spread4(c.rootsQuot + i))};
}
MORVEL_AVX512_IFMA inline Root Roots8(const NTTParams& c, int i) {
  return {Load(c.rootsPlain + i), Quot52(Load(c.rootsQuot + i))};
}

// V*w mod q in [0, 2q) for V < 2^52.
MORVEL_AVX512_IFMA inline __m512i Mul(__m512i V, const Root& w, const Mod& m) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i h = _mm512_madd52hi_epu64(zero, V, w.wq);
  const __m512i lo = _mm512_madd52lo_epu64(zero, V, w.w);
  return _mm512_and_si512(_mm512_madd52lo_epu64(lo, h, m.qNeg), m.mask);
}

// kReduce: U = X mod' m.red, else U = X.
template <bool kReduce>
MORVEL_AVX512_IFMA inline void Fwd(__m512i& X, __m512i& Y, const Root& w, const Mod& m) {
  const __m512i U = kReduce ? CSub(X, m.red) : X;
  const __m512i T = Mul(Y, w, m);
  X = _mm512_add_epi64(U, T);
  Y = _mm512_add_epi64(_mm512_sub_epi64(U, T), m.q2);
}

MORVEL_AVX512_IFMA inline void Inv(__m512i& X, __m512i& Y, const Root& w, const Mod& m) {
  const __m512i U = X, V = Y;
  X = CSub(_mm512_add_epi64(U, V), m.q2);
  Y = Mul(_mm512_sub_epi64(_mm512_add_epi64(U, m.q2), V), w, m);
}

// [0, 8q) -> [0, q).
MORVEL_AVX512_IFMA inline __m512i Canonical(__m512i x, const Mod& m) {
  return CSub(CSub(CSub(x, m.q4), m.q2), m.q);
}

// x*NInv mod q, canonical, for x < 2^52.
MORVEL_AVX512_IFMA inline __m512i Scale(__m512i x, const Mod& m) { return CSub(Mul(x, m.nInv, m), m.q); }

// Every word of p[0..N) is below bound (N a multiple of 16).
MORVEL_AVX512_IFMA bool AllBelow(const uint64_t* p, int N, uint64_t bound) {
  __m512i a = _mm512_setzero_si512(), b = a;
  for (int i = 0; i < N; i += 16) {
    a = _mm512_max_epu64(a, Load(p + i));
    b = _mm512_max_epu64(b, Load(p + i + 8));
  }
  const __m512i B = Splat(bound);
  return (_mm512_cmpge_epu64_mask(a, B) | _mm512_cmpge_epu64_mask(b, B)) == 0;
}

// ---- forward (stage t: groups j = 0..N/(2t)-1, root N/(2t) + j) ----

// The reduce flags below are those of one of the two schedules (see Forward).

// One stage of distance t >= 16 from src into dst.
template <bool kReduce>
MORVEL_AVX512_IFMA void ForwardStage(const uint64_t* src, uint64_t* dst, int N, int t, const NTTParams& c,
                                     const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const int groups = N / (2 * t);
  for (int j = 0; j < groups; ++j) {
    const Root w = Roots1(c, groups + j);
    const int o = 2 * t * j;
    for (int k = o; k < o + t; k += 8) {
      __m512i X = Load(src + k), Y = Load(src + k + t);
      Fwd<kReduce>(X, Y, w, m);
      Store(dst + k, X);
      Store(dst + k + t, Y);
    }
  }
}

// Stages t and t/2 (t >= 32) from src into dst.
template <bool kA, bool kB>
MORVEL_AVX512_IFMA void ForwardPair(const uint64_t* src, uint64_t* dst, int N, int t, const NTTParams& c,
                                    const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const int groups = N / (2 * t), h = t / 2;
  for (int j = 0; j < groups; ++j) {
    const Root wa = Roots1(c, groups + j), wb0 = Roots1(c, 2 * groups + 2 * j), wb1 = Roots1(c, 2 * groups + 2 * j + 1);
    const int o = 2 * t * j;
    for (int k = o; k < o + h; k += 8) {
      __m512i x0 = Load(src + k), x1 = Load(src + k + h), x2 = Load(src + k + t), x3 = Load(src + k + t + h);
      Fwd<kA>(x0, x2, wa, m);
      Fwd<kA>(x1, x3, wa, m);
      Fwd<kB>(x0, x1, wb0, m);
      Fwd<kB>(x2, x3, wb1, m);
      Store(dst + k, x0);
      Store(dst + k + h, x1);
      Store(dst + k + t, x2);
      Store(dst + k + t + h, x3);
    }
  }
}

// Stages t = 8, 4, 2, 1 and the reduction to [0, q), from src into dst.
template <bool k8, bool k4, bool k2, bool k1>
MORVEL_AVX512_IFMA void ForwardTail(const uint64_t* src, uint64_t* dst, int N, const NTTParams& c, const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const int b8 = N / 16, b4 = 2 * b8, b2 = 4 * b8, b1 = 8 * b8;
  for (int b = 0; b < N / 16; ++b) {
    __m512i X = Load(src + 16 * b), Y = Load(src + 16 * b + 8);
    Fwd<k8>(X, Y, Roots1(c, b8 + b), m);
    avx512::Layout8To4(X, Y);
    Fwd<k4>(X, Y, Roots2(c, b4 + 2 * b), m);
    avx512::Layout4To2(X, Y);
    Fwd<k2>(X, Y, Roots4(c, b2 + 4 * b), m);
    avx512::Layout2To1(X, Y);
    Fwd<k1>(X, Y, Roots8(c, b1 + 8 * b), m);
    X = Canonical(X, m);
    Y = Canonical(Y, m);
    avx512::Layout1ToWords(X, Y);
    Store(dst + 16 * b, X);
    Store(dst + 16 * b + 8, Y);
  }
}

// Every stage reduces U by 2q (q >= 2^49), or (q < 2^49) the stages of even
// number reduce it by 4q: stage 1 is the single stage when the count of
// stages with t >= 16 is odd, else the first of a pair.
MORVEL_AVX512_IFMA void Forward(const uint64_t* p1, uint64_t* p2, const NTTParams& c) {
  const int N = c.N;
  const Mod m = MakeMod(c);
  const bool lazy = c.q < kLazyModulusBound;
  const uint64_t* src = p1;
  int stages = 0;  // stages with t >= 16
  for (int t = N / 2; t >= 16; t /= 2) ++stages;
  const bool odd = (stages & 1) != 0;
  int t = N / 2;
  if (odd) {
    if (lazy)
      ForwardStage<false>(src, p2, N, t, c, m);
    else
      ForwardStage<true>(src, p2, N, t, c, m);
    src = p2;
    t /= 2;
  }
  for (; t >= 32; t /= 4) {
    if (!lazy)
      ForwardPair<true, true>(src, p2, N, t, c, m);
    else if (odd)
      ForwardPair<true, false>(src, p2, N, t, c, m);
    else
      ForwardPair<false, true>(src, p2, N, t, c, m);
    src = p2;
  }
  if (!lazy)
    ForwardTail<true, true, true, true>(src, p2, N, c, m);
  else if (odd)
    ForwardTail<true, false, true, false>(src, p2, N, c, m);
  else
    ForwardTail<false, true, false, true>(src, p2, N, c, m);
}

// ---- inverse (stage t: groups i = 0..N/(2t)-1, root N/(2t) + i) ----

// Stages t = 1, 2, 4, 8 from src into dst; kScale scales by NInv.
template <bool kScale>
MORVEL_AVX512_IFMA void InverseTail(const uint64_t* src, uint64_t* dst, int N, const NTTParams& c, const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const int b8 = N / 16, b4 = 2 * b8, b2 = 4 * b8, b1 = 8 * b8;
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
    if constexpr (kScale) {
      X = Scale(X, m);
      Y = Scale(Y, m);
    }
    Store(dst + 16 * b, X);
    Store(dst + 16 * b + 8, Y);
  }
}

// One stage of distance t >= 16 in place.
template <bool kScale>
MORVEL_AVX512_IFMA void InverseStage(uint64_t* p, int N, int t, const NTTParams& c, const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const int g = N / (2 * t);
  for (int i = 0; i < g; ++i) {
    const Root w = Roots1(c, g + i);
    const int o = 2 * t * i;
    for (int k = o; k < o + t; k += 8) {
      __m512i X = Load(p + k), Y = Load(p + k + t);
      Inv(X, Y, w, m);
      if constexpr (kScale) {
        X = Scale(X, m);
        Y = Scale(Y, m);
      }
      Store(p + k, X);
      Store(p + k + t, Y);
    }
  }
}

// Stages t and 2t (t >= 16) in place.
template <bool kScale>
MORVEL_AVX512_IFMA void InversePair(uint64_t* p, int N, int t, const NTTParams& c, const Mod& mIn) {
  const Mod m = mIn;  // a local copy: stores to the row cannot alias it
  const int g = N / (4 * t);  // groups of stage 2t
  for (int i = 0; i < g; ++i) {
    const Root wa0 = Roots1(c, 2 * g + 2 * i), wa1 = Roots1(c, 2 * g + 2 * i + 1), wb = Roots1(c, g + i);
    const int o = 4 * t * i;
    for (int k = o; k < o + t; k += 8) {
      __m512i x0 = Load(p + k), x1 = Load(p + k + t), x2 = Load(p + k + 2 * t), x3 = Load(p + k + 3 * t);
      Inv(x0, x1, wa0, m);
      Inv(x2, x3, wa1, m);
      Inv(x0, x2, wb, m);
      Inv(x1, x3, wb, m);
      if constexpr (kScale) {
        x0 = Scale(x0, m);
        x1 = Scale(x1, m);
        x2 = Scale(x2, m);
        x3 = Scale(x3, m);
      }
      Store(p + k, x0);
      Store(p + k + t, x1);
      Store(p + k + 2 * t, x2);
      Store(p + k + 3 * t, x3);
    }
  }
}

MORVEL_AVX512_IFMA void Inverse(const uint64_t* p1, uint64_t* p2, const NTTParams& c) {
  const int N = c.N;
  const Mod m = MakeMod(c);
  int stages = 0;  // stages with t >= 16
  for (int t = 16; t < N; t *= 2) ++stages;
  if (stages == 0) {
    InverseTail<true>(p1, p2, N, c, m);
    return;
  }
  InverseTail<false>(p1, p2, N, c, m);
  int t = 16;
  if (stages & 1) {
    if (stages == 1) {
      InverseStage<true>(p2, N, t, c, m);
      return;
    }
    InverseStage<false>(p2, N, t, c, m);
    t *= 2;
  }
  for (; 4 * t < N; t *= 4) InversePair<false>(p2, N, t, c, m);
  InversePair<true>(p2, N, t, c, m);
}

// This kernel's butterflies apply: q < 2^50, N >= 16 and every input word
// below bound.
bool Takes(const uint64_t* p1, const NTTParams& c, uint64_t bound) {
  return c.q < kModulusBound && c.N >= 16 && AllBelow(p1, c.N, bound);
}

void ForwardStandard(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  if (!lazy && Takes(p1, c, 4 * c.q)) return Forward(p1, p2, c);
  Avx512NTTKernel()->forwardStandard(p1, p2, c, lazy);
}

void BackwardStandard(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  if (Takes(p1, c, 2 * c.q)) return Inverse(p1, p2, c);
  Avx512NTTKernel()->backwardStandard(p1, p2, c, lazy);
}

void ForwardConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  Avx512NTTKernel()->forwardConjugateInvariant(p1, p2, c, lazy);
}

void BackwardConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  Avx512NTTKernel()->backwardConjugateInvariant(p1, p2, c, lazy);
}

constexpr NTTKernel kAvx512Ifma{"avx512ifma", ForwardStandard, BackwardStandard, ForwardConjugateInvariant,
                                BackwardConjugateInvariant, true};

}  // namespace

const NTTKernel* Avx512IfmaNTTKernel() { return &kAvx512Ifma; }

}  // namespace pelorin::ring::detail

#else

namespace pelorin::ring::detail {
const NTTKernel* Avx512IfmaNTTKernel() { return nullptr; }
}  // namespace pelorin::ring::detail

#endif
