#include "pelorin/schemes/ckks/evaluator.hpp"

#include <utility>

namespace pelorin::schemes::ckks {

namespace {

std::shared_ptr<Evaluator::Buffers> newBuffers(const Parameters& params) {
  auto b = std::make_shared<Evaluator::Buffers>();
  const int N = params.N();
  const int maxLevel = params.MaxLevel();
  for (int i = 0; i < 3; ++i) b->buffQ.emplace_back(ring::NewPoly(N, maxLevel));
  b->buffCt = rlwe::NewCiphertext(params, 2, maxLevel);
  b->buffQP = rlwe::NewQPScratch(params, 6);
  b->buffDecompQP = rlwe::NewDecompositionScratch(params);
  return b;
}

Error notYet(const char* op) { return utils::Errorf("cannot {}: not available", op); }

}  // namespace

Evaluator NewEvaluator(const Parameters& params, std::shared_ptr<const rlwe::EvaluationKeySet> evk) {
  Evaluator ev;
  ev.params_ = params;
  ev.encoder_ = std::make_shared<Encoder>(params);
  ev.buffers_ = newBuffers(params);
  ev.rlwe_ = std::make_shared<rlwe::Evaluator>(rlwe::NewEvaluator(params, std::move(evk)));
  return ev;
}

Evaluator Evaluator::ShallowCopy() const {
  Evaluator ev;
  ev.params_ = params_;
  ev.encoder_ = std::make_shared<Encoder>(encoder_->ShallowCopy());
  ev.buffers_ = newBuffers(params_);
  ev.rlwe_ = std::make_shared<rlwe::Evaluator>(rlwe_->ShallowCopy());
  return ev;
}

Evaluator Evaluator::WithKey(std::shared_ptr<const rlwe::EvaluationKeySet> evk) const {
  Evaluator ev;
  ev.params_ = params_;
  ev.encoder_ = encoder_;
  ev.buffers_ = buffers_;
  ev.rlwe_ = std::make_shared<rlwe::Evaluator>(rlwe_->WithKey(std::move(evk)));
  return ev;
}

Error Evaluator::Add(const Ciphertext&, const Operand&, Ciphertext&) { return notYet("Add"); }
Result<Ciphertext> Evaluator::AddNew(const Ciphertext&, const Operand&) { return notYet("Add"); }
Error Evaluator::Sub(const Ciphertext&, const Operand&, Ciphertext&) { return notYet("Sub"); }
Result<Ciphertext> Evaluator::SubNew(const Ciphertext&, const Operand&) { return notYet("Sub"); }
Error Evaluator::ScaleUp(const Ciphertext&, const Scale&, Ciphertext&) { return notYet("ScaleUp"); }
Result<Ciphertext> Evaluator::ScaleUpNew(const Ciphertext&, const Scale&) { return notYet("ScaleUp"); }
Error Evaluator::SetScale(Ciphertext&, const Scale&) { return notYet("SetScale"); }
Error Evaluator::DropLevel(Ciphertext&, int) { return notYet("DropLevel"); }
Result<Ciphertext> Evaluator::DropLevelNew(const Ciphertext&, int) { return notYet("DropLevel"); }
Error Evaluator::Rescale(const Ciphertext&, Ciphertext&) { return notYet("Rescale"); }
Error Evaluator::RescaleTo(const Ciphertext&, const Scale&, Ciphertext&) { return notYet("RescaleTo"); }
Error Evaluator::Mul(const Ciphertext&, const Operand&, Ciphertext&) { return notYet("Mul"); }
Result<Ciphertext> Evaluator::MulNew(const Ciphertext&, const Operand&) { return notYet("Mul"); }
Error Evaluator::MulRelin(const Ciphertext&, const Operand&, Ciphertext&) { return notYet("MulRelin"); }
Result<Ciphertext> Evaluator::MulRelinNew(const Ciphertext&, const Operand&) { return notYet("MulRelin"); }
Error Evaluator::Relinearize(const Ciphertext& ctIn, Ciphertext& opOut) { return rlwe_->Relinearize(ctIn, opOut); }
Result<Ciphertext> Evaluator::RelinearizeNew(const Ciphertext&) { return notYet("RelinearizeNew"); }
Error Evaluator::MulThenAdd(const Ciphertext&, const Operand&, Ciphertext&) { return notYet("MulThenAdd"); }
Error Evaluator::MulRelinThenAdd(const Ciphertext&, const Operand&, Ciphertext&) { return notYet("MulThenAdd"); }
Error Evaluator::Rotate(const Ciphertext&, int64_t, Ciphertext&) { return notYet("Rotate"); }
Result<Ciphertext> Evaluator::RotateNew(const Ciphertext&, int64_t) { return notYet("Rotate"); }
Error Evaluator::Conjugate(const Ciphertext&, Ciphertext&) { return notYet("Conjugate"); }
Result<Ciphertext> Evaluator::ConjugateNew(const Ciphertext&) { return notYet("Conjugate"); }
Error Evaluator::RotateHoisted(const Ciphertext&, std::span<const int>, RotationMap&) { return notYet("RotateHoisted"); }
Result<RotationMap> Evaluator::RotateHoistedNew(const Ciphertext&, std::span<const int>) {
  return notYet("RotateHoisted");
}
Result<RotationQPMap> Evaluator::RotateHoistedLazyNew(int, std::span<const int>, const Ciphertext&,
                                                      std::span<const ring::ringqp::Poly>) {
  return notYet("RotateHoistedLazyNew");
}
Error Evaluator::InnerSum(const Ciphertext&, int, int, Ciphertext&) { return notYet("InnerSum"); }
Error Evaluator::Average(const Ciphertext&, int, Ciphertext&) { return notYet("Average"); }
Result<Ciphertext> Evaluator::TraceNew(const Ciphertext&, int) { return notYet("TraceNew"); }
Result<Ciphertext> Evaluator::ApplyEvaluationKeyNew(const Ciphertext&, const rlwe::EvaluationKey&) {
  return notYet("ApplyEvaluationKeyNew");
}

}  // namespace pelorin::schemes::ckks
