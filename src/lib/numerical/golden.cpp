/*
 * Minimises f by golden-section search: each round places two probes a fraction r of the width in
 * from each bound and drops the side beyond the worse probe, until the width is within tol or
 * stops shrinking.
 */
#include "lib/numerical/golden.hpp"

#include <cmath>

namespace lib::numerical {

double GoldenSearchInInterval(const std::function<double(double)>& f, double tol, double a, double b) {
  // r is the inverse of the golden ratio.
  constexpr double r = 0.6180339887498949;
  double lo = a < b ? a : b;
  double hi = a < b ? b : a;
  double fLo = f(lo), fHi = f(hi);
  if (!(hi - lo > tol)) return fLo < fHi ? lo : hi;
  double x1 = lo, x2 = hi, f1 = fLo, f2 = fHi;
  while (hi - lo > tol) {
    const double w = hi - lo;
    x1 = std::fma(-w, r, hi);
    x2 = std::fma(w, r, lo);
    f1 = f(x1);
    f2 = f(x2);
    // Equal probes that also equal a bound mean a flat stretch; the interval then shrinks toward
    // the lower-valued bound.
    if (f1 == f2 && (f2 == fHi || f1 == fLo)) {
      if (fLo < fHi) {
        hi = x1;
        fHi = f1;
      } else {
        lo = x2;
        fLo = f2;
      }
    } else if (f1 <= f2) {
      hi = x2;
      fHi = f2;
    } else {
      lo = x1;
      fLo = f1;
    }
    if (!(hi - lo < w)) break;  // stalled: the bounds are ulps apart
  }
  double best = lo, fBest = fLo;
  const double xs[3] = {hi, x1, x2};
  const double fs[3] = {fHi, f1, f2};
  for (int i = 0; i < 3; ++i) {
    if (fs[i] <= fBest) {
      best = xs[i];
      fBest = fs[i];
    }
  }
  return best;
}

}  // namespace lib::numerical
