// Precomputed-quotient (Shoup/Harvey) kernel, word-identical to the reference.
//
// For a root with plain value w < q and quotient w' = floor(w*2^64/q), the
// reference's MRedLazy(V, mont(w)) equals
//   r = V*w - hi(V*w')*q  (mod 2^64, in [0, 2q)),  plus q when lo(V*w') = 0.
// Why: with mont(w) = w*2^64 - w'*q, the Montgomery quotient is
// m = -V*w' mod 2^64, so hi(V*mont(w)) - hi(m*q) + q = r when lo(V*w') != 0
// and r + q when it is 0 (V = 0 gives q, like the reference). The flag
// schedule and the order of the stages are those of the reference.
#include "pelorin/ring/detail/ntt_kernel.hpp"
#include "pelorin/ring/detail/ntt_shoup_scalar.hpp"

namespace pelorin::ring::detail {
namespace {

using shoup::MulLazy;
using shoup::Butterfly;
using shoup::InvButterfly;

// MRed(V, mont(w)): canonical.
inline uint64_t MulFull(uint64_t V, uint64_t w, uint64_t wq, uint64_t q) {
  const uint64_t r = V * w - utils::MulHi64(V, wq) * q;
  return r >= q ? r - q : r;
}

// One forward stage over groups j = 0..groups-1 (roots[m + j]) of distance t.
template <bool kReduce>
void ForwardStage(uint64_t* p, int m, int groups, int t, const NTTParams& c) {
  const uint64_t q = c.q;
  if (t == 1) {
    for (int j = 0; j < groups; ++j)
      Butterfly<kReduce>(p + 2 * j, p + 2 * j + 1, c.rootsPlain[m + j], c.rootsQuot[m + j], q);
    return;
  }
  for (int j = 0; j < groups; ++j) {
    const uint64_t w = c.rootsPlain[m + j], wq = c.rootsQuot[m + j];
    uint64_t* x = p + 2 * t * j;
    uint64_t* y = x + t;
    for (int k = 0; k < t; ++k) Butterfly<kReduce>(x + k, y + k, w, wq, q);
  }
}

void ForwardStageDispatch(uint64_t* p, int m, int groups, int t, bool reduce, const NTTParams& c) {
  if (reduce)
    ForwardStage<true>(p, m, groups, t, c);
  else
    ForwardStage<false>(p, m, groups, t, c);
}

// One inverse stage of g groups of distance t, group i using roots[base + i].
void InverseStage(uint64_t* p, int base, int g, int t, const NTTParams& c) {
  const uint64_t q = c.q;
  if (t == 1) {
    for (int i = 0; i < g; ++i) InvButterfly(p + 2 * i, p + 2 * i + 1, c.rootsPlain[base + i], c.rootsQuot[base + i], q);
    return;
  }
  for (int i = 0; i < g; ++i) {
    const uint64_t w = c.rootsPlain[base + i], wq = c.rootsQuot[base + i];
    uint64_t* x = p + 2 * t * i;
    uint64_t* y = x + t;
    for (int k = 0; k < t; ++k) InvButterfly(x + k, y + k, w, wq, q);
  }
}

void ReduceAll(uint64_t* p, int N, const NTTParams& c) {
  for (int i = 0; i < N; ++i) p[i] = BRedAdd(p[i], c.q, c.bred);
}

void ForwardStandard(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  const int N = c.N;
  const uint64_t q = c.q;
  {
    const int t = N / 2;
    const uint64_t w = c.rootsPlain[1], wq = c.rootsQuot[1];
    const bool red = ForwardReduceStandard(N, 1);
    for (int j = 0; j < t; ++j) {
      uint64_t U = p1[j];
      if (red) U = U >= 4 * q ? U - 4 * q : U;
      const uint64_t T = MulLazy(p1[j + t], w, wq, q);
      p2[j] = U + T;
      p2[j + t] = U + 2 * q - T;
    }
  }
  for (int m = 2, t = N / 4; m < N; m *= 2, t /= 2) ForwardStageDispatch(p2, m, m, t, ForwardReduceStandard(N, m), c);
  if (!lazy) ReduceAll(p2, N, c);
}

void ScaleByNInv(uint64_t* p, int N, const NTTParams& c, bool lazyScale) {
  const uint64_t q = c.q, w = c.nInvPlain, wq = c.nInvQuot;
  if (lazyScale) {
    for (int i = 0; i < N; ++i) p[i] = MulLazy(p[i], w, wq, q);
  } else {
    for (int i = 0; i < N; ++i) p[i] = MulFull(p[i], w, wq, q);
  }
}

void InverseCore(const uint64_t* p1, uint64_t* p2, const NTTParams& c, int rootScale) {
  const int N = c.N;
  const int g1 = N / 2;
  for (int i = 0; i < g1; ++i) {
    uint64_t u = p1[2 * i], v = p1[2 * i + 1];
    InvButterfly(&u, &v, c.rootsPlain[rootScale * g1 + i], c.rootsQuot[rootScale * g1 + i], c.q);
    p2[2 * i] = u;
    p2[2 * i + 1] = v;
  }
  for (int t = 2; t < N; t *= 2) {
    const int g = N / (2 * t);
    InverseStage(p2, rootScale * g, g, t, c);
  }
}

void BackwardStandard(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  InverseCore(p1, p2, c, 1);
  ScaleByNInv(p2, c.N, c, lazy && c.N < 16);
}

void ForwardConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  const int N = c.N;
  shoup::Twist(p1, p2, N, c);
  p2[0] = p1[0];
  for (int m = 2; m <= N; m *= 2) ForwardStageDispatch(p2, m, m / 2, N / m, ForwardReduceConjugateInvariant(N, m), c);
  if (!lazy) ReduceAll(p2, N, c);
}

void BackwardConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  const int N = c.N;
  const uint64_t q = c.q, w = c.rootsPlain[1], wq = c.rootsQuot[1];
  InverseCore(p1, p2, c, 2);
  for (int j = 1; j < N / 2; ++j) {
    const uint64_t a = p2[j], b = p2[N - j];
    p2[j] = a + 2 * q - MulLazy(b, w, wq, q);
    p2[N - j] = b + 2 * q - MulLazy(a, w, wq, q);
  }
  p2[N / 2] = p2[N / 2] + 2 * q - MulLazy(p2[N / 2], w, wq, q);
  p2[0] = CRed(2 * p2[0], q);
  ScaleByNInv(p2, N, c, lazy);
}

constexpr NTTKernel kShoup{"shoup", ForwardStandard, BackwardStandard, ForwardConjugateInvariant,
                           BackwardConjugateInvariant, true};

}  // namespace

const NTTKernel& ShoupNTTKernel() { return kShoup; }

}  // namespace pelorin::ring::detail
