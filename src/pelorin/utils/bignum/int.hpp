#pragma once
// Conversions between 64-bit words and arbitrary-precision integers that are
// exact in both flavours (GMP's *_ui functions take a `long`, which is only
// 32 bits wide in the 32-bit build).
#include <gmpxx.h>

#include <cstdint>

namespace pelorin::utils::bignum {

inline mpz_class NewIntU64(uint64_t v) {
  mpz_class z;
  mpz_import(z.get_mpz_t(), 1, -1, sizeof(v), 0, 0, &v);
  return z;
}

inline mpz_class NewIntI64(int64_t v) {
  const uint64_t mag = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  mpz_class z = NewIntU64(mag);
  if (v < 0) z = -z;
  return z;
}

// The low 64 bits of |z| (like taking the absolute value's least significant word).
inline uint64_t LowU64(const mpz_class& z) {
  uint64_t out[2] = {0, 0};
  size_t count = 0;
  if (mpz_sizeinbase(z.get_mpz_t(), 2) <= 64) {
    mpz_export(out, &count, -1, sizeof(uint64_t), 0, 0, z.get_mpz_t());
    return out[0];
  }
  mpz_class low;
  mpz_tdiv_r_2exp(low.get_mpz_t(), z.get_mpz_t(), 64);
  mpz_export(out, &count, -1, sizeof(uint64_t), 0, 0, low.get_mpz_t());
  return out[0];
}

// True when 0 <= z < 2^64.
inline bool FitsU64(const mpz_class& z) { return sgn(z) >= 0 && mpz_sizeinbase(z.get_mpz_t(), 2) <= 64; }

}  // namespace pelorin::utils::bignum
