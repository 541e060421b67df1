#pragma once
// The activations of a regression model (identity, sigmoid, exponential for
// Poisson regression) in homomorphic and plaintext form, and the
// training-side hyper-parameters.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "lib/mat/mat.hpp"
#include "pelorin/circuits/ckks/polynomial/evaluator.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/utils/bignum/polynomial.hpp"
#include "pkg/smc/protocols/regression/parameters.hpp"

namespace pkg::smc::protocols::regression {

using PolynomialEvaluator = pelorin::circuits::ckks::polynomial::Evaluator;

class Activation {
 public:
  virtual ~Activation() = default;
  // The activation of the ciphertext's slots, in place.
  virtual Error Apply(rlwe::Ciphertext& ct, PolynomialEvaluator& eval) = 0;
  // The training residual (activation minus labels), in place.
  virtual Error ApplyDeriv(rlwe::Ciphertext& ct, const lib::mat::FloatMatrix& labels, PolynomialEvaluator& eval) = 0;
  virtual Error ApplyPlaintext(std::vector<std::vector<double>>& rows) = 0;
  // (scaling, constant) of the map of [A, B] onto [-1, 1]; (1, 0) for identity.
  virtual std::pair<double, double> ChangeOfBasis() const = 0;
  virtual int Depth() const = 0;
};

// The change of basis of the activation the parameters describe, computed
// from A and B alone (no approximation is built). "invalid ActivationType"
// for a type other than 0, 1 or 2.
Result<std::pair<double, double>> ActivationChangeOfBasis(const ActivationParams& p);

// 0: identity, 1: NewSigmoidPrediction, 2: NewExpPoissonPrediction; other
// types fail with "invalid ActivationType". Errors of the approximation
// (an empty interval, a negative degree) come back unchanged.
Result<std::unique_ptr<Activation>> GenActivationForPrediction(const ActivationParams& p);
Result<std::unique_ptr<Activation>> NewSigmoidPrediction(const ActivationParams& p);
Result<std::unique_ptr<Activation>> NewExpPoissonPrediction(const ActivationParams& p);

// 1 / (e^-x + 1).
double sig(double x);

// ---- training side ----

using Type = int64_t;  // 0 linear regression

struct HyperParametersLiteral {
  Type RegressionType = 0;
  bool ContinuousLabels = false;
  regression::ActivationParams ActivationParams;
  int64_t Iterations = 0;
  double LearningRate = 0, Momentum = 0, Elastic = 0;
  int64_t BatchSize = 0, Features = 0, Classes = 0;
  bool CollectiveStandardization = false, Normalization = false;
  std::vector<double> Mean, StandardDeviation;
};

struct HyperParameters {
  regression::ActivationParams ActivationParams;
  Type RegressionType = 0;
  bool ContinuousLabels = false;
  int64_t MinLogSlots = 0, Iterations = 0;
  double LearningRate = 0, Momentum = 0, Elastic = 0;
  int64_t BatchSize = 0, Features = 0, Classes = 0, SubSamplesDim = 0, ClassesColOffSet = 0, ClassesRowOffSet = 0,
          FeaturesReplication = 0;
  bool CollectiveStandardization = false, Normalization = false;
  std::vector<double> Mean, StandardDeviation;
};

Result<HyperParameters> NewHyperParameters(const HyperParametersLiteral& lit);

}  // namespace pkg::smc::protocols::regression
