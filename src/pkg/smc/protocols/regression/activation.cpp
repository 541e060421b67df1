/*
 * Activations of a regression model in homomorphic and plaintext form, plus the checks and layout
 * arithmetic for training hyper-parameters. Identity needs no evaluation. Sigmoid and ExpPoisson
 * share Approximated: Build fits a Chebyshev polynomial of the function over [A, B] with Deg
 * nodes, and Apply shifts the slots by a constant and then evaluates that polynomial at the
 * ciphertext's own scale. GenActivationForPrediction picks the class by ActivationType.
 * NewHyperParameters checks a literal and derives the slot layout sizes from BatchSize, Features
 * and Classes.
 */
#include "pkg/smc/protocols/regression/activation.hpp"

#include <bit>
#include <cmath>

#include "pelorin/circuits/ckks/polynomial/polynomial.hpp"

namespace pkg::smc::protocols::regression {

namespace {

namespace utils = pelorin::utils;
namespace cpoly = pelorin::circuits::ckks::polynomial;

Error InvalidType() { return Error::New("invalid ActivationType"); }

// The offset c of the map x -> 2x/(b - a) + c, which sends [a, b] onto [-1, 1]; a = 0, b = 4 gives
// c = -1, and a symmetric interval gives 0.
double Constant(double a, double b) { return (-a - b) / (b - a); }

// Takes over the result's polynomials and a copy of its metadata.
void TakeOver(rlwe::Ciphertext& ct, rlwe::Ciphertext&& res) {
  ct.Value = std::move(res.Value);
  // The metadata is copied into a new object, so ct does not share it with the temporary result.
  ct.MetaData = std::make_shared<rlwe::MetaData>(*res.MetaData);
}

class Identity final : public Activation {
 public:
  bool ContinuousLabels = false;
  int64_t BatchSize = 0, ClassesRowOffSet = 0;

  Error Apply(rlwe::Ciphertext&, PolynomialEvaluator&) override { return {}; }
  // Transposed label (r, c) goes to slot c + r*(BatchSize + ClassesRowOffSet); BatchSize 10 and
  // offset 2 put (1, 3) at slot 15. Slots past 2^(Rows+Cols) are dropped. With discrete labels,
  // only a value exactly equal to 1 counts as 1.
  Error ApplyDeriv(rlwe::Ciphertext& ct, const lib::mat::FloatMatrix& labels, PolynomialEvaluator& eval) override {
    const lib::mat::FloatMatrix t = labels.Transpose(1);
    const auto& dims = ct.MetaData->LogDimensions;
    std::vector<double> vals(size_t{1} << (dims.Rows + dims.Cols), 0.0);
    for (int64_t r = 0; r < t.Rows; ++r) {
      for (int64_t c = 0; c < t.Cols; ++c) {
        const double v = t.M[static_cast<size_t>(r * t.Cols + c)];
        const auto p = static_cast<size_t>(c + r * (BatchSize + ClassesRowOffSet));
        if (p >= vals.size()) continue;
        vals[p] = ContinuousLabels ? v : (v == 1 ? 1 : 0);
      }
    }
    return eval.SchemeEvaluator().Sub(ct, std::span<const double>(vals), ct);
  }
  Error ApplyPlaintext(std::vector<std::vector<double>>&) override { return {}; }
  std::pair<double, double> ChangeOfBasis() const override { return {1, 0}; }
  int Depth() const override { return 0; }
};

// The sigmoid and the exponential share everything but the function.
class Approximated : public Activation {
 public:
  int64_t BatchSize = 0, ClassesRowOffSet = 0;
  double A = 0, B = 0;
  int64_t Deg = 0;
  std::vector<bignum::Polynomial> ActPolyVecTraining;
  bignum::Polynomial ActPolyPrediction;

