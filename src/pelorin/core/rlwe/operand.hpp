#pragma once
// The second operand of a scheme evaluator's binary operations: an element
// (ciphertext or plaintext), a constant of one of nine number kinds, or a
// list of slot values of one of four kinds.
//
// An Operand is a small value (a tag and a word or two): elements, big
// numbers and value lists are held by pointer or span and must outlive the
// call they are passed to. Nothing is copied. The number kinds keep the
// machine-width integers apart from the 64-bit ones (NativeInt, NativeUint),
// so that every kind an evaluator accepts has a name of its own in messages.
//
// A value of a kind that no evaluator accepts is carried as Unsupported with
// its kind name, so that the refusal names it; the default Operand is the
// absent operand.
#include <gmpxx.h>

#include <complex>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "pelorin/core/rlwe/element.hpp"
#include "pelorin/utils/bignum/complex.hpp"
#include "pelorin/utils/bignum/float.hpp"

namespace pelorin::core::rlwe {

// Integers of the machine's native width.
struct NativeInt {
  std::intptr_t v = 0;
};
struct NativeUint {
  std::uintptr_t v = 0;
};
// A value of a kind that no evaluator accepts, named by its kind.
struct Unsupported {
  std::string_view kind;
};

class Operand {
 public:
  using Value = std::variant<std::monostate,                         // absent
                             const Element<ring::Poly>*,             // element (never null)
                             int64_t, NativeInt, uint64_t, NativeUint,  // integers
                             double, std::complex<double>,           // floats
                             const mpz_class*, const utils::bignum::Float*, const utils::bignum::Complex*,
                             std::span<const std::complex<double>>, std::span<const double>,
                             std::span<const utils::bignum::Float>, std::span<const utils::bignum::Complex>,
                             Unsupported>;

  // The absent operand.
  Operand() = default;
  // An element; a null pointer is the absent operand.
  Operand(const Element<ring::Poly>* el) {  // NOLINT: implicit on purpose
    if (el) v_ = el;
  }
  Operand(const Element<ring::Poly>& el) : v_(&el) {}  // NOLINT
  Operand(int v) : v_(NativeInt{v}) {}                 // NOLINT
  Operand(unsigned v) : v_(NativeUint{v}) {}           // NOLINT
  Operand(NativeInt v) : v_(v) {}                      // NOLINT
  Operand(NativeUint v) : v_(v) {}                     // NOLINT
  Operand(int64_t v) : v_(v) {}                        // NOLINT
  Operand(uint64_t v) : v_(v) {}                       // NOLINT
  Operand(double v) : v_(v) {}                         // NOLINT
  Operand(std::complex<double> v) : v_(v) {}           // NOLINT
  Operand(const mpz_class& v) : v_(&v) {}              // NOLINT
  Operand(const utils::bignum::Float& v) : v_(&v) {}   // NOLINT
  Operand(const utils::bignum::Complex& v) : v_(&v) {}  // NOLINT
  Operand(std::span<const std::complex<double>> v) : v_(v) {}  // NOLINT
  Operand(std::span<const double> v) : v_(v) {}                // NOLINT
  Operand(std::span<const utils::bignum::Float> v) : v_(v) {}  // NOLINT
  Operand(std::span<const utils::bignum::Complex> v) : v_(v) {}  // NOLINT
  Operand(const std::vector<std::complex<double>>& v) : v_(std::span<const std::complex<double>>(v)) {}  // NOLINT
  Operand(const std::vector<double>& v) : v_(std::span<const double>(v)) {}                              // NOLINT
  Operand(const std::vector<utils::bignum::Float>& v) : v_(std::span<const utils::bignum::Float>(v)) {}  // NOLINT
  Operand(const std::vector<utils::bignum::Complex>& v)  // NOLINT
      : v_(std::span<const utils::bignum::Complex>(v)) {}
  Operand(Unsupported v) : v_(v) {}  // NOLINT

  const Value& Get() const { return v_; }

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  // The element, or null for every other kind.
  const Element<ring::Poly>* AsElement() const {
    const auto* p = std::get_if<const Element<ring::Poly>*>(&v_);
    return p ? *p : nullptr;
  }
  bool IsConstant() const { return v_.index() >= 2 && v_.index() <= 10; }
  bool IsVector() const { return v_.index() >= 11 && v_.index() <= 14; }

  // The kind's name as messages print it ("<nil>" for the absent operand; an
  // element gives "*rlwe.Ciphertext" when it has more than one polynomial,
  // else "*rlwe.Plaintext").
  std::string_view KindName() const;

 private:
  Value v_;
};

inline std::string_view Operand::KindName() const {
  switch (v_.index()) {
    case 0: return "<nil>";
    case 1: return AsElement()->Degree() > 0 ? "*rlwe.Ciphertext" : "*rlwe.Plaintext";
    case 2: return "int64";
    case 3: return "int";
    case 4: return "uint64";
    case 5: return "uint";
    case 6: return "float64";
    case 7: return "complex128";
    case 8: return "*big.Int";
    case 9: return "*big.Float";
    case 10: return "*bignum.Complex";
    case 11: return "[]complex128";
    case 12: return "[]float64";
    case 13: return "[]*big.Float";
    case 14: return "[]*bignum.Complex";
    default: return std::get<Unsupported>(v_).kind;
  }
}

}  // namespace pelorin::core::rlwe
