#pragma once
// Helpers for the basis-extension, decomposition and rescaling tests: NTT
// friendly primes (1 mod 2^16, so every ring degree up to 2^15 fits), big
// integer oracles through GMP, and polynomials built from big coefficients.
#include <gmock/gmock.h>
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring::rnstest {

inline const std::vector<uint64_t> kQ61 = {0x1fffffffffe10001ULL, 0x1fffffffffe00001ULL, 0x1fffffffffdd0001ULL,
                                           0x1fffffffffc80001ULL};
inline const std::vector<uint64_t> kQ55 = {0x7fffffffe90001ULL, 0x7fffffffbf0001ULL, 0x7fffffffbd0001ULL,
                                           0x7fffffffba0001ULL, 0x7fffffffaa0001ULL, 0x7fffffffa50001ULL};
inline const std::vector<uint64_t> kP60 = {0xffffffffffc0001ULL, 0xfffffffff840001ULL, 0xfffffffff6a0001ULL,
                                           0xfffffffff5a0001ULL};
inline const std::vector<uint64_t> kQ40 = {0xffffe80001ULL, 0xffffc40001ULL, 0xffffb20001ULL, 0xffff940001ULL};

// A mixed chain: sizes from 40 to 61 bits.
inline std::vector<uint64_t> MixedQ(size_t n) {
  const std::vector<uint64_t> all = {kQ55[0], kQ40[0], kQ61[0], kQ55[1], kQ40[1], kQ61[1], kQ55[2], kQ40[2]};
  return {all.begin(), all.begin() + static_cast<long>(n)};
}

// 30-bit primes 1 mod 128 (for chains longer than the extension supports).
inline std::vector<uint64_t> SmallPrimes(size_t n) {
  std::vector<uint64_t> out;
  for (uint64_t k = (uint64_t{1} << 30) / 128; out.size() < n; --k) {
    const uint64_t p = k * 128 + 1;
    bool prime = p > 1;
    for (uint64_t d = 2; d * d <= p && prime; ++d) prime = p % d != 0;
    if (prime && p < (uint64_t{1} << 30)) out.push_back(p);
  }
  return out;
}

inline Ring MakeRing(int N, const std::vector<uint64_t>& moduli, Type t = Type::Standard) {
  auto r = NewRingFromType(N, moduli, t);
  if (!r.Ok()) throw std::runtime_error("ring: " + r.Err().Message());
  return std::move(r).Value();
}

inline mpz_class Z(uint64_t v) { return utils::bignum::NewIntU64(v); }

// The non-negative remainder of x modulo q as a word.
inline uint64_t Mod(const mpz_class& x, uint64_t q) {
  mpz_class r;
  mpz_fdiv_r(r.get_mpz_t(), x.get_mpz_t(), Z(q).get_mpz_t());
  return utils::bignum::LowU64(r);
}

// The non-negative remainder of x modulo m.
inline mpz_class Mod(const mpz_class& x, const mpz_class& m) {
  mpz_class r;
  mpz_fdiv_r(r.get_mpz_t(), x.get_mpz_t(), m.get_mpz_t());
  return r;
}

inline mpz_class Product(const std::vector<uint64_t>& moduli, int from, int to) {
  mpz_class p = 1;
  for (int i = from; i <= to; ++i) p *= Z(moduli[static_cast<size_t>(i)]);
  return p;
}

// The centred representative of x mod m: in [-floor(m/2), m - 1 - floor(m/2)].
inline mpz_class Centred(const mpz_class& x, const mpz_class& m) {
  mpz_class r;
  mpz_fdiv_r(r.get_mpz_t(), x.get_mpz_t(), m.get_mpz_t());
  const mpz_class h = m / 2;
  if (r >= m - h) r -= m;
  return r;
}

// x / d rounded to the nearest integer (d odd, so there is no tie).
inline mpz_class RoundDiv(const mpz_class& x, const mpz_class& d) { return (x - Centred(x, d)) / d; }

inline mpz_class FloorDiv(const mpz_class& x, const mpz_class& d) {
  mpz_class r;
  mpz_fdiv_q(r.get_mpz_t(), x.get_mpz_t(), d.get_mpz_t());
  return r;
}

// Writes x modulo each modulus into coefficient c of rows 0..moduli.size()-1.
inline void SetCoeff(Poly& p, const std::vector<uint64_t>& moduli, int c, const mpz_class& x) {
  for (size_t i = 0; i < moduli.size(); ++i) p.Coeffs[i][static_cast<size_t>(c)] = Mod(x, moduli[i]);
}

inline mpz_class RandomBelow(gmp_randclass& rng, const mpz_class& m) { return rng.get_z_range(m); }

// Coefficients for property runs: random values, plus the edges 0, 1, m-1,
// floor(m/2) - 1, floor(m/2), floor(m/2) + 1 in the first positions.
inline std::vector<mpz_class> Coefficients(gmp_randclass& rng, const mpz_class& m, int N) {
  std::vector<mpz_class> out;
  const mpz_class h = m / 2;
  for (const mpz_class& e : {mpz_class(0), mpz_class(1), mpz_class(m - 1), mpz_class(h - 1), h, mpz_class(h + 1)}) {
    if (static_cast<int>(out.size()) < N) out.push_back(e);
  }
  while (static_cast<int>(out.size()) < N) out.push_back(RandomBelow(rng, m));
  return out;
}

inline std::vector<uint64_t> Concat(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// gtest matcher helper: runs f and returns the Fault's message ("" when none).
template <class F>
std::string FaultMessage(F&& f) {
  try {
    f();
  } catch (const utils::Fault& e) {
    return e.what();
  }
  return "";
}

}  // namespace pelorin::ring::rnstest
