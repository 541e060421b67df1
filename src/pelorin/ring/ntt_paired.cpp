// Paired-stage scalar kernel: the reference's Montgomery butterflies, two
// stages per pass over the row.
//
// Two consecutive stages touch the four words x[k], x[k+h], x[k+2h], x[k+3h]
// of a block only among themselves, so both are done while the four words
// sit in registers: half the loads and stores of the reference and half its
// loop overhead, with every butterfly, reduce flag and root exactly those of
// the reference (same words). The full forward transforms reduce in the last
// pass, the inverse standard one scales by 1/N there: one pass over the row
// where the reference makes two. Each product by a root takes the 64x64->128
// product once (the reference's MRedLazy takes its two halves apart).
//
// Plain portable code (no intrinsics): with a native 128-bit product this is
// three multiplies per butterfly, and it is the kernel the 32-bit build and
// the processors without vector kernels run.
#include "pelorin/ring/detail/ntt_kernel.hpp"
#include "pelorin/utils/wide.hpp"

namespace pelorin::ring::detail {
namespace {

// MRedLazy(v, w) with the product taken once.
inline uint64_t MulRoot(uint64_t v, uint64_t w, uint64_t q, uint64_t qInv) {
  const utils::U128 p = utils::Mul64(v, w);
  return p.hi + q - utils::MulHi64(p.lo * qInv, q);
}

template <bool kReduce>
inline void Fwd(uint64_t& u, uint64_t& v, uint64_t w, uint64_t q, uint64_t qInv) {
  uint64_t U = u;
  if constexpr (kReduce) U = U >= 4 * q ? U - 4 * q : U;
  const uint64_t T = MulRoot(v, w, q, qInv);
  u = U + T;
  v = U + 2 * q - T;
}

inline void Inv(uint64_t& u, uint64_t& v, uint64_t w, uint64_t q, uint64_t qInv) {
  const uint64_t U = u, V = v;
  uint64_t X = U + V;
  X = X >= 2 * q ? X - 2 * q : X;
  v = MulRoot(U + 4 * q - V, w, q, qInv);
  u = X;
}

// How the last pass of a transform leaves its words.
enum class Finish { kNone, kBRedAdd, kMRedNInv, kMRedLazyNInv };

template <Finish kF>
inline uint64_t Fin(uint64_t x, const NTTParams& c) {
  if constexpr (kF == Finish::kBRedAdd) return BRedAdd(x, c.q, c.bred);
  if constexpr (kF == Finish::kMRedNInv) return MRed(x, c.nInv, c.q, c.qInv);
  if constexpr (kF == Finish::kMRedLazyNInv) return MRedLazy(x, c.nInv, c.q, c.qInv);
  return x;
}

// Forward stages (base, t) and (2*base, t/2) in one pass: `groups` blocks
// of 2t words, block j with root roots[base + j], its halves with
// roots[2*base + 2j] and roots[2*base + 2j + 1]. src may be dst.
template <bool kR1, bool kR2, Finish kF>
void ForwardPair(const uint64_t* src, uint64_t* dst, int base, int groups, int t, const NTTParams& c) {
  const uint64_t q = c.q, qInv = c.qInv;
  const int h = t / 2;
  for (int j = 0; j < groups; ++j) {
    const uint64_t w1 = c.roots[base + j], wa = c.roots[2 * base + 2 * j], wb = c.roots[2 * base + 2 * j + 1];
    const uint64_t* s = src + 2 * t * j;
    uint64_t* d = dst + 2 * t * j;
    for (int k = 0; k < h; ++k) {
      uint64_t x0 = s[k], x1 = s[k + h], x2 = s[k + t], x3 = s[k + t + h];
      Fwd<kR1>(x0, x2, w1, q, qInv);
      Fwd<kR1>(x1, x3, w1, q, qInv);
      Fwd<kR2>(x0, x1, wa, q, qInv);
      Fwd<kR2>(x2, x3, wb, q, qInv);
      d[k] = Fin<kF>(x0, c);
      d[k + h] = Fin<kF>(x1, c);
      d[k + t] = Fin<kF>(x2, c);
      d[k + t + h] = Fin<kF>(x3, c);
    }
  }
}

// One forward stage (base, t) alone.
template <bool kR, Finish kF>
void ForwardSingle(const uint64_t* src, uint64_t* dst, int base, int groups, int t, const NTTParams& c) {
  const uint64_t q = c.q, qInv = c.qInv;
  for (int j = 0; j < groups; ++j) {
    const uint64_t w = c.roots[base + j];
    const uint64_t* s = src + 2 * t * j;
    uint64_t* d = dst + 2 * t * j;
    for (int k = 0; k < t; ++k) {
      uint64_t x0 = s[k], x1 = s[k + t];
      Fwd<kR>(x0, x1, w, q, qInv);
      d[k] = Fin<kF>(x0, c);
      d[k + t] = Fin<kF>(x1, c);
    }
  }
}

template <Finish kF>
void ForwardPairDispatch(const uint64_t* src, uint64_t* dst, int base, int groups, int t, bool r1, bool r2,
                         const NTTParams& c) {
  if (r1) {
    if (r2)
      ForwardPair<true, true, kF>(src, dst, base, groups, t, c);
    else
      ForwardPair<true, false, kF>(src, dst, base, groups, t, c);
  } else {
    if (r2)
      ForwardPair<false, true, kF>(src, dst, base, groups, t, c);
    else
      ForwardPair<false, false, kF>(src, dst, base, groups, t, c);
  }
}

template <Finish kF>
void ForwardSingleDispatch(const uint64_t* src, uint64_t* dst, int base, int groups, int t, bool r,
                           const NTTParams& c) {
  if (r)
    ForwardSingle<true, kF>(src, dst, base, groups, t, c);
  else
    ForwardSingle<false, kF>(src, dst, base, groups, t, c);
}

// The forward stages from (m0, t0) to the last (t = 1), two at a time, the
// first reading src; groups(m) is m (standard) or m/2 (conjugate-invariant).
// The last pass applies the final reduction when the call is not lazy.
template <class Groups, class Flag>
void ForwardStages(const uint64_t* src, uint64_t* dst, int m, int t, bool lazy, Groups groups, Flag reduce,
                   const NTTParams& c) {
  while (t >= 1) {
    const bool last = t <= 2;  // this pass ends the transform
    if (t >= 2) {
      if (last && !lazy)
        ForwardPairDispatch<Finish::kBRedAdd>(src, dst, m, groups(m), t, reduce(m), reduce(2 * m), c);
      else
        ForwardPairDispatch<Finish::kNone>(src, dst, m, groups(m), t, reduce(m), reduce(2 * m), c);
      m *= 4;
      t /= 4;
    } else {
      if (!lazy)
        ForwardSingleDispatch<Finish::kBRedAdd>(src, dst, m, groups(m), t, reduce(m), c);
      else
        ForwardSingleDispatch<Finish::kNone>(src, dst, m, groups(m), t, reduce(m), c);
      t = 0;
    }
    src = dst;
  }
}

void ForwardStandard(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  const int N = c.N;
  ForwardStages(
      p1, p2, 1, N / 2, lazy, [](int m) { return m; }, [N](int m) { return ForwardReduceStandard(N, m); }, c);
}

// The inverse stages of distance t and 2t in one pass: blocks of 4t words,
// block i with roots[rs*(g/2) + i] for the second stage and roots[rs*g + 2i],
// roots[rs*g + 2i + 1] for the first (g = N/(2t), the first stage's groups).
template <Finish kF>
void InversePair(const uint64_t* src, uint64_t* dst, int t, int rs, const NTTParams& c) {
  const uint64_t q = c.q, qInv = c.qInv;
  const int g = c.N / (2 * t);
  for (int i = 0; i < g / 2; ++i) {
    const uint64_t wa = c.roots[rs * g + 2 * i], wb = c.roots[rs * g + 2 * i + 1];
    const uint64_t w2 = c.roots[rs * (g / 2) + i];
    const uint64_t* s = src + 4 * t * i;
    uint64_t* d = dst + 4 * t * i;
    for (int k = 0; k < t; ++k) {
      uint64_t x0 = s[k], x1 = s[k + t], x2 = s[k + 2 * t], x3 = s[k + 3 * t];
      Inv(x0, x1, wa, q, qInv);
      Inv(x2, x3, wb, q, qInv);
      Inv(x0, x2, w2, q, qInv);
      Inv(x1, x3, w2, q, qInv);
      d[k] = Fin<kF>(x0, c);
      d[k + t] = Fin<kF>(x1, c);
      d[k + 2 * t] = Fin<kF>(x2, c);
      d[k + 3 * t] = Fin<kF>(x3, c);
    }
  }
}

template <Finish kF>
void InverseSingle(const uint64_t* src, uint64_t* dst, int t, int rs, const NTTParams& c) {
  const uint64_t q = c.q, qInv = c.qInv;
  const int g = c.N / (2 * t);
  for (int i = 0; i < g; ++i) {
    const uint64_t w = c.roots[rs * g + i];
    const uint64_t* s = src + 2 * t * i;
    uint64_t* d = dst + 2 * t * i;
    for (int k = 0; k < t; ++k) {
      uint64_t x0 = s[k], x1 = s[k + t];
      Inv(x0, x1, w, q, qInv);
      d[k] = Fin<kF>(x0, c);
      d[k + t] = Fin<kF>(x1, c);
    }
  }
}

// All inverse stages, the first reading p1; the last pass applies kF.
template <Finish kF>
void InverseStages(const uint64_t* p1, uint64_t* p2, const NTTParams& c, int rs) {
  const int N = c.N;
  const uint64_t* src = p1;
  for (int t = 1; t < N;) {
    if (2 * t < N) {
      if (4 * t >= N)
        InversePair<kF>(src, p2, t, rs, c);
      else
        InversePair<Finish::kNone>(src, p2, t, rs, c);
      t *= 4;
    } else {
      InverseSingle<kF>(src, p2, t, rs, c);
      t *= 2;
    }
    src = p2;
  }
}

void BackwardStandard(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  if (lazy && c.N < 16)
    InverseStages<Finish::kMRedLazyNInv>(p1, p2, c, 1);
  else
    InverseStages<Finish::kMRedNInv>(p1, p2, c, 1);
}

void ForwardConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  const int N = c.N;
  TwistConjugateInvariant(p1, p2, c);
  p2[0] = p1[0];
  ForwardStages(
      p2, p2, 2, N / 2, lazy, [](int m) { return m / 2; },
      [N](int m) { return ForwardReduceConjugateInvariant(N, m); }, c);
}

void BackwardConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  InverseStages<Finish::kNone>(p1, p2, c, 2);
  FinishBackwardConjugateInvariant(p2, c, lazy);
}

constexpr NTTKernel kPaired{"paired", ForwardStandard, BackwardStandard, ForwardConjugateInvariant,
                            BackwardConjugateInvariant, false};

}  // namespace

const NTTKernel& PairedNTTKernel() { return kPaired; }

}  // namespace pelorin::ring::detail
