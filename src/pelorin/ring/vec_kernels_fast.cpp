// The Montgomery product kernel sets and the dispatch point.
//
// The AVX-512 set (x86-64 processors with AVX-512F/DQ, chosen at run time)
// computes the same words as MRed / MRedLazy of modular.hpp for every 64-bit
// input: the 64x64 -> 128 products are built from 32x32 -> 64 lane products,
// which are exact, and the final corrections follow the scalar formulas.
#include "pelorin/ring/detail/vec_kernels_fast.hpp"

#include "pelorin/ring/detail/vec_kernels.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's intrinsic headers start some operations from an "undefined"
// vector, which optimised builds report as maybe-uninitialized once inlined.
#if !defined(__clang__)  // clang has no such warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define PELORIN_HAVE_AVX512_KERNELS 1
#endif

namespace pelorin::ring::detail {

namespace {

const MontgomeryKernels kPortable{
    "portable",
    &mulcoeffsmontgomeryvec,
    &mulcoeffsmontgomerylazyvec,
    &mulcoeffsmontgomerythenaddvec,
    &mulcoeffsmontgomerythenaddlazyvec,
    &mulcoeffsmontgomerylazythenaddlazyvec,
    &subthenmulscalarmontgomeryTwoModulusvec,
    &reducesubthenmulscalarmontgomeryvec,
    &mulcoeffsmontgomerythensubvec,
    &mulscalarmontgomerythenaddvec,
    &reduce3qthensubvec,
    &reduce3qthensubmulscalarthenaddvec,
    &mulcoeffsmontgomerythensubthenmulscalarvec,
    &liftcenteredvec,
    &liftcenteredthenaddvec,
    &reducevec,
    &mformvec,
};

#ifdef PELORIN_HAVE_AVX512_KERNELS
#define PELORIN_AVX512 __attribute__((target("avx512f,avx512dq")))

// Constants of one modulus, broadcast.
struct V8Consts {
  __m512i q, q1, qInv, lo32;
};

PELORIN_AVX512 inline V8Consts MakeConsts(uint64_t q, uint64_t qInv) {
  return V8Consts{_mm512_set1_epi64(static_cast<long long>(q)), _mm512_set1_epi64(static_cast<long long>(q >> 32)),
                  _mm512_set1_epi64(static_cast<long long>(qInv)), _mm512_set1_epi64(0xffffffffLL)};
}

// Eight lanes of (H, T) with H = hi(x*y), T = hi(m*q), m = lo(x*y)*qInv mod 2^64.
// 128-bit product from 32-bit halves (x = x1*2^32 + x0):
//   t = x0*y1 + hi32(x0*y0);  u = x1*y0 + lo32(t)     (neither overflows)
//   hi = x1*y1 + hi32(t) + hi32(u)
// and the low word directly (_mm512_mullo_epi64). The lane product
// _mm512_mul_epu32 reads only the low 32 bits of each lane. hi(m*q) likewise.
PELORIN_AVX512 inline void MontHT(__m512i x, __m512i y, const V8Consts& c, __m512i& H, __m512i& T) {
  const __m512i x1 = _mm512_srli_epi64(x, 32), y1 = _mm512_srli_epi64(y, 32);
  const __m512i ll = _mm512_mul_epu32(x, y);
  const __m512i t = _mm512_add_epi64(_mm512_mul_epu32(x, y1), _mm512_srli_epi64(ll, 32));
  const __m512i u = _mm512_add_epi64(_mm512_mul_epu32(x1, y), _mm512_and_si512(t, c.lo32));
  H = _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(x1, y1), _mm512_srli_epi64(t, 32)), _mm512_srli_epi64(u, 32));
  const __m512i m = _mm512_mullo_epi64(_mm512_mullo_epi64(x, y), c.qInv);
  const __m512i m1 = _mm512_srli_epi64(m, 32);
  const __m512i a = _mm512_mul_epu32(m, c.q);
  const __m512i t2 = _mm512_add_epi64(_mm512_mul_epu32(m, c.q1), _mm512_srli_epi64(a, 32));
  const __m512i u2 = _mm512_add_epi64(_mm512_mul_epu32(m1, c.q), _mm512_and_si512(t2, c.lo32));
  T = _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(m1, c.q1), _mm512_srli_epi64(t2, 32)),
                       _mm512_srli_epi64(u2, 32));
}

