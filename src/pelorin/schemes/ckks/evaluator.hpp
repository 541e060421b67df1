#pragma once
// The CKKS evaluator: arithmetic on ciphertexts whose slots hold approximate
// complex (or real) numbers times a scale.
//
// Composition. An evaluator holds three parts, each shared by reference:
// the encoder (whose parameters are the evaluator's), its own scratch (three
// Q polynomials, the degree-2 scratch ciphertext of scale matching, the QP
// polynomials of relinearization and the digits of hoisted rotations), and
// an RLWE evaluator (key switching, automorphisms, traces). ShallowCopy gives
// a copy with scratch of its own for another thread; WithKey gives one bound
// to another key set that shares the encoder and the scratch with the
// receiver (the two are then never used at the same time).
//
// Scales. A product's scale is the product of its factors' scales; a sum of
// operands at different scales first multiplies the operand at the smaller
// scale by the integer part r of the ratio of the larger to the smaller
// (r = floor(L/S), at least 1) and carries the larger scale. Scales compare
// exactly (128-bit floats, no tolerance).
//
// Failures. Every check comes before the first write: an operation that
// fails leaves its inputs and its output as they were, apart from the output
// metadata that the checks of the RLWE evaluator set (domain flags and
// dimensions) and the output resize noted per operation. The New forms
// return the error alone when they fail.
//
// In-place forms (output = first operand, or output = the ciphertext of op1)
// give the same bits as fresh outputs.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/evaluation_key.hpp"
#include "pelorin/core/rlwe/evaluator.hpp"
#include "pelorin/core/rlwe/operand.hpp"
#include "pelorin/core/rlwe/plaintext.hpp"
#include "pelorin/core/rlwe/scale.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/schemes/evaluator.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::schemes::ckks {

using rlwe::Ciphertext;
using rlwe::Operand;
using rlwe::Scale;

// Rotated ciphertexts by rotation.
using RotationMap = std::map<int, Ciphertext>;
// Rotations over QP, not yet divided by P.
using RotationQPMap = std::map<int, rlwe::Element<ring::ringqp::Poly>>;

class Evaluator final : public schemes::Evaluator {
 public:
  static constexpr std::string_view kTypeName = "*ckks.Evaluator";

  // The scratch that belongs to one evaluator (and the evaluators WithKey
  // derives from it).
  // Every buffer is made at the maximal level when an operation first needs
  // it; later calls at any level allocate nothing.
  struct Buffers {
    // Three Q polynomials (empty until first use).
    std::vector<rlwe::Shared<ring::Poly>> buffQ;
    // The rows of buffQ[0] above the level of the plaintext view that
    // encodes a slot vector, kept for bq(0) to put back.
    std::vector<ring::Row> spareRows;
    // The plaintext view over buffQ[0] that a slot-vector operand is
    // encoded into, with a metadata record of its own.
    std::optional<rlwe::Plaintext> vectorPt;
    // The RNS scalars of an integer factor of scale matching and of a
    // constant operand (one entry per Q modulus reserved up front).
    RNSScalarPair intScalar;
    RNSScalarPair constScalar;
    // A degree-2 ciphertext (scale matching).
    Ciphertext buffCt;
    // A degree-1 ciphertext: the key-switched degree-2 term of a
    // relinearized product.
    Ciphertext tmpCt;
    // Six QP polynomials and one QP polynomial per Q modulus (the digits of
    // hoisted rotations).
    std::vector<ring::ringqp::Poly> buffQP;
    std::vector<ring::ringqp::Poly> buffDecompQP;
  };

  Evaluator(Evaluator&&) noexcept = default;
  Evaluator& operator=(Evaluator&&) noexcept = default;

  // ---- construction and access ----
  const Parameters& GetParameters() const { return params_; }
  const rlwe::Parameters& GetRLWEParameters() const override { return params_; }
  Encoder& GetEncoder() { return *encoder_; }
  rlwe::Evaluator& RLWE() { return *rlwe_; }
  const rlwe::Evaluator& RLWE() const { return *rlwe_; }
  // The three scratch Q polynomials (handles on the evaluator's own; empty
  // until an operation first needs them).
  std::span<const rlwe::Shared<ring::Poly>> BuffQ() const { return buffers_->buffQ; }
  Evaluator ShallowCopy() const;
  // evk must not be null.
  Evaluator WithKey(std::shared_ptr<const rlwe::EvaluationKeySet> evk) const;

  // Encoder operations reachable on the evaluator.
  Error Encode(FloatSliceIn values, rlwe::Plaintext& pt) { return encoder_->Encode(values, pt); }
  Error Decode(const rlwe::Plaintext& pt, FloatSlice values) { return encoder_->Decode(pt, values); }

