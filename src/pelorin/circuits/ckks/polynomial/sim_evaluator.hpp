#pragma once
// The CKKS level and scale arithmetic of the split's simulation. It mirrors
// the CKKS evaluator: a rescaling divides the scale by the top L moduli one
// at a time and drops L levels; a product multiplies the scales (128-bit
// floats) and takes the lower level.
#include <vector>

#include "pelorin/circuits/common/polynomial/polynomial.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"

namespace pelorin::circuits::ckks::polynomial {

namespace rlwe = core::rlwe;
namespace common = circuits::common::polynomial;

class simEvaluator final : public common::SimEvaluator {
 public:
  // levelsConsumedPerRescaling is 1 or 2.
  simEvaluator(const schemes::ckks::Parameters& params, int levelsConsumedPerRescaling);

  // Level min(a, b), scale a * b.
  common::SimOperand MulNew(const common::SimOperand& a, const common::SimOperand& b) const override;
  // L * (bitlen(d) - 1).
  int PolynomialDepth(int64_t degree) const override;
  // L times: scale / Q[level], level - 1.
  void Rescale(common::SimOperand& op) const override;
  // Q[level] ... Q[level - L + 1], multiplied as the evaluator multiplies
  // them. A level below L - 1 is a programming fault.
  rlwe::Scale RescalingModuli(int level) const override;
  // (level, scale * Q[level] * ... * Q[level - L + 1]) when lead, else (level, scale).
  std::pair<int, rlwe::Scale> UpdateLevelAndScaleBabyStep(bool lead, int level,
                                                          const rlwe::Scale& scale) const override;
  // (level + L, scale * M / xPowScale) with M the integer product
  // Q[level] ... Q[level - L + 1] when lead, else Q[level + 1] ... Q[level + L].
  std::pair<int, rlwe::Scale> UpdateLevelAndScaleGiantStep(bool lead, int level, const rlwe::Scale& scale,
                                                           const rlwe::Scale& xPowScale) const override;

 private:
  // A level outside the chain is a programming fault: the depth check of the
  // evaluation keeps the simulation inside it.
  const rlwe::Scale& q(int level) const;
  const mpz_class& qInt(int level) const;

  std::vector<rlwe::Scale> q_;
  std::vector<mpz_class> qInt_;
  int levelsConsumedPerRescaling_;
};

}  // namespace pelorin::circuits::ckks::polynomial