// MRed: H - T, plus q when H < T.
PELORIN_AVX512 inline __m512i MRed8(__m512i x, __m512i y, const V8Consts& c) {
  __m512i H, T;
  MontHT(x, y, c, H, T);
  const __m512i r = _mm512_sub_epi64(H, T);
  return _mm512_mask_add_epi64(r, _mm512_cmplt_epu64_mask(H, T), r, c.q);
}

// MRedLazy: H + q - T.
PELORIN_AVX512 inline __m512i MRedLazy8(__m512i x, __m512i y, const V8Consts& c) {
  __m512i H, T;
  MontHT(x, y, c, H, T);
  return _mm512_sub_epi64(_mm512_add_epi64(H, c.q), T);
}

// CRed: x - q when x >= q (the wrapped difference is larger than x otherwise).
PELORIN_AVX512 inline __m512i CRed8(__m512i x, const V8Consts& c) {
  return _mm512_min_epu64(x, _mm512_sub_epi64(x, c.q));
}

PELORIN_AVX512 inline __m512i Load(const uint64_t* p) { return _mm512_loadu_si512(static_cast<const void*>(p)); }
PELORIN_AVX512 inline void Store(uint64_t* p, __m512i v) { _mm512_storeu_si512(static_cast<void*>(p), v); }

// Sixteen positions per step (two independent chains), the tail by the
// reference kernel. Each position is loaded before it is stored, so exact
// aliasing of the output with an input is allowed.
#define PELORIN_AVX512_KERNEL(name, expr, tail)                                                     \
  PELORIN_AVX512 void name(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,    \
                           uint64_t qInv) {                                                         \
    const V8Consts k = MakeConsts(q, qInv);                                                         \
    size_t j = 0;                                                                                   \
    for (; j + 16 <= n; j += 16) {                                                                  \
      __m512i r0, r1;                                                                               \
      {                                                                                             \
        const __m512i x = Load(a + j), y = Load(b + j), z = Load(c + j);                            \
        (void)z;                                                                                    \
        r0 = expr;                                                                                  \
      }                                                                                             \
      {                                                                                             \
        const __m512i x = Load(a + j + 8), y = Load(b + j + 8), z = Load(c + j + 8);                \
        (void)z;                                                                                    \
        r1 = expr;                                                                                  \
      }                                                                                             \
      Store(c + j, r0);                                                                             \
      Store(c + j + 8, r1);                                                                         \
    }                                                                                               \
    if (j < n) tail(a + j, b + j, c + j, n - j, q, qInv);                                           \
  }

PELORIN_AVX512_KERNEL(mulcoeffsmontgomery512, MRed8(x, y, k), mulcoeffsmontgomeryvec)
PELORIN_AVX512_KERNEL(mulcoeffsmontgomerylazy512, MRedLazy8(x, y, k), mulcoeffsmontgomerylazyvec)
PELORIN_AVX512_KERNEL(mulcoeffsmontgomerythenadd512, CRed8(_mm512_add_epi64(z, MRed8(x, y, k)), k),
                      mulcoeffsmontgomerythenaddvec)
PELORIN_AVX512_KERNEL(mulcoeffsmontgomerythenaddlazy512, _mm512_add_epi64(z, MRed8(x, y, k)),
                      mulcoeffsmontgomerythenaddlazyvec)
PELORIN_AVX512_KERNEL(mulcoeffsmontgomerylazythenaddlazy512, _mm512_add_epi64(z, MRedLazy8(x, y, k)),
                      mulcoeffsmontgomerylazythenaddlazyvec)
PELORIN_AVX512_KERNEL(mulcoeffsmontgomerythensub512, CRed8(_mm512_sub_epi64(_mm512_add_epi64(z, k.q), MRed8(x, y, k)), k),
                      mulcoeffsmontgomerythensubvec)
#undef PELORIN_AVX512_KERNEL

