#pragma once
// The scheme-independent evaluator: key lookups, gadget products and key
// switching, relinearization, evaluation-key application and ciphertext
// automorphisms.
//
// Scratch (evaluator_scratch.hpp). The evaluator owns its scratch by value,
// one struct per family of operations. A new evaluator holds none: each
// buffer is made at the maximum levels when an operation first needs it, so
// that later calls at any level allocate nothing. The
// key-switching core works on plain polynomials; the element-level
// operations validate what they receive (degree, metadata, ring degree, row
// counts) and look up their key before they write anything.
//
// Ownership and threads. An evaluator serves one thread at a time. What it
// shares with its copies is read-only: the parameters, the key set (never
// written by an evaluator; it must not be changed while evaluators use it),
// the decomposer, the basis-extension constants and the stored automorphism
// permutations. What each copy owns: its scratch, the scratch of its basis
// extender and its table of permutations (which CheckAndGetGaloisKey extends).
// ShallowCopy and WithKey both give such a copy, ready for another thread.
//
// An evaluator built on this one holds an Evaluator and scratch of its own
// (NewQPScratch, NewDecompositionScratch, NewCiphertext); its copies are the
// ShallowCopy or WithKey of the held evaluator plus fresh scratch of its own.
#include <array>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/evaluation_key.hpp"
#include "pelorin/core/rlwe/evaluator_scratch.hpp"
#include "pelorin/core/rlwe/gadget_ciphertext.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/basis_extension.hpp"
#include "pelorin/ring/decomposer.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::core::rlwe {

using CiphertextMap = std::map<int, std::shared_ptr<Ciphertext>>;

class Evaluator : public ParameterProvider {
 public:
  static constexpr std::string_view kTypeName = "*rlwe.Evaluator";

  const Parameters& GetRLWEParameters() const override { return params_; }

  // Forwarded to the key set; without one they are programming faults.
  Result<const GaloisKey*> GetGaloisKey(uint64_t galEl) const;
  std::vector<uint64_t> GetGaloisKeysList() const;
  Result<const RelinearizationKey*> GetRelinearizationKey() const;
  const std::shared_ptr<const EvaluationKeySet>& KeySet() const { return evk_; }

  // Key lookups. The Galois lookup also stores the index permutation of galEl
  // when it is missing.
  Result<const GaloisKey*> CheckAndGetGaloisKey(uint64_t galEl);
  Result<const RelinearizationKey*> CheckAndGetRelinearizationKey() const;

  // Output sizing and metadata merge of binary and unary operations: returns
  // (degree, level). Each runs its check first and writes nothing when it
  // fails.
  Result<std::pair<int, int>> InitOutputBinaryOp(const Element<ring::Poly>* op0, const Element<ring::Poly>* op1,
                                                 int opInTotalMaxDegree, Element<ring::Poly>* opOut) const;
  Result<std::pair<int, int>> InitOutputUnaryOp(const Element<ring::Poly>* op0, Element<ring::Poly>* opOut) const;
  // The checks alone, for callers that must refuse before touching anything.
  Error CheckBinaryOp(const Element<ring::Poly>* op0, const Element<ring::Poly>* op1, int opInTotalMaxDegree,
                      const Element<ring::Poly>* opOut) const;
  Error CheckUnaryOp(const Element<ring::Poly>* op0, const Element<ring::Poly>* opOut) const;

  // A copy for another thread: fresh scratch, own index table (copied
  // entries, shared permutations), same key set and decomposer.
  Evaluator ShallowCopy() const;
  // A copy for another thread bound to evk: fresh scratch, index table
  // rebuilt from evk. A null evk is a programming fault.
  Evaluator WithKey(std::shared_ptr<const EvaluationKeySet> evk) const;

  // The stored permutation of galEl, empty when none is stored.
  std::span<const uint64_t> AutomorphismIndex(uint64_t galEl) const;

  // The evaluator's own scratch, read-only (operations write it); buffers
  // that no operation has needed yet are empty.
  const EvaluatorScratch& Scratch() const { return scratch_; }
  const ring::Decomposer& GetDecomposer() const { return *decomposer_; }

  // p2Q = round((p1Q, p1P) / P) in the NTT domain. Needs P moduli.
  void ModDownQPtoQNTT(int levelQ, int levelP, const ring::Poly& p1Q, const ring::Poly& p1P, ring::Poly& p2Q);

  // ---- gadget product and key switching ----

