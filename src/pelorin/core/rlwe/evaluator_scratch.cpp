/*
 * Allocates zero QP polynomials at the parameters' full levels for evaluators built on this one;
 * the decomposition buffer has one polynomial per Q modulus.
 */
#include "pelorin/core/rlwe/evaluator_scratch.hpp"

#include "pelorin/core/rlwe/keys.hpp"

namespace pelorin::core::rlwe {

std::vector<ringqp::Poly> NewQPScratch(const Parameters& params, int count) {
  const ringqp::Ring rqp = params.RingQP();
  std::vector<ringqp::Poly> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(rqp.NewPoly());
  return out;
}

std::vector<ringqp::Poly> NewDecompositionScratch(const Parameters& params) {
  // One entry per Q modulus is the largest digit count, which is reached when each Q row is its
  // own digit.
  return NewQPScratch(params, params.QCount());
}

}  // namespace pelorin::core::rlwe
