// Rotations, conjugation, hoisted rotations and slot aggregates: the RLWE
// automorphisms and traces with the Galois elements of slot rotations.
#include <utility>

#include "pelorin/ring/modular.hpp"
#include "pelorin/schemes/ckks/evaluator.hpp"

namespace pelorin::schemes::ckks {

using utils::Errorf;

// The slot rotation by k is the automorphism with Galois element GaloisElement(k), and RLWE errors
// are prefixed here.
Error Evaluator::Rotate(const Ciphertext& op0, int64_t k, Ciphertext& opOut) {
  if (Error e = rlwe_->Automorphism(op0, params_.GaloisElement(k), opOut)) return Errorf("cannot Rotate: {}", e);
  return {};
}

Result<Ciphertext> Evaluator::RotateNew(const Ciphertext& op0, int64_t k) {
  if (Error e = checkElement(op0)) return Errorf("cannot Rotate: {}", e);
  Ciphertext out = NewCiphertext(params_, op0.Degree(), op0.Level());
  if (Error e = Rotate(op0, k, out)) return e;
  return out;
}

// NthRoot - 1 is congruent to -1 modulo NthRoot, the Galois element of slot conjugation. A
// conjugate-invariant ring is refused before any work is done.
Error Evaluator::Conjugate(const Ciphertext& op0, Ciphertext& opOut) {
  if (params_.RingType() == ring::Type::ConjugateInvariant)
    return Error::New(
        "cannot Conjugate: method is not supported when parameters.RingType() == ring.ConjugateInvariant");
  if (Error e = rlwe_->Automorphism(op0, params_.RingQ()->NthRoot() - 1, opOut))
    return Errorf("cannot Conjugate: {}", e);
  return {};
}

Result<Ciphertext> Evaluator::ConjugateNew(const Ciphertext& op0) {
  if (Error e = checkElement(op0)) return Errorf("cannot Conjugate: {}", e);
  Ciphertext out = NewCiphertext(params_, op0.Degree(), op0.Level());
  if (Error e = Conjugate(op0, out)) return e;
  return out;
}

// ctIn.Value[1] is decomposed over Q and P once, into the evaluator's decomposition buffer, and
// that decomposition is reused for every rotation. Each rotation k is written to opOut.at(k),
// which the checks below require to exist with degree 1.
Error Evaluator::RotateHoisted(const Ciphertext& ctIn, std::span<const int> rotations, RotationMap& opOut) {
  // Everything that can fail is checked before the first output is written.
  if (ctIn.Degree() != 1)
    return Error::New("cannot RotateHoisted: cannot apply AutomorphismHoisted: input and output Ciphertext must be of degree 1");
  if (Error e = checkElement(ctIn)) return Errorf("cannot RotateHoisted: {}", e);
  if (params_.PCount() == 0) return Error::New("cannot RotateHoisted: hoisted rotations need P moduli");
  for (int k : rotations) {
    auto it = opOut.find(k);
    if (it == opOut.end()) return Errorf("cannot RotateHoisted: no output ciphertext for rotation {}", k);
    if (it->second.Degree() != 1)
      return Error::New(
          "cannot RotateHoisted: cannot apply AutomorphismHoisted: input and output Ciphertext must be of degree 1");
    if (Error e = checkElement(it->second)) return Errorf("cannot RotateHoisted: {}", e);
    const uint64_t galEl = params_.GaloisElement(k);
    // Galois element 1 is the identity (for example k = 0) and needs no key.
    if (galEl == 1) continue;
    Result<const rlwe::GaloisKey*> gk = rlwe_->CheckAndGetGaloisKey(galEl);
    if (!gk.Ok()) return Errorf("cannot RotateHoisted: cannot apply AutomorphismHoisted: {}", gk.Err());
  }
  // An empty list returns before the decomposition, so the buffer is left untouched.
  if (rotations.empty()) return {};
  const int level = ctIn.Level();
  std::span<ring::ringqp::Poly> decomp = GetBuffDecompQP();
  // The decomposition needs P moduli, which is why PCount is checked above.
  rlwe_->DecomposeNTT(level, params_.PCount() - 1, params_.PCount(), ctIn.Value[1], ctIn.MetaData->IsNTT, decomp);
  for (int k : rotations) {
    if (Error e = rlwe_->AutomorphismHoisted(level, ctIn, decomp, params_.GaloisElement(k), opOut.at(k)))
      return Errorf("cannot RotateHoisted: {}", e);
  }
  return {};
}

Result<RotationMap> Evaluator::RotateHoistedNew(const Ciphertext& ctIn, std::span<const int> rotations) {
  if (Error e = checkElement(ctIn)) return Errorf("cannot RotateHoisted: {}", e);
  RotationMap out;
  // insert_or_assign keeps one ciphertext per distinct rotation, so a repeated k is computed twice
  // into the same output.
  for (int k : rotations) out.insert_or_assign(k, NewCiphertext(params_, 1, ctIn.Level()));
  if (Error e = RotateHoisted(ctIn, rotations, out)) return e;
  return out;
}

// The caller supplies the decomposition and receives elements extended over Q and P, at `level`
// and MaxLevelP. Rotation 0 is skipped and gets no map entry, and a repeated k replaces its
// earlier element.
Result<RotationQPMap> Evaluator::RotateHoistedLazyNew(int level, std::span<const int> rotations, const Ciphertext& ct,
                                                      std::span<const ring::ringqp::Poly> c2DecompQP) {
  if (level < 0 || level > params_.MaxLevel())
    return Errorf("cannot RotateHoistedLazyNew: level {} outside [0, {}]", level, params_.MaxLevel());
  RotationQPMap out;
  for (int k : rotations) {
    if (k == 0) continue;
    auto [it, fresh] = out.insert_or_assign(k, rlwe::NewElementExtended(params_, 1, level, params_.MaxLevelP()));
    (void)fresh;
    if (Error e = rlwe_->AutomorphismHoistedLazy(level, ct, c2DecompQP, params_.GaloisElement(k), it->second))
      return Errorf("cannot RotateHoistedLazyNew: {}", e);
  }
  return out;
}

// These checks exist only when kLinux386 is false. With 2^(Rows+Cols) slots, n·batchSize must be a
// power of two no larger than the slot count, and therefore divides it. For example, 4 batches of
// 8 with 2^10 slots pass, while 3 batches of 4 (12) fail.
Error Evaluator::InnerSum(const Ciphertext& ctIn, int batchSize, int n, Ciphertext& opOut) {
  if constexpr (!kLinux386) {
    if (n <= 0 || batchSize <= 0) return Error::New("innersum: invalid parameter (n <= 0 or batchSize <= 0)");
    if (!ctIn.MetaData) return Error::New("innersum: ctIn MetaData cannot be nil");
    const int64_t logSlots = ctIn.MetaData->LogDimensions.Rows + ctIn.MetaData->LogDimensions.Cols;
    if (logSlots < 0 || logSlots > params_.LogN())
      return Errorf("innersum: invalid slot dimensions [{}, {}]", ctIn.MetaData->LogDimensions.Rows,
                    ctIn.MetaData->LogDimensions.Cols);
    // logSlots is at most LogN at this point, so the shift fits in 64 bits.
    const int64_t slots = int64_t{1} << logSlots;
    const int64_t total = int64_t{n} * int64_t{batchSize};
    if (total > slots) return Errorf("innersum: invalid parameters (n*batchSize={} > #slots={})", total, slots);
    if ((total & (total - 1)) != 0)
      return Errorf("innersum: invalid parameters (n*batchSize={} does not divide #slots={})", total, slots);
  }
  return rlwe_->PartialTracesSum(ctIn, batchSize, n, opOut);
}

// Multiplies ctIn by n^-1 modulo each row and then runs InnerSum over n batches of 2^logBatchSize
// slots. For example, 2^4 columns with logBatchSize 2 give n = 4.
Error Evaluator::Average(const Ciphertext& ctIn, int logBatchSize, Ciphertext& opOut) {
  if (ctIn.Degree() != 1 || opOut.Degree() != 1)
    return Error::New("cannot Average: ctIn.Degree() != 1 or opOut.Degree() != 1");
  if (!ctIn.MetaData || !opOut.MetaData) return Error::New("cannot Average: ctIn or opOut MetaData cannot be nil");
  const int cols = ctIn.MetaData->LogDimensions.Cols;
  if (cols < logBatchSize) return Error::New("cannot Average: batchSize must be smaller or equal to the number of slots");
  if (logBatchSize < 0) return Errorf("cannot Average: logBatchSize {} is negative", logBatchSize);
  if (Error e = checkElement(ctIn)) return Errorf("cannot Average: {}", e);
  if (&opOut != &ctIn)
    if (Error e = checkElement(opOut)) return Errorf("cannot Average: {}", e);
  if (cols > params_.LogMaxSlots()) return Errorf("cannot Average: invalid slot count 2^{}", cols);
  const int n = 1 << (cols - logBatchSize);
  // The inner sum below needs its Galois keys: look them up first, so that
  // a missing key leaves opOut as it was.
  if (n > 1) {
    // For n = 1 the inner sum needs no keys, so this lookup is skipped.
    for (uint64_t g : params_.GaloisElementsForInnerSum(1 << logBatchSize, n)) {
      Result<const rlwe::GaloisKey*> gk = rlwe_->CheckAndGetGaloisKey(g);
      if (!gk.Ok()) return Errorf("cannot Average: {}", gk.Err());
    }
  }
  // A distinct output takes ctIn's level and metadata.
  const int level = ctIn.Level();
  // In place, ctIn keeps its own level and metadata.
  if (&opOut != &ctIn) {
    opOut.Resize(1, level);
    *opOut.MetaData = *ctIn.MetaData;
  }
  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  // Rows 0..level of both polynomials are scaled before InnerSum, which then uses opOut as both
  // input and output.
  for (int i = 0; i <= level; ++i) {
    const ring::SubRing& sub = *rQ.SubRings()[static_cast<size_t>(i)];
    const uint64_t q = sub.Modulus;
    // n^(q-2) mod q is n's inverse when q is prime. It is put in Montgomery form so that the
    // Montgomery scalar product multiplies by n^-1 itself.
    const uint64_t inv = ring::MForm(ring::ModExp(static_cast<uint64_t>(n), q - 2, q), q, sub.BRedConstant);
    for (int k = 0; k < 2; ++k)
      sub.MulScalarMontgomery(ctIn.Value[static_cast<size_t>(k)]->Coeffs[static_cast<size_t>(i)], inv,
                              opOut.Value[static_cast<size_t>(k)]->Coeffs[static_cast<size_t>(i)]);
  }
  if (Error e = InnerSum(opOut, 1 << logBatchSize, n, opOut)) return Errorf("cannot Average: {}", e);
  return {};
}

// The output is allocated at degree 1 and ctIn's level before the trace is taken.
Result<Ciphertext> Evaluator::TraceNew(const Ciphertext& ctIn, int logSlots) {
  if (Error e = checkElement(ctIn)) return Errorf("cannot Trace: {}", e);
  Ciphertext out = NewCiphertext(params_, 1, ctIn.Level());
  if (Error e = rlwe_->Trace(ctIn, logSlots, out)) return e;
  return out;
}

Result<Ciphertext> Evaluator::ApplyEvaluationKeyNew(const Ciphertext& op0, const rlwe::EvaluationKey& evk) {
  if (Error e = checkElement(op0)) return Errorf("cannot ApplyEvaluationKey: {}", e);
  Ciphertext out = NewCiphertext(params_, op0.Degree(), op0.Level());
  if (Error e = rlwe_->ApplyEvaluationKey(op0, evk, out)) return e;
  return out;
}

}  // namespace pelorin::schemes::ckks