  // ---- addition, subtraction, scale and level ----
  Error Add(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) override;
  Result<Ciphertext> AddNew(const Ciphertext& op0, const Operand& op1) override;
  Error Sub(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) override;
  Result<Ciphertext> SubNew(const Ciphertext& op0, const Operand& op1) override;
  // opOut = op0 times the integer part of scale, labelled op0's scale times scale.
  Error ScaleUp(const Ciphertext& op0, const Scale& scale, Ciphertext& opOut);
  Result<Ciphertext> ScaleUpNew(const Ciphertext& op0, const Scale& scale);
  // Brings ct to the given scale (multiplication by the ratio, then rescaling).
  Error SetScale(Ciphertext& ct, const Scale& scale);
  // Removes the top `levels` moduli. levels < 0 or above op0's level is an error.
  Error DropLevel(Ciphertext& op0, int levels);
  Result<Ciphertext> DropLevelNew(const Ciphertext& op0, int levels);
  // Divides by the moduli that one rescaling consumes.
  Error Rescale(const Ciphertext& op0, Ciphertext& opOut) override;
  // Divides by top moduli while the scale stays at least minScale / 2.
  Error RescaleTo(const Ciphertext& op0, const Scale& minScale, Ciphertext& opOut);

  // ---- multiplication and relinearization ----
  Error Mul(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) override;
  Result<Ciphertext> MulNew(const Ciphertext& op0, const Operand& op1) override;
  Error MulRelin(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) override;
  Result<Ciphertext> MulRelinNew(const Ciphertext& op0, const Operand& op1) override;
  Error Relinearize(const Ciphertext& ctIn, Ciphertext& opOut) override;
  Result<Ciphertext> RelinearizeNew(const Ciphertext& op0);

  // ---- multiply-then-add ----
  Error MulThenAdd(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) override;
  Error MulRelinThenAdd(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut);

  // ---- rotations, conjugation, aggregates ----
  Error Rotate(const Ciphertext& op0, int64_t k, Ciphertext& opOut);
  Result<Ciphertext> RotateNew(const Ciphertext& op0, int64_t k);
  Error Conjugate(const Ciphertext& op0, Ciphertext& opOut);
  Result<Ciphertext> ConjugateNew(const Ciphertext& op0);
  // One decomposition of ctIn for every rotation; every rotation needs its
  // output in opOut (an error otherwise, before anything is written).
  Error RotateHoisted(const Ciphertext& ctIn, std::span<const int> rotations, RotationMap& opOut);
  Result<RotationMap> RotateHoistedNew(const Ciphertext& ctIn, std::span<const int> rotations);
  Result<RotationQPMap> RotateHoistedLazyNew(int level, std::span<const int> rotations, const Ciphertext& ct,
                                             std::span<const ring::ringqp::Poly> c2DecompQP);
  Error InnerSum(const Ciphertext& ctIn, int batchSize, int n, Ciphertext& opOut);
  template <bool Enabled = !kLinux386>
    requires Enabled
  Error RotateAndAdd(const Ciphertext& ctIn, int batchSize, int n, Ciphertext& opOut) {
    return rlwe_->PartialTracesSum(ctIn, batchSize, n, opOut);
  }
  Error Average(const Ciphertext& ctIn, int logBatchSize, Ciphertext& opOut);
  Result<Ciphertext> TraceNew(const Ciphertext& ctIn, int logSlots);
  Result<Ciphertext> ApplyEvaluationKeyNew(const Ciphertext& op0, const rlwe::EvaluationKey& evk);

  // ---- operations of the RLWE evaluator ----
  Error AutomorphismHoistedLazy(int levelQ, const Ciphertext& ctIn, std::span<const ring::ringqp::Poly> c1DecompQP,
                                uint64_t galEl, rlwe::Element<ring::ringqp::Poly>& ctQP) override {
    return rlwe_->AutomorphismHoistedLazy(levelQ, ctIn, c1DecompQP, galEl, ctQP);
  }
  std::span<const uint64_t> AutomorphismIndex(uint64_t galEl) const override {
    return rlwe_->AutomorphismIndex(galEl);
  }
  Result<const rlwe::GaloisKey*> CheckAndGetGaloisKey(uint64_t galEl) override {
    return rlwe_->CheckAndGetGaloisKey(galEl);
  }
  void DecomposeNTT(int levelQ, int levelP, int nbPi, const ring::Poly& c2, bool c2IsNTT,
                    std::span<ring::ringqp::Poly> decompQP) override {
    rlwe_->DecomposeNTT(levelQ, levelP, nbPi, c2, c2IsNTT, decompQP);
  }
  Error GadgetProductHoistedLazy(int levelQ, std::span<const ring::ringqp::Poly> decompQP,
                                 const rlwe::GadgetCiphertext& gadgetCt,
                                 rlwe::Element<ring::ringqp::Poly>& ctQP) override {
    return rlwe_->GadgetProductHoistedLazy(levelQ, decompQP, gadgetCt, ctQP);
  }
  Error GadgetProductLazy(int levelQ, const ring::Poly& cx, const rlwe::GadgetCiphertext& gadgetCt,
                          rlwe::Element<ring::ringqp::Poly>& ctQP) override {
    return rlwe_->GadgetProductLazy(levelQ, cx, gadgetCt, ctQP);
  }
  Ciphertext& GetBuffCt() override;
  std::span<ring::ringqp::Poly> GetBuffDecompQP() override;
  std::span<ring::ringqp::Poly> GetBuffQP() override;
  void ModDownQPtoQNTT(int levelQ, int levelP, const ring::Poly& p1Q, const ring::Poly& p1P,
                       ring::Poly& p2Q) override {
    rlwe_->ModDownQPtoQNTT(levelQ, levelP, p1Q, p1P, p2Q);
  }
  Error Automorphism(const Ciphertext& ctIn, uint64_t galEl, Ciphertext& opOut) {
    return rlwe_->Automorphism(ctIn, galEl, opOut);
  }
  Error Trace(const Ciphertext& ctIn, int logSlots, Ciphertext& opOut) { return rlwe_->Trace(ctIn, logSlots, opOut); }
  Error ApplyEvaluationKey(const Ciphertext& ctIn, const rlwe::EvaluationKey& evk, Ciphertext& opOut) {
    return rlwe_->ApplyEvaluationKey(ctIn, evk, opOut);
  }

