#pragma once
// Per-row vector kernels of the coefficient-wise arithmetic.
//
// Each kernel applies one scalar formula of modular.hpp to every position of
// a residue row. Every position is read before it is written and positions do
// not interact, so an output may be the same storage as any input (partial
// overlaps are not supported). Ranges below assume canonical inputs unless
// stated; "c" is the output's previous value. The lazy words are part of the
// byte contract: a kernel must produce exactly the words its formula gives.
//
// These are the portable reference kernels (the only ones in the 32-bit
// build). detail/vec_kernels_fast.hpp chooses, once, faster versions of the Montgomery
// product kernels where the processor has them; those must agree word for word.
#include <cstddef>
#include <cstdint>

#include "pelorin/ring/modular.hpp"

namespace pelorin::ring::detail {

// The compiler's "no loop-carried dependence" hint.
#if defined(__clang__)
#define MORVEL_IVDEP _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define MORVEL_IVDEP _Pragma("GCC ivdep")
#else
#define MORVEL_IVDEP
#endif

// Loop helpers: n positions, the body gets (a[, b], c) and returns the new word.
// `ivdep`: positions are independent (exact aliasing is allowed), which lets
// the compiler vectorise without a runtime overlap test.
template <class F>
inline void Map1(const uint64_t* p1, uint64_t* out, size_t n, F f) {
  MORVEL_IVDEP
  for (size_t j = 0; j < n; ++j) out[j] = f(p1[j], out[j]);
}

template <class F>
inline void Map2(const uint64_t* p1, const uint64_t* p2, uint64_t* out, size_t n, F f) {
  MORVEL_IVDEP
  for (size_t j = 0; j < n; ++j) out[j] = f(p1[j], p2[j], out[j]);
}

// ---- additions and reductions ----
inline void addvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q) {  // [0, q)
  Map2(a, b, c, n, [q](uint64_t x, uint64_t y, uint64_t) { return CRed(x + y, q); });
}
inline void addlazyvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n) {  // [0, 2q)
  Map2(a, b, c, n, [](uint64_t x, uint64_t y, uint64_t) { return x + y; });
}
inline void subvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q) {  // [0, q)
  Map2(a, b, c, n, [q](uint64_t x, uint64_t y, uint64_t) { return CRed(x + q - y, q); });
}
inline void sublazyvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q) {  // (0, 2q)
  Map2(a, b, c, n, [q](uint64_t x, uint64_t y, uint64_t) { return x + q - y; });
}
inline void negvec(const uint64_t* a, uint64_t* c, size_t n, uint64_t q) {  // (0, q]: a zero gives q
  Map1(a, c, n, [q](uint64_t x, uint64_t) { return q - x; });
}
inline void reducevec(const uint64_t* a, uint64_t* c, size_t n, uint64_t q, const BRedConstantT& u) {  // [0, q)
  Map1(a, c, n, [q, u](uint64_t x, uint64_t) { return BRedAdd(x, q, u); });
}
inline void reducelazyvec(const uint64_t* a, uint64_t* c, size_t n, uint64_t q, const BRedConstantT& u) {  // [0, 2q)
  Map1(a, c, n, [q, u](uint64_t x, uint64_t) { return BRedAddLazy(x, q, u); });
}

// ---- unreduced products ----
inline void mulcoeffslazyvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n) {  // a*b mod 2^64
  Map2(a, b, c, n, [](uint64_t x, uint64_t y, uint64_t) { return x * y; });
}
inline void mulcoeffslazythenaddlazyvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n) {
  Map2(a, b, c, n, [](uint64_t x, uint64_t y, uint64_t z) { return z + x * y; });
}

