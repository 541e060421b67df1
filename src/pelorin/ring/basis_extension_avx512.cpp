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

// g++ 12 reports the self-initialised placeholder inside the intrinsics
// header (_mm512_undefined_epi32) as possibly uninitialised once the shifts
// and products are inlined here.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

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

// hi(a*b), exact; bh = b >> 32. ah*bl + hi(al*bl) and al*bh + its low half
// cannot pass 2^64.
MORVEL_AVX512 inline __m512i MulHi(__m512i a, __m512i b, __m512i bh) {
  const __m512i ah = _mm512_srli_epi64(a, 32);
  const __m512i s = _mm512_add_epi64(_mm512_mul_epu32(ah, b), _mm512_srli_epi64(_mm512_mul_epu32(a, b), 32));
  const __m512i u = _mm512_add_epi64(_mm512_mul_epu32(a, bh), _mm512_and_si512(s, Set1(0xffffffffULL)));
  return _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(ah, bh), _mm512_srli_epi64(s, 32)),
                          _mm512_srli_epi64(u, 32));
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

// Sources up to which the per-lane constant comes from a table of 16.
constexpr int kTableSources = 15;

// tab[v] per lane (v <= k): one permutation up to 7 sources, two tables up to
// 15 (tab holds 16 words there), a gather beyond.
MORVEL_AVX512 inline __m512i Select(const uint64_t* tab, int k, __m512i v) {
  if (k < 8) return _mm512_permutexvar_epi64(v, _mm512_load_si512(tab));
  if (k <= kTableSources) return _mm512_permutex2var_epi64(_mm512_load_si512(tab), v, _mm512_load_si512(tab + 8));
  return _mm512_i64gather_epi64(v, reinterpret_cast<const long long*>(tab), 8);
}

// Blocks handled together: the per-target constants are loaded once for
// all of them, and their products are independent.
constexpr int kBlocks = 4;

// Per-pass scratch: the reconstructed residues of up to kBlocks blocks and
// their high halves.
struct Scratch {
  struct alignas(64) Block {
    ModUpBlock b;
  };
  Block blocks[kBlocks];
  alignas(64) uint64_t yh[kBlocks][kMaxModUpSources][8];
  alignas(64) double fracs[8];
  alignas(64) uint64_t floors[8], vs[8];
};

