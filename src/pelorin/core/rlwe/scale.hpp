#pragma once
// The plaintext scale: a non-negative 128-bit float, optionally with an
// integer modulus under which products and quotients are taken.
//
// Its byte form is a fixed-width JSON text that travels inside the metadata
// of every ciphertext:
//   {"Value":"<text>","Mod":"<text>"}
// where each text has one digit, a point, ScalePrecisionLog10 digits and a
// two-digit exponent (decimal; hexadecimal in the 32-bit flavour).
#include <gmpxx.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/utils/bignum/float.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::core::rlwe {

using utils::Error;
using utils::Result;
using utils::bignum::Float;

// Digits after the point in scale texts: ceil(128 / log2(10)).
inline constexpr int kScalePrecisionLog10 = 39;
// Precision in bits of every scale value made here.
inline constexpr uint32_t kScalePrecision = 128;

class Scale {
 public:
  // The zero scale with no modulus.
  Scale();

  Float Value;
  std::optional<mpz_class> Mod;

  // 111 bytes (115 in the 32-bit flavour) whatever the value.
  static constexpr int64_t kBinarySize = kLinux386 ? 2 * kScalePrecisionLog10 + 37 : 2 * kScalePrecisionLog10 + 33;
  int64_t BinarySize() const { return kBinarySize; }

  // The nearest integer, halves upward.
  mpz_class BigInt() const;
  double Float64() const;
  // Truncated toward zero, saturated to [0, 2^64 - 1].
  uint64_t Uint64() const;
  // log2 of the value (-inf for zero).
  double Log2() const;

  Scale Mul(const Scale& other) const;
  Scale Div(const Scale& other) const;
  int Cmp(const Scale& other) const;
  bool Equal(const Scale& other) const { return Cmp(other) == 0; }
  Scale Max(const Scale& other) const;
  Scale Min(const Scale& other) const;
  // The number of leading bits in which the two values agree (+inf when they
  // are equal, including two zero scales).
  double Log2Delta(const Scale& other) const;
  bool InDelta(const Scale& other, double prec) const { return prec <= Log2Delta(other); }

  // The fixed-width JSON text. A non-zero value (or modulus) whose text would
  // not fit the fixed width -- outside [1e-99, 1e100), or [2^-99, 2^100) in
  // the 32-bit flavour -- is refused with an error.
  Result<std::string> MarshalJSON() const;
  Result<std::vector<uint8_t>> MarshalBinary() const;
  // Reads a scale text object (decimal or hexadecimal number texts). A
  // non-zero value or modulus that MarshalJSON would refuse (outside the
  // fixed-width range above) is refused here too, so whatever is read can be
  // written on. A text cut short fails with EOF as its innermost cause. On
  // error the scale is left as it was.
  Error UnmarshalJSON(std::span<const uint8_t> data);
  Error UnmarshalJSON(std::string_view data);
  Error UnmarshalBinary(std::span<const uint8_t> data) { return UnmarshalJSON(data); }
  // The same reader for a member of a larger text read by the streaming
  // reader (utils/json_input.hpp): head is the member's value (an empty
  // object when it is an object), value and mod its last members named
  // exactly "Value" and "Mod", null when absent.
  Error UnmarshalJSONMember(const nlohmann::json& head, const nlohmann::json* value, const nlohmann::json* mod);
};

// Scale constructors; negative, NaN or infinite inputs are programming faults.
Scale NewScale(int64_t x);
Scale NewScale(uint64_t x);
inline Scale NewScale(int x) { return NewScale(static_cast<int64_t>(x)); }
Scale NewScale(double x);
Scale NewScale(const mpz_class& x);
Scale NewScale(const Float& x);
Scale NewScale(const Scale& x);
// With a modulus (none when mod is 0).
template <class T>
Scale NewScaleModT(const T& x, uint64_t mod) {
  Scale s = NewScale(x);
  if (mod != 0) s.Mod = utils::bignum::NewIntU64(mod);
  return s;
}

// The fixed-width text of a non-negative number (decimal, or hexadecimal in
// the 32-bit flavour); an error when it would be longer than the fixed width.
Result<std::string> ScaleText(const Float& x);

}  // namespace pelorin::core::rlwe
