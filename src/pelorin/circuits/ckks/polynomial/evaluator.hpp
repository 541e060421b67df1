#pragma once
// The CKKS polynomial evaluator: the scheme-independent baby-step giant-step
// evaluator driven by a CKKS scheme evaluator, with the CKKS coefficient
// getter and level and scale simulation.
//
// The result of Evaluate lies L * bitlen(d) levels below the input (L the
// moduli one rescaling consumes, d the degree) and carries the target scale
// exactly; an input below that level is refused before any computation.
#include <memory>
#include <vector>

#include "pelorin/circuits/ckks/polynomial/coefficient_getter.hpp"
#include "pelorin/circuits/ckks/polynomial/polynomial.hpp"
#include "pelorin/circuits/ckks/polynomial/sim_evaluator.hpp"
#include "pelorin/circuits/common/polynomial/evaluator.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/schemes/evaluator.hpp"

namespace pelorin::circuits::ckks::polynomial {

using common::BabyStep;
using common::EvaluationInput;
using common::EvaluationPlan;
using common::PlannedCiphertext;
using common::PlannedCoefficient;
using common::PolynomialArgument;
using common::PowerBasis;
using core::rlwe::Ciphertext;

namespace detail {
// Owns the getter ahead of the generic evaluator that points to it.
struct GetterHolder {
  std::unique_ptr<CoefficientGetter> getter;
};
}  // namespace detail

class Evaluator : private detail::GetterHolder, public common::Evaluator {
 public:
  // eval is borrowed and must outlive the evaluator; the getter's buffer has
  // MaxSlots entries.
  Evaluator(const schemes::ckks::Parameters& params, schemes::Evaluator& eval);

  const schemes::ckks::Parameters& GetParameters() const { return params_; }

  using common::Evaluator::Evaluate;
  // p(input) at targetScale; input is a ciphertext (left unchanged) or a
  // power basis (extended in place). The polynomial is a bignum polynomial,
  // a Polynomial or a PolynomialVector.
  Result<Ciphertext> Evaluate(const EvaluationInput& input, const PolynomialArgument& pol,
                              const core::rlwe::Scale& targetScale);
  // The ciphertexts that Evaluate(input, pol, targetScale) makes, each at
  // the level and scale it is made with, and the scale each coefficient is
  // rounded at (common::Evaluator::Plan), known before anything is
  // computed. An input without metadata is an error.
  Result<common::EvaluationPlan> Plan(const Ciphertext& input, const PolynomialArgument& pol,
                                      const core::rlwe::Scale& targetScale) const;
  // Evaluate on a power basis, which keeps the powers generated. Fails with
  // "cannot EvaluateFromPowerBasis: X^{1} is nil" without entry 1.
  Result<Ciphertext> EvaluateFromPowerBasis(PowerBasis& pb, const PolynomialArgument& pol,
                                            const core::rlwe::Scale& targetScale);

 private:
  schemes::ckks::Parameters params_;
};

Evaluator NewEvaluator(const schemes::ckks::Parameters& params, schemes::Evaluator& eval);

}  // namespace pelorin::circuits::ckks::polynomial
