#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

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

// Working integers of one curve addition, reused across the many additions of
// an elliptic-curve search.
struct Scratch {
  mpz_class den, inv, s, t;
  Point r;
};

// Writes the slope's denominator of P + Q into den: 2*y1 when P and Q are the
// same point, x2 - x1 otherwise. Returns whether it is invertible modulo N,
// with the inverse in inv.
bool InvertDenominator(const Point& p, const Point& q, const mpz_class& n, Scratch& sc) {
  if (SamePoint(p, q)) {
    mpz_mul_2exp(sc.den.get_mpz_t(), p.Y.get_mpz_t(), 1);
  } else {
    mpz_sub(sc.den.get_mpz_t(), q.X.get_mpz_t(), p.X.get_mpz_t());
  }
  return mpz_invert(sc.inv.get_mpz_t(), sc.den.get_mpz_t(), n.get_mpz_t()) != 0;
}

// out <- P + Q given sc.inv from InvertDenominator (unused when an operand is
// the point at infinity or Q = -P). out may be P or Q.
void AddWithInverse(const Weierstrass& w, const Point& p, const Point& q, Scratch& sc, Point& out) {
  if (p.IsInfinity()) {
    out = q;
    return;
  }
  if (q.IsInfinity()) {
    out = p;
    return;
  }
  mpz_ptr s = sc.s.get_mpz_t(), t = sc.t.get_mpz_t();
  mpz_srcptr n = w.N.get_mpz_t();
  mpz_add(t, p.Y.get_mpz_t(), q.Y.get_mpz_t());
  mpz_mod(t, t, n);
  if (p.X == q.X && mpz_sgn(t) == 0) {
    out = Point::Infinity();
    return;
  }
  if (SamePoint(p, q)) {
    mpz_mul(t, p.X.get_mpz_t(), p.X.get_mpz_t());  // (3*x1^2 + A) / (2*y1)
    mpz_mul_ui(t, t, 3);
    mpz_add(t, t, w.A.get_mpz_t());
  } else {
    mpz_sub(t, q.Y.get_mpz_t(), p.Y.get_mpz_t());  // (y2 - y1) / (x2 - x1)
  }
  mpz_mul(s, t, sc.inv.get_mpz_t());
  mpz_mod(s, s, n);
  mpz_ptr x3 = sc.r.X.get_mpz_t(), y3 = sc.r.Y.get_mpz_t();
  mpz_mul(x3, s, s);  // x3 = s^2 - x1 - x2
  mpz_sub(x3, x3, p.X.get_mpz_t());
  mpz_sub(x3, x3, q.X.get_mpz_t());
  mpz_mod(x3, x3, n);
  mpz_sub(t, p.X.get_mpz_t(), x3);  // y3 = s*(x1 - x3) - y1
  mpz_mul(y3, s, t);
  mpz_sub(y3, y3, p.Y.get_mpz_t());
  mpz_mod(y3, y3, n);
  std::swap(out, sc.r);
}

// out <- P + Q and true, or d <- gcd(denominator, N) and false.
bool CheckedAdd(const Weierstrass& w, const Point& p, const Point& q, Scratch& sc, Point& out, mpz_class& d) {
  if (!InvertDenominator(p, q, w.N, sc)) {
    mpz_gcd(d.get_mpz_t(), sc.den.get_mpz_t(), w.N.get_mpz_t());
    return false;
  }
  AddWithInverse(w, p, q, sc, out);
  return true;
}

// k*P by right-to-left double-and-add from the point at infinity, checking
// every slope denominator. Returns 1 and k*P in r, or the first gcd that is not
// 1 (r then holds no point, or the sum so far when a doubling failed).
mpz_class CheckedMul(const Weierstrass& w, uint64_t k, Point& p, Point& r, Scratch& sc) {
  r = Point::Infinity();
  mpz_class d;
  while (k != 0) {
    if ((k & 1) && !CheckedAdd(w, p, r, sc, r, d)) {
      r = Point{};
      return d;
    }
    if (k >= 2 && !CheckedAdd(w, p, p, sc, p, d)) return d;
    k >>= 1;
  }
  return 1;
}

}  // namespace

Point Weierstrass::Add(const Point& p, const Point& q) const {
  if (p.IsInfinity()) return q;
  if (q.IsInfinity()) return p;
  if (p.X == q.X && Mod(p.Y + q.Y, N) == 0) return Point::Infinity();
  Scratch sc;
  if (!InvertDenominator(p, q, N, sc)) Panic("cannot Add: slope denominator is not invertible modulo N");
  Point out;
  AddWithInverse(*this, p, q, sc, out);
  return out;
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
  Scratch sc;
  AddResult res;
  if (!CheckedAdd(Curve, p, q, sc, res.R, res.D)) {
    res.R = Point{};
    return res;
  }
  res.D = 1;
  return res;
}

ECM::AddResult ECM::CheckThenMul(uint64_t k, Point p) const {
  Scratch sc;
  AddResult res;
  res.D = CheckedMul(Curve, k, p, res.R, sc);
  return res;
}

}  // namespace detail

mpz_class GetFactorECM(const mpz_class& n) {
  if (n < 2 || IsPrime(n)) return n;
  const detail::ECM e0 = detail::NewECM(n);
  Scratch sc;
  Point r;
  for (;;) {
    CurveAndPoint cp = NewRandomWeierstrassCurve(n);
    // After step m the point is (m+1)! times the drawn point.
    uint64_t k = 2;
    for (double s = 0.0; s < e0.B; s += 1) {
      mpz_class d = CheckedMul(cp.Curve, k, cp.P, r, sc);
      if (d != 1) return d;
      std::swap(cp.P, r);
      k++;
    }
  }
}

}  // namespace pelorin::utils::factorization
