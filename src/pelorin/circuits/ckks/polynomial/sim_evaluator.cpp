/*
 * Predicts CKKS levels and scales without any ciphertexts. The constructor copies every modulus of
 * Q both as a Scale and as an exact integer. Each method then applies to those copies the level
 * and scale change that the matching evaluator step makes. Every modulus lookup goes through q,
 * which panics outside the chain.
 */
#include "pelorin/circuits/ckks/polynomial/sim_evaluator.hpp"

#include <bit>

namespace pelorin::circuits::ckks::polynomial {

using utils::Panicf;

simEvaluator::simEvaluator(const schemes::ckks::Parameters& params, int levelsConsumedPerRescaling)
    : levelsConsumedPerRescaling_(levelsConsumedPerRescaling) {
  // L fixes how many moduli each rescaling consumes.
  if (levelsConsumedPerRescaling < 1 || levelsConsumedPerRescaling > 2) {
    Panicf("simEvaluator: {} levels consumed per rescaling, want 1 or 2", levelsConsumedPerRescaling);
  }
  for (uint64_t qi : params.Q()) {
    q_.push_back(rlwe::NewScale(qi));
    qInt_.push_back(utils::bignum::NewIntU64(qi));
  }
}

const rlwe::Scale& simEvaluator::q(int level) const {
  if (level < 0 || level >= static_cast<int>(q_.size())) {
    Panicf("simEvaluator: level {} outside the moduli chain [0, {}]", level, static_cast<int>(q_.size()) - 1);
  }
  return q_[static_cast<size_t>(level)];
}

const mpz_class& simEvaluator::qInt(int level) const {
  // Called only for its bounds check, since both vectors hold one entry per modulus.
  q(level);
  return qInt_[static_cast<size_t>(level)];
}

common::SimOperand simEvaluator::MulNew(const common::SimOperand& a, const common::SimOperand& b) const {
  return {std::min(a.Level, b.Level), a.Scale.Mul(b.Scale)};
}

int simEvaluator::PolynomialDepth(int64_t degree) const {
  if (degree < 1) return 0;
  // For d = 7, bit_width is 3 and the depth is 2L; for d = 8, bit_width is 4 and the depth is 3L.
  return levelsConsumedPerRescaling_ * (static_cast<int>(std::bit_width(static_cast<uint64_t>(degree))) - 1);
}

void simEvaluator::Rescale(common::SimOperand& op) const {
  for (int i = 0; i < levelsConsumedPerRescaling_; ++i) {
    // At level 5 with L = 2 the scale is divided by Q[5], then by Q[4], ending at level 3.
    op.Scale = op.Scale.Div(q(op.Level));
    --op.Level;
  }
}

rlwe::Scale simEvaluator::RescalingModuli(int level) const {
  rlwe::Scale s = q(level);
  if (levelsConsumedPerRescaling_ == 2) s = s.Mul(q(level - 1));
  return s;
}

std::pair<int, rlwe::Scale> simEvaluator::UpdateLevelAndScaleBabyStep(bool lead, int level,
                                                                      const rlwe::Scale& scale) const {
  rlwe::Scale s = scale;
  if (lead) {
    for (int i = 0; i < levelsConsumedPerRescaling_; ++i) s = s.Mul(q(level - i));
  }
  return {level, std::move(s)};
}

std::pair<int, rlwe::Scale> simEvaluator::UpdateLevelAndScaleGiantStep(bool lead, int level, const rlwe::Scale& scale,
                                                                       const rlwe::Scale& xPowScale) const {
  mpz_class m = 1;
  // The moduli are multiplied as exact integers and converted to a Scale once. When lead is set
  // they are Q[level] downward; otherwise they are the L moduli above level.
  for (int i = 0; i < levelsConsumedPerRescaling_; ++i) m *= qInt(lead ? level - i : level + 1 + i);
  return {level + levelsConsumedPerRescaling_, scale.Mul(rlwe::NewScale(m)).Div(xPowScale)};
}

}  // namespace pelorin::circuits::ckks::polynomial
