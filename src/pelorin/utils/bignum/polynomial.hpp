#pragma once
// Univariate polynomials with arbitrary-precision complex coefficients, in
// the monomial basis or in the basis of Chebyshev polynomials of the first
// kind over an interval [A, B], and the Chebyshev interpolant of a function.
#include <array>
#include <complex>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelorin/utils/bignum/complex.hpp"

namespace pelorin::utils::bignum {

enum class Basis : int { Monomial = 0, Chebyshev = 1 };

struct Interval {
  // Number of interpolation nodes minus one (ChebyshevApproximation).
  int64_t Nodes = 0;
  // The bounds, A < B for a Chebyshev basis.
  Float A;
  Float B;
};

struct MetaData {
  bignum::Basis Basis = bignum::Basis::Monomial;
  bignum::Interval Interval;
  // Which coefficients may be non-zero: IsOdd && !IsEven means odd-degree
  // terms only, IsEven && !IsOdd even-degree terms only; both true (the
  // default) or both false mean a general polynomial.
  bool IsOdd = true;
  bool IsEven = true;
};

// Coefficient i belongs to X^i or T_i; a null entry is zero. Entries may be
// shared with other holders (NewPolynomial of shared coefficients).
using Coefficients = std::vector<std::shared_ptr<Complex>>;

class Polynomial : public MetaData {
 public:
  static constexpr std::string_view kTypeName = "bignum.Polynomial";

  Coefficients Coeffs;

  // A deep copy: present coefficients are cloned, absent ones stay absent.
  Polynomial Clone() const;
  // Number of coefficients - 1.
  int64_t Degree() const noexcept { return static_cast<int64_t>(Coeffs.size()) - 1; }
  // ceil(log2(Degree)) for Degree >= 1; 0 otherwise.
  int Depth() const noexcept;

  // (scalar, constant) of the affine map u = scalar x + constant that takes
  // [A, B] onto [-1, 1]: (1, 0) for the monomial basis. A Chebyshev interval
  // with A >= B is an error.
  Result<std::pair<Float, Float>> ChangeOfBasis() const;

  // The value at x: a Float is taken at its precision, a Complex at the larger
  // precision of its parts, a double or std::complex<double> at 64 bits.
  // Monomial basis: Horner's rule; Chebyshev basis: the three-term recurrence
  // at the point mapped into [-1, 1]. Errors as ChangeOfBasis.
  Result<Complex> Evaluate(const Float& x) const;
  Result<Complex> Evaluate(const Complex& x) const;
  Result<Complex> Evaluate(double x) const;
  Result<Complex> Evaluate(std::complex<double> x) const;

  // Horner's rule over the integer parts (truncated toward zero) of the real
  // parts of the coefficients, modulo p > 0; the result is in [0, p). Every
  // coefficient must be present.
  mpz_class EvaluateModP(const mpz_class& x, const mpz_class& p) const;

  // (quotient, remainder) with p = quotient X^n + remainder (monomial) or
  // p = quotient T_n + remainder (Chebyshev, from T_i = 2 T_n T_{i-n} - T_{|2n-i|}),
  // for floor(Degree/2) <= n <= Degree. Odd-only and even-only polynomials skip
  // the terms that must be zero. Both results carry this polynomial's metadata.
  std::pair<Polynomial, Polynomial> Factorize(int64_t n) const;