  // ct (polynomials 0 and 1) = ModDown of cx times gadgetCt. ct's IsNTT decides
  // the domain of cx and of the result.
  void GadgetProduct(int levelQ, const ring::Poly& cx, const GadgetCiphertext& gadgetCt, Ciphertext& ct);
  // The product over QP, not divided by P, fully reduced.
  Error GadgetProductLazy(int levelQ, const ring::Poly& cx, const GadgetCiphertext& gadgetCt,
                          Element<ringqp::Poly>& ctQP);
  // From digits already decomposed by DecomposeNTT.
  void GadgetProductHoisted(int levelQ, std::span<const ringqp::Poly> decompQP, const GadgetCiphertext& gadgetCt,
                            Ciphertext& ct);
  Error GadgetProductHoistedLazy(int levelQ, std::span<const ringqp::Poly> decompQP,
                                 const GadgetCiphertext& gadgetCt, Element<ringqp::Poly>& ctQP);
  // decompQP[0..count-1] = RNS digits of c2 extended to Q 0..levelQ and
  // P 0..levelP, in the NTT domain.
  void DecomposeNTT(int levelQ, int levelP, int nbPi, const ring::Poly& c2, bool c2IsNTT,
                    std::span<ringqp::Poly> decompQP);
  void DecomposeSingleNTT(int levelQ, int levelP, int nbPi, int i, const ring::Poly& c2NTT,
                          const ring::Poly& c2InvNTT, ring::Poly& c2QiQ, ring::Poly& c2QiP);
  // ct polynomials 0 and 1 = ctQP / P (rounded), domains as the flags say.
  void ModDown(int levelQ, int levelP, Element<ringqp::Poly>& ctQP, Ciphertext& ct);

  // ---- relinearization and evaluation keys ----
  Error Relinearize(const Ciphertext& ctIn, Ciphertext& opOut);
  Error ApplyEvaluationKey(const Ciphertext& ctIn, const EvaluationKey& evk, Ciphertext& opOut);

  // ---- automorphisms ----
  Error Automorphism(const Ciphertext& ctIn, uint64_t galEl, Ciphertext& opOut);
  Error AutomorphismHoisted(int level, const Ciphertext& ctIn, std::span<const ringqp::Poly> c1DecompQP,
                            uint64_t galEl, Ciphertext& opOut);
  Error AutomorphismHoistedLazy(int levelQ, const Ciphertext& ctIn, std::span<const ringqp::Poly> c1DecompQP,
                                uint64_t galEl, Element<ringqp::Poly>& ctQP);

  // ---- traces and inner sums ----
  // Sum of the images under 5^(2^i), i = logN..LogN-2 (and conjugation when
  // logN = 0), of ctIn times the inverse of the number of terms.
  Error Trace(const Ciphertext& ctIn, int logN, Ciphertext& opOut);
  // Sum of the images under the rotations 0, batchSize, ..., (n-1)*batchSize.
  // n < 1 or batchSize = 0 is an error.
  Error PartialTracesSum(const Ciphertext& ctIn, int batchSize, int n, Ciphertext& opOut);
  // The 32-bit flavour's name of PartialTracesSum (same checks).
  Error InnerSum(const Ciphertext& ctIn, int batchSize, int n, Ciphertext& opOut) {
    return PartialTracesSum(ctIn, batchSize, n, opOut);
  }
  // The tree walk of PartialTracesSum with plain automorphisms, the terms
  // combined by f(op0, op1, out) (ciphertexts in the NTT domain; out may be
  // op0). Allocates its working ciphertexts. n < 1 or batchSize = 0 is an error.
  using InnerFunc = std::function<Error(const Ciphertext&, const Ciphertext&, Ciphertext&)>;
  Error InnerFunction(const Ciphertext& ctIn, int batchSize, int n, const InnerFunc& f, Ciphertext& opOut);
  // PartialTracesSum with -batchSize.
  Error Replicate(const Ciphertext& ctIn, int batchSize, int n, Ciphertext& opOut);

  // ---- packing and expansion (offered by the 32-bit flavour only) ----
  // Splits ct into the ciphertexts of its coefficients of exponents ≡ k
  // modulo 2^logN, k a multiple of 2^logGap, shifted down by k.
  Result<CiphertextMap> Expand(const Ciphertext& ct, int logN, int logGap);
  // Interleaves the ciphertexts of cts (keys in [0, 2^inputLogGap)) into one;
  // works in place on the map and its ciphertexts. Every check (degrees,
  // shapes, keys, gaps, key 0 reached) is made before any input is changed.
  Result<std::shared_ptr<Ciphertext>> Pack(CiphertextMap& cts, int inputLogGap, bool zeroGarbageSlots);

  Evaluator(Evaluator&&) noexcept = default;
  Evaluator& operator=(Evaluator&&) noexcept = default;

 private:
  friend Evaluator NewEvaluator(const ParameterProvider& params, std::shared_ptr<const EvaluationKeySet> evk);
  Evaluator() = default;

  void buildIndexTable();
  void storeIndex(uint64_t galEl);