// ---- Barrett products (any 64-bit inputs) ----
inline void mulcoeffsbarrettvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,
                                const BRedConstantT& u) {  // [0, q)
  Map2(a, b, c, n, [q, u](uint64_t x, uint64_t y, uint64_t) { return BRed(x, y, q, u); });
}
inline void mulcoeffsbarrettlazyvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,
                                    const BRedConstantT& u) {  // [0, 2q)
  Map2(a, b, c, n, [q, u](uint64_t x, uint64_t y, uint64_t) { return BRedLazy(x, y, q, u); });
}
inline void mulcoeffsthenaddvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,
                                const BRedConstantT& u) {  // [0, q)
  Map2(a, b, c, n, [q, u](uint64_t x, uint64_t y, uint64_t z) { return CRed(z + BRed(x, y, q, u), q); });
}
inline void mulcoeffsbarrettthenaddlazyvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,
                                           const BRedConstantT& u) {  // c + [0, q)
  Map2(a, b, c, n, [q, u](uint64_t x, uint64_t y, uint64_t z) { return z + BRed(x, y, q, u); });
}

// ---- Montgomery products (x*y < q*2^64: one canonical factor suffices) ----
inline void mulcoeffsmontgomeryvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,
                                   uint64_t qInv) {  // [0, q)
  Map2(a, b, c, n, [q, qInv](uint64_t x, uint64_t y, uint64_t) { return MRed(x, y, q, qInv); });
}
inline void mulcoeffsmontgomerylazyvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,
                                       uint64_t qInv) {  // (0, 2q)
  Map2(a, b, c, n, [q, qInv](uint64_t x, uint64_t y, uint64_t) { return MRedLazy(x, y, q, qInv); });
}
inline void mulcoeffsmontgomerythenaddvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,
                                          uint64_t qInv) {  // [0, q)
  Map2(a, b, c, n, [q, qInv](uint64_t x, uint64_t y, uint64_t z) { return CRed(z + MRed(x, y, q, qInv), q); });
}
inline void mulcoeffsmontgomerythenaddlazyvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,
                                              uint64_t qInv) {  // c + [0, q)
  Map2(a, b, c, n, [q, qInv](uint64_t x, uint64_t y, uint64_t z) { return z + MRed(x, y, q, qInv); });
}
inline void mulcoeffsmontgomerylazythenaddlazyvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n,
                                                  uint64_t q, uint64_t qInv) {  // c + (0, 2q)
  Map2(a, b, c, n, [q, qInv](uint64_t x, uint64_t y, uint64_t z) { return z + MRedLazy(x, y, q, qInv); });
}
inline void mulcoeffsmontgomerythensubvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,
                                          uint64_t qInv) {  // [0, q)
  Map2(a, b, c, n, [q, qInv](uint64_t x, uint64_t y, uint64_t z) { return CRed(z + q - MRed(x, y, q, qInv), q); });
}
inline void mulcoeffsmontgomerythensublazyvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,
                                              uint64_t qInv) {  // c + (0, q]
  Map2(a, b, c, n, [q, qInv](uint64_t x, uint64_t y, uint64_t z) { return z + q - MRed(x, y, q, qInv); });
}
inline void mulcoeffsmontgomerylazythensublazyvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n,
                                                  uint64_t q, uint64_t qInv) {  // c + (0, 2q)
  const uint64_t twoq = q << 1;
  Map2(a, b, c, n, [q, qInv, twoq](uint64_t x, uint64_t y, uint64_t z) { return z + twoq - MRedLazy(x, y, q, qInv); });
}
inline void mulcoeffsmontgomerylazythenNegvec(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,
                                              uint64_t qInv) {  // (0, 2q)
  const uint64_t twoq = q << 1;
  Map2(a, b, c, n, [q, qInv, twoq](uint64_t x, uint64_t y, uint64_t) { return twoq - MRedLazy(x, y, q, qInv); });
}

