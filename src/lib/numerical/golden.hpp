#pragma once
// One-dimensional minimisation.
#include <functional>

namespace lib::numerical {

// A point of [min(a, b), max(a, b)] where f is smallest, by golden-section
// search down to an interval of width tol. The search also ends when an
// iteration no longer narrows the interval (once an ulp of the bounds
// exceeds tol, the width can stall above it). Of the bounds and the last two
// probes, the one with the smallest value is returned, a later one in the
// order (lo, hi, x1, x2) winning a tie.
double GoldenSearchInInterval(const std::function<double(double)>& f, double tol, double a, double b);

}  // namespace lib::numerical
