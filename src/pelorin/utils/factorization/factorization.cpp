#include "pelorin/utils/factorization/factorization.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::utils::factorization {

// mpz_probab_prime_p runs trial division, then Baillie-PSW, then reps - 24
// Miller-Rabin rounds from GMP 6.2 on; older releases ran reps Miller-Rabin
// rounds and no Lucas test.
static_assert(__GNU_MP_VERSION > 6 || (__GNU_MP_VERSION == 6 && __GNU_MP_VERSION_MINOR >= 2),
              "GMP 6.2 or later is needed for its Baillie-PSW test");

namespace {

constexpr int kSmallPrimeCount = 9592;
constexpr uint64_t kSmallPrimeLimit = 100000;

// Built on first use: as a constant expression the sieve exceeds clang's
// evaluation step limit.
const std::array<uint64_t, kSmallPrimeCount>& SmallPrimeTable() {
  static const std::array<uint64_t, kSmallPrimeCount> table = [] {
    std::vector<bool> composite(kSmallPrimeLimit);
    std::array<uint64_t, kSmallPrimeCount> out{};
    int count = 0;
    for (uint64_t i = 2; i < kSmallPrimeLimit; i++) {
      if (composite[i]) continue;
      out[static_cast<size_t>(count++)] = i;
      for (uint64_t j = i * i; j < kSmallPrimeLimit; j += i) composite[j] = true;
    }
    if (count != kSmallPrimeCount) throw std::logic_error("small prime table: wrong count");
    return out;
  }();
  return table;
}

constexpr int kMillerRabinRounds = 64;

uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Miller-Rabin rounds for odd n > 3 with bases in [2, n - 2] drawn from a
// generator seeded by the low word of n: the same n always meets the same bases,
// in both builds.
bool MillerRabin(const mpz_class& n, int rounds) {
  const mpz_class nm1 = n - 1;
  const mpz_class nm3 = n - 3;
  const mp_bitcnt_t s = mpz_scan1(nm1.get_mpz_t(), 0);
  mpz_class d;
  mpz_tdiv_q_2exp(d.get_mpz_t(), nm1.get_mpz_t(), s);

  uint64_t state = bignum::LowU64(n);
  const size_t words = mpz_sizeinbase(n.get_mpz_t(), 2) / 64 + 2;
  std::vector<uint64_t> buf(words);
  mpz_class base, x;
  for (int round = 0; round < rounds; round++) {
    for (auto& w : buf) w = SplitMix64(state);
    mpz_import(base.get_mpz_t(), buf.size(), -1, sizeof(uint64_t), 0, 0, buf.data());
    mpz_mod(base.get_mpz_t(), base.get_mpz_t(), nm3.get_mpz_t());
    base += 2;
    mpz_powm(x.get_mpz_t(), base.get_mpz_t(), d.get_mpz_t(), n.get_mpz_t());
    if (x == 1 || x == nm1) continue;
    bool witness = true;
    for (mp_bitcnt_t i = 1; i < s && witness; i++) {
      mpz_powm_ui(x.get_mpz_t(), x.get_mpz_t(), 2, n.get_mpz_t());
      if (x == nm1) witness = false;
      if (x == 1) break;
    }
    if (witness) return false;
  }
  return true;
}

// v <- (v^2 mod n + 1) mod n for 0 <= v < n, using tmp as scratch.
void RhoStep(mpz_t v, mpz_t tmp, const mpz_t n) {
  mpz_mul(tmp, v, v);
  mpz_tdiv_r(v, tmp, n);
  mpz_add_ui(v, v, 1);
  if (mpz_cmp(v, n) == 0) mpz_set_ui(v, 0);
}

// A proper divisor of the composite a (1 < d < a).
mpz_class ProperDivisor(const mpz_class& a) {
  mpz_class d = GetFactorPollardRho(a);
  while (d == 1 || d == a) d = GetFactorECM(a);
  return d;
}

// Adds every prime factor of a (a >= 1) to out. A divisor that rho or ECM
// returns may itself be composite (two factors met in one cycle, or ECM hit
// the point at infinity modulo several primes at once): it is split again.
void CollectPrimeFactors(mpz_class a, std::vector<mpz_class>& out) {
  while (a != 1) {
    if (IsPrime(a)) {
      out.push_back(a);
      return;
    }
    const mpz_class d = ProperDivisor(a);
    std::vector<mpz_class> primes;
    CollectPrimeFactors(d, primes);
    for (const auto& q : primes) {
      while (mpz_divisible_p(a.get_mpz_t(), q.get_mpz_t())) mpz_divexact(a.get_mpz_t(), a.get_mpz_t(), q.get_mpz_t());
      out.push_back(q);
    }
  }
}

}  // namespace

