/*
 * Checks the factorization utilities against fixed tables: the small-prime table, primality, the
 * full list of distinct prime factors, Pollard's rho, the ECM bound and divisor search, and point
 * addition on Weierstrass curves modulo N. The Z and Zs helpers turn literal text into GMP
 * integers so cases read as strings. The curve tests share kCurve97 and the brute-force helpers
 * AllAffinePoints and OnCurve, which serve as an independent check of Add. Tests that draw random
 * curves repeat their calls because a single run proves little.
 */
#include "pelorin/utils/factorization/factorization.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace pelorin::utils::factorization {
namespace {

// Base 0 lets GMP choose the base from the prefix, so "0x1fffffffffe00001" reads as hexadecimal,
// plain digits read as decimal, and a leading '-' keeps its sign.
mpz_class Z(const std::string& s) { return mpz_class(s, 0); }

// Keeps the order given, because GetFactors results are compared as whole vectors and ascending
// order is part of the expectation.
std::vector<mpz_class> Zs(std::initializer_list<const char*> list) {
  std::vector<mpz_class> out;
  for (const char* s : list) out.push_back(Z(s));
  return out;
}

TEST(SmallPrimes, AreThePrimesBelow100000) {
  const auto primes = detail::SmallPrimes();
  ASSERT_EQ(primes.size(), 9592u);
  EXPECT_EQ(primes.front(), 2u);
  EXPECT_EQ(primes[1], 3u);
  EXPECT_EQ(primes.back(), 99991u);
  // Strictly ascending order also rules out duplicates in the table.
  for (size_t i = 1; i < primes.size(); i++) ASSERT_LT(primes[i - 1], primes[i]);
}

struct PrimeCase {
  const char* n;
  bool prime;
};

TEST(IsPrime, Table) {
  // The values sit on both sides of 99991, the largest table prime, and on both sides of 2^64.
  // Zero and negatives count as not prime.
  const PrimeCase cases[] = {
      {"-7", false},
      {"0", false},
      {"1", false},
      {"2", true},
      {"3", true},
      {"4", false},
      {"561", false},  // Carmichael
      {"65537", true},
      {"99991", true},
      {"100003", true},
      {"3825123056546413051", false},   // strong pseudoprime to bases 2..23
      {"18446744073709551557", true},   // largest prime below 2^64
      {"18446744073709551615", false},  // 2^64 - 1
      {"18446744073709551629", true},   // smallest prime above 2^64
      {"318665857834031151167461", false},  // strong pseudoprime to bases 2..37
      {"1208925819335353221265601", false},  // product of two 40-bit primes
      {"170141183460469231731687303715884105727", true},  // 2^127 - 1
      {"0x1fffffffffe00001", true},
      {"0x3fffffffffc0001", false},  // 67 * 1447 * 6571 * 452444119
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrime(Z(c.n)), c.prime) << c.n;
}

struct FactorCase {
  const char* name;
  const char* n;
  std::vector<mpz_class> factors;
};

// Expected factors come from coreutils `factor`.
TEST(GetFactors, Table) {
  // Each expected list holds distinct primes in ascending order, without multiplicity. For
  // example, 20001200018 = 2 * 100003^2 gives {2, 100003}. Inputs 0 and 1 give empty lists, and
  // -12 is treated like 12.
  const FactorCase cases[] = {
      {"one", "1", {}},
      {"zero", "0", {}},
      {"two", "2", Zs({"2"})},
      {"power of two", "65536", Zs({"2"})},
      {"negative", "-12", Zs({"2", "3"})},
      {"small primes and one above the table", "3000090", Zs({"2", "3", "5", "100003"})},  // 30 * 100003
      {"two primes above the table", "10002200057", Zs({"100003", "100019"})},
      {"square above the table", "20001200018", Zs({"2", "100003"})},  // 2 * 100003^2
      {"cube above the table", "1000090002700027", Zs({"100003"})},     // 100003^3
      {"prime above 2^64", "18446744073709551629", Zs({"18446744073709551629"})},
      {"61-bit q-1", "0x1fffffffffe00000", Zs({"2", "3", "5", "11", "17", "31", "41", "61681"})},
      {"58-bit q-1", "0x3fffffffffc0000", Zs({"2", "3", "5", "11", "17", "31", "41", "61681"})},
      {"61-bit q-1 with a 37-bit factor", "0x1fffffffff500000", Zs({"2", "3", "7", "104715393121"})},
      {"61-bit q-1 with two factors above the table", "0x1fffffffffb40000",
       Zs({"2", "11", "109", "1381", "5312231"})},
      {"62-bit q-1 with two factors above the table", "0x3fffffffffff0000",
       Zs({"2", "3", "47", "178481", "2796203"})},
      {"60-bit q-1", "0xffffffffffc0000", Zs({"2", "3", "7", "43", "127", "337", "5419"})},
      {"55-bit q-1", "0x7fffffffba0000", Zs({"2", "43", "67", "95410589"})},
      {"40-bit q-1", "0xffffe80000", Zs({"2", "773", "2713"})},
      // Pollard's rho closes the cycles of 102061 and 105619 at the same
      // step and returns their product: it must be split further.
      {"rho yields a composite divisor", "1077990414642277", Zs({"100003", "102061", "105619"})},
  };
  for (const auto& c : cases) {
    const mpz_class n = Z(c.n);
    const auto got = GetFactors(n);
    EXPECT_EQ(got, c.factors) << c.name;
    // n must still equal a fresh parse afterwards, so GetFactors must not change its argument.
    EXPECT_EQ(n, Z(c.n)) << c.name << ": argument changed";
  }
}

// Pollard's rho needs about half a million steps here.
TEST(GetFactors, TwoLargePrimes) {
  // The elapsed time is only recorded as the "seconds" property in the test report. Nothing
  // asserts on it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetFactors(Z("75557863689630439706443")), Zs({"274877906857", "274877906899"}));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("seconds", std::to_string(secs));
}

TEST(PollardRho, Divisors) {
  EXPECT_EQ(detail::PolynomialPollardsRho(5, 1, 7), 5);   // 25 mod 7 + 1
  EXPECT_EQ(detail::PolynomialPollardsRho(6, 1, 37), 0);  // (36 + 1) mod 37
  // Each case fits (x*x + c) mod n: 36 + 40 = 76, and 76 - 2*37 = 2.
  EXPECT_EQ(detail::PolynomialPollardsRho(6, 40, 37), 2);

  // A prime input comes back as itself.
  EXPECT_EQ(GetFactorPollardRho(Z("100003")), 100003);
  EXPECT_EQ(GetFactorPollardRho(Z("10002200057")), 100019);  // 100003 * 100019: the larger one first
  // The result is 102061 * 105619, so a divisor from rho need not be prime.
  EXPECT_EQ(GetFactorPollardRho(Z("1077990414642277")), Z("10779580759"));  // 102061 * 105619
  // Both cycles close at once: the search ends with n itself.
  EXPECT_EQ(GetFactorPollardRho(Z("10779580759")), Z("10779580759"));
}

TEST(ECM, Bound) {
  // Only the B field is checked. The tolerance widens as B grows with n.
  EXPECT_NEAR(detail::NewECM(mpz_class(1) << 19).B, 6833.886880469958, 1e-6);
  EXPECT_NEAR(detail::NewECM(mpz_class(1) << 39).B, 977511.586647807, 1e-4);
  EXPECT_NEAR(detail::NewECM(mpz_class(1) << 59).B, 53453582.194836915, 1e-2);
}

TEST(ECM, FindsADivisor) {
  EXPECT_EQ(GetFactorECM(Z("100003")), 100003);
  struct Case {
    const char* n;
    int runs;
  };
  // The cases are a prime square, two close primes, and two primes above the table. The small
  // cases run three times because each call draws its own random curve.
  for (const Case c : {Case{"1018081", 3}, Case{"1022117", 3}, Case{"10002200057", 1}}) {  // 1009^2, 1009 * 1013, 100003 * 100019
    const mpz_class n = Z(c.n);
    for (int i = 0; i < c.runs; i++) {
      const mpz_class d = GetFactorECM(n);
      // The divisibility check accepts d == n as well as a proper divisor.
      EXPECT_GT(d, 1) << c.n;
      EXPECT_TRUE(mpz_divisible_p(n.get_mpz_t(), d.get_mpz_t())) << c.n << " " << d.get_str();
    }
  }
}

// y^2 = x^3 + 2x + 3 has 100 points modulo 97.
const Weierstrass kCurve97{2, 3, 97};

// Finds every affine point by brute force over all 97 * 97 pairs, with kCurve97's coefficients
// written in. The test is == 0, so a negative remainder from % still compares correctly. Together
// with the point at infinity this gives the 100 points.
std::vector<Point> AllAffinePoints(const Weierstrass& w) {
  std::vector<Point> out;
  for (int x = 0; x < 97; x++) {
    for (int y = 0; y < 97; y++) {
      if ((y * y - x * x * x - 2 * x - 3) % 97 == 0) out.push_back(Point{x, y});
    }
  }
  (void)w;
  return out;
}

// The residual is reduced with mpz_mod, which never returns a negative. The coordinates must also
// lie in [0, N), so a sum that is right but not reduced is rejected.
bool OnCurve(const Weierstrass& w, const Point& p) {
  if (p.IsInfinity()) return true;
  mpz_class r = p.Y * p.Y - p.X * p.X * p.X - w.A * p.X - w.B;
  mpz_mod(r.get_mpz_t(), r.get_mpz_t(), w.N.get_mpz_t());
  return r == 0 && p.X >= 0 && p.X < w.N && p.Y >= 0 && p.Y < w.N;
}

TEST(Weierstrass, AddKnownValues) {
  const Point p{3, 6}, q{10, 21};
  EXPECT_EQ(kCurve97.Add(p, q), (Point{49, 34}));
  EXPECT_EQ(kCurve97.Add(p, p), (Point{80, 10}));
  EXPECT_EQ(kCurve97.Add(Point::Infinity(), q), q);
  EXPECT_EQ(kCurve97.Add(p, Point::Infinity()), p);
  // 91 = 97 - 6, so (3, 91) is the negative of p.
  EXPECT_TRUE(kCurve97.Add(p, Point{3, 91}).IsInfinity());
  // A point with y = 0 has order two.
  EXPECT_TRUE(kCurve97.Add(Point{30, 0}, Point{30, 0}).IsInfinity());
}

TEST(Weierstrass, GroupLaw) {
  const auto pts = AllAffinePoints(kCurve97);
  ASSERT_EQ(pts.size(), 99u);
  // The strides 7 and 5 sample 15 * 20 = 300 pairs. Each pair is checked for closure and
  // commutativity, and for associativity with a third point taken at index (i + j) mod 99.
  for (size_t i = 0; i < pts.size(); i += 7) {
    for (size_t j = 0; j < pts.size(); j += 5) {
      const Point s = kCurve97.Add(pts[i], pts[j]);
      ASSERT_TRUE(OnCurve(kCurve97, s));
      ASSERT_EQ(s, kCurve97.Add(pts[j], pts[i]));
      const Point& r = pts[(i + j) % pts.size()];
      ASSERT_EQ(kCurve97.Add(s, r), kCurve97.Add(pts[i], kCurve97.Add(pts[j], r)));
    }
  }
}

TEST(Weierstrass, NonInvertibleSlopeIsAFault) {
  const Weierstrass w{2, 3, 9797};  // 97 * 101
  // The x values differ by 97, which shares the factor 97 with 9797 = 97 * 101. The slope
  // therefore has no inverse modulo N, and Add throws Fault instead of returning a point.
  EXPECT_THROW(w.Add(Point{3, 6}, Point{3 + 97, 6}), Fault);
}

TEST(ECM, CheckThenMul) {
  // P = (3, 6) on y^2 = x^3 + 2x + 3 modulo 97 * 101 has order 5 modulo 97 and
  // 12 modulo 101. Expected values from a direct model of the double-and-add.
  detail::ECM e{Weierstrass{2, 3, 9797}, 9797, 0};
  const Point p{3, 6};
  struct Case {
    uint64_t k;
    Point r;
    int d;
  };
  // D = 1 means no divisor came up during the multiplication, and R is then k*P.
  const Case cases[] = {{1, {3, 6}, 1}, {2, {6191, 1368}, 1}, {3, {953, 8138}, 1}, {7, {177, 4278}, 1}};
  for (const auto& c : cases) {
    const auto res = e.CheckThenMul(c.k, p);
    EXPECT_EQ(res.D, c.d) << c.k;
    EXPECT_EQ(res.R, c.r) << c.k;
  }
  // When an inverse fails on the way, D holds the divisor found. For k = 5 that is 97, since 5 is
  // P's order modulo 97.
  EXPECT_EQ(e.CheckThenMul(5, p).D, 97);
  EXPECT_EQ(e.CheckThenMul(13, p).D, 97);
  EXPECT_EQ(e.CheckThenMul(12, p).D, 101);
  // k = 0 yields the point at infinity.
  EXPECT_EQ(e.CheckThenMul(0, p).R, Point::Infinity());

  // Equal points are doubled; a point and its negative have no slope.
  EXPECT_EQ(e.CheckThenAdd(p, Point{3, 9797 - 6}).D, 9797);
  // The x difference 97 gives D = 97.
  EXPECT_EQ(e.CheckThenAdd(p, Point{3 + 97, 6}).D, 97);
}

TEST(Weierstrass, RandomCurve) {
  // The moduli are tiny (2, 3), composite (210, 9797) and prime (1000003). Each is drawn five
  // times because the curves are random.
  for (const int n : {2, 3, 210, 9797, 1000003}) {
    for (int i = 0; i < 5; i++) {
      const auto cp = NewRandomWeierstrassCurve(n);
      EXPECT_EQ(cp.Curve.N, n);
      EXPECT_TRUE(OnCurve(cp.Curve, cp.P)) << n;
      EXPECT_TRUE(cp.Curve.A >= 0 && cp.Curve.A < n && cp.Curve.B >= 0 && cp.Curve.B < n) << n;
      mpz_class delta = 4 * cp.Curve.A * cp.Curve.A * cp.Curve.A + 27 * cp.Curve.B * cp.Curve.B, g;
      mpz_gcd(g.get_mpz_t(), delta.get_mpz_t(), cp.Curve.N.get_mpz_t());
      // A discriminant 4A^3 + 27B^2 coprime to N keeps the curve nonsingular modulo every prime
      // factor of N.
      EXPECT_EQ(g, 1) << n;
    }
  }
  // A modulus of 1 is refused with Fault.
  EXPECT_THROW(NewRandomWeierstrassCurve(1), Fault);
}

}  // namespace
}  // namespace pelorin::utils::factorization
