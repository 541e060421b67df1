/*
 * Builds polynomials from coefficient lists, evaluates them in either basis, splits them at a
 * chosen degree, and interpolates functions at Chebyshev nodes. A null coefficient means zero, so
 * every reader either skips it or substitutes a zero, and Clone, Factorize and ClonePtr deep-copy
 * the entries they keep. Chebyshev evaluation and interpolation both map x into [-1, 1] with (2x -
 * A - B)/(B - A) and step T_{j+1} = 2u T_j - T_{j-1} over a (prev, cur) pair.
 * ChebyshevApproximationComplex computes the nodes, calls f once per node, then turns the values
 * into coefficients.
 */
#include "pelorin/utils/bignum/polynomial.hpp"

#include <bit>

namespace pelorin::utils::bignum {

namespace {

bool IntervalOrdered(const Interval& iv) { return iv.A < iv.B; }

// Keeps an absent (zero) coefficient absent instead of allocating a zero.
std::shared_ptr<Complex> ClonePtr(const std::shared_ptr<Complex>& c) {
  return c ? std::make_shared<Complex>(c->Clone()) : nullptr;
}

// A Complex 0 whose parts have precision p.
Complex Zero(uint32_t p) { return Complex(Float(0.0, p), Float(0.0, p)); }

}  // namespace

// --- Construction.

Coefficients NewCoefficients(const std::vector<std::complex<double>>& c) {
  Coefficients out(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    out[i] = std::make_shared<Complex>();
    out[i]->SetComplex128(c[i]);
  }
  return out;
}

Coefficients NewCoefficients(const std::vector<double>& c) {
  Coefficients out(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    out[i] = std::make_shared<Complex>();
    out[i]->Real().SetDouble(c[i]);
  }
  return out;
}

Coefficients NewCoefficients(const std::vector<uint64_t>& c) {
  Coefficients out(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    out[i] = std::make_shared<Complex>();
    out[i]->Real().SetUint64(c[i]);
  }
  return out;
}

Coefficients NewCoefficients(const std::vector<Float>& c) {
  Coefficients out(c.size());
  for (size_t i = 0; i < c.size(); ++i) out[i] = std::make_shared<Complex>(c[i], Float());
  return out;
}

// Takes ownership of the coefficient vector; only the bounds A and B are copied, so Nodes keeps
// its default of 0, and without an interval both bounds stay fresh floats.
Polynomial NewPolynomial(Basis basis, Coefficients coeffs, const Interval* interval) {
  Polynomial p;
  p.Basis = basis;
  if (interval != nullptr) {
    p.Interval.A = interval->A;
    p.Interval.B = interval->B;
  }
  p.IsOdd = true;
  p.IsEven = true;
  p.Coeffs = std::move(coeffs);
  return p;
}

// --- Queries.

Polynomial Polynomial::Clone() const {
  Polynomial p;
  // Copies basis, interval and parity flags through the MetaData base before deep-copying the
  // coefficients.
  static_cast<MetaData&>(p) = static_cast<const MetaData&>(*this);
  p.Coeffs.reserve(Coeffs.size());
  for (const auto& c : Coeffs) p.Coeffs.push_back(ClonePtr(c));
  return p;
}

int Polynomial::Depth() const noexcept {
  // Example: degree 5 gives bit_width(4) = 3 = ceil(log2 5), degree 4 gives bit_width(3) = 2,
  // degree 1 gives bit_width(0) = 0.
  const int64_t d = Degree();
  if (d < 1) return 0;
  // ceil(log2(d)) without rounding trouble at large degrees.
  return static_cast<int>(std::bit_width(static_cast<uint64_t>(d - 1)));
}

Result<std::pair<Float, Float>> Polynomial::ChangeOfBasis() const {
  switch (Basis) {
    case Basis::Monomial:
      return std::make_pair(Float(1, 64), Float(0, 64));
    case Basis::Chebyshev: {
      // The width B - A is a divisor below, so an empty or reversed interval is refused before any
      // division.
      if (!IntervalOrdered(Interval)) return Error::New("cannot ChangeOfBasis: invalid interval: A must be smaller than B");
      Float width;
      width.Sub(Interval.B, Interval.A);
      const uint32_t prec = width.Prec();
      // scalar = 2/(B - A) and constant = -(A + B)/(B - A); example A = 0, B = 2 gives (1, -1),
      // taking 0 to -1 and 2 to 1.
      Float scalar(2, prec);
      scalar.Quo(scalar, width);
      Float constant(0.0, prec);
      constant.Neg(Interval.B).Sub(constant, Interval.A).Quo(constant, width);
      return std::make_pair(std::move(scalar), std::move(constant));
    }
  }
  // Reached only for a Basis value outside the two enumerators.
  Panicf("invalid basis type, allowed types are `Monomial` or `Chebyshev` but is {}", static_cast<int>(Basis));
}

Result<Complex> Polynomial::Evaluate(const Float& x) const { return EvaluateAt(ToComplex(x, x.Prec())); }

Result<Complex> Polynomial::Evaluate(const Complex& x) const { return EvaluateAt(ToComplex(x, x.Prec())); }

Result<Complex> Polynomial::Evaluate(double x) const { return EvaluateAt(ToComplex(x, 64)); }

Result<Complex> Polynomial::Evaluate(std::complex<double> x) const { return EvaluateAt(ToComplex(x, 64)); }

Result<Complex> Polynomial::EvaluateAt(Complex u) const {
  if (Coeffs.empty()) Panic("cannot Evaluate: polynomial has no coefficients");
  const uint32_t prec = u.Prec();
  ComplexMultiplier mul;

  if (Basis == Basis::Monomial) {
    if (!Coeffs.back()) Panic("cannot Evaluate: leading coefficient is absent");
    // Horner's rule r = r u + c_i from the leading coefficient down; example 1 + 2X + 3X^2 at u =
    // 2 runs 3, 3*2 + 2 = 8, 8*2 + 1 = 17.
    Complex r = Coeffs.back()->Clone();
    // The evaluation runs at the precision of the point, not of the leading coefficient.
    r.SetPrec(prec);
    for (int64_t i = Degree() - 1; i >= 0; --i) {
      mul.Mul(r, u, r);
      if (const auto& c = Coeffs[static_cast<size_t>(i)]) r.Add(r, *c);
    }
    return r;
  }

  Result<std::pair<Float, Float>> st = ChangeOfBasis();
  if (!st.Ok()) return st.Err();
  const auto& [s, t] = st.Value();
  // The map is real, so the imaginary part is only scaled and the constant goes to the real part
  // alone.
  u.Real().Mul(u.Real(), s);
  u.Imag().Mul(u.Imag(), s);
  u.Real().Add(u.Real(), t);

  Complex r = Coeffs[0] ? Coeffs[0]->Clone() : Zero(prec);
  r.SetPrec(prec);
  // T_0 = 1, T_1 = u, T_{j+1} = 2u T_j - T_{j-1}.
  Complex prev = Zero(prec);
  prev.Real().SetInt64(1);
  Complex cur = u;
  Complex tmp = Zero(prec);
  for (int64_t j = 1; j <= Degree(); ++j) {
    if (const auto& c = Coeffs[static_cast<size_t>(j)]) {
      mul.Mul(*c, cur, tmp);
      r.Add(r, tmp);
    }
    mul.Mul(u, cur, tmp);
    tmp.Add(tmp, tmp);
    // prev becomes 2u T_j - T_{j-1} = T_{j+1}; the swap leaves cur = T_{j+1} and prev = T_j for
    // the next step.
    prev.Sub(tmp, prev);
    std::swap(prev, cur);
  }
  return r;
}

mpz_class Polynomial::EvaluateModP(const mpz_class& x, const mpz_class& p) const {
  // p = 0 would divide by zero and a negative p would give remainders in (p, 0].
  if (sgn(p) <= 0) Panic("cannot EvaluateModP: p must be positive");
  if (Coeffs.empty()) Panic("cannot EvaluateModP: polynomial has no coefficients");
  for (const auto& c : Coeffs) {
    if (!c) Panic("cannot EvaluateModP: every coefficient must be present");
  }
  mpz_class a = Coeffs.back()->Int();
  for (int64_t i = Degree() - 1; i >= 0; --i) {
    // Reducing after each product keeps a from growing with the degree; example x = 3, p = 7,
    // coefficients 1, 2, 3 (constant first): 3, 9 mod 7 + 2 = 4, 12 mod 7 + 1 = 6, and 34 mod 7 is
    // 6.
    a *= x;
    mpz_fdiv_r(a.get_mpz_t(), a.get_mpz_t(), p.get_mpz_t());  // sign of p: non-negative
    a += Coeffs[static_cast<size_t>(i)]->Int();
  }
  // Coefficients may lie anywhere: reduce the last sum into [0, p) as well.
  mpz_fdiv_r(a.get_mpz_t(), a.get_mpz_t(), p.get_mpz_t());
  return a;
}

std::pair<Polynomial, Polynomial> Polynomial::Factorize(int64_t n) const {
  const int64_t d = Degree();
  // With n >= floor(d/2) we have d <= 2n + 1, so the quotient needs d - n + 1 entries and |2n - i|
  // stays within the remainder except for n = 1, i = 3.
  if (n < d / 2) Panic("cannot Factorize: n < p.Degree()/2");
  if (n > d) Panic("cannot Factorize: n > p.Degree()");

  Polynomial quo, rem;
  static_cast<MetaData&>(quo) = static_cast<const MetaData&>(*this);
  static_cast<MetaData&>(rem) = static_cast<const MetaData&>(*this);

  // Splitting at X^0 = T_0 = 1 leaves the whole polynomial as the quotient.
  if (n == 0) {
    quo.Coeffs = Clone().Coeffs;
    return {std::move(quo), std::move(rem)};
  }

  // The remainder starts as deep copies of coefficients 0..n-1, so the Chebyshev corrections below
  // change only these copies, never this polynomial's entries.
  rem.Coeffs.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) rem.Coeffs[static_cast<size_t>(i)] = ClonePtr(Coeffs[static_cast<size_t>(i)]);
  quo.Coeffs.resize(static_cast<size_t>(d - n + 1));
  // c_n becomes the quotient's constant term, since c_n T_n = c_n T_0 T_n and c_n X^n = c_n X^0
  // X^n.
  quo.Coeffs[0] = ClonePtr(Coeffs[static_cast<size_t>(n)]);

