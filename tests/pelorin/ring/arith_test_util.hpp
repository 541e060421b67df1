#pragma once
// Helpers for the coefficient-wise, RNS-scalar, automorphism and conversion
// tests: small rings, seeded random polynomials and a negacyclic schoolbook
// product over GMP.
#include <gmpxx.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::ring::arithtest {

// NTT-friendly primes: 2^61-bit ones (1 mod 2^19) and small ones.
inline constexpr uint64_t kQ61a = 0x1fffffffffe00001ULL;
inline constexpr uint64_t kQ61b = 0x1fffffffffc80001ULL;
inline constexpr uint64_t kQ40 = 0xffffe80001ULL;  // 1 mod 2^19

inline Ring MakeRing(int N, const std::vector<uint64_t>& moduli, Type t = Type::Standard) {
  auto r = NewRingFromType(N, moduli, t);
  if (!r.Ok()) throw std::runtime_error("ring: " + r.Err().Message());
  return std::move(r).Value();
}

// Rows of N words below bound_i (bound 0 means any 64-bit word).
inline Poly RandomPoly(const Ring& r, std::mt19937_64& rng, uint64_t factor = 1) {
  Poly p = r.NewPoly();
  for (int i = 0; i <= r.Level(); ++i) {
    const uint64_t q = r.SubRings()[static_cast<size_t>(i)]->Modulus;
    for (auto& w : p.Coeffs[static_cast<size_t>(i)]) w = factor == 0 ? rng() : rng() % (q * factor);
  }
  return p;
}

inline mpz_class Z(uint64_t v) { return utils::bignum::NewIntU64(v); }

inline uint64_t Mod(const mpz_class& x, uint64_t q) {
  mpz_class r;
  mpz_fdiv_r(r.get_mpz_t(), x.get_mpz_t(), Z(q).get_mpz_t());
  return utils::bignum::LowU64(r);
}

// a*b mod (X^N + 1, q), schoolbook, with exact integers.
inline std::vector<uint64_t> NegacyclicProduct(std::span<const uint64_t> a, std::span<const uint64_t> b, uint64_t q) {
  const size_t N = a.size();
  std::vector<mpz_class> acc(N, 0);
  for (size_t i = 0; i < N; ++i)
    for (size_t j = 0; j < N; ++j) {
      const mpz_class t = Z(a[i]) * Z(b[j]);
      if (i + j < N) acc[i + j] += t;
      else acc[i + j - N] -= t;
    }
  std::vector<uint64_t> out(N);
  for (size_t k = 0; k < N; ++k) out[k] = Mod(acc[k], q);
  return out;
}

inline std::vector<uint64_t> Reduced(std::span<const uint64_t> in, uint64_t q) {
  std::vector<uint64_t> v(in.begin(), in.end());
  for (auto& w : v) w %= q;
  return v;
}

}  // namespace pelorin::ring::arithtest
