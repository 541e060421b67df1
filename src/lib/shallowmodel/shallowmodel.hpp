#pragma once
// Example network layers (fully connected and convolutional shapes) with
// their activations: reference data that nothing in the library reads.
//
// The layers are built on the first call of Example(), not at load: the
// largest weight matrix alone is 784 x 720 seeded random values.
#include <array>
#include <vector>

#include "lib/mat/mat.hpp"

namespace lib::shallowmodel {

// Bounds of the activations' approximation interval.
inline constexpr double aSig = -8;
inline constexpr double bSig = 8;

// An activation of a layer: coefficients in the Chebyshev basis over
// Interval.
struct ActivationLayer {
  std::vector<double> Coeffs;
  std::array<double, 2> Interval{aSig, bSig};
};

struct ExampleModel {
  // Four sigmoid layers (the first three coefficients of the degree-7
  // interpolant) and two SiLU layers (64 coefficients).
  std::vector<ActivationLayer> Activations;
  // The 23 weight and bias matrices, in the order built.
  std::vector<lib::mat::FloatMatrix> Matrices;
};

// The Chebyshev interpolants over [aSig, bSig] through 8 (sigmoid) and 64
// (SiLU) nodes.
const std::vector<double>& coeffsSigmoid();
const std::vector<double>& coeffsSiLU();

// Built once, on first use; safe to call from several threads.
const ExampleModel& Example();

}  // namespace lib::shallowmodel