  const bool odd_only = IsOdd && !IsEven;
  const bool even_only = IsEven && !IsOdd;
  for (int64_t i = n + 1; i <= d; ++i) {
    const auto& c = Coeffs[static_cast<size_t>(i)];
    if (!c) continue;
    // Terms of the excluded parity are taken as zero, and their quotient entry stays null.
    if ((odd_only && i % 2 == 0) || (even_only && i % 2 == 1)) continue;
    auto& q = quo.Coeffs[static_cast<size_t>(i - n)];
    if (Basis == Basis::Monomial) {
      q = ClonePtr(c);
      continue;
    }
    // T_i = 2 T_n T_{i-n} - T_{|2n-i|}.
    q = std::make_shared<Complex>();
    // q_{i-n} = 2c_i and the |2n-i| entry loses c_i; example d = 5, n = 3: c_4 gives q_1 = 2c_4
    // and rem_2 -= c_4, c_5 gives q_2 = 2c_5 and rem_1 -= c_5.
    q->Add(*c, *c);
    const int64_t t = 2 * n - i >= 0 ? 2 * n - i : i - 2 * n;
    // |2n - i| = n only for n = 1, i = 3: that term T_1 = T_n T_0 goes to the quotient.
    auto& target = t < n ? rem.Coeffs[static_cast<size_t>(t)] : quo.Coeffs[0];
    if (target) {
      target->Sub(*target, *c);
    } else {
      target = std::make_shared<Complex>();
      target->Neg(*c);
    }
  }
  return {std::move(quo), std::move(rem)};
}

