#include "lib/shallowmodel/shallowmodel.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace lib::shallowmodel {
namespace {

// The interpolants reproduce their functions between the nodes; the layers
// are built from them and from the seeded matrices, on first use.
TEST(ExampleModel, LayersAndMatrices) {
  ASSERT_EQ(coeffsSigmoid().size(), 8u);
  ASSERT_EQ(coeffsSiLU().size(), 64u);
  for (double x : {-7.5, -1.0, 0.0, 2.5}) {
    const double u = (2 * x - aSig - bSig) / (bSig - aSig);
    double s = 0;
    for (size_t j = 0; j < 64; ++j) s += coeffsSiLU()[j] * std::cos(static_cast<double>(j) * std::acos(u));
    EXPECT_NEAR(s, x / (std::exp(-x) + 1), 1e-9) << x;
  }
  const ExampleModel& m = Example();
  ASSERT_EQ(m.Activations.size(), 6u);
  EXPECT_EQ(m.Activations[0].Coeffs, std::vector<double>(coeffsSigmoid().begin(), coeffsSigmoid().begin() + 3));
  EXPECT_EQ(m.Activations[5].Coeffs.size(), 64u);
  ASSERT_EQ(m.Matrices.size(), 23u);
  EXPECT_EQ(m.Matrices[0].Rows, 784);
  EXPECT_EQ(m.Matrices[0].Cols, 720);
  EXPECT_EQ(m.Matrices[22].M, lib::mat::NewRandomFloatMatrix(5, -0.1, 0.1, 1, 10).M);
  EXPECT_EQ(&Example(), &m);
}

}  // namespace
}  // namespace lib::shallowmodel
