/*
 * Binds the generic polynomial evaluator to CKKS: each call builds a simEvaluator from the
 * parameters' levels per rescaling and passes it, with that count, to the generic Evaluate or
 * Plan.
 */
#include "pelorin/circuits/ckks/polynomial/evaluator.hpp"

namespace pelorin::circuits::ckks::polynomial {

// GetterHolder is the first base class, so getter is constructed before common::Evaluator receives
// *getter.
Evaluator::Evaluator(const schemes::ckks::Parameters& params, schemes::Evaluator& eval)
    : detail::GetterHolder{std::make_unique<CoefficientGetter>(params.MaxSlots())},
      common::Evaluator(eval, *getter),
      params_(params) {}

Evaluator NewEvaluator(const schemes::ckks::Parameters& params, schemes::Evaluator& eval) {
  return Evaluator(params, eval);
}

Result<Ciphertext> Evaluator::Evaluate(const EvaluationInput& input, const PolynomialArgument& pol,
                                       const core::rlwe::Scale& targetScale) {
  const int levels = params_.LevelsConsumedPerRescaling();
  const simEvaluator sim(params_, levels);
  return common::Evaluator::Evaluate(input, pol, targetScale, levels, sim);
}

Result<EvaluationPlan> Evaluator::Plan(const Ciphertext& input, const PolynomialArgument& pol,
                                       const core::rlwe::Scale& targetScale) const {
  // The plan starts from the input's scale, so it cannot proceed without metadata.
  if (!input.MetaData) return Error::New("cannot Plan: the input has no metadata: its scale is unknown");
  const int levels = params_.LevelsConsumedPerRescaling();
  const simEvaluator sim(params_, levels);
  return common::Evaluator::Plan(input.Level(), input.MetaData->scale, pol, targetScale, levels, sim);
}

Result<Ciphertext> Evaluator::EvaluateFromPowerBasis(PowerBasis& pb, const PolynomialArgument& pol,
                                                     const core::rlwe::Scale& targetScale) {
  if (!pb.Value.contains(1)) return Error::New("cannot EvaluateFromPowerBasis: X^{1} is nil");
  // The basis is passed on as the evaluation input, so powers generated during evaluation remain
  // in pb.
  return Evaluate(pb, pol, targetScale);
}

}  // namespace pelorin::circuits::ckks::polynomial
