#pragma once
// The baby-step giant-step evaluator: builds the power basis and the split
// of polynomial.hpp, evaluates every leaf as a linear combination of stored
// powers (baby steps) and merges the leaves pairwise, high * X^(2^k) + low,
// until one ciphertext remains (giant steps).
//
// Every homomorphic operation goes through the scheme evaluator interface;
// the scheme supplies the coefficient getter and the level and scale
// simulator. An evaluator serves one evaluation at a time.
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "pelorin/circuits/common/polynomial/coefficient_getter.hpp"
#include "pelorin/circuits/common/polynomial/polynomial.hpp"
#include "pelorin/circuits/common/polynomial/power_basis.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/schemes/evaluator.hpp"
#include "pelorin/utils/type_name.hpp"

namespace pelorin::circuits::common::polynomial {

using core::rlwe::Ciphertext;

// An evaluated leaf, or a merge of leaves, and the degree it stands for.
struct BabyStep {
  int64_t Degree = 0;
  Ciphertext Value;
  // Merged into its neighbour during the current giant-step pass.
  bool Removed = false;
};

// The polynomial argument of Evaluate: a bignum polynomial, a Polynomial or
// a PolynomialVector (or a type derived from one of them). A value of any
// other type is carried by its type name, for the refusal.
class PolynomialArgument {
 public:
  template <class T>
  PolynomialArgument(const T& v) {  // NOLINT: implicit on purpose
    if constexpr (std::is_base_of_v<PolynomialVector, T>) {
      v_ = static_cast<const PolynomialVector*>(&v);
    } else if constexpr (std::is_base_of_v<Polynomial, T>) {
      v_ = static_cast<const Polynomial*>(&v);
    } else if constexpr (std::is_base_of_v<bignum::Polynomial, T>) {
      v_ = static_cast<const bignum::Polynomial*>(&v);
    } else {
      v_ = utils::TypeName<T>();
    }
  }
  const std::variant<const bignum::Polynomial*, const Polynomial*, const PolynomialVector*, std::string>& Get() const {
    return v_;
  }

 private:
  std::variant<const bignum::Polynomial*, const Polynomial*, const PolynomialVector*, std::string> v_;
};

// The input of Evaluate: a ciphertext (left unchanged) or a power basis
// (used and extended in place). Any other type is refused.
class EvaluationInput {
 public:
  EvaluationInput(const Ciphertext& ct) : v_(&ct) {}  // NOLINT: implicit on purpose
  EvaluationInput(PowerBasis& pb) : v_(&pb) {}        // NOLINT
  template <class T>
  EvaluationInput(const T&) : v_(std::monostate{}) {}  // NOLINT
  const std::variant<std::monostate, const Ciphertext*, PowerBasis*>& Get() const { return v_; }

 private:
  std::variant<std::monostate, const Ciphertext*, PowerBasis*> v_;
};

// A coefficient as a leaf of the split applies it: the constant term added
// to the leaf's accumulator at that accumulator's scale, every other term
// multiplied with X^Power into it at the ratio of the two scales (or, where
// they are equal and the coefficient is no integer or a slot vector, at the
// moduli of one rescaling, the accumulator being raised by them first). In
// each case the evaluation takes round(coefficient * Scale) (halves away
// from zero), so the term it adds carries round(c * Scale) / Scale in place
// of c.
struct PlannedCoefficient {
  // Place of the term in the whole polynomial: the index of the
  // coefficient in the monomial basis (in the Chebyshev basis, the term of
  // the split's piece, which the cuts may have changed).
  int64_t Degree = 0;
  // The power of X it multiplies in its leaf; 0 for the constant term.
  int64_t Power = 0;
  // The member of the vector it belongs to.
  size_t Member = 0;
  // The coefficient of the leaf (not null).
  Coefficient Value;
  rlwe::Scale Scale;
};

// What Plan knows of an evaluation before it computes anything.
struct EvaluationPlan {
  // The ciphertexts it makes (see Plan).
  std::vector<PlannedCiphertext> Made;
  // Every coefficient the leaves apply, leaf by leaf in split order, each
  // leaf's constant term first and then its terms from the highest power
  // down, as the evaluation applies them (the members that it reads
  // together for each term). Not listed: null coefficients, the zero ones
  // of a single polynomial (skipped as absent ones), and those of a leaf
  // from a power whose scale is above the accumulator's on (where the
  // evaluation stops with an error).
  std::vector<PlannedCoefficient> Coefficients;
};

class Evaluator {
 public:
  // Both are borrowed and must outlive the evaluator.
  Evaluator(schemes::Evaluator& eval, CoefficientGetter& getter) : eval_(&eval), getter_(&getter) {}

