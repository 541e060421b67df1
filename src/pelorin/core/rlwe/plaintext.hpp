#pragma once
// Plaintexts: elements of one polynomial. `Value` is a second handle on
// polynomial 0 of the element; every operation that may replace polynomial 0
// sets it again. Inside this class `Value` names that handle; the element's
// vector is `Polys()` (or Element::Value).
#include <span>
#include <string_view>
#include <utility>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/element.hpp"

namespace pelorin::core::rlwe {

class Plaintext : public Element<ring::Poly> {
 public:
  static constexpr std::string_view kTypeName = "*rlwe.Plaintext";
  using ElementT = Element<ring::Poly>;

  // Polynomial 0 of the element.
  Shared<ring::Poly> Value;

  // A plaintext over one empty polynomial and no metadata.
  Plaintext() { ElementT::Value.push_back(Value); }
  // The element must hold exactly one polynomial (programming fault otherwise).
  explicit Plaintext(ElementT el);

  utils::structs::Vector<Shared<ring::Poly>>& Polys() { return ElementT::Value; }
  const utils::structs::Vector<Shared<ring::Poly>>& Polys() const { return ElementT::Value; }

  // The element's Copy, then Value = polynomial 0.
  void Copy(const Plaintext& o);
  Plaintext CopyNew() const { return Plaintext(ElementT::CopyNew()); }
  // The element's Equal and equality of the two Value polynomials.
  bool Equal(const Plaintext& o) const { return ElementT::Equal(o) && Value.Equal(o.Value); }

  // The element's reader, then Value = polynomial 0. A byte form without a
  // polynomial is an error ("cannot ReadFrom: plaintext has no polynomial").
  utils::buffer::IOResult ReadFrom(utils::buffer::Reader& r);
  utils::buffer::IOResult ReadFrom(utils::buffer::Source& s) {
    return utils::buffer::WithReader(s, [this](utils::buffer::Reader& r) { return ReadFrom(r); });
  }
  Error UnmarshalBinary(std::span<const uint8_t> data) { return utils::buffer::UnmarshalBinary(*this, data); }
};

// NewElement(params, 0, levels) with Value on its polynomial.
Plaintext NewPlaintext(const ParameterProvider& params, std::span<const int> levels = {});
Plaintext NewPlaintext(const ParameterProvider& params, int level);
// NewElementAtLevelFromPoly of the one polynomial (its failure returned as
// it is), new all-zero metadata, Value on polynomial 0.
Result<Plaintext> NewPlaintextAtLevelFromPoly(int level, const Shared<ring::Poly>& poly);

}  // namespace pelorin::core::rlwe
