#pragma once
// The polynomial records of the CKKS driver: those of the scheme-independent
// evaluation, and a vector with the two queries the CKKS callers need.
#include <utility>
#include <vector>

#include "pelorin/circuits/common/polynomial/polynomial.hpp"
#include "pelorin/utils/bignum/float.hpp"

namespace pelorin::circuits::ckks::polynomial {

namespace common = circuits::common::polynomial;

using Polynomial = common::Polynomial;
using common::SlotMapping;
using utils::Error;
using utils::Result;

class PolynomialVector : public common::PolynomialVector {
 public:
  static constexpr std::string_view kTypeName = "polynomial.PolynomialVector";

  PolynomialVector() = default;
  explicit PolynomialVector(common::PolynomialVector v) : common::PolynomialVector(std::move(v)) {}

  // ceil(log2(d)) of the first member's degree d (0 for d < 2 or no member).
  int Depth() const;
  // Per slot, the affine map x -> scalar x + constant that takes the
  // interval of the member mapped to that slot onto [-1, 1]: (1, 0) for a
  // monomial member, (0, 0) in slots no member lists. A member or slot index
  // outside the vector or [0, slots) is a programming fault; a Chebyshev
  // interval with A >= B is an error.
  Result<std::pair<std::vector<utils::bignum::Float>, std::vector<utils::bignum::Float>>> ChangeOfBasis(
      int slots) const;
};

}  // namespace pelorin::circuits::ckks::polynomial
