/*
 * Builds and maintains the evaluator's shared tools: its parameters, a basis extender when the
 * parameters have a P ring, a decomposer, the key set, and a cache of automorphism NTT index
 * tables keyed by Galois element. NewEvaluator and WithKey fill the cache from the key set's
 * elements, and CheckAndGetGaloisKey adds to it on each successful lookup. The operand checks
 * validate nullness, degree, and the NTT and batching flags, then set the output metadata. Scratch
 * buffers are allocated on first use, and ShallowCopy and WithKey start with empty scratch while
 * sharing the decomposer and the cached index vectors.
 */
#include "pelorin/core/rlwe/evaluator.hpp"

#include <algorithm>
#include <utility>

#include "pelorin/ring/ring_automorphism.hpp"
#include "pelorin/utils/type_name.hpp"

namespace pelorin::core::rlwe {

using utils::Errorf;
using utils::Panic;
using utils::Panicf;

Evaluator NewEvaluator(const ParameterProvider& provider, std::shared_ptr<const EvaluationKeySet> evk) {
  Evaluator ev;
  ev.params_ = provider.GetRLWEParameters();
  // Without a P ring the basis extender stays empty and the decomposer receives nullptr.
  const ring::Ring* rP = ev.params_.RingP() ? ev.params_.RingP().get() : nullptr;
  if (rP) {
    Result<ring::BasisExtender> be = ring::NewBasisExtender(*ev.params_.RingQ(), *rP);
    if (!be.Ok()) Panic(be.Err().Message());
    ev.basisExtender_ = std::move(be).Value();
  }
  Result<ring::Decomposer> dec = ring::NewDecomposer(*ev.params_.RingQ(), rP);
  if (!dec.Ok()) Panic(dec.Err().Message());
  // Held as a shared_ptr to const so that ShallowCopy and WithKey reuse one decomposer.
  ev.decomposer_ = std::make_shared<const ring::Decomposer>(std::move(dec).Value());
  ev.evk_ = std::move(evk);
  // Runs after evk_ is assigned because the table is built from that set's Galois elements.
  ev.buildIndexTable();
  return ev;
}

void Evaluator::storeIndex(uint64_t galEl) {
  // Cached elements are skipped, so each index table is computed at most once per evaluator.
  if (automorphismIndex_.count(galEl)) return;
  Result<std::vector<uint64_t>> idx =
      ring::AutomorphismNTTIndex(params_.N(), params_.RingQ()->NthRoot(), galEl);
  if (!idx.Ok()) Panic(idx.Err().Message());
  // Stored behind a shared_ptr to const, so a copied table shares the vectors instead of
  // duplicating their contents.
  automorphismIndex_.emplace(galEl, std::make_shared<const std::vector<uint64_t>>(std::move(idx).Value()));
}

void Evaluator::buildIndexTable() {
  // Clearing first leaves only elements of the current key set in the table.
  automorphismIndex_.clear();
  if (!evk_) return;
  for (uint64_t g : evk_->GetGaloisKeysList()) storeIndex(g);
}

Result<const GaloisKey*> Evaluator::GetGaloisKey(uint64_t galEl) const {
  // With no key set attached, these three accessors panic; the CheckAndGet variants return an
  // error instead.
  if (!evk_) Panic("runtime error: invalid memory address or nil pointer dereference");
  return evk_->GetGaloisKey(galEl);
}
std::vector<uint64_t> Evaluator::GetGaloisKeysList() const {
  if (!evk_) Panic("runtime error: invalid memory address or nil pointer dereference");
  return evk_->GetGaloisKeysList();
}
Result<const RelinearizationKey*> Evaluator::GetRelinearizationKey() const {
  if (!evk_) Panic("runtime error: invalid memory address or nil pointer dereference");
  return evk_->GetRelinearizationKey();
}

Result<const GaloisKey*> Evaluator::CheckAndGetGaloisKey(uint64_t galEl) {
  if (!evk_) return Error::New("evaluation key interface is nil");
  Result<const GaloisKey*> k = evk_->GetGaloisKey(galEl);
  // A successful lookup that yields a null pointer is handled like a missing key.
  if (!k.Ok() || k.Value() == nullptr) {
    Error cause = k.Ok() ? Error::New("GaloisKey is nil") : k.Err();
    // The doubled braces print literal braces around the exponent from
    // SolveDiscreteLogGaloisElement.
    return Errorf("{}: key for galEl {} = 5^{{{}}} key is missing", cause, galEl,
                  params_.SolveDiscreteLogGaloisElement(galEl));
  }
  // Caching on success gives elements that were absent from the list at construction an index
  // table too.
  storeIndex(galEl);
  return k;
}

Result<const RelinearizationKey*> Evaluator::CheckAndGetRelinearizationKey() const {
  if (!evk_) return Error::New("evaluation key interface is nil");
  Result<const RelinearizationKey*> k = evk_->GetRelinearizationKey();
  if (!k.Ok() || k.Value() == nullptr) {
    Error cause = k.Ok() ? Error::New("RelinearizationKey is nil") : k.Err();
    return Errorf("{}: relineariztion key is missing", cause);
  }
  return k;
}

Error Evaluator::CheckBinaryOp(const Element<ring::Poly>* op0, const Element<ring::Poly>* op1, int opInTotalMaxDegree,
                               const Element<ring::Poly>* opOut) const {
  if (!op0 || !op1 || !opOut) return Error::New("op0, op1 and opOut cannot be nil");
  if (!op0->MetaData || !op1->MetaData || !opOut->MetaData) return Error::New("op0, op1 and opOut MetaData cannot be nil");
  // A total of 0 is the case the message treats as two plaintexts. Otherwise the sum must fit
  // opInTotalMaxDegree; for example, degrees 1 and 1 give 2.
  const int total = op0->Degree() + op1->Degree();
  if (total == 0) return Error::New("op0 and op1 cannot be both plaintexts");
  if (total > opInTotalMaxDegree)
    return Errorf("op0 and op1 total degree cannot exceed {} but is {}", opInTotalMaxDegree, total);
  // Both operands must agree with each other and with the parameters' NTT flag.
  if (op0->MetaData->IsNTT != op1->MetaData->IsNTT || op0->MetaData->IsNTT != params_.NTTFlag())
    return Errorf("op0.El().IsNTT or op1.El().IsNTT != {}", params_.NTTFlag());
  if (op0->MetaData->IsBatched != op1->MetaData->IsBatched)
    return Error::New("op1.El().IsBatched != opOut.El().IsBatched");
  return {};
}

Error Evaluator::CheckUnaryOp(const Element<ring::Poly>* op0, const Element<ring::Poly>* opOut) const {
  if (!op0 || !opOut) return Error::New("op0 and opOut cannot be nil");
  if (!op0->MetaData || !opOut->MetaData) return Error::New("op0 and opOut MetaData cannot be nil");
  if (op0->MetaData->IsNTT != params_.NTTFlag()) return Errorf("op0.IsNTT() != {}", params_.NTTFlag());
  return {};
}

Result<std::pair<int, int>> Evaluator::InitOutputBinaryOp(const Element<ring::Poly>* op0,
                                                          const Element<ring::Poly>* op1, int opInTotalMaxDegree,
                                                          Element<ring::Poly>* opOut) const {
  if (Error e = CheckBinaryOp(op0, op1, opInTotalMaxDegree, opOut)) return e;
  // The degree is the largest of the three and the level the smallest; for example, levels 5, 3
  // and 4 give 3.
  const int degree = std::max({op0->Degree(), op1->Degree(), opOut->Degree()});
  const int level = std::min({op0->Level(), op1->Level(), opOut->Level()});
  opOut->MetaData->IsNTT = op0->MetaData->IsNTT;
  opOut->MetaData->IsBatched = op0->MetaData->IsBatched;
  // Rows and Cols each take the larger of the two inputs independently.
  opOut->MetaData->LogDimensions.Rows =
      std::max(op0->MetaData->LogDimensions.Rows, op1->MetaData->LogDimensions.Rows);
  opOut->MetaData->LogDimensions.Cols =
      std::max(op0->MetaData->LogDimensions.Cols, op1->MetaData->LogDimensions.Cols);
  return std::make_pair(degree, level);
}

Result<std::pair<int, int>> Evaluator::InitOutputUnaryOp(const Element<ring::Poly>* op0,
                                                         Element<ring::Poly>* opOut) const {
  if (Error e = CheckUnaryOp(op0, opOut)) return e;
  opOut->MetaData->IsNTT = op0->MetaData->IsNTT;
  opOut->MetaData->IsBatched = op0->MetaData->IsBatched;
  opOut->MetaData->LogDimensions = op0->MetaData->LogDimensions;
  return std::make_pair(std::max(op0->Degree(), opOut->Degree()), std::min(op0->Level(), opOut->Level()));
}

Evaluator Evaluator::withFreshScratch(const Evaluator& from) {
  Evaluator ev;
  ev.params_ = from.params_;
  // The new evaluator's scratch is default-constructed, so none of it is shared with from.
  ev.basisExtender_ = ring::ShallowCopy(from.basisExtender_);
  ev.decomposer_ = from.decomposer_;
  return ev;
}

Evaluator Evaluator::ShallowCopy() const {
  Evaluator ev = withFreshScratch(*this);
  ev.evk_ = evk_;
  ev.automorphismIndex_ = automorphismIndex_;  // own table, shared permutations
  return ev;
}

Evaluator Evaluator::WithKey(std::shared_ptr<const EvaluationKeySet> evk) const {
  // A null key set panics here instead of producing an evaluator without keys.
  if (!evk) Panic("runtime error: invalid memory address or nil pointer dereference");
  Evaluator ev = withFreshScratch(*this);
  ev.evk_ = std::move(evk);
  // Rebuilt from the new set, so index tables for the old set's elements are not carried over.
  ev.buildIndexTable();
  return ev;
}

// ---- scratch, made on first use ----

ring::Poly& Evaluator::otherDomain() {
  ring::Poly& p = scratch_.Gadget.OtherDomain;
  // Empty coefficients mark a buffer that is not yet allocated, so allocation happens once, on the
  // first call.
  if (p.Coeffs.empty()) p = params_.RingQ()->NewPoly();
  return p;
}

ringqp::Poly& Evaluator::gadgetDigit() {
  ringqp::Poly& p = scratch_.Gadget.Digit;
  if (p.Q.Coeffs.empty()) p = params_.RingQP().NewPoly();
  return p;
}

std::span<uint64_t> Evaluator::bitDigitNTT() {
  std::vector<uint64_t>& v = scratch_.Gadget.BitDigitNTT;
  // Sized to N words, filled with zeros.
  if (v.empty()) v.assign(static_cast<size_t>(params_.N()), 0);
  return v;
}

KeySwitchScratch& Evaluator::keySwitch() {
  KeySwitchScratch& ks = scratch_.KeySwitch;
  // The first polynomial of the pair stands for both, since they are always allocated together.
  if (ks.Pair[0].Q.Coeffs.empty()) {
    const ringqp::Ring rqp = params_.RingQP();
    for (auto& p : ks.Pair) p = rqp.NewPoly();
  }
  return ks;
}

Ciphertext& Evaluator::ringSwitch() {
  Ciphertext& ct = scratch_.KeySwitch.RingSwitch;
  // Allocated at degree 1 and at the parameters' top level.
  if (ct.Value.empty()) ct = NewCiphertext(params_, 1, params_.MaxLevel());
  return ct;
}

std::array<ringqp::Poly, 4>& Evaluator::traceQP() {
  std::array<ringqp::Poly, 4>& qp = scratch_.Trace.QP;
  if (qp[0].Q.Coeffs.empty()) {
    const ringqp::Ring rqp = params_.RingQP();
    for (auto& p : qp) p = rqp.NewPoly();
  }
  return qp;
}

Ciphertext& Evaluator::traceWork() {
  Ciphertext& ct = scratch_.Trace.Work;
  if (ct.Value.empty()) ct = NewCiphertext(params_, 1, params_.MaxLevel());
  return ct;
}

TraceScratch& Evaluator::traceScratch() {
  // These calls only allocate, so the returned struct has every part ready.
  traceQP();
  traceWork();
  if (scratch_.Trace.Digits.empty()) scratch_.Trace.Digits = NewDecompositionScratch(params_);
  return scratch_.Trace;
}

std::span<const uint64_t> Evaluator::AutomorphismIndex(uint64_t galEl) const {
  auto it = automorphismIndex_.find(galEl);
  // An empty span means the element has no cached table; callers must check before indexing.
  if (it == automorphismIndex_.end()) return {};
  return *it->second;
}

void Evaluator::ModDownQPtoQNTT(int levelQ, int levelP, const ring::Poly& p1Q, const ring::Poly& p1P,
                                ring::Poly& p2Q) {
  // Only parameters with a P ring created a basis extender.
  if (!basisExtender_) Panic("cannot ModDownQPtoQNTT: parameters have no P moduli");
  basisExtender_->ModDownQPtoQNTT(levelQ, levelP, p1Q, p1P, p2Q);
}

std::vector<uint64_t> GaloisElementsForPack(const ParameterProvider& provider, int logGap) {
  const Parameters& params = provider.GetRLWEParameters();
  // logGap must lie in 0..LogN.
  if (logGap > params.LogN() || logGap < 0) Panic("cannot GaloisElementsForPack: logGap > logN || logGap < 0");
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(logGap) + 1);
  // Takes one element per power of two below 2^logGap; for example, logGap 3 gives
  // GaloisElement(1), (2) and (4).
  for (int i = 0; i < logGap; ++i) out.push_back(params.GaloisElement(int64_t{1} << i));
  if (params.RingType() != ring::Type::Standard) Panic("cannot GaloisElementsForPack: invalid ring type");
  // When logGap equals LogN, NthRoot - 1 is appended last, giving logGap + 1 elements, as reserved
  // above.
  if (logGap == params.LogN()) out.push_back(params.RingQ()->NthRoot() - 1);
  return out;
}

}  // namespace pelorin::core::rlwe
