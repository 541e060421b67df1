// AVX-512 kernel of the exact extension (x86-64 with AVX-512F and AVX-512DQ,
// chosen at run time): reconstructRNSCentered and multSum on eight
// coefficients at a time, fused into one pass per block, word-identical to
// the portable kernel.
//
// Reconstruction, per source s_i: y_i = MRed(x + shift_i, w_i) is the
// canonical residue of x*c_i mod s_i with c_i = w_i*2^-64 mod s_i, computed
// with the precomputed quotient c_i' = floor(c_i*2^64/s_i):
//   r = x*c_i - Q*s_i, Q = hi(x*c_i') without the carry of the low column
//   (Q is 0..2 below the exact high word, so r lies in [0, 4*s_i)),
//   then two conditional subtractions (2*s_i, s_i).
// The overflow estimate runs the same double operations in the same order
// as the portable kernel; lanes inside the band around an integer go to the
// scalar exact settlement.
//
// Products, per target t_j: A = sum_i y_i*W_ij (W_ij < t_j < 2^61) exactly,
// from 32-bit halves y = yh*2^32 + yl, W = Wh*2^32 + Wl:
//   L (weight 1)     += yl*Wl, its carries counted into H,
//   X (weight 2^32)  += yl*Wh + yh*Wl (each below 2^61; folded into L and H
//                       after every four sources, before it can overflow),
//   H (weight 2^64)  += yh*Wh.
// Then out = H - hi((L*m mod 2^64)*t) + t + vtimesqmodp[v], as multSum.
#include "pelorin/ring/basis_extension.hpp"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <cstring>

#include "pelorin/ring/modular.hpp"

#define MORVEL_AVX512 __attribute__((target("avx512f,avx512dq")))

namespace pelorin::ring::detail {
namespace {

constexpr uint64_t kBelow61 = uint64_t{1} << 61;

// floor(v*2^64/q) for v < q (the quotient fits one word).
inline uint64_t ShoupQuotient(uint64_t v, uint64_t q) {
  uint64_t quo = 0, rem = 0;
  __asm__("divq %[d]" : "=a"(quo), "=d"(rem) : "a"(uint64_t{0}), "d"(v), [d] "rm"(q) : "cc");
  return quo;
}

// Broadcast of the high half of w into the low half of every lane (the half
// _mm512_mul_epu32 reads).
MORVEL_AVX512 inline __m512i HighHalf(const uint64_t* w) {
  uint32_t h = 0;
  std::memcpy(&h, reinterpret_cast<const char*>(w) + 4, sizeof(h));
  return _mm512_set1_epi32(static_cast<int>(h));
}

MORVEL_AVX512 inline __m512i Set1(uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }

// x - c when x >= c, else x (any x, c > 0: the wrapped difference is larger).
MORVEL_AVX512 inline __m512i CSub(__m512i x, __m512i c) { return _mm512_min_epu64(x, _mm512_sub_epi64(x, c)); }

// hi(a*b), exact.
MORVEL_AVX512 inline __m512i MulHi(__m512i a, __m512i b) {
  const __m512i m32 = Set1(0xffffffffULL);
  const __m512i ah = _mm512_srli_epi64(a, 32), bh = _mm512_srli_epi64(b, 32);
  const __m512i ll = _mm512_mul_epu32(a, b);
  const __m512i lh = _mm512_mul_epu32(a, bh);
  const __m512i hl = _mm512_mul_epu32(ah, b);
  const __m512i hh = _mm512_mul_epu32(ah, bh);
  const __m512i mid = _mm512_add_epi64(_mm512_srli_epi64(ll, 32),
                                       _mm512_add_epi64(_mm512_and_si512(lh, m32), _mm512_and_si512(hl, m32)));
  return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                          _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
}

// The kernel's conditions on the constants (they hold for every table of
// GenModUpConstants); anything else takes the portable kernel.
bool Fits(int k, const uint64_t* moduli, const uint64_t* mredConstants, const ModUpConstants& c,
          const ModUpTarget* targets, int n, int N) {
  if (k < 1 || k > kMaxModUpSources || n < 0 || n > kMaxModUpTargets || N % 8 != 0) return false;
  if (c.qoverqiinvqi.size() < static_cast<size_t>(k)) return false;
  for (int i = 0; i < k; ++i) {
    const uint64_t q = moduli[i];
    if (q >= kBelow61 || q * mredConstants[i] != 1 || c.qoverqiinvqi[static_cast<size_t>(i)] >= q) return false;
  }
  for (int j = 0; j < n; ++j) {
    const ModUpTarget& t = targets[j];
    if (t.t == 0 || t.t >= kBelow61) return false;
    for (int i = 0; i < k; ++i) {
      if (t.qoverqimodp[i] >= t.t) return false;
    }
  }
  return true;
}

// vtimesqmodp[v] per lane (v <= k).
MORVEL_AVX512 inline __m512i Select(const uint64_t* vt, int k, __m512i v) {
  if (k < 8) {
    const __m512i tab = _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << (k + 1)) - 1), vt);
    return _mm512_permutexvar_epi64(v, tab);
  }
  if (k < 16) {
    const __m512i lo = _mm512_loadu_si512(vt);
    const __m512i hi = _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << (k - 7)) - 1), vt + 8);
    return _mm512_permutex2var_epi64(lo, v, hi);
  }
  return _mm512_i64gather_epi64(v, reinterpret_cast<const long long*>(vt), 8);
}