// ---- scalars ----
inline void addlazythenmulscalarmontgomeryvec(const uint64_t* a, const uint64_t* b, uint64_t s, uint64_t* c, size_t n,
                                              uint64_t q, uint64_t qInv) {  // MRed(a + b, s): [0, q)
  Map2(a, b, c, n, [q, qInv, s](uint64_t x, uint64_t y, uint64_t) { return MRed(x + y, s, q, qInv); });
}
inline void addscalarlazythenmulscalarmontgomeryvec(const uint64_t* a, uint64_t s0, uint64_t s1, uint64_t* c, size_t n,
                                                    uint64_t q, uint64_t qInv) {  // MRed(a + s0, s1): [0, q)
  Map1(a, c, n, [q, qInv, s0, s1](uint64_t x, uint64_t) { return MRed(x + s0, s1, q, qInv); });
}
inline void addscalarvec(const uint64_t* a, uint64_t s, uint64_t* c, size_t n, uint64_t q) {  // [0, q) for s < q
  Map1(a, c, n, [q, s](uint64_t x, uint64_t) { return CRed(x + s, q); });
}
inline void addscalarlazyvec(const uint64_t* a, uint64_t s, uint64_t* c, size_t n) {  // [0, 2q) for s < q
  Map1(a, c, n, [s](uint64_t x, uint64_t) { return x + s; });
}
inline void addscalarlazythenNegTwoModuluslazyvec(const uint64_t* a, uint64_t s, uint64_t* c, size_t n,
                                                  uint64_t q) {  // s + 2q - a: (s, s + 2q] for a < 2q
  const uint64_t twoq = q << 1;
  Map1(a, c, n, [s, twoq](uint64_t x, uint64_t) { return s + twoq - x; });
}
inline void subscalarvec(const uint64_t* a, uint64_t s, uint64_t* c, size_t n, uint64_t q) {  // [0, q) for s < q
  Map1(a, c, n, [q, s](uint64_t x, uint64_t) { return CRed(x + q - s, q); });
}
inline void mulscalarmontgomeryvec(const uint64_t* a, uint64_t s, uint64_t* c, size_t n, uint64_t q,
                                   uint64_t qInv) {  // [0, q)
  Map1(a, c, n, [q, qInv, s](uint64_t x, uint64_t) { return MRed(x, s, q, qInv); });
}
inline void mulscalarmontgomerylazyvec(const uint64_t* a, uint64_t s, uint64_t* c, size_t n, uint64_t q,
                                       uint64_t qInv) {  // (0, 2q)
  Map1(a, c, n, [q, qInv, s](uint64_t x, uint64_t) { return MRedLazy(x, s, q, qInv); });
}
inline void mulscalarmontgomerythenaddvec(const uint64_t* a, uint64_t s, uint64_t* c, size_t n, uint64_t q,
                                          uint64_t qInv) {  // [0, q)
  Map1(a, c, n, [q, qInv, s](uint64_t x, uint64_t z) { return CRed(z + MRed(x, s, q, qInv), q); });
}
inline void mulscalarmontgomerythenaddscalarvec(const uint64_t* a, uint64_t s0, uint64_t s1, uint64_t* c, size_t n,
                                                uint64_t q, uint64_t qInv) {  // [0, q) for s0 < q
  Map1(a, c, n, [q, qInv, s0, s1](uint64_t x, uint64_t) { return CRed(MRed(x, s1, q, qInv) + s0, q); });
}
inline void subthenmulscalarmontgomeryTwoModulusvec(const uint64_t* a, const uint64_t* b, uint64_t s, uint64_t* c,
                                                    size_t n, uint64_t q, uint64_t qInv) {  // MRed(a + 2q - b, s)
  const uint64_t twoq = q << 1;
  Map2(a, b, c, n, [q, qInv, s, twoq](uint64_t x, uint64_t y, uint64_t) { return MRed(x + twoq - y, s, q, qInv); });
}
// MRed(MRed(a, b) + 2q - w, s): a product of two rows less a third, times a
// scalar, in one pass (w < 2q).
inline void mulcoeffsmontgomerythensubthenmulscalarvec(const uint64_t* a, const uint64_t* b, const uint64_t* w,
                                                       uint64_t s, uint64_t* c, size_t n, uint64_t q, uint64_t qInv) {
  const uint64_t twoq = q << 1;
  MORVEL_IVDEP
  for (size_t j = 0; j < n; ++j) c[j] = MRed(MRed(a[j], b[j], q, qInv) + twoq - w[j], s, q, qInv);
}
// MRed(a' + 2q - b, s) with a' = a - 4q when a >= 4q: the last step of the
// division by P, whose first operand may be a lazy transform's word (< 8q).
inline void reducesubthenmulscalarmontgomeryvec(const uint64_t* a, const uint64_t* b, uint64_t s, uint64_t* c,
                                                size_t n, uint64_t q, uint64_t qInv) {
  const uint64_t twoq = q << 1, fourq = q << 2;
  Map2(a, b, c, n, [q, qInv, s, twoq, fourq](uint64_t x, uint64_t y, uint64_t) {
    return MRed((x >= fourq ? x - fourq : x) + twoq - y, s, q, qInv);
  });
}

