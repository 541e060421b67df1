#pragma once
// The CKKS coefficient getter: arbitrary-precision complex coefficients, one
// per slot for polynomial vectors.
#include <vector>

#include "pelorin/circuits/common/polynomial/coefficient_getter.hpp"

namespace pelorin::circuits::ckks::polynomial {

namespace common = circuits::common::polynomial;

class CoefficientGetter final : public common::CoefficientGetter {
 public:
  // A buffer of `slots` entries: at least the largest slot index of any
  // mapping + 1, and at most the parameters' MaxSlots.
  explicit CoefficientGetter(int slots);

  const common::Coefficient& GetSingleCoefficient(const common::Polynomial& p, int64_t k) override;
  // Every entry null, then for each member in order the member's coefficient
  // k in each slot its mapping lists (a later member wins a shared slot).
  // Returns the buffer itself, overwritten by the next call. A slot outside
  // the buffer, or k beyond a member's degree, is a programming fault.
  const std::vector<common::Coefficient>& GetVectorCoefficient(const common::PolynomialVector& pv,
                                                               int64_t k) override;

 private:
  std::vector<common::Coefficient> values_;
};

}  // namespace pelorin::circuits::ckks::polynomial
