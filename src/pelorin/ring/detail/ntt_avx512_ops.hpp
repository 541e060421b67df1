#pragma once
// Internal: the AVX-512F/DQ word operations shared by the vector transform
// kernels (ntt_avx512.cpp, ntt_avx512_ifma.cpp). Include only under
// `#if defined(__x86_64__) && defined(__GNUC__)`; every function carries its
// own target attribute, so callers compiled for a superset (AVX-512 IFMA)
// inline them too.
#include <cstdint>

// GCC 12's intrinsic headers start some operations from an "undefined"
// vector, which optimised builds report as maybe-uninitialized once inlined.
#if !defined(__clang__)  // clang has no such warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define MORVEL_AVX512 __attribute__((target("avx512f,avx512dq")))

namespace pelorin::ring::detail::avx512 {

MORVEL_AVX512 inline __m512i Load(const uint64_t* p) { return _mm512_loadu_si512(p); }
MORVEL_AVX512 inline void Store(uint64_t* p, __m512i v) { _mm512_storeu_si512(p, v); }
MORVEL_AVX512 inline __m512i Splat(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
MORVEL_AVX512 inline __m512i Idx(int a, int b, int c, int d, int e, int f, int g, int h) {
  return _mm512_setr_epi64(a, b, c, d, e, f, g, h);
}

// x - c when x >= c, else x (x < 2^64, c < 2^63): the wrapped difference is
// larger. c = 0 leaves x as it is.
MORVEL_AVX512 inline __m512i CSub(__m512i x, __m512i c) { return _mm512_min_epu64(x, _mm512_sub_epi64(x, c)); }

// p[0], p[1] on lanes {0,0,0,0,1,1,1,1}; p[0..3] on lanes {0,0,1,1,2,2,3,3}
// (the roots of 2 or 4 consecutive groups in the last transform stages).
MORVEL_AVX512 inline __m512i Spread2(const uint64_t* p) {
  return _mm512_permutexvar_epi64(Idx(0, 0, 0, 0, 1, 1, 1, 1), _mm512_maskz_loadu_epi64(0x3, p));
}
MORVEL_AVX512 inline __m512i Spread4(const uint64_t* p) {
  return _mm512_permutexvar_epi64(Idx(0, 0, 1, 1, 2, 2, 3, 3), _mm512_maskz_loadu_epi64(0xf, p));
}

// The lane layouts of the four last forward stages on a block of 16 words
// held in A (words 0..7) and B (8..15); the inverse runs them backwards.
//   t = 8      (A, B) as loaded, one root
//   t = 4      X = 0-3,8-11                  Y = 4-7,12-15          roots Spread2
//   t = 2      X = 0,1,4,5,8,9,12,13         Y = 2,3,6,7,...,14,15  roots Spread4
//   t = 1      X = 0,2,4,...,14              Y = 1,3,5,...,15       roots of 8 groups
// Each step below maps the registers of one layout to those of the next.
MORVEL_AVX512 inline void Layout8To4(__m512i& X, __m512i& Y) {
  const __m512i A = X, B = Y;
  X = _mm512_shuffle_i64x2(A, B, 0x44);
  Y = _mm512_shuffle_i64x2(A, B, 0xee);
}
MORVEL_AVX512 inline void Layout4To2(__m512i& X, __m512i& Y) {
  const __m512i A = X, B = Y;
  X = _mm512_permutex2var_epi64(A, Idx(0, 1, 8, 9, 4, 5, 12, 13), B);
  Y = _mm512_permutex2var_epi64(A, Idx(2, 3, 10, 11, 6, 7, 14, 15), B);
}
MORVEL_AVX512 inline void Layout2To1(__m512i& X, __m512i& Y) {
  const __m512i A = X, B = Y;
  X = _mm512_unpacklo_epi64(A, B);
  Y = _mm512_unpackhi_epi64(A, B);
}
// Back to words 0..7 and 8..15 from the t = 1 layout.
MORVEL_AVX512 inline void Layout1ToWords(__m512i& X, __m512i& Y) {
  const __m512i A = X, B = Y;
  X = _mm512_permutex2var_epi64(A, Idx(0, 8, 1, 9, 2, 10, 3, 11), B);
  Y = _mm512_permutex2var_epi64(A, Idx(4, 12, 5, 13, 6, 14, 7, 15), B);
}
// The inverse steps: words to the t = 1 layout, then t = 1 -> 2 -> 4 -> 8.
MORVEL_AVX512 inline void WordsToLayout1(__m512i& X, __m512i& Y) {
  const __m512i A = X, B = Y;
  X = _mm512_permutex2var_epi64(A, Idx(0, 2, 4, 6, 8, 10, 12, 14), B);
  Y = _mm512_permutex2var_epi64(A, Idx(1, 3, 5, 7, 9, 11, 13, 15), B);
}
MORVEL_AVX512 inline void Layout1To2(__m512i& X, __m512i& Y) { Layout2To1(X, Y); }
MORVEL_AVX512 inline void Layout2To4(__m512i& X, __m512i& Y) { Layout4To2(X, Y); }
MORVEL_AVX512 inline void Layout4To8(__m512i& X, __m512i& Y) { Layout8To4(X, Y); }

}  // namespace pelorin::ring::detail::avx512
