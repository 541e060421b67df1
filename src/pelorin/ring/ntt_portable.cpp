// Portable reference kernel: the Montgomery butterflies below in plain C++,
// for every platform; every other kernel must give its words exactly.
//
// Forward (Cooley-Tukey) step on (U, V), root w (Montgomery form), reduce flag:
//   if reduce and U >= 4q: U -= 4q;  T = MRedLazy(V, w);  (U, V) <- (U + T, U + 2q - T)
// Inverse (Gentleman-Sande) step on (U, V), root w:
//   X = U + V (less 2q when >= 2q);  Y = MRedLazy(U + 4q - V, w);  (U, V) <- (X, Y)
// For inputs below 4q every intermediate value stays below 8q; MRedLazy always
// has the root (< q) as one factor, so its precondition holds for any word.
#include "pelorin/ring/detail/ntt_kernel.hpp"

namespace pelorin::ring::detail {
namespace {

inline void Butterfly(uint64_t& u, uint64_t& v, uint64_t w, uint64_t q, uint64_t qInv, bool reduce) {
  uint64_t U = u;
  if (reduce && U >= 4 * q) U -= 4 * q;
  const uint64_t T = MRedLazy(v, w, q, qInv);
  u = U + T;
  v = U + 2 * q - T;
}

inline void InvButterfly(uint64_t& u, uint64_t& v, uint64_t w, uint64_t q, uint64_t qInv) {
  const uint64_t U = u, V = v;
  uint64_t X = U + V;
  if (X >= 2 * q) X -= 2 * q;
  v = MRedLazy(U + 4 * q - V, w, q, qInv);
  u = X;
}

// Stage m = 1 reads p1 and writes p2; later stages work in place on p2.
void ForwardStandardCore(const uint64_t* p1, uint64_t* p2, const NTTParams& c) {
  const int N = c.N;
  const uint64_t q = c.q, qInv = c.qInv;
  {
    const int t = N / 2;
    const bool red = ForwardReduceStandard(N, 1);
    const uint64_t w = c.roots[1];
    for (int j = 0; j < t; ++j) {
      uint64_t u = p1[j], v = p1[j + t];
      Butterfly(u, v, w, q, qInv, red);
      p2[j] = u;
      p2[j + t] = v;
    }
  }
  for (int m = 2, t = N / 4; m < N; m *= 2, t /= 2) {
    const bool red = ForwardReduceStandard(N, m);
    for (int j = 0; j < m; ++j) {
      const uint64_t w = c.roots[m + j];
      for (int k = 2 * t * j; k < 2 * t * j + t; ++k) Butterfly(p2[k], p2[k + t], w, q, qInv, red);
    }
  }
}

// Stage t = 1 reads p1 and writes p2; rootOffset(g) is g (standard) or 2g
// (conjugate-invariant).
void InverseCore(const uint64_t* p1, uint64_t* p2, const NTTParams& c, int rootScale) {
  const int N = c.N;
  const uint64_t q = c.q, qInv = c.qInv;
  {
    const int g = N / 2;
    for (int i = 0; i < g; ++i) {
      uint64_t u = p1[2 * i], v = p1[2 * i + 1];
      InvButterfly(u, v, c.roots[rootScale * g + i], q, qInv);
      p2[2 * i] = u;
      p2[2 * i + 1] = v;
    }
  }
  for (int t = 2; t < N; t *= 2) {
    const int g = N / (2 * t);
    for (int i = 0; i < g; ++i) {
      const uint64_t w = c.roots[rootScale * g + i];
      for (int k = 2 * t * i; k < 2 * t * i + t; ++k) InvButterfly(p2[k], p2[k + t], w, q, qInv);
    }
  }
}

void ForwardStandard(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  ForwardStandardCore(p1, p2, c);
  if (!lazy)
    for (int i = 0; i < c.N; ++i) p2[i] = BRedAdd(p2[i], c.q, c.bred);
}

void BackwardStandard(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  InverseCore(p1, p2, c, 1);
  if (lazy && c.N < 16) {
    for (int i = 0; i < c.N; ++i) p2[i] = MRedLazy(p2[i], c.nInv, c.q, c.qInv);
  } else {
    for (int i = 0; i < c.N; ++i) p2[i] = MRed(p2[i], c.nInv, c.q, c.qInv);
  }
}

// Twist (TwistConjugateInvariant) so that the length-N transform of the
// twisted row is the first half of the degree-2N transform.
void ForwardConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  const int N = c.N;
  const uint64_t q = c.q, qInv = c.qInv;
  TwistConjugateInvariant(p1, p2, c);
  p2[0] = p1[0];
  for (int m = 2; m <= N; m *= 2) {
    const int t = N / m;
    const bool red = ForwardReduceConjugateInvariant(N, m);
    for (int j = 0; j < m / 2; ++j) {
      const uint64_t w = c.roots[m + j];
      for (int k = 2 * t * j; k < 2 * t * j + t; ++k) Butterfly(p2[k], p2[k + t], w, q, qInv, red);
    }
  }
  if (!lazy)
    for (int i = 0; i < N; ++i) p2[i] = BRedAdd(p2[i], q, c.bred);
}

void BackwardConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy) {
  InverseCore(p1, p2, c, 2);
  FinishBackwardConjugateInvariant(p2, c, lazy);
}

constexpr NTTKernel kPortable{"portable", ForwardStandard, BackwardStandard, ForwardConjugateInvariant,
                              BackwardConjugateInvariant, false};

}  // namespace

const NTTKernel& PortableNTTKernel() { return kPortable; }

}  // namespace pelorin::ring::detail