 private:
  Result<Complex> EvaluateAt(Complex u) const;
};

// --- Construction. Coefficients of the listed kinds become new Complex values
// (doubles and integers as the real part with a fresh zero imaginary part,
// Floats copied); shared Coefficients are copied as a sequence, the Complex
// values themselves staying shared with the caller. Without an interval
// A = B = 0 (fresh floats); a pair of doubles gives 53-bit bounds; an Interval
// gives copies of its A and B. IsOdd and IsEven are both true.
Coefficients NewCoefficients(const std::vector<std::complex<double>>& c);
Coefficients NewCoefficients(const std::vector<double>& c);
Coefficients NewCoefficients(const std::vector<uint64_t>& c);
Coefficients NewCoefficients(const std::vector<Float>& c);
inline const Coefficients& NewCoefficients(const Coefficients& c) { return c; }

Polynomial NewPolynomial(Basis basis, Coefficients coeffs, const Interval* interval);

template <class C>
Polynomial NewPolynomial(Basis basis, const C& coeffs) {
  return NewPolynomial(basis, Coefficients(NewCoefficients(coeffs)), nullptr);
}
template <class C>
Polynomial NewPolynomial(Basis basis, const C& coeffs, const Interval& interval) {
  return NewPolynomial(basis, Coefficients(NewCoefficients(coeffs)), &interval);
}
template <class C>
Polynomial NewPolynomial(Basis basis, const C& coeffs, std::array<double, 2> ab) {
  Interval iv;
  iv.A.SetDouble(ab[0]);
  iv.B.SetDouble(ab[1]);
  return NewPolynomial(basis, Coefficients(NewCoefficients(coeffs)), &iv);
}

// --- Chebyshev interpolation.

using ComplexFunction = std::function<Complex(const Complex&)>;

// The Chebyshev interpolant of f on [A, B] through Nodes + 1 Chebyshev nodes,
// computed at the precision of A (at least 4 bits). f receives one argument
// whose real part is each node in turn. Errors: A >= B, Nodes < 0, or A of
// precision below 4.
Result<Polynomial> ChebyshevApproximationComplex(const ComplexFunction& f, const Interval& interval);

// f may take and return Complex, Float (given the real part; its result
// becomes the real part of the value), double (given the real part rounded to
// a double; its result becomes a real value) or std::complex<double>.
template <class F>
Result<Polynomial> ChebyshevApproximation(F&& f, const Interval& interval) {
  if constexpr (std::is_invocable_r_v<Complex, F&, const Complex&>) {
    return ChebyshevApproximationComplex(ComplexFunction(std::forward<F>(f)), interval);
  } else if constexpr (std::is_invocable_r_v<Float, F&, const Float&>) {
    return ChebyshevApproximationComplex(
        [&f](const Complex& x) { return Complex(Float(f(x.Real())), Float()); }, interval);
  } else if constexpr (std::is_invocable_v<F&, double> &&
                       std::is_arithmetic_v<std::remove_cvref_t<std::invoke_result_t<F&, double>>>) {
    return ChebyshevApproximationComplex(
        [&f](const Complex& x) {
          Complex r;
          r.Real().SetDouble(static_cast<double>(f(x.Real().Float64())));
          return r;
        },
        interval);
  } else if constexpr (std::is_invocable_r_v<std::complex<double>, F&, std::complex<double>>) {
    return ChebyshevApproximationComplex(
        [&f](const Complex& x) {
          Complex r;
          r.SetComplex128(f(x.Complex128()));
          return r;
        },
        interval);
  } else {
    static_assert(std::is_invocable_v<F&, const Complex&>,
                  "ChebyshevApproximation: f must take Complex, Float, double or std::complex<double>");
  }
}

// The n Chebyshev nodes of [A, B] in ascending order, at the precision p of A:
// node[n - i] = (A + B)/2 + (B - A)/2 cos((i - 1/2) pi / n), i = 1..n, with pi
// from Pi(p) and the cosine from Cos.
std::vector<Float> chebyshevNodes(int64_t n, const Interval& interval);
// The n Chebyshev coefficients of the values at the nodes, at the precision
// of A: c_j = (2 - [j = 0]) / n * sum_i v_i T_j(u_i), u_i the node mapped into [-1, 1].
Coefficients chebyCoeffs(const std::vector<Float>& nodes, const std::vector<Complex>& values, const Interval& interval);

// The Paterson-Stockmeyer split exponent for a degree of bit length L >= 1
// (ceil(L/2)).
int OptimalSplit(int L);

}  // namespace pelorin::utils::bignum