// ---- small rows between moduli ----
// A row of small centred values mod q0 (a word above q0/2 stands for a - q0)
// as the same values mod p >= q0: p - q0 added to the words above q0/2
// (branch-free: the sign of a small value is a coin toss).
inline uint64_t LiftCentered(uint64_t a, uint64_t half, uint64_t shift) {
  return a + (shift & (0 - static_cast<uint64_t>(a > half)));
}
inline void liftcenteredvec(const uint64_t* a, uint64_t* c, size_t n, uint64_t q0, uint64_t p) {  // [0, p)
  const uint64_t half = q0 >> 1, shift = p - q0;
  Map1(a, c, n, [half, shift](uint64_t x, uint64_t) { return LiftCentered(x, half, shift); });
}
inline void liftcenteredthenaddvec(const uint64_t* a, uint64_t* c, size_t n, uint64_t q0,
                                   uint64_t p) {  // CRed(c + lift(a)): [0, p)
  const uint64_t half = q0 >> 1, shift = p - q0;
  Map1(a, c, n, [half, shift, p](uint64_t x, uint64_t z) { return CRed(z + LiftCentered(x, half, shift), p); });
}

// ---- the division by P of an encryption ----
// (c mod' 3q) - x mod q for c < 3q (a basis extension's word) and x < q:
// c less 2q when at least 2q, less q when then at least q, and the
// difference plus q when it wraps (branch-free: each way is a coin toss).
inline uint64_t Reduce3QThenSub(uint64_t c, uint64_t x, uint64_t q) {
  c -= (q << 1) & (0 - static_cast<uint64_t>(c >= (q << 1)));
  c -= q & (0 - static_cast<uint64_t>(c >= q));
  return c - x + (q & (0 - static_cast<uint64_t>(c < x)));
}
inline void reduce3qthensubvec(const uint64_t* a, uint64_t* c, size_t n, uint64_t q) {  // [0, q)
  Map1(a, c, n, [q](uint64_t x, uint64_t z) { return Reduce3QThenSub(z, x, q); });
}
// The same with x = CRed(a + MRed(b, s)): a small error a and a message b
// scaled by s, in one pass.
inline void reduce3qthensubmulscalarthenaddvec(const uint64_t* a, const uint64_t* b, uint64_t s, uint64_t* c,
                                               size_t n, uint64_t q, uint64_t qInv) {  // [0, q)
  Map2(a, b, c, n, [q, qInv, s](uint64_t x, uint64_t y, uint64_t z) {
    return Reduce3QThenSub(z, CRed(x + MRed(y, s, q, qInv), q), q);
  });
}

// ---- Montgomery form ----
inline void mformvec(const uint64_t* a, uint64_t* c, size_t n, uint64_t q, const BRedConstantT& u) {  // [0, q)
  Map1(a, c, n, [q, u](uint64_t x, uint64_t) { return MForm(x, q, u); });
}
inline void mformlazyvec(const uint64_t* a, uint64_t* c, size_t n, uint64_t q, const BRedConstantT& u) {  // [0, 2q)
  Map1(a, c, n, [q, u](uint64_t x, uint64_t) { return MFormLazy(x, q, u); });
}
inline void imformvec(const uint64_t* a, uint64_t* c, size_t n, uint64_t q, uint64_t qInv) {  // [0, q)
  Map1(a, c, n, [q, qInv](uint64_t x, uint64_t) { return IMForm(x, q, qInv); });
}

// ---- digits ----
// p2[j] <- (p1[j] >> w) & mask; w >= 64 writes zeros. A negative w is a
// programming fault (checked by the caller, MaskVec).
inline void maskvec(const uint64_t* a, int w, uint64_t mask, uint64_t* c, size_t n) {
  if (w >= 64) {
    for (size_t j = 0; j < n; ++j) c[j] = 0;
    return;
  }
  Map1(a, c, n, [w, mask](uint64_t x, uint64_t) { return (x >> w) & mask; });
}

}  // namespace pelorin::ring::detail