namespace detail {

std::span<const uint64_t> SmallPrimes() { return SmallPrimeTable(); }

mpz_class PolynomialPollardsRho(const mpz_class& v, const mpz_class& c, const mpz_class& n) {
  mpz_class r;
  mpz_mul(r.get_mpz_t(), v.get_mpz_t(), v.get_mpz_t());
  mpz_mod(r.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t());
  r += c;
  mpz_mod(r.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t());
  return r;
}

}  // namespace detail

bool IsPrime(const mpz_class& n) {
  if (n < 2) return false;
  // Reps 24: trial division and Baillie-PSW, no extra rounds.
  const int r = mpz_probab_prime_p(n.get_mpz_t(), 24);
  if (r == 0) return false;
  if (r == 2) return true;
  // Baillie-PSW has no pseudoprime below 2^64.
  if (mpz_sizeinbase(n.get_mpz_t(), 2) <= 64 && bignum::LowU64(n) != ~uint64_t{0}) return true;
  return MillerRabin(n, kMillerRabinRounds);
}

mpz_class GetFactorPollardRho(const mpz_class& n) {
  if (n < 2 || IsPrime(n)) return n;
  // Floyd's cycle detection on f(v) = v^2 + 1 mod n from x = y = 2. The
  // differences x - y are multiplied together over a batch and one gcd is
  // taken per batch; when it is not 1 the batch is replayed step by step, so
  // the divisor returned is the one of the first step with gcd(x - y, n) != 1.
  constexpr int kBatch = 128;
  mpz_class x = 2, y = 2, xs, ys, q, diff, tmp, d;
  for (;;) {
    xs = x;
    ys = y;
    q = 1;
    for (int i = 0; i < kBatch; i++) {
      RhoStep(x.get_mpz_t(), tmp.get_mpz_t(), n.get_mpz_t());
      RhoStep(y.get_mpz_t(), tmp.get_mpz_t(), n.get_mpz_t());
      RhoStep(y.get_mpz_t(), tmp.get_mpz_t(), n.get_mpz_t());
      mpz_sub(diff.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
      mpz_mul(tmp.get_mpz_t(), q.get_mpz_t(), diff.get_mpz_t());
      mpz_tdiv_r(q.get_mpz_t(), tmp.get_mpz_t(), n.get_mpz_t());  // the sign does not matter to the gcd
    }
    mpz_gcd(d.get_mpz_t(), q.get_mpz_t(), n.get_mpz_t());
    if (d == 1) continue;
    x = xs;
    y = ys;
    for (;;) {
      RhoStep(x.get_mpz_t(), tmp.get_mpz_t(), n.get_mpz_t());
      RhoStep(y.get_mpz_t(), tmp.get_mpz_t(), n.get_mpz_t());
      RhoStep(y.get_mpz_t(), tmp.get_mpz_t(), n.get_mpz_t());
      mpz_sub(diff.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
      mpz_gcd(d.get_mpz_t(), diff.get_mpz_t(), n.get_mpz_t());
      if (d != 1) return d;
    }
  }
}

std::vector<mpz_class> GetFactors(const mpz_class& n) {
  mpz_class a = abs(n);
  std::vector<mpz_class> out;
  if (a <= 1) return out;
  if (IsPrime(a)) {
    out.push_back(a);
    return out;
  }
  for (const uint64_t p : SmallPrimeTable()) {
    if (a == 1) break;
    const auto pl = static_cast<unsigned long>(p);  // p < 100000 fits a 32-bit long
    if (!mpz_divisible_ui_p(a.get_mpz_t(), pl)) continue;
    do {
      mpz_divexact_ui(a.get_mpz_t(), a.get_mpz_t(), pl);
    } while (mpz_divisible_ui_p(a.get_mpz_t(), pl));
    out.push_back(bignum::NewIntU64(p));
  }
  CollectPrimeFactors(a, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace pelorin::utils::factorization
