/*
 * Checks the regression activations: the change-of-basis pairs and plaintext forms that
 * GenActivationForPrediction returns, that the encrypted Apply stays within a tolerance of the
 * plain function on evenly spread inputs, and the sizes NewHyperParameters derives along with the
 * messages of its refusals.
 */
#include "pkg/smc/protocols/regression/activation.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_env.hpp"
#include "testing/result.hpp"

namespace pkg::smc::protocols::regression {
namespace {

TEST(Activation, ChangeOfBasisAndPlaintextForms) {
  // The expected pairs fit 2/(B-A) and -(A+B)/(B-A): [-8, 8] gives 2/16 = 0.125 and 0, and [-4,
  // 12] below gives 0.125 and -8/16 = -0.5, while the identity keeps (1, 0).
  EXPECT_EQ(pelorin::testhelp::ValueOrStop(ActivationChangeOfBasis({kSigmoid, -8, 8, 7})), (std::pair<double, double>{0.125, 0}));
  EXPECT_EQ(pelorin::testhelp::ValueOrStop(ActivationChangeOfBasis({kIdentity, -8, 8, 7})), (std::pair<double, double>{1, 0}));
  // Types 3 and -1 are both refused, by the change of basis and by the generator alike.
  EXPECT_EQ(ActivationChangeOfBasis({3, -8, 8, 7}).Err().Message(), "invalid ActivationType");
  EXPECT_EQ(GenActivationForPrediction({3, -8, 8, 7}).Err().Message(), "invalid ActivationType");
  EXPECT_EQ(GenActivationForPrediction({-1, -8, 8, 7}).Err().Message(), "invalid ActivationType");

  auto s = pelorin::testhelp::ValueOrStop(GenActivationForPrediction({kSigmoid, -4, 12, 15}));
  EXPECT_EQ(s->ChangeOfBasis(), (std::pair<double, double>{0.125, -0.5}));
  EXPECT_EQ(s->Depth(), 4);
  std::vector<std::vector<double>> rows{{0, 1}, {-2}};
  // ApplyPlaintext changes the rows in place and returns an error that is false on success; rows
  // of different lengths are accepted.
  ASSERT_FALSE(s->ApplyPlaintext(rows));
  EXPECT_EQ(rows[0][0], 0.5);
  EXPECT_EQ(rows[0][1], sig(1));
  auto e = pelorin::testhelp::ValueOrStop(GenActivationForPrediction({kExpPoisson, -2, 2, 8}));
  rows = {{0, 1}};
  ASSERT_FALSE(e->ApplyPlaintext(rows));
  EXPECT_EQ(rows[0], (std::vector<double>{1, std::exp(1.0)}));
  auto id = pelorin::testhelp::ValueOrStop(GenActivationForPrediction({kIdentity, 0, 0, 0}));
  EXPECT_EQ(id->Depth(), 0);
  // An approximation over an empty interval fails when it is built.
  EXPECT_TRUE(NewSigmoidPrediction({kSigmoid, 1, 1, 7}).Failed());
}

// The homomorphic activation against its plain function, on values prepared
// as the data-set encryption prepares them (times the scaling; Apply adds
// the constant).
TEST(Activation, ApplyMatchesPlainFunction) {
  regression_test::Env env(regression_test::SmallParams(9, {55, 45, 45, 45, 45, 45}, {60}, 45));
  PolynomialEvaluator pe(env.params, *env.eval);
  struct Case {
    ActivationParams p;
    double (*f)(double);
    double tol;
  };
  for (const Case& c : std::vector<Case>{
           {{kSigmoid, -4, 12, 15}, [](double x) { return sig(x); }, 2e-3},
           {{kExpPoisson, -2, 2, 15}, [](double x) { return std::exp(x); }, 1e-5},
           {{kIdentity, 0, 0, 0}, [](double x) { return x; }, 1e-6},
       }) {
    auto act = pelorin::testhelp::ValueOrStop(GenActivationForPrediction(c.p));
    const double scaling = act->ChangeOfBasis().first;
    // The identity case has the empty interval [0, 0], so its inputs are spread over [-1, 1]
    // instead.
    const double lo = c.p.ActivationType == kIdentity ? -1 : c.p.A, hi = c.p.ActivationType == kIdentity ? 1 : c.p.B;
    std::vector<double> x(static_cast<size_t>(env.params.MaxSlots())), in(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      // Evenly spaced from lo to hi inclusive over every slot; the division by x.size() - 1 needs
      // at least two slots.
      x[i] = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(x.size() - 1);
      in[i] = x[i] * scaling;
    }
    rlwe::Ciphertext ct = env.Encrypt(in);
    // Apply rewrites ct in place; the decrypted slots are then compared with f at the unscaled x.
    ASSERT_FALSE(act->Apply(ct, pe)) << c.p.ActivationType;
    const std::vector<double> got = env.Decrypt(ct);
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(got[i] - c.f(x[i])));
    EXPECT_LT(worst, c.tol) << "type " << c.p.ActivationType;
  }
}

TEST(HyperParameters, DerivedSizesAndChecks) {
  HyperParametersLiteral lit;
  lit.Classes = 2;
  lit.Features = 3;
  lit.BatchSize = 10;
  HyperParameters h = pelorin::testhelp::ValueOrStop(NewHyperParameters(lit));
  // F = 4 < 10: SubSamplesDim 4; replication (4 * 2 + 7) / 4 = 3; row offset 2; bitlen(23) = 5.
  EXPECT_EQ(h.SubSamplesDim, 4);
  EXPECT_EQ(h.ClassesColOffSet, 4);
  EXPECT_EQ(h.FeaturesReplication, 3);
  EXPECT_EQ(h.ClassesRowOffSet, 2);
  EXPECT_EQ(h.MinLogSlots, 5);
  struct Case {
    int64_t classes, features, batch;
    bool continuous;
    const char* msg;
  };
  // Classes is checked before Features, as the first case with both at zero expects the Classes
  // message.
  for (const Case& c : std::vector<Case>{
           {0, 0, 1, false, "Classes must be positive"},
           {-1, 1, 1, false, "Classes must be positive"},
           {1, 0, 1, false, "Features must be positive"},
           {1, 1, 0, false, "Batchsize must be positive"},
           {1, 1, 1, true, "invalid HyperParametersLiteral: ContinuousLabels cannot be true if RegressionType is not Linear"},
       }) {
    HyperParametersLiteral l;
    l.Classes = c.classes, l.Features = c.features, l.BatchSize = c.batch;
    l.ContinuousLabels = c.continuous;
    // RegressionType is set to 1 only when labels are continuous, and the expected message shows
    // that 1 is not the linear kind.
    l.RegressionType = c.continuous ? 1 : 0;
    EXPECT_EQ(NewHyperParameters(l).Err().Message(), c.msg);
  }
}

}  // namespace
}  // namespace pkg::smc::protocols::regression