// --- Chebyshev interpolation.

std::vector<Float> chebyshevNodes(int64_t n, const Interval& interval) {
  const uint32_t p = interval.A.Prec();
  Float two(2, p);
  Float m(0.0, p);
  m.Add(interval.A, interval.B).Quo(m, two);
  Float h(0.0, p);
  h.Sub(interval.B, interval.A).Quo(h, two);
  Float pi_n = Pi(p);
  pi_n.Quo(pi_n, Float(n, p));

  std::vector<Float> nodes(static_cast<size_t>(n));
  Float angle(0.0, p);
  for (int64_t i = 1; i <= n; ++i) {
    angle.Mul(Float(static_cast<double>(i) - 0.5, p), pi_n);
    // Index n - i reverses the order, since i = 1 has the smallest angle and largest cosine;
    // example [0, 2], n = 2 gives node[1] = 1 + cos(pi/4) ≈ 1.707 and node[0] = 1 + cos(3pi/4) ≈
    // 0.293.
    Float& x = nodes[static_cast<size_t>(n - i)];
    x = Float(0.0, p);
    x.Mul(h, Cos(angle)).Add(x, m);
  }
  return nodes;
}

Coefficients chebyCoeffs(const std::vector<Float>& nodes, const std::vector<Complex>& values, const Interval& interval) {
  const size_t n = nodes.size();
  if (n == 0 || values.size() != n) Panic("cannot chebyCoeffs: need one value per node and at least one node");
  const uint32_t p = interval.A.Prec();
  std::vector<Complex> c(n, Zero(p));

  ComplexMultiplier mul;
  Float width(0.0, p);
  width.Sub(interval.B, interval.A);
  const Float two(2, p);
  Complex u = Zero(p);
  Complex prev = Zero(p), cur = Zero(p), tmp = Zero(p);
  for (size_t i = 0; i < n; ++i) {
    // u = (2 x_i - A - B) / (B - A).
    Float& ur = u.Real();
    ur.Mul(two, nodes[i]).Sub(ur, interval.A).Sub(ur, interval.B).Quo(ur, width);
    // Each node restarts the recurrence at T_0 = 1, T_1 = u_i; the imaginary part of u stays at
    // its initial zero.
    prev.Real().SetInt64(1);
    prev.Imag().SetInt64(0);
    cur.Set(u);
    for (size_t j = 0; j < n; ++j) {
      mul.Mul(values[i], prev, tmp);
      c[j].Add(c[j], tmp);
      // T_{j+2} = 2u T_{j+1} - T_j, kept in (prev, cur).
      mul.Mul(u, cur, tmp);
      tmp.Add(tmp, tmp);
      prev.Sub(tmp, prev);
      std::swap(prev, cur);
    }
  }

  const Float nf(static_cast<uint64_t>(n), p);
  Float half_n(0.0, p);
  half_n.Quo(nf, two);
  Coefficients out(n);
  for (size_t j = 0; j < n; ++j) {
    // c_0 is divided by n and every other coefficient by n/2; example n = 1 gives c_0 = v_0.
    const Float& div = j == 0 ? nf : half_n;
    c[j].Real().Quo(c[j].Real(), div);
    c[j].Imag().Quo(c[j].Imag(), div);
    out[j] = std::make_shared<Complex>(std::move(c[j]));
  }
  return out;
}

