#pragma once
// Scalar modular arithmetic on 64-bit words: Barrett reduction with the
// 128-bit constant floor(2^128/q) and Montgomery reduction with radix 2^64.
//
// Moduli are odd and below 2^63 (the ring layer uses primes below 2^61).
// Plain functions return values in [0, q); `Lazy` variants return a value of
// the same class in [0, 2q) and leave the last conditional subtraction to the
// caller. Every function is a fixed number of word products, no division, no
// allocation: these are the innermost steps of the transforms and kernels.
#include <array>
#include <cstdint>

#include "pelorin/utils/wide.hpp"

namespace pelorin::ring {

// Barrett constant of q: {high word, low word} of floor(2^128 / q).
using BRedConstantT = std::array<uint64_t, 2>;

// floor(2^128 / q) as {high, low}, by restoring long division of the
// 129-bit dividend 2^128 (q >= 2).
constexpr BRedConstantT GenBRedConstant(uint64_t q) noexcept {
  uint64_t hi = 0, lo = 0, r = 0;
  // Dividend bits from the top: a single 1 followed by 128 zeros.
  for (int i = 128; i >= 0; --i) {
    const uint64_t bit = (i == 128) ? 1 : 0;
    const uint64_t top = r >> 63;  // r*2 would overflow 64 bits
    r = (r << 1) | bit;
    uint64_t qbit = 0;
    if (top || r >= q) {
      r -= q;
      qbit = 1;
    }
    if (i < 128) {
      hi = (hi << 1) | (lo >> 63);
      lo = (lo << 1) | qbit;
    }
  }
  return {hi, lo};
}

// q^-1 mod 2^64 for odd q: d = q^(2^63 - 1) by 63 square-and-multiply steps.
constexpr uint64_t GenMRedConstant(uint64_t q) noexcept {
  uint64_t d = 1, b = q;
  for (int i = 0; i < 63; ++i) {
    d *= b;
    b *= b;
  }
  return d;
}

// x*y mod q in [0, 2q), any 64-bit x and y.
// Quotient estimate Q = floor(x*y*floor(2^128/q) / 2^128) mod 2^64 (true
// quotient or one less), then r = lo(x*y) - Q*q.
constexpr uint64_t BRedLazy(uint64_t x, uint64_t y, uint64_t q, const BRedConstantT& u) noexcept {
  using utils::Add64;
  using utils::Mul64;
  const uint64_t H = utils::MulHi64(x, y), L = x * y;
  const utils::U128 lu0 = Mul64(L, u[0]);
  const utils::U128 lu1 = Mul64(L, u[1]);
  const utils::U128 hu1 = Mul64(H, u[1]);
  uint64_t c1 = 0, c2 = 0;
  const uint64_t s = Add64(lu1.hi, lu0.lo, 0, &c1);
  Add64(s, hu1.lo, 0, &c2);
  const uint64_t Q = H * u[0] + lu0.hi + hu1.hi + c1 + c2;
  return L - Q * q;
}

// x*y mod q in [0, q), any 64-bit x and y.
constexpr uint64_t BRed(uint64_t x, uint64_t y, uint64_t q, const BRedConstantT& u) noexcept {
  const uint64_t r = BRedLazy(x, y, q, u);
  return r >= q ? r - q : r;
}

// x mod q in [0, 2q): r = x - q*hi(x*u0).
constexpr uint64_t BRedAddLazy(uint64_t x, uint64_t q, const BRedConstantT& u) noexcept {
  return x - q * utils::MulHi64(x, u[0]);
}

// x mod q in [0, q), any 64-bit x.
constexpr uint64_t BRedAdd(uint64_t x, uint64_t q, const BRedConstantT& u) noexcept {
  const uint64_t r = BRedAddLazy(x, q, u);
  return r >= q ? r - q : r;
}

// x*y*2^-64 mod q in [0, 2q); requires x*y < q*2^64.
// m = lo(x*y)*qInv mod 2^64 makes x*y - m*q divisible by 2^64; the result is
// hi(x*y) - hi(m*q) + q.
// (The two halves of x*y are taken as separate products: reading both words
// of one 128-bit result made GCC spill it through the stack.)
constexpr uint64_t MRedLazy(uint64_t x, uint64_t y, uint64_t q, uint64_t qInv) noexcept {
  const uint64_t H = utils::MulHi64(x, y), L = x * y;
  const uint64_t m = L * qInv;
  return H + q - utils::MulHi64(m, q);
}

// x*y*2^-64 mod q in [0, q); requires x*y < q*2^64.
constexpr uint64_t MRed(uint64_t x, uint64_t y, uint64_t q, uint64_t qInv) noexcept {
  const uint64_t H = utils::MulHi64(x, y), L = x * y;
  const uint64_t m = L * qInv;
  const uint64_t T = utils::MulHi64(m, q);
  const uint64_t t = H - T;
  return H < T ? t + q : t;
}

// x*2^64 mod q in [0, 2q): x*2^64 minus its Barrett quotient times q.
constexpr uint64_t MFormLazy(uint64_t x, uint64_t q, const BRedConstantT& u) noexcept {
  const uint64_t Q = x * u[0] + utils::MulHi64(x, u[1]);
  return -(q * Q);
}

// x*2^64 mod q in [0, q), any 64-bit x.
constexpr uint64_t MForm(uint64_t x, uint64_t q, const BRedConstantT& u) noexcept {
  const uint64_t r = MFormLazy(x, q, u);
  return r >= q ? r - q : r;
}

// x*2^-64 mod q in [0, q) (MRed of x and 1), any 64-bit x.
constexpr uint64_t IMForm(uint64_t x, uint64_t q, uint64_t qInv) noexcept {
  const uint64_t T = utils::MulHi64(x * qInv, q);
  return T != 0 ? q - T : 0;
}

// One conditional subtraction: [0, 2q) -> [0, q).
constexpr uint64_t CRed(uint64_t x, uint64_t q) noexcept { return x >= q ? x - q : x; }

// x^e mod q (1 for e = 0, also for x = 0); x needs no prior reduction.
constexpr uint64_t ModExp(uint64_t x, uint64_t e, uint64_t q) noexcept {
  const BRedConstantT u = GenBRedConstant(q);
  uint64_t result = 1;
  while (e != 0) {
    if (e & 1) result = BRed(result, x, q, u);
    x = BRed(x, x, q, u);
    e >>= 1;
  }
  return result;
}

// x^e in Montgomery form for x < q in Montgomery form; e <= 0 gives the
// Montgomery form of 1.
constexpr uint64_t ModexpMontgomery(uint64_t x, int64_t e, uint64_t q, uint64_t qInv, const BRedConstantT& u) noexcept {
  uint64_t result = MForm(1, q, u);
  while (e > 0) {
    if (e & 1) result = MRed(result, x, q, qInv);
    x = MRed(x, x, q, qInv);
    e >>= 1;
  }
  return result;
}

// x^e mod N for a power of two N: wrapping 64-bit arithmetic, masked at the end.
constexpr uint64_t ModExpPow2(uint64_t x, uint64_t e, uint64_t N) noexcept {
  uint64_t result = 1;
  while (e != 0) {
    if (e & 1) result *= x;
    x *= x;
    e >>= 1;
  }
  return result & (N - 1);
}

}  // namespace pelorin::ring
