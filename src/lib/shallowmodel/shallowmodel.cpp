/*
 * Builds example activation coefficients and weight matrices, all from fixed inputs. The
 * coefficients are Chebyshev interpolants of sigmoid and SiLU over [aSig, bSig]. The matrices are
 * random, with values bounded by kMin and kMax, each drawn from a seed derived from its shape
 * entry. Each result sits in a function-local static wrapped in NoDestructor, so it is computed on
 * the first call and never destroyed at exit.
 */
#include "lib/shallowmodel/shallowmodel.hpp"

#include <cmath>
#include <numbers>

#include "pelorin/utils/no_destructor.hpp"

namespace lib::shallowmodel {

namespace {

// A matrix's seed is seed + its shape's k, so entries sharing a k, such as the several with k = 3,
// draw from the same seed.
constexpr int64_t seed = 1;
constexpr double kMin = -0.1;
constexpr double kMax = 0.1;

// c_j = (2 - [j = 0]) / n * sum_k f(x_k) T_j(u_k) over the n Chebyshev nodes
// u_k = cos(pi (k + 1/2) / n), x_k mapped from [-1, 1] onto [aSig, bSig].
template <class F>
std::vector<double> Interpolant(int n, F f) {
  std::vector<double> c(static_cast<size_t>(n), 0.0);
  for (int k = 0; k < n; ++k) {
    const double theta = std::numbers::pi * (k + 0.5) / n;
    // For example, with n = 8 and k = 0: theta = pi/16, cos(theta) ≈ 0.981, and x ≈ 8 * 0.981 ≈
    // 7.85.
    const double x = (bSig - aSig) / 2 * std::cos(theta) + (aSig + bSig) / 2;
    const double y = f(x);
    // cos(j * theta) equals T_j(cos theta), so the Chebyshev polynomials need no recurrence.
    for (int j = 0; j < n; ++j) c[static_cast<size_t>(j)] += y * std::cos(j * theta);
  }
  // Scales c_0 by 1/n and every other coefficient by 2/n, the (2 - [j = 0]) / n factor of the
  // formula.
  for (int j = 0; j < n; ++j) c[static_cast<size_t>(j)] *= (j == 0 ? 1.0 : 2.0) / n;
  return c;
}

ExampleModel Build() {
  ExampleModel m;
  // Both calls return the same static vector, so the two iterators belong to one object; with 8
  // coefficients, taking 3 stays in range.
  const std::vector<double> sig3(coeffsSigmoid().begin(), coeffsSigmoid().begin() + 3);
  // The Interval field keeps its default {aSig, bSig}.
  for (int i = 0; i < 4; ++i) m.Activations.push_back({sig3});
  for (int i = 0; i < 2; ++i) m.Activations.push_back({coeffsSiLU()});
  struct Shape {
    int64_t rows, cols, k;
  };
  static constexpr Shape kShapes[] = {
      {784, 720, 3}, {1, 100, 4},                                                  // dense 1
      {720, 100, 3}, {1, 100, 4},  {100, 10, 5}, {1, 10, 6},                       // dense 2
      {5, 5, 1},     {5, 5, 2},    {5, 5, 4},    {5, 5, 5},  {1, 36, 16}, {1, 36, 17},  // convolution
      {36, 64, 21},  {36, 64, 22}, {1, 64, 26},  {64, 10, 27}, {1, 10, 28},
      {256, 32, 3},  {1, 32, 4},                                                   // dense 3
      {32, 32, 3},   {1, 32, 4},   {32, 10, 3},  {1, 10, 4},
  };
  for (const Shape& s : kShapes) {
    m.Matrices.push_back(lib::mat::NewRandomFloatMatrix(seed + s.k, kMin, kMax, s.rows, s.cols));
  }
  return m;
}

}  // namespace

const std::vector<double>& coeffsSigmoid() {
  static const pelorin::utils::NoDestructor<std::vector<double>> c(
      Interpolant(8, [](double x) { return 1 / (std::exp(-x) + 1); }));
  return *c;
}

const std::vector<double>& coeffsSiLU() {
  static const pelorin::utils::NoDestructor<std::vector<double>> c(
      Interpolant(64, [](double x) { return x / (std::exp(-x) + 1); }));
  return *c;
}

const ExampleModel& Example() {
  // Build runs under the guard of static initialisation, so concurrent first callers wait for a
  // single build.
  static const pelorin::utils::NoDestructor<ExampleModel> m(Build());
  return *m;
}

}  // namespace lib::shallowmodel
