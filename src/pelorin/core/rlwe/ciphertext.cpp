/*
 * Builds ciphertexts from ring elements and views a ciphertext's first polynomial as a plaintext.
 */
#include "pelorin/core/rlwe/ciphertext.hpp"

#include "pelorin/core/rlwe/plaintext.hpp"

namespace pelorin::core::rlwe {

rlwe::Plaintext Ciphertext::Plaintext() const {
  Element<ring::Poly> el(MetaData, {first()});
  return rlwe::Plaintext(std::move(el));
}

Ciphertext NewCiphertext(const ParameterProvider& params, int degree, std::span<const int> levels) {
  return Ciphertext(NewElement(params, degree, levels));
}

Ciphertext NewCiphertext(const ParameterProvider& params, int degree, int level) {
  // A single level is passed to NewElement as a one-entry span.
  const int levels[1] = {level};
  return Ciphertext(NewElement(params, degree, levels));
}

Result<Ciphertext> NewCiphertextAtLevelFromPoly(int level, std::span<const Shared<ring::Poly>> polys) {
  Result<Element<ring::Poly>> el = NewElementAtLevelFromPoly(level, polys);
  if (!el.Ok()) return utils::Errorf("cannot NewCiphertextAtLevelFromPoly: {}", el.Err());
  Ciphertext ct(std::move(el).Value());
  // The element's own metadata is replaced by a fresh default record.
  ct.MetaData = std::make_shared<MetaData>();
  return ct;
}

}  // namespace pelorin::core::rlwe
