// AVX-512 kernel (x86-64 with AVX-512F and AVX-512DQ, chosen at run time):
// the precomputed-quotient butterflies of ntt_shoup.cpp on eight
// coefficients at a time, word-identical to the reference.
//
// Per lane, for a root with plain value w and quotient w' = floor(w*2^64/q):
//   hi(V*w') from four 32x32->64 products, r = V*w - hi*q (low products),
//   plus q where lo(V*w') = 0 (reproduces the Montgomery lazy word).
// Stages whose butterfly distance is at least 8 run on vectors; the three
// last forward (first inverse) stages and the conjugate-invariant twist run
// on the scalar formulas, which are the same.
#include "pelorin/ring/ntt_kernel.hpp"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#define MORVEL_AVX512 __attribute__((target("avx512f,avx512dq")))

namespace pelorin::ring::detail {
namespace {

// ---- scalar formulas (identical to ntt_shoup.cpp) ----

inline uint64_t MulLazyS(uint64_t V, uint64_t w, uint64_t wq, uint64_t q) {
  const uint64_t hi = utils::MulHi64(V, wq);
  const uint64_t lo = V * wq;
  const uint64_t r = V * w - hi * q;
  return r + (q & (0 - static_cast<uint64_t>(lo == 0)));
}

inline void ButterflyS(uint64_t* x, uint64_t* y, uint64_t w, uint64_t wq, uint64_t q, bool reduce) {
  uint64_t U = *x;
  if (reduce) U = U >= 4 * q ? U - 4 * q : U;
  const uint64_t T = MulLazyS(*y, w, wq, q);
  *x = U + T;
  *y = U + 2 * q - T;
}

inline void InvButterflyS(uint64_t* x, uint64_t* y, uint64_t w, uint64_t wq, uint64_t q) {
  const uint64_t U = *x, V = *y;
  uint64_t X = U + V;
  X = X >= 2 * q ? X - 2 * q : X;
  *y = MulLazyS(U + 4 * q - V, w, wq, q);
  *x = X;
}

// ---- vector formulas ----

struct Hi {
  __m512i hi;
  __mmask8 loZero;  // lanes where the low word of the product is 0
};

// hi(a*b) and lo(a*b) == 0 from the 32-bit halves.
MORVEL_AVX512 inline Hi MulHiV(__m512i a, __m512i b) {
  const __m512i m32 = _mm512_set1_epi64(0xffffffffLL);
  const __m512i ah = _mm512_srli_epi64(a, 32), bh = _mm512_srli_epi64(b, 32);
  const __m512i ll = _mm512_mul_epu32(a, b);
  const __m512i lh = _mm512_mul_epu32(a, bh);
  const __m512i hl = _mm512_mul_epu32(ah, b);
  const __m512i hh = _mm512_mul_epu32(ah, bh);
  const __m512i mid = _mm512_add_epi64(_mm512_srli_epi64(ll, 32),
                                       _mm512_add_epi64(_mm512_and_si512(lh, m32), _mm512_and_si512(hl, m32)));
  const __m512i hi = _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                                      _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
  const __m512i lo = _mm512_or_si512(_mm512_slli_epi64(mid, 32), _mm512_and_si512(ll, m32));
  return {hi, _mm512_testn_epi64_mask(lo, lo)};
}

// Lazy product V*w mod q in [0, 2q), the reference's word.
MORVEL_AVX512 inline __m512i MulLazyV(__m512i V, __m512i w, __m512i wq, __m512i q) {
  const Hi h = MulHiV(V, wq);
  const __m512i r = _mm512_sub_epi64(_mm512_mullo_epi64(V, w), _mm512_mullo_epi64(h.hi, q));
  return _mm512_mask_add_epi64(r, h.loZero, r, q);
}

// x - c when x >= c, else x (x < 2^64, c < 2^63): the wrapped difference is larger.
MORVEL_AVX512 inline __m512i CSub(__m512i x, __m512i c) { return _mm512_min_epu64(x, _mm512_sub_epi64(x, c)); }

MORVEL_AVX512 inline void ButterflyV(uint64_t* x, uint64_t* y, __m512i w, __m512i wq, __m512i q, __m512i q2,
                                     __m512i q4, bool reduce) {
  __m512i U = _mm512_loadu_si512(x);
  if (reduce) U = CSub(U, q4);
  const __m512i T = MulLazyV(_mm512_loadu_si512(y), w, wq, q);
  _mm512_storeu_si512(x, _mm512_add_epi64(U, T));
  _mm512_storeu_si512(y, _mm512_sub_epi64(_mm512_add_epi64(U, q2), T));
}

MORVEL_AVX512 inline void InvButterflyV(uint64_t* x, uint64_t* y, __m512i w, __m512i wq, __m512i q, __m512i q2,
                                        __m512i q4) {
  const __m512i U = _mm512_loadu_si512(x), V = _mm512_loadu_si512(y);
  const __m512i X = CSub(_mm512_add_epi64(U, V), q2);
  const __m512i Y = MulLazyV(_mm512_sub_epi64(_mm512_add_epi64(U, q4), V), w, wq, q);
  _mm512_storeu_si512(x, X);
  _mm512_storeu_si512(y, Y);
}

// Forward stage m (groups j = 0..groups-1 with roots[m + j], distance t), in place.
MORVEL_AVX512 void ForwardStage(uint64_t* p, int m, int groups, int t, bool reduce, const NTTParams& c) {
  const uint64_t q = c.q;
  if (t >= 8) {
    const __m512i qv = _mm512_set1_epi64(static_cast<long long>(q));
    const __m512i q2 = _mm512_set1_epi64(static_cast<long long>(2 * q));
    const __m512i q4 = _mm512_set1_epi64(static_cast<long long>(4 * q));
    for (int j = 0; j < groups; ++j) {
      const __m512i w = _mm512_set1_epi64(static_cast<long long>(c.rootsPlain[m + j]));
      const __m512i wq = _mm512_set1_epi64(static_cast<long long>(c.rootsQuot[m + j]));
      uint64_t* x = p + 2 * t * j;
      for (int k = 0; k < t; k += 8) ButterflyV(x + k, x + t + k, w, wq, qv, q2, q4, reduce);
    }
    return;
  }
  for (int j = 0; j < groups; ++j) {
    const uint64_t w = c.rootsPlain[m + j], wq = c.rootsQuot[m + j];
    uint64_t* x = p + 2 * t * j;
    for (int k = 0; k < t; ++k) ButterflyS(x + k, x + t + k, w, wq, q, reduce);
  }
}

// Inverse stage of g groups (roots[base + i]) of distance t, in place.
MORVEL_AVX512 void InverseStage(uint64_t* p, int base, int g, int t, const NTTParams& c) {
  const uint64_t q = c.q;
  if (t >= 8) {
    const __m512i qv = _mm512_set1_epi64(static_cast<long long>(q));
    const __m512i q2 = _mm512_set1_epi64(static_cast<long long>(2 * q));
    const __m512i q4 = _mm512_set1_epi64(static_cast<long long>(4 * q));
    for (int i = 0; i < g; ++i) {
      const __m512i w = _mm512_set1_epi64(static_cast<long long>(c.rootsPlain[base + i]));
      const __m512i wq = _mm512_set1_epi64(static_cast<long long>(c.rootsQuot[base + i]));
      uint64_t* x = p + 2 * t * i;
      for (int k = 0; k < t; k += 8) InvButterflyV(x + k, x + t + k, w, wq, qv, q2, q4);
    }
    return;
  }
  for (int i = 0; i < g; ++i) {
    const uint64_t w = c.rootsPlain[base + i], wq = c.rootsQuot[base + i];
    uint64_t* x = p + 2 * t * i;
    for (int k = 0; k < t; ++k) InvButterflyS(x + k, x + t + k, w, wq, q);
  }
}

// x mod q (BRedAdd) on every word; N is a multiple of 8.
MORVEL_AVX512 void ReduceAll(uint64_t* p, int N, const NTTParams& c) {
  const __m512i qv = _mm512_set1_epi64(static_cast<long long>(c.q));
  const __m512i u0 = _mm512_set1_epi64(static_cast<long long>(c.bred[0]));
  for (int i = 0; i < N; i += 8) {
    const __m512i x = _mm512_loadu_si512(p + i);
    const __m512i r = _mm512_sub_epi64(x, _mm512_mullo_epi64(MulHiV(x, u0).hi, qv));
    _mm512_storeu_si512(p + i, CSub(r, qv));
  }
}

// Multiplication by NInv: lazy (the MRedLazy word) or canonical.
MORVEL_AVX512 void ScaleByNInv(uint64_t* p, int N, const NTTParams& c, bool lazy) {
  const __m512i qv = _mm512_set1_epi64(static_cast<long long>(c.q));
  const __m512i w = _mm512_set1_epi64(static_cast<long long>(c.nInvPlain));
  const __m512i wq = _mm512_set1_epi64(static_cast<long long>(c.nInvQuot));
  for (int i = 0; i < N; i += 8) {
    const __m512i r = MulLazyV(_mm512_loadu_si512(p + i), w, wq, qv);
    _mm512_storeu_si512(p + i, lazy ? r : CSub(r, qv));
  }
}

MORVEL_AVX512 void ForwardStandard(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  const int N = c.N;
  {
    // Stage m = 1 from p1 into p2.
    const int t = N / 2;
    const bool red = ForwardReduceStandard(N, 1);
    const uint64_t q = c.q, w = c.rootsPlain[1], wq = c.rootsQuot[1];
    if (p1 != p2) {
      for (int j = 0; j < N; ++j) p2[j] = p1[j];
    }
    if (t >= 8) {
      ForwardStage(p2, 1, 1, t, red, c);
    } else {
      for (int j = 0; j < t; ++j) ButterflyS(p2 + j, p2 + j + t, w, wq, q, red);
    }
  }
  for (int m = 2, t = N / 4; m < N; m *= 2, t /= 2) ForwardStage(p2, m, m, t, ForwardReduceStandard(N, m), c);
  if (!lazy) ReduceAll(p2, N, c);
}

MORVEL_AVX512 void InverseCore(const uint64_t* p1, uint64_t* p2, const NTTParams& c, int rootScale) {
  const int N = c.N;
  const int g1 = N / 2;
  for (int i = 0; i < g1; ++i) {
    uint64_t u = p1[2 * i], v = p1[2 * i + 1];
    InvButterflyS(&u, &v, c.rootsPlain[rootScale * g1 + i], c.rootsQuot[rootScale * g1 + i], c.q);
    p2[2 * i] = u;
    p2[2 * i + 1] = v;
  }
  for (int t = 2; t < N; t *= 2) {
    const int g = N / (2 * t);
    InverseStage(p2, rootScale * g, g, t, c);
  }
}

MORVEL_AVX512 void BackwardStandard(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  InverseCore(p1, p2, c, 1);
  ScaleByNInv(p2, c.N, c, lazy && c.N < 16);
}

MORVEL_AVX512 void ForwardConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  const int N = c.N;
  const uint64_t q = c.q, w = c.rootsPlain[1], wq = c.rootsQuot[1];
  for (int j = 1; j < N / 2; ++j) {
    const uint64_t a = p1[j], b = p1[N - j];
    p2[j] = a + 2 * q - MulLazyS(b, w, wq, q);
    p2[N - j] = b + 2 * q - MulLazyS(a, w, wq, q);
  }
  p2[N / 2] = p1[N / 2] + 2 * q - MulLazyS(p1[N / 2], w, wq, q);
  p2[0] = p1[0];
  for (int m = 2; m <= N; m *= 2) ForwardStage(p2, m, m / 2, N / m, ForwardReduceConjugateInvariant(N, m), c);
  if (!lazy) ReduceAll(p2, N, c);
}

MORVEL_AVX512 void BackwardConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  const int N = c.N;
  const uint64_t q = c.q, w = c.rootsPlain[1], wq = c.rootsQuot[1];
  InverseCore(p1, p2, c, 2);
  for (int j = 1; j < N / 2; ++j) {
    const uint64_t a = p2[j], b = p2[N - j];
    p2[j] = a + 2 * q - MulLazyS(b, w, wq, q);
    p2[N - j] = b + 2 * q - MulLazyS(a, w, wq, q);
  }
  p2[N / 2] = p2[N / 2] + 2 * q - MulLazyS(p2[N / 2], w, wq, q);
  p2[0] = CRed(2 * p2[0], q);
  ScaleByNInv(p2, N, c, lazy);
}

constexpr NTTKernel kAvx512{"avx512", ForwardStandard, BackwardStandard, ForwardConjugateInvariant,
                            BackwardConjugateInvariant, true};

}  // namespace

const NTTKernel* Avx512NTTKernel() {
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return ok ? &kAvx512 : nullptr;
}

}  // namespace pelorin::ring::detail

#else

namespace pelorin::ring::detail {
const NTTKernel* Avx512NTTKernel() { return nullptr; }
}  // namespace pelorin::ring::detail

#endif
