/*
 * Gives the CKKS polynomial vector its depth and its per-slot change of basis, both taken from the
 * members' own queries.
 */
#include "pelorin/circuits/ckks/polynomial/polynomial.hpp"

#include <bit>

namespace pelorin::circuits::ckks::polynomial {

using utils::Panicf;
using utils::bignum::Float;

int PolynomialVector::Depth() const {
  if (Value.empty()) return 0;
  // Only the first member's depth is reported.
  return Value[0].Depth();
}

Result<std::pair<std::vector<Float>, std::vector<Float>>> PolynomialVector::ChangeOfBasis(int slots) const {
  if (slots < 0) Panicf("cannot ChangeOfBasis: {} slots", slots);
  std::vector<Float> scalars(static_cast<size_t>(slots));
  std::vector<Float> constants(static_cast<size_t>(slots));
  for (const auto& [i, idx] : Mapping) {
    if (i < 0 || static_cast<size_t>(i) >= Value.size()) {
      Panicf("cannot ChangeOfBasis: mapping names polynomial {} of a vector of {}", i, Value.size());
    }
    auto st = Value[static_cast<size_t>(i)].ChangeOfBasis();
    // The first member that fails has its error returned, and no slot vectors are produced.
    if (!st.Ok()) return st.Err();
    const auto& [s, t] = st.Value();
    for (int j : idx) {
      if (j < 0 || j >= slots) Panicf("cannot ChangeOfBasis: slot {} outside [0, {})", j, slots);
      // A slot listed under two members keeps the pair of whichever member the loop visits last.
      scalars[static_cast<size_t>(j)] = s;
      constants[static_cast<size_t>(j)] = t;
    }
  }
  return std::make_pair(std::move(scalars), std::move(constants));
}

}  // namespace pelorin::circuits::ckks::polynomial
