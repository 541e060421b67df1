/*
 * Builds plaintexts as one-polynomial elements and keeps the Value handle on polynomial 0 after
 * construction, copying and reading, the steps that can replace that polynomial.
 */
#include "pelorin/core/rlwe/plaintext.hpp"

namespace pelorin::core::rlwe {

Plaintext::Plaintext(ElementT el) : ElementT(std::move(el)) {
  if (ElementT::Value.size() != 1)
    utils::Panicf("cannot make a plaintext of {} polynomials", ElementT::Value.size());
  Value = ElementT::Value[0];
}

void Plaintext::Copy(const Plaintext& o) {
  ElementT::Copy(o);
  Value = first();
}

utils::buffer::IOResult Plaintext::ReadFrom(utils::buffer::Reader& r) {
  utils::buffer::IOResult res = ElementT::ReadFrom(r);
  if (res.err) return res;
  // An element read with no polynomial leaves Value nothing to point at, so this fails and still
  // reports the bytes consumed.
  if (ElementT::Value.empty()) return {res.n, Error::New("cannot ReadFrom: plaintext has no polynomial")};
  Value = ElementT::Value[0];
  return res;
}

Plaintext NewPlaintext(const ParameterProvider& params, std::span<const int> levels) {
  return Plaintext(NewElement(params, 0, levels));
}

Plaintext NewPlaintext(const ParameterProvider& params, int level) {
  const int levels[1] = {level};
  return Plaintext(NewElement(params, 0, levels));
}

Result<Plaintext> NewPlaintextAtLevelFromPoly(int level, const Shared<ring::Poly>& poly) {
  Result<Element<ring::Poly>> el = NewElementAtLevelFromPoly(level, std::span<const Shared<ring::Poly>>(&poly, 1));
  if (!el.Ok()) return el.Err();
  Plaintext pt(std::move(el).Value());
  // A new metadata object, so this plaintext does not share metadata with any other object.
  pt.MetaData = std::make_shared<MetaData>();
  return pt;
}

}  // namespace pelorin::core::rlwe
