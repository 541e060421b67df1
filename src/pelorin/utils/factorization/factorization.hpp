#pragma once
// Primality testing and factoring of arbitrary-precision integers.
//
// The ring layer factors q - 1 of every NTT prime q to find primitive roots.
// Factoring runs trial division by the primes below 100,000, then Pollard's
// rho, then Lenstra's elliptic-curve method on random short Weierstrass curves.
// Every divisor found by rho or ECM is checked for primality and split further
// until only primes remain.
//
// No state is shared between calls: everything here is safe to call from
// several threads at once.
#include <gmpxx.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace pelorin::utils::factorization {

// Probable-prime test: Baillie-PSW alone below 2^64 - 1 (exact there), and
// Baillie-PSW plus 64 Miller-Rabin rounds with pseudo-random bases from
// 2^64 - 1 upwards. Values below 2 are not prime.
bool IsPrime(const mpz_class& n);

// The distinct prime factors of n (n >= 1), strictly ascending, as fresh
// integers. GetFactors(1) is empty. For n <= 0 the factors of |n| are returned
// (empty for 0).
std::vector<mpz_class> GetFactors(const mpz_class& n);

// A divisor of n other than 1 found by Pollard's rho (Floyd cycle detection,
// f(v) = v^2 + 1 mod n). Returns a copy of n when n is prime, or when the
// cycle closes without a proper divisor. Expects n >= 2 (a smaller n is
// returned as it is).
mpz_class GetFactorPollardRho(const mpz_class& n);

// A divisor of n other than 1 found by the elliptic-curve method. Returns a copy
// of n when n is prime; rarely n itself for a composite. Expects n >= 2 (a
// smaller n is returned as it is).
mpz_class GetFactorECM(const mpz_class& n);

// A point of a Weierstrass curve with coordinates in [0, N). (0, 1) stands for
// the point at infinity.
struct Point {
  mpz_class X;
  mpz_class Y;

  bool operator==(const Point& o) const { return X == o.X && Y == o.Y; }
  bool IsInfinity() const { return X == 0 && Y == 1; }
  static Point Infinity() { return Point{0, 1}; }
};

// The curve y^2 = x^3 + A*x + B over the integers modulo N.
struct Weierstrass {
  mpz_class A;
  mpz_class B;
  mpz_class N;

  // P + Q on the curve, coordinates in [0, N). P + (-P) is the point at
  // infinity, including the doubling of a point with y = 0. A slope denominator
  // that is not invertible modulo N is a programming fault (Fault); ECM checks
  // it first (detail::ECM::CheckThenAdd).
  Point Add(const Point& p, const Point& q) const;
};

struct CurveAndPoint {
  Weierstrass Curve;
  Point P;
};

// A random non-singular curve modulo N and a point on it, drawn from the
// operating system's secure random source. Aborts (Fault) if that source fails.
CurveAndPoint NewRandomWeierstrassCurve(const mpz_class& N);

namespace detail {

// The 9,592 primes below 100,000, ascending.
std::span<const uint64_t> SmallPrimes();

// (v^2 mod n + c) mod n.
mpz_class PolynomialPollardsRho(const mpz_class& v, const mpz_class& c, const mpz_class& n);

// One elliptic-curve search for a divisor of N.
struct ECM {
  Weierstrass Curve;  // the current curve (no curve until one is drawn)
  mpz_class N;
  double B = 0;  // multiplication steps tried per curve

  // P + Q and the divisor 1, or no point and a divisor d != 1 of N when the
  // slope's denominator is not invertible.
  struct AddResult {
    Point R;
    mpz_class D;
  };
  AddResult CheckThenAdd(const Point& p, const Point& q) const;
  // k*P and the divisor 1, or a divisor d != 1 of N.
  AddResult CheckThenMul(uint64_t k, Point p) const;
};

// ECM state for n: B = exp(sqrt(2 L ln L)) with L = (bitlen(n) + 1) ln 2.
ECM NewECM(const mpz_class& n);

}  // namespace detail

}  // namespace pelorin::utils::factorization