// hi(x*y) for eight lanes, from 32-bit halves as in MontHT.
PELORIN_AVX512 inline __m512i MulHi8(__m512i x, __m512i y, __m512i lo32) {
  const __m512i x1 = _mm512_srli_epi64(x, 32), y1 = _mm512_srli_epi64(y, 32);
  const __m512i ll = _mm512_mul_epu32(x, y);
  const __m512i t = _mm512_add_epi64(_mm512_mul_epu32(x, y1), _mm512_srli_epi64(ll, 32));
  const __m512i u = _mm512_add_epi64(_mm512_mul_epu32(x1, y), _mm512_and_si512(t, lo32));
  return _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(x1, y1), _mm512_srli_epi64(t, 32)),
                          _mm512_srli_epi64(u, 32));
}

// floor(v*2^64/q) for v < q (the quotient fits one word).
inline uint64_t ShoupQuotient(uint64_t v, uint64_t q) {
  uint64_t quo = 0, rem = 0;
  __asm__("divq %[d]" : "=a"(quo), "=d"(rem) : "a"(uint64_t{0}), "d"(v), [d] "rm"(q) : "cc");
  return quo;
}

// The product by a scalar s below q, for every 64-bit lane y: MRed(y, s) is
// the canonical residue of y*v with v = s*2^-64 mod q (y*s < q*2^64), and so
// is the precomputed-quotient product: with w = floor(v*2^64/q), y*v -
// hi(y*w)*q lies in [0, 2q) and one conditional subtraction finishes it. That
// takes half the lane products of the Montgomery form.
struct ShoupScalar8 {
  __m512i v, w;
};

PELORIN_AVX512 inline ShoupScalar8 MakeShoupScalar(uint64_t s, uint64_t q, uint64_t qInv) {
  const uint64_t v = IMForm(s, q, qInv);
  return {_mm512_set1_epi64(static_cast<long long>(v)), _mm512_set1_epi64(static_cast<long long>(ShoupQuotient(v, q)))};
}

// MRed(y, s) for s < q.
PELORIN_AVX512 inline __m512i ShoupMul8(__m512i y, const ShoupScalar8& s, const V8Consts& k) {
  const __m512i h = MulHi8(y, s.w, k.lo32);
  return CRed8(_mm512_sub_epi64(_mm512_mullo_epi64(y, s.v), _mm512_mullo_epi64(h, k.q)), k);
}

// MRed(x + 2q - b, s) per lane, x = a or a reduced below 4q; eight lanes per
// step, the tail by the reference kernel. Scalars at q or above take the
// Montgomery form.
template <bool kReduce4q>
PELORIN_AVX512 void subthenmulscalar512(const uint64_t* a, const uint64_t* b, uint64_t s, uint64_t* c, size_t n,
                                        uint64_t q, uint64_t qInv) {
  const V8Consts k = MakeConsts(q, qInv);
  const __m512i twoq = _mm512_set1_epi64(static_cast<long long>(2 * q));
  const __m512i fourq = _mm512_set1_epi64(static_cast<long long>(4 * q));
  size_t j = 0;
  if (s < q) {
    const ShoupScalar8 sv = MakeShoupScalar(s, q, qInv);
    for (; j + 8 <= n; j += 8) {
      __m512i x = Load(a + j);
      if constexpr (kReduce4q) x = _mm512_min_epu64(x, _mm512_sub_epi64(x, fourq));
      x = _mm512_sub_epi64(_mm512_add_epi64(x, twoq), Load(b + j));
      Store(c + j, ShoupMul8(x, sv, k));
    }
  } else {
    const __m512i sv = _mm512_set1_epi64(static_cast<long long>(s));
    for (; j + 8 <= n; j += 8) {
      __m512i x = Load(a + j);
      if constexpr (kReduce4q) x = _mm512_min_epu64(x, _mm512_sub_epi64(x, fourq));
      x = _mm512_sub_epi64(_mm512_add_epi64(x, twoq), Load(b + j));
      Store(c + j, MRed8(x, sv, k));
    }
  }
  if (j < n) {
    if constexpr (kReduce4q) {
      reducesubthenmulscalarmontgomeryvec(a + j, b + j, s, c + j, n - j, q, qInv);
    } else {
      subthenmulscalarmontgomeryTwoModulusvec(a + j, b + j, s, c + j, n - j, q, qInv);
    }
  }
}

