#pragma once
// Ciphertexts: elements of one or more polynomials over Q (degree + 1
// polynomials), with the element's byte form.
#include <span>
#include <string_view>
#include <utility>

#include "pelorin/core/rlwe/element.hpp"

namespace pelorin::core::rlwe {

class Plaintext;

class Ciphertext : public Element<ring::Poly> {
 public:
  static constexpr std::string_view kTypeName = "*rlwe.Ciphertext";

  Ciphertext() = default;
  explicit Ciphertext(Element<ring::Poly> el) : Element<ring::Poly>(std::move(el)) {}

  Ciphertext CopyNew() const { return Ciphertext(Element<ring::Poly>::CopyNew()); }
  void Copy(const Ciphertext& o) { Element<ring::Poly>::Copy(o); }
  bool Equal(const Ciphertext& o) const { return Element<ring::Poly>::Equal(o); }

  // A plaintext whose only polynomial is polynomial 0 of this ciphertext and
  // whose metadata is this ciphertext's record (both shared, not copied).
  rlwe::Plaintext Plaintext() const;
};

// NewElement(params, degree, levels) as a ciphertext.
Ciphertext NewCiphertext(const ParameterProvider& params, int degree, std::span<const int> levels = {});
Ciphertext NewCiphertext(const ParameterProvider& params, int degree, int level);
// NewElementAtLevelFromPoly, its failure wrapped as "cannot
// NewCiphertextAtLevelFromPoly: ..."; the ciphertext gets new all-zero
// metadata.
Result<Ciphertext> NewCiphertextAtLevelFromPoly(int level, std::span<const Shared<ring::Poly>> polys);

}  // namespace pelorin::core::rlwe
