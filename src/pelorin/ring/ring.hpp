#pragma once
// The polynomial ring Z_Q[X]/(X^N+1), Q = q_0*q_1*...*q_L a product of
// distinct word-sized primes (the residue number system), as a chain of
// sub-rings, plus the running products of the moduli, the constants for
// dividing by the last modulus and a current level (an object at level l uses
// the first l + 1 moduli).
//
// A Ring value is small: shared references to the immutable chain, products
// and constants, and the level. Copies and level views (AtLevel) share them;
// everything a Ring references is read-only after construction and may be
// used from any number of threads.
#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pelorin/ring/modular.hpp"
#include "pelorin/ring/ntt.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/subring.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {

using utils::Error;
using utils::Result;

class Ring {
 public:
  // An empty ring (no sub-rings); only useful as a placeholder to assign to.
  Ring() = default;

  // ---- structure ----
  // One sub-ring per modulus, in chain order (all of them, whatever the
  // level), read-only: a sub-ring may be kept (shared) but not modified.
  std::span<const std::shared_ptr<const SubRing>> SubRings() const { return *subRings_; }
  // Entry i = q_0*...*q_i.
  const std::vector<mpz_class>& ModulusAtLevel() const { return *modulusAtLevel_; }
  // Row l-1 (l = 1..L) holds, for j < l, the Montgomery form of -q_l^-1 mod q_j.
  const std::vector<std::vector<uint64_t>>& RescaleConstants() const { return *rescaleConstants_; }

  // ---- queries ----
  int N() const;                  // N of the first sub-ring
  int LogN() const;               // bit length of N - 1
  uint64_t NthRoot() const;       // NthRoot of the first sub-ring's table
  int ModuliChainLength() const;  // number of sub-rings
  int Level() const { return level_; }
  int MaxLevel() const { return ModuliChainLength() - 1; }
  std::vector<uint64_t> ModuliChain() const;
  std::vector<uint64_t> MRedConstants() const;
  std::vector<BRedConstantT> BRedConstants() const;
  // ModulusAtLevel at the current level (shared, not copied).
  const mpz_class& Modulus() const;
  // Sum of log2(q_i) over the whole chain (the level is not taken into account).
  double LogModuli() const;
  ring::Type Type() const;
  // A zero polynomial with Level() + 1 rows of N coefficients.
  Poly NewPoly() const;

  // A view at another level sharing everything. Negative level: fault "level
  // cannot be negative"; above MaxLevel: fault "level cannot be larger than max level".
  Ring AtLevel(int level) const;

  // The other ring type over the same moduli (degree N/2 or 2N, same NthRoot).
  Result<Ring> ConjugateInvariantRing() const;
  Result<Ring> StandardRing() const;

  // Validation of a polynomial that comes from outside before an operation at
  // `level`: 0 <= level <= MaxLevel, level + 1 <= rows <= MaxLevel + 1, and
  // every row exactly N words. Later entry points call this on foreign input;
  // the kernels themselves never check.
  Error CheckPolyShape(const Poly& p, int level) const;

  // ---- number-theoretic transform (rows 0..Level()) ----
  // p2 may be p1. p1 and p2 must have at least Level() + 1 rows of N words.
  void NTT(const Poly& p1, Poly& p2) const;
  void NTTLazy(const Poly& p1, Poly& p2) const;
  void INTT(const Poly& p1, Poly& p2) const;
  void INTTLazy(const Poly& p1, Poly& p2) const;