  // Core of the gadget products on plain polynomials: (q0, p0), (q1, p1) =
  // cx * gadgetCt over QP, fully reduced, in the domain isNTT.
  void gadgetProductLazyCore(int levelQ, const ring::Poly& cx, bool isNTT, const GadgetCiphertext& g,
                             ring::Poly& q0, ring::Poly& p0, ring::Poly& q1, ring::Poly& p1);
  void gadgetProductHoistedLazyCore(int levelQ, std::span<const ringqp::Poly> decomp, bool isNTT,
                                    const GadgetCiphertext& g, ring::Poly& q0, ring::Poly& p0, ring::Poly& q1,
                                    ring::Poly& p1);
  void multiplePLazy(int levelQ, const ring::Poly& cx, bool isNTT, const GadgetCiphertext& g, ring::Poly& q0,
                     ring::Poly& p0, ring::Poly& q1, ring::Poly& p1);
  void singlePAndBitDecompLazy(int levelQ, const ring::Poly& cx, bool isNTT, const GadgetCiphertext& g,
                               ring::Poly& q0, ring::Poly& p0, ring::Poly& q1, ring::Poly& p1);
  void modDownCore(int levelQ, int levelP, ring::Poly& qpQ, ring::Poly& qpP, bool qpNTT, bool outNTT,
                   ring::Poly& out);
  // out0, out1 = ModDown(cx * g), domain isNTT. out0/out1 serve as the Q
  // parts of the intermediate; the P parts are those of KeySwitch.Pair.
  void gadgetProductCore(int levelQ, const ring::Poly& cx, bool isNTT, const GadgetCiphertext& g,
                         ring::Poly& out0, ring::Poly& out1);
  // Key switch and permutation of (c0, c1) at level into (out0, out1): the
  // automorphism of (c0 + a0, a1), (a0, a1) the switched pair in the Q parts
  // of KeySwitch.Pair. The key of galEl must have been looked up; out0/out1
  // are not in KeySwitch.Pair.
  void automorphismCore(int level, const ring::Poly& c0, const ring::Poly& c1, bool isNTT, uint64_t galEl,
                        ring::Poly& out0, ring::Poly& out1);
  void automorphismHoistedCore(int level, const ring::Poly& c0, std::span<const ringqp::Poly> decomp, bool isNTT,
                               uint64_t galEl, ring::Poly& out0, ring::Poly& out1);
  void automorphismHoistedLazyCore(int levelQ, const ring::Poly& c0, std::span<const ringqp::Poly> decomp,
                                   bool inNTT, bool outNTT, uint64_t galEl, ringqp::Poly& out0, ringqp::Poly& out1);
  Result<CiphertextMap> expandImpl(const Ciphertext& ct, int logN, int logGap);
  Result<std::shared_ptr<Ciphertext>> packImpl(CiphertextMap& cts, int inputLogGap, bool zeroGarbageSlots);
  friend struct PackingAccess;
  // Looks up (and checks at levelQ) the keys of the tree walk over n terms.
  Error checkInnerSumKeys(int batchSize, int n, int levelQ, bool hoisted);
  // The key checks of the element operations (digits, rows, levels).
  Error checkKeyFor(const GadgetCiphertext& key, int levelQ) const;
  void applyEvaluationKeyCore(int level, const Ciphertext& ctIn, const EvaluationKey& evk, Ciphertext& opOut);
  void permuteInto(int level, const ring::Poly& c0, uint64_t galEl, bool isNTT, ring::Poly& out0,
                   ring::Poly& out1);

  // An evaluator with every member but the key set and the index table.
  static Evaluator withFreshScratch(const Evaluator& from);

  // The scratch buffers, each made at full levels on its first use.
  ring::Poly& otherDomain();
  ringqp::Poly& gadgetDigit();
  std::span<uint64_t> bitDigitNTT();
  KeySwitchScratch& keySwitch();  // Pair only
  Ciphertext& ringSwitch();
  std::array<ringqp::Poly, 4>& traceQP();
  Ciphertext& traceWork();
  TraceScratch& traceScratch();  // every member

  Parameters params_;
  std::shared_ptr<const EvaluationKeySet> evk_;
  EvaluatorScratch scratch_;
  std::map<uint64_t, std::shared_ptr<const std::vector<uint64_t>>> automorphismIndex_;
  std::optional<ring::BasisExtender> basisExtender_;
  std::shared_ptr<const ring::Decomposer> decomposer_;
};

// evk may be null (no key set).
Evaluator NewEvaluator(const ParameterProvider& params, std::shared_ptr<const EvaluationKeySet> evk = nullptr);

// GaloisElement(2^i) for i = logN..LogN-2, then NthRoot - 1 when logN = 0
// (standard ring only; a programming fault on the conjugate-invariant ring).
std::vector<uint64_t> GaloisElementsForTrace(const ParameterProvider& params, int logN);
// The elements of the rotations batch*k and batch*(n - n mod 2k), k = 1, 2,
// 4, ... < n, without repetition; empty for n <= 1.
std::vector<uint64_t> GaloisElementsForInnerSum(const ParameterProvider& params, int batch, int n);

// logN polynomials of r in NTT and Montgomery form: entry i is X^(2^i), or
// X^(-2^i) when div is set.
std::vector<ring::Poly> GenXPow2(const ring::Ring& r, int logN, bool div);

// The Galois elements that Pack needs for gaps of 2^logGap: GaloisElement(2^i)
// for i < logGap, then NthRoot - 1 when logGap = LogN. Programming faults:
// logGap outside [0, LogN], a ring that is not standard.
std::vector<uint64_t> GaloisElementsForPack(const ParameterProvider& params, int logGap);

}  // namespace pelorin::core::rlwe
