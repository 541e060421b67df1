#pragma once
// Polynomials prepared for homomorphic evaluation, and their
// Paterson-Stockmeyer split.
//
// The evaluation of p(X) of degree d (monomial or Chebyshev basis) runs in
// four steps:
//   1. power basis: X^2, X^4, ..., X^(2^(bitlen(d)-1)) and the baby-step
//      powers X^3 ... X^(2^logSplit - 1), each computed once;
//   2. split: p is cut recursively at powers of two into leaves of degree
//      below 2^logSplit; a simulation of the whole evaluation on levels and
//      scales alone gives every leaf the level and scale it must land on;
//   3. baby steps: each leaf is a linear combination of stored powers;
//   4. giant steps: leaves are merged pairwise, high * X^(2^k) + low.
// This header holds the records and step 2; power_basis.hpp holds step 1 and
// evaluator.hpp steps 3 and 4.
//
// Split planning is exact and deterministic: the simulator performs the very
// scale operations (128-bit products and quotients, in the same order) that
// the scheme evaluator performs on the ciphertexts, so every simulated level
// and scale equals the real one.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/core/rlwe/scale.hpp"
#include "pelorin/utils/bignum/polynomial.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::circuits::common::polynomial {

namespace bignum = utils::bignum;
namespace rlwe = core::rlwe;

using utils::Error;
using utils::Result;

class SimEvaluator;
struct PatersonStockmeyerPolynomial;
struct PatersonStockmeyerPolynomialVector;

// Closeness, in leading bits, that two planned scales must show before the
// pieces that carry them are added.
inline constexpr double kScaleAgreementBits = 116.0;

// A ciphertext reduced to its level and scale.
struct SimOperand {
  int Level = 0;
  rlwe::Scale Scale;
};

// A ciphertext that an evaluation makes on the way to its result, with the
// level and scale it is made at.
struct PlannedCiphertext {
  enum class Kind {
    // X^Low (= X^High) as the product of two lower powers, before its
    // rescaling (which keeps the ratio of scale to modulus).
    Power,
    // A leaf of the split or the merge of two pieces (high * X^n + low):
    // the terms Low..High of the polynomial, over X^Low (in the Chebyshev
    // basis, the piece that the cuts at those degrees leave).
    PartialSum,
    // The result, after the final rescaling of the whole polynomial.
    Result,
  };
  Kind What = Kind::Power;
  int64_t Low = 0;
  int64_t High = 0;
  int Level = 0;
  rlwe::Scale Scale;
  // The result depends on it. A partial sum all of whose coefficients are
  // zero is a zero ciphertext whatever its scale; so is its product with the
  // power that multiplies it in a giant step. A power that only zero
  // coefficients and such products use, and that builds no power in use,
  // is made but takes no part in the result.
  bool Used = true;
  // It holds more than a constant term: products with the input's powers,
  // which carry the noise of the encryption and of every rescaling. A
  // constant alone lies in a ciphertext whose second part is zero, and a
  // rescaling rounds it exactly (to the nearest whole multiple of 1 / its
  // new scale). The constants of a vector with a mapping, one per slot, are
  // encoded into every coefficient: there a piece is Noisy when it is Used.
  bool Noisy = true;
  // Rounded by a rescaling that follows it, which leaves its value at
  // HeldLevel and HeldScale: a power by its own, the higher piece of a giant
  // step before its product with the power, the result (made by the final
  // one, at its own level and scale). A lower piece is added as it is; the
  // sum it joins is rescaled in its turn.
  bool Rescaled = false;
  int HeldLevel = 0;
  rlwe::Scale HeldScale{};
};

// A giant step of a split: the power X^Power that multiplies the higher
// piece, and whether that piece has a coefficient other than zero.
struct PlannedGiantStep {
  int64_t Power = 0;
  bool HighUsed = true;
};

// What a split's simulation passes on the way: every piece it plans below
// the whole polynomial (leaves and merges, each after the pieces it is made
// from, Used when the piece has a coefficient other than zero), the giant
// steps in the order they are planned (the whole polynomial's last), the
// place of each leaf's constant term in the whole polynomial (in split
// order), and the whole polynomial before its final rescaling.
struct SplitTrace {
  std::vector<PlannedCiphertext> Pieces;
  std::vector<PlannedGiantStep> Steps;
  std::vector<int64_t> Leaves;
  SimOperand Whole;
};

// A polynomial with the bookkeeping of its split.
class Polynomial : public bignum::Polynomial {
 public:
  static constexpr std::string_view kTypeName = "polynomial.Polynomial";

  // Degree of the whole polynomial this piece was cut from (see Factorize).
  int64_t MaxDeg = 0;
  // The piece holds the leading coefficients of the whole polynomial.
  bool Lead = true;
  // Baby-step powers are built lazily (products relinearized when used).
  bool Lazy = false;
  // Target level and scale of the piece, set by the split.
  int Level = 0;
  rlwe::Scale Scale;

  Polynomial() = default;
  // MaxDeg = the polynomial's degree, Lead set, Lazy cleared, level 0 and a zero scale.
  explicit Polynomial(bignum::Polynomial p);

