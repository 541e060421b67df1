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
  return NewQPScratch(params, params.QCount());
}

GadgetProductScratch NewGadgetProductScratch(const Parameters& params) {
  GadgetProductScratch s;
  s.OtherDomain = params.RingQ()->NewPoly();
  s.Digit = params.RingQP().NewPoly();
  s.BitDigitNTT.assign(static_cast<size_t>(params.N()), 0);
  return s;
}

KeySwitchScratch NewKeySwitchScratch(const Parameters& params) {
  KeySwitchScratch s;
  const ringqp::Ring rqp = params.RingQP();
  for (auto& p : s.Pair) p = rqp.NewPoly();
  s.RingSwitch = NewCiphertext(params, 1, params.MaxLevel());
  return s;
}

TraceScratch NewTraceScratch(const Parameters& params) {
  TraceScratch s;
  s.Work = NewCiphertext(params, 1, params.MaxLevel());
  const ringqp::Ring rqp = params.RingQP();
  for (auto& p : s.QP) p = rqp.NewPoly();
  s.Digits = NewDecompositionScratch(params);
  return s;
}

EvaluatorScratch NewEvaluatorScratch(const Parameters& params) {
  EvaluatorScratch s;
  s.Gadget = NewGadgetProductScratch(params);
  s.KeySwitch = NewKeySwitchScratch(params);
  s.Trace = NewTraceScratch(params);
  return s;
}

}  // namespace pelorin::core::rlwe