// CRed(c + MRed(a, s)), as subthenmulscalar512.
PELORIN_AVX512 void mulscalarmontgomerythenadd512(const uint64_t* a, uint64_t s, uint64_t* c, size_t n, uint64_t q,
                                                  uint64_t qInv) {
  const V8Consts k = MakeConsts(q, qInv);
  size_t j = 0;
  if (s < q) {
    const ShoupScalar8 sv = MakeShoupScalar(s, q, qInv);
    for (; j + 8 <= n; j += 8) Store(c + j, CRed8(_mm512_add_epi64(Load(c + j), ShoupMul8(Load(a + j), sv, k)), k));
  } else {
    const __m512i sv = _mm512_set1_epi64(static_cast<long long>(s));
    for (; j + 8 <= n; j += 8) Store(c + j, CRed8(_mm512_add_epi64(Load(c + j), MRed8(Load(a + j), sv, k)), k));
  }
  if (j < n) mulscalarmontgomerythenaddvec(a + j, s, c + j, n - j, q, qInv);
}

// Reduce3QThenSub of vec_kernels.hpp, per lane.
PELORIN_AVX512 inline __m512i Reduce3QThenSub8(__m512i z, __m512i x, const V8Consts& k, __m512i twoq) {
  z = _mm512_min_epu64(z, _mm512_sub_epi64(z, twoq));  // CRed8 at 2q
  z = CRed8(z, k);
  const __m512i d = _mm512_sub_epi64(z, x);
  return _mm512_mask_add_epi64(d, _mm512_cmplt_epu64_mask(z, x), d, k.q);
}

// (c mod' 3q) - x mod q with x = a, or with x = CRed(a + MRed(b, s)).
template <bool kScaled>
PELORIN_AVX512 void reduce3qthensubkernel512(const uint64_t* a, const uint64_t* b, uint64_t s, uint64_t* c, size_t n,
                                             uint64_t q, uint64_t qInv) {
  const V8Consts k = MakeConsts(q, qInv);
  const __m512i twoq = _mm512_set1_epi64(static_cast<long long>(2 * q));
  size_t j = 0;
  if constexpr (!kScaled) {
    for (; j + 8 <= n; j += 8) Store(c + j, Reduce3QThenSub8(Load(c + j), Load(a + j), k, twoq));
  } else if (s < q) {
    const ShoupScalar8 sv = MakeShoupScalar(s, q, qInv);
    for (; j + 8 <= n; j += 8) {
      const __m512i x = CRed8(_mm512_add_epi64(Load(a + j), ShoupMul8(Load(b + j), sv, k)), k);
      Store(c + j, Reduce3QThenSub8(Load(c + j), x, k, twoq));
    }
  } else {
    const __m512i sv = _mm512_set1_epi64(static_cast<long long>(s));
    for (; j + 8 <= n; j += 8) {
      const __m512i x = CRed8(_mm512_add_epi64(Load(a + j), MRed8(Load(b + j), sv, k)), k);
      Store(c + j, Reduce3QThenSub8(Load(c + j), x, k, twoq));
    }
  }
  if (j < n) {
    if constexpr (kScaled) {
      reduce3qthensubmulscalarthenaddvec(a + j, b + j, s, c + j, n - j, q, qInv);
    } else {
      reduce3qthensubvec(a + j, c + j, n - j, q);
    }
  }
}

PELORIN_AVX512 void reduce3qthensub512(const uint64_t* a, uint64_t* c, size_t n, uint64_t q) {
  reduce3qthensubkernel512<false>(a, nullptr, 0, c, n, q, 0);
}

// MRed(MRed(a, b) + 2q - w, s), as subthenmulscalar512.
PELORIN_AVX512 void mulcoeffsmontgomerythensubthenmulscalar512(const uint64_t* a, const uint64_t* b, const uint64_t* w,
                                                               uint64_t s, uint64_t* c, size_t n, uint64_t q,
                                                               uint64_t qInv) {
  const V8Consts k = MakeConsts(q, qInv);
  const __m512i twoq = _mm512_set1_epi64(static_cast<long long>(2 * q));
  size_t j = 0;
  if (s < q) {
    const ShoupScalar8 sv = MakeShoupScalar(s, q, qInv);
    for (; j + 8 <= n; j += 8) {
      const __m512i x = _mm512_sub_epi64(_mm512_add_epi64(MRed8(Load(a + j), Load(b + j), k), twoq), Load(w + j));
      Store(c + j, ShoupMul8(x, sv, k));
    }
  } else {
    const __m512i sv = _mm512_set1_epi64(static_cast<long long>(s));
    for (; j + 8 <= n; j += 8) {
      const __m512i x = _mm512_sub_epi64(_mm512_add_epi64(MRed8(Load(a + j), Load(b + j), k), twoq), Load(w + j));
      Store(c + j, MRed8(x, sv, k));
    }
  }
  if (j < n) mulcoeffsmontgomerythensubthenmulscalarvec(a + j, b + j, w + j, s, c + j, n - j, q, qInv);
}

