#pragma once
// Where the baby steps take their coefficients from.
#include <memory>
#include <vector>

#include "pelorin/circuits/common/polynomial/polynomial.hpp"

namespace pelorin::circuits::common::polynomial {

// A coefficient: a shared arbitrary-precision complex, null for zero.
using Coefficient = std::shared_ptr<bignum::Complex>;

class CoefficientGetter {
 public:
  virtual ~CoefficientGetter() = default;
  // Coefficient k of one polynomial (the stored reference, null for zero).
  virtual const Coefficient& GetSingleCoefficient(const Polynomial& p, int64_t k) = 0;
  // Coefficient k of the polynomial mapped to each slot (null where none is).
  // The sequence may be the getter's own buffer, valid until the next call.
  virtual const std::vector<Coefficient>& GetVectorCoefficient(const PolynomialVector& pv, int64_t k) = 0;
};

}  // namespace pelorin::circuits::common::polynomial
