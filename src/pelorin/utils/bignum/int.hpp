#pragma once
// Conversions between 64-bit words and arbitrary-precision integers that are
// exact in both flavours (GMP's *_ui functions take a `long`, which is only
// 32 bits wide in the 32-bit build).
#include <gmpxx.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "pelorin/utils/errors.hpp"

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

// log2 of a positive integer in double precision, from its leading bits and
// exponent (for messages and bounds; no allocation).
inline double Log2Approx(const mpz_class& z) {
  long e = 0;
  const double mant = mpz_get_d_2exp(&e, z.get_mpz_t());
  return static_cast<double>(e) + std::log2(mant);
}

// --- Construction of big integers.

// Reads an integer text whose base follows from its prefix: "0x"/"0X"
// hexadecimal, "0o"/"0O" or a leading "0" octal, "0b"/"0B" binary, otherwise
// decimal; an optional sign first; single underscores may separate digits
// (and follow a prefix).
Result<mpz_class> ParseInt(std::string_view text);

// ParseInt for texts written in the program: an invalid text is a fault.
mpz_class NewInt(std::string_view text);
inline mpz_class NewInt(const char* text) { return NewInt(std::string_view(text)); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
mpz_class NewInt(T v) {
  if constexpr (std::is_signed_v<T>) {
    return NewIntI64(static_cast<int64_t>(v));
  } else {
    return NewIntU64(static_cast<uint64_t>(v));
  }
}
inline mpz_class NewInt(const mpz_class& v) { return v; }
inline mpz_class NewInt() { return mpz_class(); }
// (NewInt of a Float, truncating toward zero, is in float.hpp.)

// The signed value of z when it fits in 64 bits.
inline bool FitsI64(const mpz_class& z) {
  if (sgn(z) >= 0) return mpz_sizeinbase(z.get_mpz_t(), 2) <= 63;
  // -2^63 fits as well.
  const mpz_class m = -z - 1;
  return mpz_sizeinbase(m.get_mpz_t(), 2) <= 63;
}
// z as int64 (two's complement of its low 64 bits; exact when FitsI64).
inline int64_t LowI64(const mpz_class& z) {
  const uint64_t mag = LowU64(z);
  return static_cast<int64_t>(sgn(z) < 0 ? ~mag + 1 : mag);
}

// --- Uniform random integers.

// Fills the whole span with random bytes, or returns an error.
using ByteSource = std::function<Error(std::span<uint8_t>)>;

// A uniform integer in [0, m) for m > 0, by rejection: with b the bit length
// of m - 1 and k = ceil(b / 8), read k bytes (big-endian), clear the bits of
// the first byte above b, and retry until the candidate is below m. m = 1
// reads nothing. A failing source is a fault "error: crypto/rand/bigint".
mpz_class RandInt(const ByteSource& source, const mpz_class& m);
// The same into out, reusing its storage.
void RandInt(const ByteSource& source, const mpz_class& m, mpz_class& out);

}  // namespace pelorin::utils::bignum