 private:
  friend Evaluator NewEvaluator(const Parameters& params, std::shared_ptr<const rlwe::EvaluationKeySet> evk);
  Evaluator() = default;

  using El = rlwe::Element<ring::Poly>;

  // Scratch polynomial i with every row (made on first use; the rows a
  // plaintext view cut off put back).
  ring::Poly& bq(int i);
  // bq(0) cut to rows 0..level, the rows above kept in spareRows.
  rlwe::Shared<ring::Poly>& bq0AtLevel(int level);
  // The plaintext view over bq0AtLevel(level), its metadata set to md (the
  // view's own record: callers may change it).
  rlwe::Plaintext& vectorView(int level, const rlwe::MetaData& md);
  // Encodes a slot-vector operand into pt at pt's level and metadata.
  Error encodeVector(const Operand& op1, rlwe::Plaintext& pt);
  // The degree-1 scratch ciphertext, made on first use.
  Ciphertext& tmpCt();
  // Level within the chain and polynomial shapes of a received element.
  Error checkElement(const El& el) const;
  // The checks of the RLWE output initialisation, then the shapes.
  Error checkBinary(const El* op0, const El* op1, int maxDegree, const El* opOut) const;
  Error checkUnary(const El* op0, const El* opOut) const;
  // A constant operand at the encoding precision; non-finite values refused.
  Result<Complex> constantOf(const Operand& op1) const;
  // The pair of RNS scalars applied by the double-scalar ring operations:
  // a + b*omega on the first half of the evaluation points, a - b*omega on
  // the second (omega a square root of -1 modulo each prime).
  // Written into out, which is returned.
  const RNSScalarPair& doubleScalar(const ring::Ring& rQ, const Float* scale, const Complex& c,
                                    RNSScalarPair& out) const;
  // doubleScalar of a constant operand into the constScalar scratch,
  // refused when a part times the scale does not lie strictly between -Q/2
  // and Q/2 at rQ's level (it would wrap).
  Error constantScalar(const ring::Ring& rQ, const Float* scale, const Complex& c);
  // Q modulus i (read from the ring: Parameters::Q() returns a copy).
  uint64_t qi(int i) const { return params_.RingQ()->SubRings()[static_cast<size_t>(i)]->Modulus; }
  // The product of the moduli one rescaling at `level` removes.
  Result<Scale> rescalingModuli(int level) const;
  // Multiplies polynomials 0..count-1 of `in` by the integer r into `out`,
  // rows 0..rQ.Level().
  void mulInteger(const ring::Ring& rQ, const mpz_class& r, const El& in, int count,
                  std::span<const rlwe::Shared<ring::Poly>> out);
  // Scale matching and the component-wise sum or difference.
  void evaluateInPlace(int level, const El& c0, const El& c1, El& opOut, bool sub);
  Error addSub(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut, bool sub);
  // The relinearization key, checked for the level, or the lookup error.
  Result<const rlwe::RelinearizationKey*> relinKey(int level);
  // Element product core: op1 an element, opOut already at the common level.
  void mulRelinCore(const El& op0, const El& op1, const rlwe::RelinearizationKey* rlk, El& opOut);
  Error mulElement(const Ciphertext& op0, const El& op1, bool relin, Ciphertext& opOut);
  Error mulConstant(const Ciphertext& op0, const Complex& c, Ciphertext& opOut);
  Error mulVector(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut);
  void mulRelinThenAddCore(const El& op0, const El& op1, const rlwe::RelinearizationKey* rlk, El& opOut);
  Error mulThenAddElement(const Ciphertext& op0, const El& op1, bool relin, Ciphertext& opOut);

  Parameters params_;
  std::shared_ptr<Encoder> encoder_;
  std::shared_ptr<Buffers> buffers_;
  std::shared_ptr<rlwe::Evaluator> rlwe_;
};

namespace detail {
// The refusal of an operand of no accepted kind: prefix + "op1.(type) must be
// <the accepted kinds>, but is <its kind>".
Error KindError(std::string_view prefix, const Operand& op1);
}  // namespace detail

// The evaluator of the parameters; evk may be null (no key set). Never fails.
Evaluator NewEvaluator(const Parameters& params, std::shared_ptr<const rlwe::EvaluationKeySet> evk = nullptr);

}  // namespace pelorin::schemes::ckks