MORVEL_AVX512 void ModUpRowsAvx512(int k, const uint64_t* const* rows, const uint64_t* shift, const uint64_t* moduli,
                                   const uint64_t* mredConstants, const double* inverses, const ModUpConstants& c,
                                   const ModUpTarget* targets, int n, int N) {
  if (!Fits(k, moduli, mredConstants, c, targets, n, N)) {
    PortableModUpKernel().rows(k, rows, shift, moduli, mredConstants, inverses, c, targets, n, N);
    return;
  }
  uint64_t cw[kMaxModUpSources], cq[kMaxModUpSources];
  for (int i = 0; i < k; ++i) {
    cw[i] = IMForm(c.qoverqiinvqi[static_cast<size_t>(i)], moduli[i], mredConstants[i]);
    cq[i] = ShoupQuotient(cw[i], moduli[i]);
  }

  alignas(64) ModUpBlock b;
  alignas(64) uint64_t yh[kMaxModUpSources][8];
  alignas(64) double fracs[8];
  alignas(64) uint64_t floors[8], vs[8];
  const __m512i one = Set1(1);
  const __m512i kv = Set1(static_cast<uint64_t>(k));
  const __m512d lowBand = _mm512_set1_pd(kEstimateBand), highBand = _mm512_set1_pd(1.0 - kEstimateBand);

  for (int x = 0; x < N; x += 8) {
    // Reconstruction and the estimate.
    __m512d acc = _mm512_setzero_pd();
    for (int i = 0; i < k; ++i) {
      __m512i r = _mm512_loadu_si512(rows[i] + x);
      if (shift != nullptr) r = _mm512_add_epi64(r, Set1(shift[i]));
      const __m512i q = Set1(moduli[i]);
      const __m512i wq = Set1(cq[i]);
      const __m512i wqh = HighHalf(&cq[i]);
      const __m512i rh = _mm512_srli_epi64(r, 32);
      const __m512i quot = _mm512_add_epi64(
          _mm512_mul_epu32(rh, wqh), _mm512_add_epi64(_mm512_srli_epi64(_mm512_mul_epu32(r, wqh), 32),
                                                      _mm512_srli_epi64(_mm512_mul_epu32(rh, wq), 32)));
      __m512i y = _mm512_sub_epi64(_mm512_mullo_epi64(r, Set1(cw[i])), _mm512_mullo_epi64(quot, q));
      y = CSub(CSub(y, _mm512_add_epi64(q, q)), q);
      _mm512_store_si512(b.y[i], y);
      _mm512_store_si512(yh[i], _mm512_srli_epi64(y, 32));
      acc = _mm512_add_pd(acc, _mm512_mul_pd(_mm512_cvtepi64_pd(y), _mm512_set1_pd(inverses[i])));
    }
    const __m512i fl = _mm512_cvttpd_epu64(acc);
    const __m512d frac = _mm512_sub_pd(acc, _mm512_cvtepu64_pd(fl));
    const __mmask8 ok =
        _mm512_cmp_pd_mask(frac, lowBand, _CMP_GE_OQ) & _mm512_cmp_pd_mask(frac, highBand, _CMP_LE_OQ);
    __m512i v = fl;
    if (ok != 0xff) {
      _mm512_store_pd(fracs, frac);
      _mm512_store_si512(floors, fl);
      _mm512_store_si512(vs, fl);
      for (int l = 0; l < 8; ++l) {
        if ((ok >> l) & 1) continue;
        const auto f = static_cast<unsigned>(floors[l]);
        vs[l] = exactEstimate(k, b, l, c, fracs[l] < 0.5 ? f : f + 1);
      }
      v = _mm512_load_si512(vs);
    }
    v = _mm512_min_epu64(v, kv);

    // Products and the Montgomery step, per target.
    for (int j = 0; j < n; ++j) {
      const ModUpTarget& tg = targets[j];
      const uint64_t* W = tg.qoverqimodp;
      __m512i L = _mm512_setzero_si512(), H = _mm512_setzero_si512();
      for (int i0 = 0; i0 < k; i0 += 4) {
        const int i1 = i0 + 4 < k ? i0 + 4 : k;
        __m512i X = _mm512_setzero_si512();
        for (int i = i0; i < i1; ++i) {
          const __m512i y = _mm512_load_si512(b.y[i]), yhi = _mm512_load_si512(yh[i]);
          const __m512i w = Set1(W[i]), wh = HighHalf(W + i);
          const __m512i ll = _mm512_mul_epu32(y, w);
          X = _mm512_add_epi64(X, _mm512_add_epi64(_mm512_mul_epu32(y, wh), _mm512_mul_epu32(yhi, w)));
          L = _mm512_add_epi64(L, ll);
          H = _mm512_mask_add_epi64(H, _mm512_cmplt_epu64_mask(L, ll), H, one);
          H = _mm512_add_epi64(H, _mm512_mul_epu32(yhi, wh));
        }
        const __m512i xl = _mm512_slli_epi64(X, 32);
        L = _mm512_add_epi64(L, xl);
        H = _mm512_add_epi64(H, _mm512_srli_epi64(X, 32));
        H = _mm512_mask_add_epi64(H, _mm512_cmplt_epu64_mask(L, xl), H, one);
      }
      const __m512i t = Set1(tg.t);
      const __m512i T = MulHi(_mm512_mullo_epi64(L, Set1(tg.mredConstant)), t);
      __m512i out = _mm512_add_epi64(_mm512_sub_epi64(H, T), _mm512_add_epi64(t, Select(tg.vtimesqmodp, k, v)));
      if (tg.subtract) out = CSub(_mm512_add_epi64(out, Set1(tg.t - tg.sub)), t);
      _mm512_storeu_si512(tg.out + x, out);
    }
  }
}

constexpr ModUpKernel kAvx512{"avx512", ModUpRowsAvx512};

}  // namespace

const ModUpKernel* Avx512ModUpKernel() {
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return ok ? &kAvx512 : nullptr;
}

}  // namespace pelorin::ring::detail

#else

namespace pelorin::ring::detail {
const ModUpKernel* Avx512ModUpKernel() { return nullptr; }
}  // namespace pelorin::ring::detail

#endif