  // p = quotient * X^n + remainder (T_n in the Chebyshev basis). The quotient
  // keeps MaxDeg and Lead; the remainder gets MaxDeg = n - 1 when MaxDeg is
  // this piece's degree, else n + MaxDeg - (degree + 1), and Lead cleared.
  // Both leave Lazy, Level and Scale cleared. floor(degree/2) <= n <= degree.
  std::pair<Polynomial, Polynomial> Factorize(int64_t n) const;

  // The split of this polynomial for an input at (inputLevel, inputScale)
  // and a result at outputScale. Degree below 1 is an error. A trace, when
  // given, receives the planned pieces (its previous content replaced).
  Result<polynomial::PatersonStockmeyerPolynomial> PatersonStockmeyerPolynomial(
      const rlwe::ParameterProvider& params, int inputLevel, const rlwe::Scale& inputScale,
      const rlwe::Scale& outputScale, const SimEvaluator& eval, SplitTrace* trace = nullptr) const;
};

// NewPolynomial of the split bookkeeping.
inline Polynomial NewPolynomial(bignum::Polynomial p) { return Polynomial(std::move(p)); }

// Index of a polynomial in a vector -> the slots it acts on.
using SlotMapping = std::map<int, std::vector<int>>;

// Polynomials of one basis and one degree, each acting on its own slots.
class PolynomialVector {
 public:
  static constexpr std::string_view kTypeName = "polynomial.PolynomialVector";

  std::vector<Polynomial> Value;
  // Empty: a single polynomial acting on every slot.
  SlotMapping Mapping;

  // Every member has the flag (true for an empty vector).
  bool IsEven() const;
  bool IsOdd() const;

  // Factorize(n) member by member; both vectors keep this mapping.
  std::pair<PolynomialVector, PolynomialVector> Factorize(int64_t n) const;

  // The split of every member alike; the first error ends it. An empty
  // vector is an error. A trace, when given, receives the first member's
  // pieces: the evaluation places every member's leaves at the first one's
  // level and scale. A piece, or the higher piece of a giant step, is Used
  // there when it has a coefficient other than zero in a member that the
  // evaluation reads: the first alone without a mapping, else every member
  // the mapping lists.
  Result<PatersonStockmeyerPolynomialVector> PatersonStockmeyerPolynomial(
      const rlwe::ParameterProvider& params, int inputLevel, const rlwe::Scale& inputScale,
      const rlwe::Scale& outputScale, const SimEvaluator& eval, SplitTrace* trace = nullptr) const;
};

// Wraps every polynomial with NewPolynomial. Errors: "polynomial basis must
// be the same for all polynomials in a polynomial vector", "polynomial
// degree must all be the same". An empty list gives an empty vector.
Result<PolynomialVector> NewPolynomialVector(const std::vector<bignum::Polynomial>& polys, SlotMapping mapping);

// A split polynomial: the leaves, highest first.
struct PatersonStockmeyerPolynomial {
  int64_t Degree = 0;
  // 2^logSplit.
  int64_t Base = 0;
  // Level of the input X^1.
  int Level = 0;
  // Scale asked for the result.
  rlwe::Scale Scale;
  std::vector<Polynomial> Value;
};

struct PatersonStockmeyerPolynomialVector {
  std::vector<PatersonStockmeyerPolynomial> Value;
  SlotMapping Mapping;
};

// (a, b) with a + b = n: (n/2, n/2) for a power of two, else
// (2^k - 1, n - 2^k + 1) with 2^k the largest power of two not above n - 1.
// n >= 2.
std::pair<int64_t, int64_t> SplitDegree(int64_t n);

// The level and scale arithmetic of one scheme, for the split's simulation.
class SimEvaluator {
 public:
  virtual ~SimEvaluator() = default;
  // The product of two operands.
  virtual SimOperand MulNew(const SimOperand& a, const SimOperand& b) const = 0;
  // Levels that the evaluation of a polynomial of that degree consumes below
  // the input before the final rescaling.
  virtual int PolynomialDepth(int64_t degree) const = 0;
  // One rescaling, in place.
  virtual void Rescale(SimOperand& op) const = 0;
  // The product of the moduli that one rescaling from that level removes.
  virtual rlwe::Scale RescalingModuli(int level) const = 0;
  // Target of a leaf from the target handed to it.
  virtual std::pair<int, rlwe::Scale> UpdateLevelAndScaleBabyStep(bool lead, int level,
                                                                  const rlwe::Scale& scale) const = 0;
  // Target of the higher half of a split from the target of the whole and
  // the scale of the power X^(2^k) that multiplies it.
  virtual std::pair<int, rlwe::Scale> UpdateLevelAndScaleGiantStep(bool lead, int level, const rlwe::Scale& scale,
                                                                   const rlwe::Scale& xPowScale) const = 0;
};

// The simulated power basis.
class SimPowerBasis : public std::map<int64_t, SimOperand> {
 public:
  // X^n from the entries below it, as the real power basis computes it (the
  // entries are overwritten with the same values when present). Nothing for
  // n < 2; entry 1 must be present.
  void GenPower(const rlwe::ParameterProvider& params, int64_t n, const SimEvaluator& eval);
};

}  // namespace pelorin::circuits::common::polynomial