Result<Polynomial> ChebyshevApproximationComplex(const ComplexFunction& f, const Interval& interval) {
  if (!IntervalOrdered(interval)) {
    return Error::New("cannot ChebyshevApproximation: invalid interval: A must be smaller than B");
  }
  if (interval.Nodes < 0) return Error::New("cannot ChebyshevApproximation: Nodes must be non-negative");
  if (interval.A.Prec() < 4) return Error::New("cannot ChebyshevApproximation: the precision of A is below 4 bits");

  // Nodes is the degree, so Nodes = 0 uses a single node, where the cosine is zero, and yields f
  // at the midpoint as a constant.
  const int64_t n = interval.Nodes + 1;
  std::vector<Float> nodes = chebyshevNodes(n, interval);
  // One argument object is reused; only its real part changes from node to node.
  Complex arg = Zero(interval.A.Prec());
  std::vector<Complex> values;
  values.reserve(nodes.size());
  for (const Float& x : nodes) {
    arg.Real().Set(x);
    values.push_back(f(arg));
  }
  // The result carries the interval's bounds, so Evaluate maps x through the same [A, B].
  return NewPolynomial(Basis::Chebyshev, chebyCoeffs(nodes, values, interval), &interval);
}

int OptimalSplit(int L) {
  // The upper bound keeps every shift below 63: with s = L/2 the largest exponent is L - s = 60 at
  // L = 120.
  if (L < 1 || L > 120) Panicf("cannot OptimalSplit: bit length {} out of range", L);
  const int s = L / 2;
  const auto pow2 = [](int e) { return int64_t{1} << e; };
  // The smaller of a (split at s + 1) and b (split at s) wins, with ties going to s; L = 3, s = 1:
  // a = 4, b = 5, so 2; L = 10: a = 81, b = 66, so 5.
  const int64_t a = pow2(s + 1) + pow2(L - s - 1) + L - s - 4;
  const int64_t b = pow2(s) + pow2(L - s) + L - s - 3;
  return a < b ? s + 1 : s;
}

}  // namespace pelorin::utils::bignum