  schemes::Evaluator& SchemeEvaluator() const { return *eval_; }
  CoefficientGetter& Getter() const { return *getter_; }

  // p(input) at targetScale. Refused before any computation: an empty
  // vector, a degree below 1, and an input whose level is below
  // levelsConsumedPerRescaling * bitlen(degree) ("%d levels < %d log(d) ->
  // cannot evaluate poly"). The result lies that many levels below the input
  // and carries targetScale exactly.
  Result<Ciphertext> Evaluate(const EvaluationInput& input, const PolynomialArgument& pol,
                              const core::rlwe::Scale& targetScale, int levelsConsumedPerRescaling,
                              const SimEvaluator& sim);

  // The ciphertexts that Evaluate of a ciphertext at (inputLevel,
  // inputScale) makes, at the level and scale each is made with, from the
  // same simulation that plans the split, without computing anything: the
  // powers in the order they are made, then the partial sums, each after
  // the pieces it is made from, then the result. The whole polynomial's sum
  // appears only as the result, whose rescaling keeps its ratio of scale to
  // modulus. Each is marked Used when the result depends on it (the result
  // always is): a power is when a coefficient other than zero multiplies it
  // in a leaf, when it multiplies a higher piece of such a coefficient in a
  // giant step, or when it builds a power that is. Beside them, the
  // coefficients with the scale each is rounded at. The powers are planned
  // relinearized (a lazy basis may apply its terms in another order).
  // Refused as Evaluate refuses, with the same errors.
  Result<EvaluationPlan> Plan(int inputLevel, const core::rlwe::Scale& inputScale, const PolynomialArgument& pol,
                              const core::rlwe::Scale& targetScale, int levelsConsumedPerRescaling,
                              const SimEvaluator& sim) const;

  // Baby steps and giant steps of a split on a basis that holds every power
  // the split uses.
  Result<Ciphertext> EvaluatePatersonStockmeyerPolynomialVector(const PatersonStockmeyerPolynomialVector& pv,
                                                                PowerBasis& pb);
  // Leaf i of every member, at the leaf's target level and scale.
  Result<BabyStep> EvaluateBabyStep(int i, const PatersonStockmeyerPolynomialVector& pv, PowerBasis& pb);
  // sum_k c_k X^k over the stored powers, in a new ciphertext at targetLevel
  // carrying targetScale.
  Result<Ciphertext> EvaluatePolynomialVectorFromPowerBasis(int targetLevel, const PolynomialVector& pol,
                                                            PowerBasis& pb, const core::rlwe::Scale& targetScale);
  // One entry of a giant-step pass: 0 nothing, 1 merge babySteps[i] into
  // babySteps[i + 1], 2 take the degree of babySteps[i - 1].
  Error EvaluateGianStep(int i, const std::vector<int>& giantSteps, std::vector<BabyStep>& babySteps,
                         PowerBasis& pb);
  // b = rescale(b) * xpow + a.
  Error EvaluateMonomial(const Ciphertext& a, Ciphertext& b, const Ciphertext& xpow);

 private:
  schemes::Evaluator* eval_;
  CoefficientGetter* getter_;
};

}  // namespace pelorin::circuits::common::polynomial
