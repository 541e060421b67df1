/*
 * Allocates, wraps and checks the elements declared in the header. The two explicit instantiations
 * supply the template code the header declares extern. NewElement and NewElementExtended build
 * degree + 1 fresh zero polynomials from a ring cut to the wanted level, with metadata that only
 * records the parameters' NTT flag. NewElementAtLevelFromPoly adopts the caller's polynomials
 * instead. CheckElementShape is the gate a received element passes before its polynomials and slot
 * dimensions are used with a ring.
 */
#include "pelorin/core/rlwe/element.hpp"

#include <optional>

#include "pelorin/core/rlwe/parameters.hpp"

namespace pelorin::core::rlwe {

// Paired with the header's extern declarations, so every member of both forms is compiled here and
// nowhere else.
template class Element<ring::Poly>;
template class Element<ring::ringqp::Poly>;

Element<ring::Poly> NewElement(const ParameterProvider& params, int degree, std::span<const int> levels) {
  const Parameters& p = params.GetRLWEParameters();
  // With levels {2} the ring keeps 3 moduli, so each polynomial gets 3 rows.
  const int level = levels.empty() ? p.MaxLevelQ() : levels[0];
  if (!p.RingQ()) utils::Panic("cannot NewElement: parameters have no ring");
  const ring::Ring r = p.RingQ()->AtLevel(level);
  if (degree < 0) utils::Panicf("cannot NewElement: invalid degree {}", degree);
  utils::structs::Vector<Shared<ring::Poly>> value;
  value.reserve(static_cast<size_t>(degree) + 1);
  // A degree of 0 still yields one polynomial (the plaintext shape).
  for (int i = 0; i <= degree; ++i) value.emplace_back(r.NewPoly());
  auto md = std::make_shared<MetaData>();
  md->IsNTT = p.NTTFlag();
  return Element<ring::Poly>(std::move(md), std::move(value));
}

Element<ring::ringqp::Poly> NewElementExtended(const ParameterProvider& params, int degree, int levelQ,
                                               int levelP) {
  const Parameters& p = params.GetRLWEParameters();
  if (!p.RingQ()) utils::Panic("cannot NewElementExtended: parameters have no ring");
  // Both rings are copied into optionals; rp stays empty when the parameters have no P chain.
  std::optional<ring::Ring> rq(*p.RingQ());
  std::optional<ring::Ring> rp;
  if (p.RingP()) rp = *p.RingP();
  const ring::ringqp::Ring r = ring::ringqp::Ring(std::move(rq), std::move(rp)).AtLevel(levelQ, levelP);
  if (degree < 0) utils::Panicf("cannot NewElementExtended: invalid degree {}", degree);
  utils::structs::Vector<Shared<ring::ringqp::Poly>> value;
  value.reserve(static_cast<size_t>(degree) + 1);
  for (int i = 0; i <= degree; ++i) value.emplace_back(r.NewPoly());
  auto md = std::make_shared<MetaData>();
  md->IsNTT = p.NTTFlag();
  return Element<ring::ringqp::Poly>(std::move(md), std::move(value));
}

Result<Element<ring::Poly>> NewElementAtLevelFromPoly(int level, std::span<const Shared<ring::Poly>> polys) {
  if (level < 0) utils::Panic("level cannot be negative");
  // Every level is checked before any polynomial is cut, so a failure leaves the caller's
  // polynomials unchanged.
  for (size_t i = 0; i < polys.size(); ++i) {
    if (polys[i]->Level() < level)
      return utils::Errorf("cannot NewElementAtLevelFromPoly: provided ring.Poly[{}] level is too small", i);
  }
  utils::structs::Vector<Shared<ring::Poly>> value(polys.begin(), polys.end());
  for (auto& p : value) {
    // The handle is shared, so this resize shortens the caller's own polynomial.
    if (p->Level() > level) p->Resize(level);
  }
  return Element<ring::Poly>(nullptr, std::move(value));
}

Error CheckElementShape(const ring::Ring& ringQ, const Element<ring::Poly>& el, int level) {
  if (!el.MetaData) return Error::New("invalid element: no metadata");
  if (el.Value.empty()) return Error::New("invalid element: no polynomial");
  for (size_t i = 0; i < el.Value.size(); ++i) {
    if (Error e = ringQ.CheckPolyShape(*el.Value[i], level)) return utils::Errorf("invalid element: polynomial {}: {}", i, e);
  }
  const ring::Dimensions& d = el.MetaData->LogDimensions;
  const int64_t logN = ringQ.LogN();
  const bool standard = ringQ.Type() == ring::Type::Standard;
  // The limits come from the ring's LogN, not the element's; LogN 10 on the standard ring allows
  // Cols up to 9.
  const int64_t maxRows = standard ? 1 : 0;
  const int64_t maxCols = standard ? logN - 1 : logN;
  if (d.Rows < 0 || d.Rows > maxRows || d.Cols < 0 || d.Cols > maxCols)
    return utils::Errorf("invalid element: slot dimensions [{}, {}] exceed the ring's [{}, {}]", d.Rows, d.Cols, maxRows,
                  maxCols);
  return {};
}

}  // namespace pelorin::core::rlwe