  // ---- coefficient-wise arithmetic, RNS scalars, automorphisms, conversions (ring_arith*.cpp, ring_automorphism.cpp, ring_conversions.cpp) ----
  // Element-wise operations over rows 0..Level(): row i runs the SubRing
  // operation of the same name on sub-ring i. The output may be an input.
  // Operands with fewer than Level() + 1 rows are a programming fault.
  void Add(const Poly& p1, const Poly& p2, Poly& p3) const;
  void AddLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void Sub(const Poly& p1, const Poly& p2, Poly& p3) const;
  void SubLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void Neg(const Poly& p1, Poly& p2) const;
  void Reduce(const Poly& p1, Poly& p2) const;
  void ReduceLazy(const Poly& p1, Poly& p2) const;
  void MulCoeffsBarrett(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsBarrettLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsBarrettThenAdd(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsBarrettThenAddLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomery(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryThenAdd(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryThenAddLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryLazyThenAddLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryThenSub(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryThenSubLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryLazyThenSubLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryLazyThenNeg(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MForm(const Poly& p1, Poly& p2) const;
  void MFormLazy(const Poly& p1, Poly& p2) const;
  void IMForm(const Poly& p1, Poly& p2) const;

  // Scalars. The uint64 AddScalar/SubScalar scalar must be below every q_i;
  // MulScalar* accept any word; Bigint scalars of either sign are reduced
  // per modulus (non-negative remainder).
  void AddScalar(const Poly& p1, uint64_t scalar, Poly& p2) const;
  void AddScalarBigint(const Poly& p1, const mpz_class& scalar, Poly& p2) const;
  void SubScalar(const Poly& p1, uint64_t scalar, Poly& p2) const;
  void SubScalarBigint(const Poly& p1, const mpz_class& scalar, Poly& p2) const;
  void MulScalar(const Poly& p1, uint64_t scalar, Poly& p2) const;
  void MulScalarThenAdd(const Poly& p1, uint64_t scalar, Poly& p2) const;
  void MulScalarThenSub(const Poly& p1, uint64_t scalar, Poly& p2) const;
  void MulScalarBigint(const Poly& p1, const mpz_class& scalar, Poly& p2) const;
  void MulScalarBigintThenAdd(const Poly& p1, const mpz_class& scalar, Poly& p2) const;
  // RNS scalars (rns_scalar.hpp): one residue per modulus, entries 0..Level() used.
  using RNSScalar = std::vector<uint64_t>;
  void MulRNSScalarMontgomery(const Poly& p1, const RNSScalar& scalarMont, Poly& p2) const;
  // Coefficients [0, N/2) use scalar0, [N/2, N) scalar1.
  void AddDoubleRNSScalar(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1, Poly& p2) const;
  void SubDoubleRNSScalar(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1, Poly& p2) const;
  void MulDoubleRNSScalar(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1, Poly& p2) const;
  void MulDoubleRNSScalarThenAdd(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1,
                                 Poly& p2) const;
  // Position j: MRed(a_j, vector[j]) (vector in Montgomery form, N words, shared by every row).
  void MulByVectorMontgomery(const Poly& p1, std::span<const uint64_t> vector, Poly& p2) const;
  void MulByVectorMontgomeryThenAddLazy(const Poly& p1, std::span<const uint64_t> vector, Poly& p2) const;
  // p2 <- sum_k p1[k]*scalar^k (Horner). p2 must not be any p1[k] but the last.
  void EvalPolyScalar(std::span<const Poly> p1, uint64_t scalar, Poly& p2) const;
  // Every row of p1 rotated left by k into p2 (all rows, whatever the level).
  void Shift(const Poly& p1, int64_t k, Poly& p2) const;
  // p2 <- X^k * p1 mod X^N + 1 (a negated zero is written as q_i). p2 may be p1.
  void MultByMonomial(const Poly& p1, int64_t k, Poly& p2) const;

  // RNS scalar operations on entries 0..Level() (rns_scalar.cpp).
  RNSScalar NewRNSScalar() const;
  RNSScalar NewRNSScalarFromUInt64(uint64_t v) const;
  RNSScalar NewRNSScalarFromBigint(const mpz_class& v) const;
  // The same into s, resized to Level() + 1 entries (no allocation when its
  // capacity suffices).
  void RNSScalarFromBigint(const mpz_class& v, RNSScalar& s) const;
  void MFormRNSScalar(const RNSScalar& s1, RNSScalar& s2) const;
  void NegRNSScalar(const RNSScalar& s1, RNSScalar& s2) const;
  void SubRNSScalar(const RNSScalar& s1, const RNSScalar& s2, RNSScalar& sout) const;
  void MulRNSScalar(const RNSScalar& s1, const RNSScalar& s2, RNSScalar& sout) const;
  void Inverse(RNSScalar& a) const;

  // Automorphisms (ring_automorphism.cpp). The output must not be the input's
  // storage (programming fault).
  void AutomorphismNTT(const Poly& polIn, uint64_t gen, Poly& polOut) const;
  void AutomorphismNTTWithIndex(const Poly& polIn, std::span<const uint64_t> index, Poly& polOut) const;
  void AutomorphismNTTWithIndexThenAddLazy(const Poly& polIn, std::span<const uint64_t> index, Poly& polOut) const;
  void Automorphism(const Poly& polIn, uint64_t gen, Poly& polOut) const;
  void UnfoldConjugateInvariantToStandard(const Poly& polyConjugateInvariant, Poly& polyStandard) const;
  void FoldStandardToConjugateInvariant(const Poly& polyStandard, std::span<const uint64_t> permuteNTTIndexInv,
                                        Poly& polyConjugateInvariant) const;
  void PadDefaultRingToConjugateInvariant(const Poly& polyStandard, bool IsNTT, Poly& polyConjugateInvariant) const;

  // Conversions and the ring description (ring_conversions.cpp).
  Poly NewMonomialXi(int64_t k) const;
  void SetCoefficientsBigint(std::span<const mpz_class> coeffs, Poly& p) const;
  // out[m] <- coefficient m*gap reconstructed in [0, Q_l) for m*gap < N (out is
  // grown to ceil(N/gap) entries when shorter). gap < 1 is a programming fault.
  void PolyToBigint(const Poly& p, int gap, std::vector<mpz_class>& out) const;
  // The same, centred: v >= floor(Q_l/2) becomes v - Q_l.
  void PolyToBigintCentered(const Poly& p, int gap, std::vector<mpz_class>& out) const;
  std::vector<std::string> PolyToString(const Poly& p) const;
  double Log2OfStandardDeviation(const Poly& p) const;
  // Equality of the canonical residues of rows 0..Level() (rows above compared
  // word for word). The inputs are not modified.
  bool Equal(const Poly& p1, const Poly& p2) const;

  struct subRingParametersLiteral {
    uint8_t Type = 0;
    uint8_t LogN = 0;
    uint8_t NthRoot = 0;  // NthRoot / N
    uint64_t Modulus = 0;
    std::vector<uint64_t> Factors;
    uint64_t PrimitiveRoot = 0;
  };
  using ringParametersLiteral = std::vector<subRingParametersLiteral>;
  // The JSON description of every sub-ring; MarshalBinary gives the same bytes.
  Result<std::string> MarshalJSON() const;
  Result<std::vector<uint8_t>> MarshalBinary() const;
  // Rebuilds the receiver from a description (unchanged on error).
  Error UnmarshalJSON(std::span<const uint8_t> data);
  Error UnmarshalBinary(std::span<const uint8_t> data);
  // ---- end coefficient-wise arithmetic, RNS scalars, automorphisms, conversions ----

  // ---- division by the last modulus (ring_rescale.cpp) ----
  // Division of X (a coefficient of p0 modulo Q_l, l = Level()) by q_l,
  // dropping q_l: the result occupies rows 0..l-1 of p1 (0..l-n for n
  // divisions); rows above are not written. Floor forms give floor(X/q_l),
  // Round forms X/q_l rounded to the nearest integer. p1 may be p0. buff is
  // caller scratch: two rows for DivFloorByLastModulusNTT, l + 1 for the others.
  // At level 0, or with more divisions than the level: fault "level cannot be
  // negative", raised before anything is written.
  void DivFloorByLastModulus(const Poly& p0, Poly& p1) const;
  void DivFloorByLastModulusNTT(const Poly& p0, Poly& buff, Poly& p1) const;
  // p0 is used as scratch (row l and the rows below no longer hold the input).
  void DivRoundByLastModulus(Poly& p0, Poly& p1) const;
  // p0 is not modified.
  void DivRoundByLastModulusNTT(const Poly& p0, Poly& buff, Poly& p1) const;
  // n = nbRescales >= 0 successive divisions; n = 0 copies p0 into p1.
  void DivFloorByLastModulusMany(int nbRescales, const Poly& p0, Poly& buff, Poly& p1) const;
  void DivFloorByLastModulusManyNTT(int nbRescales, const Poly& p0, Poly& buff, Poly& p1) const;
  // Consumes p0 as scratch like DivRoundByLastModulus.
  void DivRoundByLastModulusMany(int nbRescales, Poly& p0, Poly& buff, Poly& p1) const;
  void DivRoundByLastModulusManyNTT(int nbRescales, const Poly& p0, Poly& buff, Poly& p1) const;
  // ---- end division by the last modulus ----

 private:
  friend Result<Ring> NewRingWithCustomNTT(int64_t N, std::vector<uint64_t> moduli, const NTTFactory& factory,
                                           uint64_t NthRoot);
  Result<Ring> rebuild(int64_t N, const NTTFactory& factory) const;
  ringParametersLiteral parametersLiteral() const;
  static subRingParametersLiteral parametersLiteral(const SubRing& s);
  static Result<Ring> newRingFromparametersLiteral(const ringParametersLiteral& p);
  // Fills the table of every sub-ring of a chain under construction (not yet
  // shared) and publishes the chain as the ring's read-only sub-rings.
  Error setSubRings(std::vector<std::shared_ptr<SubRing>> subs);

  using SubRingList = std::vector<std::shared_ptr<const SubRing>>;
  std::shared_ptr<const SubRingList> subRings_ = std::make_shared<const SubRingList>();
  std::shared_ptr<std::vector<mpz_class>> modulusAtLevel_ = std::make_shared<std::vector<mpz_class>>();
  std::shared_ptr<std::vector<std::vector<uint64_t>>> rescaleConstants_ =
      std::make_shared<std::vector<std::vector<uint64_t>>>();
  int level_ = -1;
};

// Bounds on what a description read from outside may ask to be built. The
// precomputation of a ring grows with the square of its number of moduli
// (running products, rescaling constants) and its tables with N times that
// number, so an unchecked description of a few hundred bytes can ask for
// minutes of work and gigabytes. Real parameter sets hold a few dozen moduli
// (under 100 even at the largest degrees in use), so kMaxModuliCount = 256 is
// far from any of them and keeps the quadratic part to milliseconds.
// kMaxTableCoefficients = 2^24 coefficients (N times the number of moduli)
// admits N = 2^16 with 256 moduli and N = 2^17 with 128, and caps the tables
// at well under a gibibyte.
inline constexpr int64_t kMaxModuliCount = 256;
inline constexpr int64_t kMaxTableCoefficients = int64_t{1} << 24;

// The standard ring of degree N (NthRoot 2N) over the moduli.
Result<Ring> NewRing(int64_t N, std::vector<uint64_t> moduli);
// Standard (NthRoot 2N) or ConjugateInvariant (NthRoot 4N); other values:
// error "invalid ring type".
Result<Ring> NewRingFromType(int64_t N, std::vector<uint64_t> moduli, ring::Type ringType);
// The ring at its top level. N must be a power of two, at least 8; the moduli
// non-empty, pairwise distinct primes, each 1 mod NthRoot.
Result<Ring> NewRingWithCustomNTT(int64_t N, std::vector<uint64_t> moduli, const NTTFactory& factory,
                                  uint64_t NthRoot);

}  // namespace pelorin::ring