// Blocks x .. x + 8B - 1: reconstruction and estimate of each block, then
// every target over the B blocks at once (the constants loaded once).
template <int B>
MORVEL_AVX512 inline void Blocks(int k, const uint64_t* const* rows, const uint64_t* shift, const uint64_t* moduli,
                                 const double* inverses, const ModUpConstants& c, const ModUpTarget* targets, int n,
                                 int x, const uint64_t* cw, const uint64_t* cq, const uint64_t (*tabs)[16],
                                 Scratch& sc) {
  const __m512i one = Set1(1);
  __m512d acc[B];
  for (int u = 0; u < B; ++u) acc[u] = _mm512_setzero_pd();
  for (int i = 0; i < k; ++i) {
    const __m512i q = Set1(moduli[i]), q2 = Set1(2 * moduli[i]);
    const __m512i wq = Set1(cq[i]), wqh = HighHalf(cq + i), w = Set1(cw[i]);
    const __m512i sh = Set1(shift != nullptr ? shift[i] : 0);
    const __m512d inv = _mm512_set1_pd(inverses[i]);
    for (int u = 0; u < B; ++u) {
      const __m512i r = _mm512_add_epi64(_mm512_loadu_si512(rows[i] + x + 8 * u), sh);
      const __m512i rh = _mm512_srli_epi64(r, 32);
      const __m512i quot = _mm512_add_epi64(
          _mm512_mul_epu32(rh, wqh), _mm512_add_epi64(_mm512_srli_epi64(_mm512_mul_epu32(r, wqh), 32),
                                                      _mm512_srli_epi64(_mm512_mul_epu32(rh, wq), 32)));
      __m512i y = _mm512_sub_epi64(_mm512_mullo_epi64(r, w), _mm512_mullo_epi64(quot, q));
      y = CSub(CSub(y, q2), q);
      _mm512_store_si512(sc.blocks[u].b.y[i], y);
      _mm512_store_si512(sc.yh[u][i], _mm512_srli_epi64(y, 32));
      acc[u] = _mm512_add_pd(acc[u], _mm512_mul_pd(_mm512_cvtepi64_pd(y), inv));
    }
  }
  __m512i v[B];
  for (int u = 0; u < B; ++u) {
    const __m512i fl = _mm512_cvttpd_epu64(acc[u]);
    const __m512d frac = _mm512_sub_pd(acc[u], _mm512_cvtepu64_pd(fl));
    const __mmask8 ok = _mm512_cmp_pd_mask(frac, _mm512_set1_pd(kEstimateBand), _CMP_GE_OQ) &
                        _mm512_cmp_pd_mask(frac, _mm512_set1_pd(1.0 - kEstimateBand), _CMP_LE_OQ);
    v[u] = fl;
    if (ok != 0xff) {
      _mm512_store_pd(sc.fracs, frac);
      _mm512_store_si512(sc.floors, fl);
      _mm512_store_si512(sc.vs, fl);
      for (int l = 0; l < 8; ++l) {
        if ((ok >> l) & 1) continue;
        const auto f = static_cast<unsigned>(sc.floors[l]);
        sc.vs[l] = exactEstimate(k, sc.blocks[u].b, l, c, sc.fracs[l] < 0.5 ? f : f + 1);
      }
      v[u] = _mm512_load_si512(sc.vs);
    }
    v[u] = _mm512_min_epu64(v[u], Set1(static_cast<uint64_t>(k)));
  }

  for (int j = 0; j < n; ++j) {
    const ModUpTarget& tg = targets[j];
    const uint64_t* W = tg.qoverqimodp;
    __m512i L[B], H[B];
    for (int u = 0; u < B; ++u) L[u] = H[u] = _mm512_setzero_si512();
    for (int i0 = 0; i0 < k; i0 += 4) {
      const int i1 = i0 + 4 < k ? i0 + 4 : k;
      __m512i X[B];
      for (int u = 0; u < B; ++u) X[u] = _mm512_setzero_si512();
      for (int i = i0; i < i1; ++i) {
        const __m512i w = Set1(W[i]), wh = HighHalf(W + i);
        for (int u = 0; u < B; ++u) {
          const __m512i y = _mm512_load_si512(sc.blocks[u].b.y[i]), yhi = _mm512_load_si512(sc.yh[u][i]);
          const __m512i ll = _mm512_mul_epu32(y, w);
          X[u] = _mm512_add_epi64(X[u], _mm512_add_epi64(_mm512_mul_epu32(y, wh), _mm512_mul_epu32(yhi, w)));
          L[u] = _mm512_add_epi64(L[u], ll);
          H[u] = _mm512_mask_add_epi64(H[u], _mm512_cmplt_epu64_mask(L[u], ll), H[u], one);
          H[u] = _mm512_add_epi64(H[u], _mm512_mul_epu32(yhi, wh));
        }
      }
      for (int u = 0; u < B; ++u) {
        const __m512i xl = _mm512_slli_epi64(X[u], 32);
        L[u] = _mm512_add_epi64(L[u], xl);
        H[u] = _mm512_add_epi64(H[u], _mm512_srli_epi64(X[u], 32));
        H[u] = _mm512_mask_add_epi64(H[u], _mm512_cmplt_epu64_mask(L[u], xl), H[u], one);
      }
    }
    const __m512i t = Set1(tg.t), th = Set1(tg.t >> 32), m = Set1(tg.mredConstant);
    for (int u = 0; u < B; ++u) {
      const __m512i T = MulHi(_mm512_mullo_epi64(L[u], m), t, th);
      __m512i out = _mm512_sub_epi64(H[u], T);
      if (k <= kTableSources) {
        out = _mm512_add_epi64(out, Select(tabs[j], k, v[u]));
      } else {
        out = _mm512_add_epi64(out, _mm512_add_epi64(t, Select(tg.vtimesqmodp, k, v[u])));
        if (tg.subtract) out = _mm512_add_epi64(out, Set1(tg.t - tg.sub));
      }
      if (tg.subtract) out = CSub(out, t);
      _mm512_storeu_si512(tg.out + x + 8 * u, out);
    }
  }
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

  // Per target: t + vtimesqmodp[v] (+ t - sub with the subtraction), the
  // whole word added to H - T (up to kTableSources sources).
  alignas(64) uint64_t tabs[kMaxModUpTargets][16];
  if (k <= kTableSources) {
    for (int j = 0; j < n; ++j) {
      const ModUpTarget& tg = targets[j];
      const uint64_t add = tg.t + (tg.subtract ? tg.t - tg.sub : 0);
      for (int v = 0; v < 16; ++v) tabs[j][v] = v <= k ? tg.vtimesqmodp[v] + add : 0;
    }
  }

  alignas(64) Scratch sc;
  int x = 0;
  for (; x + 8 * kBlocks <= N; x += 8 * kBlocks) {
    Blocks<kBlocks>(k, rows, shift, moduli, inverses, c, targets, n, x, cw, cq, tabs, sc);
  }
  for (; x < N; x += 8) Blocks<1>(k, rows, shift, moduli, inverses, c, targets, n, x, cw, cq, tabs, sc);
}

constexpr ModUpKernel kAvx512{"avx512", ModUpRowsAvx512};

}  // namespace

const ModUpKernel* Avx512ModUpKernel() {
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return ok ? &kAvx512 : nullptr;
}

}  // namespace pelorin::ring::detail

#pragma GCC diagnostic pop

#else

namespace pelorin::ring::detail {
const ModUpKernel* Avx512ModUpKernel() { return nullptr; }
}  // namespace pelorin::ring::detail

#endif
