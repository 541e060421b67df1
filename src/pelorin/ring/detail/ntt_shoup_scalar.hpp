#pragma once
// Internal: the scalar precomputed-quotient butterflies shared by the Shoup
// kernel and the small-row paths of the vector kernels (ntt_shoup.cpp says
// why they give the reference's words).
#include <cstdint>

#include "pelorin/ring/detail/ntt_kernel.hpp"
#include "pelorin/utils/wide.hpp"

namespace pelorin::ring::detail::shoup {

// MRedLazy(V, mont(w)) through the precomputed quotient wq.
inline uint64_t MulLazy(uint64_t V, uint64_t w, uint64_t wq, uint64_t q) {
  // The low word is taken as its own product: reading both halves of one
  // 128-bit result made the compiler spill it through the stack.
  const uint64_t hi = utils::MulHi64(V, wq);
  const uint64_t lo = V * wq;
  const uint64_t r = V * w - hi * q;
  return r + (q & (0 - static_cast<uint64_t>(lo == 0)));
}

template <bool kReduce>
inline void Butterfly(uint64_t* __restrict x, uint64_t* __restrict y, uint64_t w, uint64_t wq, uint64_t q) {
  uint64_t U = *x;
  if constexpr (kReduce) U = U >= 4 * q ? U - 4 * q : U;
  const uint64_t T = MulLazy(*y, w, wq, q);
  *x = U + T;
  *y = U + 2 * q - T;
}

inline void InvButterfly(uint64_t* __restrict x, uint64_t* __restrict y, uint64_t w, uint64_t wq, uint64_t q) {
  const uint64_t U = *x, V = *y;
  uint64_t X = U + V;
  X = X >= 2 * q ? X - 2 * q : X;
  *y = MulLazy(U + 4 * q - V, w, wq, q);
  *x = X;
}

// The conjugate-invariant twist: x_j <- x_j + 2q - c*x_{N-j} for j = 1..N-1
// (the middle word pairs with itself); word 0 is left to the caller.
inline void Twist(const uint64_t* p1, uint64_t* p2, int N, const NTTParams& c) {
  const uint64_t q = c.q, w = c.rootsPlain[1], wq = c.rootsQuot[1];
  for (int j = 1; j < N / 2; ++j) {
    const uint64_t a = p1[j], b = p1[N - j];
    p2[j] = a + 2 * q - MulLazy(b, w, wq, q);
    p2[N - j] = b + 2 * q - MulLazy(a, w, wq, q);
  }
  p2[N / 2] = p1[N / 2] + 2 * q - MulLazy(p1[N / 2], w, wq, q);
}

}  // namespace pelorin::ring::detail::shoup
