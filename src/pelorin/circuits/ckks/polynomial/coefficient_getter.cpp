/*
 * Supplies the CKKS evaluator's coefficients: either one polynomial's coefficient by reference, or
 * a per-slot buffer filled from a polynomial vector's mapping. Any index out of range ends in a
 * panic.
 */
#include "pelorin/circuits/ckks/polynomial/coefficient_getter.hpp"

#include <algorithm>

namespace pelorin::circuits::ckks::polynomial {

using utils::Panicf;

// A negative slot count gives an empty buffer rather than a huge size_t.
CoefficientGetter::CoefficientGetter(int slots) : values_(static_cast<size_t>(std::max(slots, 0))) {}

namespace {
const common::Coefficient& Coeff(const common::Polynomial& p, int64_t k) {
  if (k < 0 || k >= static_cast<int64_t>(p.Coeffs.size())) {
    Panicf("cannot get coefficient {} of a polynomial of degree {}", k, p.Degree());
  }
  return p.Coeffs[static_cast<size_t>(k)];
}
}  // namespace

const common::Coefficient& CoefficientGetter::GetSingleCoefficient(const common::Polynomial& p, int64_t k) {
  return Coeff(p, k);
}

const std::vector<common::Coefficient>& CoefficientGetter::GetVectorCoefficient(const common::PolynomialVector& pv,
                                                                                int64_t k) {
  // Clearing the buffer first keeps slots filled by an earlier call from leaking into this one.
  std::fill(values_.begin(), values_.end(), nullptr);
  for (size_t i = 0; i < pv.Value.size(); ++i) {
    const auto it = pv.Mapping.find(static_cast<int>(i));
    // Members absent from the mapping contribute to no slot.
    if (it == pv.Mapping.end()) continue;
    const common::Coefficient& c = Coeff(pv.Value[i], k);
    for (int j : it->second) {
      if (j < 0 || static_cast<size_t>(j) >= values_.size()) {
        Panicf("cannot GetVectorCoefficient: slot {} outside a buffer of {}", j, values_.size());
      }
      values_[static_cast<size_t>(j)] = c;
    }
  }
  return values_;
}

}  // namespace pelorin::circuits::ckks::polynomial