// liftcentered, or CRed(c + liftcentered(a)).
template <bool kAdd>
PELORIN_AVX512 void liftcenteredkernel512(const uint64_t* a, uint64_t* c, size_t n, uint64_t q0, uint64_t p) {
  const V8Consts k = MakeConsts(p, 0);
  const __m512i half = _mm512_set1_epi64(static_cast<long long>(q0 >> 1));
  const __m512i shift = _mm512_set1_epi64(static_cast<long long>(p - q0));
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m512i x = Load(a + j);
    const __m512i l = _mm512_mask_add_epi64(x, _mm512_cmpgt_epu64_mask(x, half), x, shift);
    if constexpr (kAdd) {
      Store(c + j, CRed8(_mm512_add_epi64(Load(c + j), l), k));
    } else {
      Store(c + j, l);
    }
  }
  if (j < n) {
    if constexpr (kAdd) {
      liftcenteredthenaddvec(a + j, c + j, n - j, q0, p);
    } else {
      liftcenteredvec(a + j, c + j, n - j, q0, p);
    }
  }
}

// BRedAdd: x - q*hi(x*u0), then one conditional subtraction.
PELORIN_AVX512 void reduce512(const uint64_t* a, uint64_t* c, size_t n, uint64_t q, const BRedConstantT& u) {
  const V8Consts k = MakeConsts(q, 0);
  const __m512i u0 = _mm512_set1_epi64(static_cast<long long>(u[0]));
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m512i x = Load(a + j);
    const __m512i r = _mm512_sub_epi64(x, _mm512_mullo_epi64(MulHi8(x, u0, k.lo32), k.q));
    Store(c + j, CRed8(r, k));
  }
  if (j < n) reducevec(a + j, c + j, n - j, q, u);
}

// x*2^64 mod q as the Montgomery product of x with 2^128 mod q: both are the
// canonical residue, for every 64-bit x.
PELORIN_AVX512 void mform512(const uint64_t* a, uint64_t* c, size_t n, uint64_t q, const BRedConstantT& u) {
  const uint64_t qInv = GenMRedConstant(q);
  const V8Consts k = MakeConsts(q, qInv);
  const __m512i r2 = _mm512_set1_epi64(static_cast<long long>(MForm(MForm(1, q, u), q, u)));
  size_t j = 0;
  for (; j + 8 <= n; j += 8) Store(c + j, MRed8(Load(a + j), r2, k));
  if (j < n) mformvec(a + j, c + j, n - j, q, u);
}

const MontgomeryKernels kAVX512{
    "avx512",
    &mulcoeffsmontgomery512,
    &mulcoeffsmontgomerylazy512,
    &mulcoeffsmontgomerythenadd512,
    &mulcoeffsmontgomerythenaddlazy512,
    &mulcoeffsmontgomerylazythenaddlazy512,
    &subthenmulscalar512<false>,
    &subthenmulscalar512<true>,
    &mulcoeffsmontgomerythensub512,
    &mulscalarmontgomerythenadd512,
    &reduce3qthensub512,
    &reduce3qthensubkernel512<true>,
    &mulcoeffsmontgomerythensubthenmulscalar512,
    &liftcenteredkernel512<false>,
    &liftcenteredkernel512<true>,
    &reduce512,
    &mform512,
};

#endif

}  // namespace

const MontgomeryKernelRegistryT& MontgomeryKernelRegistry() {
  static const MontgomeryKernelRegistryT r({{&kPortable},
#ifdef PELORIN_HAVE_AVX512_KERNELS
                                            {&kAVX512, utils::kCpuAvx512F | utils::kCpuAvx512DQ},
#endif
                                           },
                                           utils::Cpu());
  return r;
}

}  // namespace pelorin::ring::detail
