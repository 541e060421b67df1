#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/factorization/factorization.hpp"

namespace pelorin::utils::factorization {

namespace {

// Fills buf from the operating system's secure random source.
void SecureRandomBytes(std::vector<unsigned char>& buf) {
  constexpr size_t kMaxChunk = 256;  // getentropy's limit per call
  for (size_t off = 0; off < buf.size(); off += kMaxChunk) {
    const size_t len = std::min(kMaxChunk, buf.size() - off);
    if (getentropy(buf.data() + off, len) != 0) Panic(std::strerror(errno));
  }
}

// Uniform in [0, n) for n >= 1, by rejection on bitlen(n) random bits.
mpz_class SecureRandomBelow(const mpz_class& n) {
  const size_t bits = mpz_sizeinbase(n.get_mpz_t(), 2);
  std::vector<unsigned char> buf((bits + 7) / 8);
  const unsigned extra = static_cast<unsigned>(buf.size() * 8 - bits);
  mpz_class r;
  for (;;) {
    SecureRandomBytes(buf);
    buf[0] &= static_cast<unsigned char>(0xff >> extra);
    mpz_import(r.get_mpz_t(), buf.size(), 1, 1, 0, 0, buf.data());
    if (r < n) return r;
  }
}

mpz_class Mod(const mpz_class& a, const mpz_class& n) {
  mpz_class r;
  mpz_mod(r.get_mpz_t(), a.get_mpz_t(), n.get_mpz_t());
  return r;
}

bool SamePoint(const Point& p, const Point& q) { return p.X == q.X && p.Y == q.Y; }

// The slope's denominator of P + Q: 2*y1 when doubling, x2 - x1 otherwise.
mpz_class SlopeDenominator(const Point& p, const Point& q) {
  if (SamePoint(p, q)) return 2 * p.Y;
  return q.X - p.X;
}

// P + Q given inv, the inverse modulo N of SlopeDenominator(P, Q) (unused when
// an operand is the point at infinity or Q = -P).
Point AddWithInverse(const Weierstrass& w, const Point& p, const Point& q, const mpz_class& inv) {
  if (p.IsInfinity()) return q;
  if (q.IsInfinity()) return p;
  if (p.X == q.X && Mod(p.Y + q.Y, w.N) == 0) return Point::Infinity();
  mpz_class s;
  if (SamePoint(p, q)) {
    s = Mod((3 * p.X * p.X + w.A) * inv, w.N);
  } else {
    s = Mod((q.Y - p.Y) * inv, w.N);
  }
  Point r;
  r.X = Mod(s * s - p.X - q.X, w.N);
  r.Y = Mod(s * (p.X - r.X) - p.Y, w.N);
  return r;
}

// Inverse of den modulo n, or false when gcd(den, n) != 1.
bool Invert(mpz_class& inv, const mpz_class& den, const mpz_class& n) {
  return mpz_invert(inv.get_mpz_t(), den.get_mpz_t(), n.get_mpz_t()) != 0;
}

}  // namespace

Point Weierstrass::Add(const Point& p, const Point& q) const {
  if (p.IsInfinity()) return q;
  if (q.IsInfinity()) return p;
  if (p.X == q.X && Mod(p.Y + q.Y, N) == 0) return Point::Infinity();
  mpz_class inv;
  if (!Invert(inv, SlopeDenominator(p, q), N)) Panic("cannot Add: slope denominator is not invertible modulo N");
  return AddWithInverse(*this, p, q, inv);
}

CurveAndPoint NewRandomWeierstrassCurve(const mpz_class& N) {
  if (N < 2) Panicf("cannot NewRandomWeierstrassCurve: modulus {} is below 2", N.get_str());
  for (;;) {
    mpz_class a = SecureRandomBelow(N);
    mpz_class x = SecureRandomBelow(N);
    mpz_class y = SecureRandomBelow(N);
    mpz_class b = Mod(y * y - x * x * x - a * x, N);
    mpz_class delta = Mod(4 * a * a * a + 27 * b * b, N);
    if (delta == 0) continue;
    mpz_class g;
    mpz_gcd(g.get_mpz_t(), N.get_mpz_t(), delta.get_mpz_t());
    if (g != 1) continue;
    return CurveAndPoint{Weierstrass{std::move(a), std::move(b), N}, Point{std::move(x), std::move(y)}};
  }
}

namespace detail {

ECM NewECM(const mpz_class& n) {
  ECM e;
  e.N = n;
  const double l = static_cast<double>(mpz_sizeinbase(n.get_mpz_t(), 2) + 1) / 1.4426950408889634;
  e.B = std::exp(std::sqrt(2 * l * std::log(l)));
  return e;
}

ECM::AddResult ECM::CheckThenAdd(const Point& p, const Point& q) const {
  const mpz_class den = SlopeDenominator(p, q);
  mpz_class inv;
  if (!Invert(inv, den, N)) {
    AddResult res;
    mpz_gcd(res.D.get_mpz_t(), den.get_mpz_t(), N.get_mpz_t());
    return res;
  }
  return AddResult{AddWithInverse(Curve, p, q, inv), 1};
}

ECM::AddResult ECM::CheckThenMul(uint64_t k, Point p) const {
  Point r = Point::Infinity();
  while (k != 0) {
    if (k & 1) {
      AddResult sum = CheckThenAdd(p, r);
      if (sum.D != 1) return sum;
      r = std::move(sum.R);
    }
    if (k >= 2) {
      AddResult dbl = CheckThenAdd(p, p);
      if (dbl.D != 1) return AddResult{std::move(r), std::move(dbl.D)};
      p = std::move(dbl.R);
    }
    k >>= 1;
  }
  return AddResult{std::move(r), 1};
}

}  // namespace detail

mpz_class GetFactorECM(const mpz_class& n) {
  if (n < 2 || IsPrime(n)) return n;
  detail::ECM e = detail::NewECM(n);
  for (;;) {
    CurveAndPoint cp = NewRandomWeierstrassCurve(n);
    e.Curve = std::move(cp.Curve);
    Point p = std::move(cp.P);
    uint64_t k = 2;
    for (double s = 0.0; s < e.B; s += 1) {
      detail::ECM::AddResult res = e.CheckThenMul(k, std::move(p));
      if (res.D != 1) return res.D;
      p = std::move(res.R);
      k++;
    }
  }
}

}  // namespace pelorin::utils::factorization