  Error Apply(rlwe::Ciphertext& ct, PolynomialEvaluator& eval) override {
    const double c = Constant(A, B);
    // Only the constant is added here; a zero constant skips the homomorphic addition.
    if (c != 0) {
      if (Error e = eval.SchemeEvaluator().Add(ct, c, ct)) return e;
    }
    Result<rlwe::Ciphertext> res = eval.Evaluate(ct, ActPolyPrediction, ct.MetaData->scale);
    if (res.Failed()) return res.Err();
    TakeOver(ct, std::move(res).Value());
    return {};
  }
  std::pair<double, double> ChangeOfBasis() const override { return {2 / (B - A), Constant(A, B)}; }
  int Depth() const override {
    // With d + 1 coefficients this is ceil(log2 d); 64 coefficients give 6.
    return static_cast<int>(std::ceil(std::log2(static_cast<double>(ActPolyPrediction.Coeffs.size()) - 1)));
  }
};

class Sigmoid final : public Approximated {
 public:
  // Slot positions follow the same layout as Identity::ApplyDeriv. Positive-label slots get
  // polynomial 1 of ActPolyVecTraining and all other slots get polynomial 0.
  Error ApplyDeriv(rlwe::Ciphertext& ct, const lib::mat::FloatMatrix& labels, PolynomialEvaluator& eval) override {
    const lib::mat::FloatMatrix t = labels.Transpose(1);
    std::vector<int> ones, others;
    for (int64_t r = 0; r < t.Rows; ++r) {
      for (int64_t c = 0; c < t.Cols; ++c) {
        const int p = static_cast<int>(c + r * (BatchSize + ClassesRowOffSet));
        (t.M[static_cast<size_t>(r * t.Cols + c)] == 1 ? ones : others).push_back(p);
      }
    }
    const double c = Constant(A, B);
    if (c != 0) {
      if (Error e = eval.SchemeEvaluator().Add(ct, c, ct)) return e;
    }
    Result<pelorin::circuits::common::polynomial::PolynomialVector> pv =
        pelorin::circuits::common::polynomial::NewPolynomialVector(ActPolyVecTraining, {{0, others}, {1, ones}});
    if (pv.Failed()) return pv.Err();
    const cpoly::PolynomialVector vec(std::move(pv).Value());
    Result<rlwe::Ciphertext> res = eval.Evaluate(ct, vec, ct.MetaData->scale);
    if (res.Failed()) return res.Err();
    TakeOver(ct, std::move(res).Value());
    return {};
  }
  Error ApplyPlaintext(std::vector<std::vector<double>>& rows) override {
    for (auto& row : rows) {
      for (double& v : row) v = sig(v);
    }
    return {};
  }
};

class ExpPoisson final : public Approximated {
 public:
  Error ApplyDeriv(rlwe::Ciphertext& ct, const lib::mat::FloatMatrix& labels, PolynomialEvaluator& eval) override {
    // The residual exp(x) - label is formed with the labels in their given order, without the slot
    // layout used by the other activations.
    if (Error e = Apply(ct, eval)) return e;
    return eval.SchemeEvaluator().Sub(ct, std::span<const double>(labels.M), ct);
  }
  Error ApplyPlaintext(std::vector<std::vector<double>>& rows) override {
    for (auto& row : rows) {
      for (double& v : row) v = std::exp(v);
    }
    return {};
  }
};

template <class T, class F>
Result<std::unique_ptr<Activation>> Build(const ActivationParams& p, F f) {
  // Errors of the approximation, for example from its interval or degree, are returned as they
  // come.
  Result<bignum::Polynomial> poly = bignum::ChebyshevApproximation(f, p.GetInterval());
  if (poly.Failed()) return poly.Err();
  auto act = std::make_unique<T>();
  act->A = p.A;
  act->B = p.B;
  act->Deg = p.Deg;
  act->ActPolyPrediction = std::move(poly).Value();
  return std::unique_ptr<Activation>(std::move(act));
}

}  // namespace

double sig(double x) { return 1 / (std::exp(-x) + 1); }

Result<std::pair<double, double>> ActivationChangeOfBasis(const ActivationParams& p) {
  switch (p.ActivationType) {
    case kIdentity:
      return std::pair<double, double>{1, 0};
    case kSigmoid:
    case kExpPoisson:
      // The same pair Approximated::ChangeOfBasis returns, but computed without building a
      // polynomial; A = -4, B = 4 gives (0.25, 0).
      return std::pair<double, double>{2 / (p.B - p.A), Constant(p.A, p.B)};
    default:
      return InvalidType();
  }
}

Result<std::unique_ptr<Activation>> NewSigmoidPrediction(const ActivationParams& p) {
  return Build<Sigmoid>(p, [](double x) { return sig(x); });
}

Result<std::unique_ptr<Activation>> NewExpPoissonPrediction(const ActivationParams& p) {
  return Build<ExpPoisson>(p, [](double x) { return std::exp(x); });
}

Result<std::unique_ptr<Activation>> GenActivationForPrediction(const ActivationParams& p) {
  switch (p.ActivationType) {
    case kIdentity:
      return std::unique_ptr<Activation>(std::make_unique<Identity>());
    case kSigmoid:
      return NewSigmoidPrediction(p);
    case kExpPoisson:
      return NewExpPoissonPrediction(p);
    default:
      return InvalidType();
  }
}

Result<HyperParameters> NewHyperParameters(const HyperParametersLiteral& lit) {
  if (lit.Classes <= 0) return Error::New("Classes must be positive");
  if (lit.Features <= 0) return Error::New("Features must be positive");
  if (lit.BatchSize <= 0) return Error::New("Batchsize must be positive");
  // Continuous labels are allowed only with RegressionType 0.
  if (lit.ContinuousLabels && lit.RegressionType != 0) {
    return Error::New("invalid HyperParametersLiteral: ContinuousLabels cannot be true if RegressionType is not Linear");
  }
  HyperParameters h;
  const int64_t F = lit.Features + 1;
  // F is the feature count plus one. BatchSize 10 and Features 3 give F = 4, SubSamplesDim 4 and
  // ceil 3. Then FeaturesReplication = 15 / 4 = 3 and ClassesRowOffSet = 12 - 10 = 2.
  h.SubSamplesDim = h.ClassesColOffSet = lit.BatchSize > F ? F : 1;
  const int64_t ceil = (lit.BatchSize + h.SubSamplesDim - 1) / h.SubSamplesDim;
  h.FeaturesReplication = (h.SubSamplesDim * (ceil - 1) + 2 * F - 1) / F;
  h.ClassesRowOffSet = h.FeaturesReplication * F - lit.BatchSize;
  // The smallest k with 2^k at least Classes * FeaturesReplication * F; with 2 classes in the
  // example above, 24 slots give MinLogSlots 5.
  h.MinLogSlots = std::bit_width(static_cast<uint64_t>(lit.Classes * h.FeaturesReplication * F - 1));
  h.ActivationParams = lit.ActivationParams;
  h.RegressionType = lit.RegressionType;
  h.ContinuousLabels = lit.ContinuousLabels;
  h.Iterations = lit.Iterations;
  h.LearningRate = lit.LearningRate;
  h.Momentum = lit.Momentum;
  h.Elastic = lit.Elastic;
  h.BatchSize = lit.BatchSize;
  h.Features = lit.Features;
  h.Classes = lit.Classes;
  h.CollectiveStandardization = lit.CollectiveStandardization;
  h.Normalization = lit.Normalization;
  h.Mean = lit.Mean;
  h.StandardDeviation = lit.StandardDeviation;
  return h;
}

}  // namespace pkg::smc::protocols::regression
