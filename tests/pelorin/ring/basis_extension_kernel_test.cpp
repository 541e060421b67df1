// The extension kernels: every kernel of this build writes the portable
// kernel's words, and those words hold the reconstructed value (checked with
// big integers), on random words, on edge residues and on values whose
// overflow estimate lands next to an integer (settled exactly).
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pelorin/ring/basis_extension.hpp"
#include "pelorin/ring/detail/basis_extension_kernel.hpp"
#include "pelorin/ring/decomposer.hpp"
#include "pelorin/ring/modular.hpp"
#include "rns_test_util.hpp"

namespace pelorin::ring {
namespace {

using namespace rnstest;  // NOLINT

// Distinct primes of the given bit sizes (any residue class: the kernels do
// not transform); 61-bit ones just below 2^61, where the products are largest.
std::vector<uint64_t> Primes(const std::vector<int>& bits, std::mt19937_64& g) {
  std::vector<uint64_t> out;
  std::set<uint64_t> seen;
  for (int b : bits) {
    for (;;) {
      const uint64_t lo = b == 61 ? (uint64_t{1} << 61) - (uint64_t{1} << 40) : uint64_t{1} << (b - 1);
      mpz_class p = Z(lo + g() % ((uint64_t{1} << b) - lo - (uint64_t{1} << 20)));
      mpz_nextprime(p.get_mpz_t(), p.get_mpz_t());
      const uint64_t v = utils::bignum::LowU64(p);
      if (seen.insert(v).second) {
        out.push_back(v);
        break;
      }
    }
  }
  return out;
}

// One extension problem: k source rows of N words (with the centring shift
// floor(S/2) mod s_i when `shift`), targets with or without the subtraction
// of floor(S/2) mod t_j, and the values the lanes should reconstruct.
struct Problem {
  std::vector<uint64_t> src, tgt;
  ModUpConstants c;
  std::vector<std::vector<uint64_t>> rows;
  std::vector<uint64_t> shift, sub, mred;
  std::vector<double> inv;
  mpz_class S;
  int N = 0;

  // Lane values: words of each row, as residues of the value X' that the
  // shifted words represent. The first lanes are the edges 0, 1, S-1,
  // values within S*2^-40 of 0 and S, and values with the largest
  // reconstructed residues (the largest products), spread among random
  // values.
  Problem(std::vector<uint64_t> s, std::vector<uint64_t> t, bool withShift, int n, std::mt19937_64& g)
      : src(std::move(s)), tgt(std::move(t)), N(n) {
    c = GenModUpConstants(src, tgt);
    S = 1;
    for (uint64_t q : src) S *= Z(q);
    const mpz_class h = S / 2;
    for (uint64_t q : src) {
      shift.push_back(withShift ? Mod(h, q) : 0);
      mred.push_back(GenMRedConstant(q));
      inv.push_back(1.0 / static_cast<double>(q));
    }
    for (uint64_t q : tgt) sub.push_back(Mod(h, q));
    rows.assign(src.size(), std::vector<uint64_t>(static_cast<size_t>(N)));

    gmp_randclass rng(gmp_randinit_default);
    rng.seed(static_cast<unsigned long>(g()));  // NOLINT(runtime/int)
    const mpz_class band = (S >> 41) + 1;
    std::vector<mpz_class> xs = {0, 1, S - 1, S - 2, band, band - 1, S - band, S - band + 1,
                                 1 + rng.get_z_range(band), S - 1 - rng.get_z_range(band), h, h + 1};
    // Reconstructed residues s_i - 1, and the largest ones below s_i with
    // an all-ones low half.
    mpz_class top = 0, ones = 0;
    for (uint64_t q : src) {
      top += (Z(q) - 1) * (S / Z(q));
      ones += (Z((q >> 32) << 32) - 1) * (S / Z(q));
    }
    xs.push_back(Mod(top, S));
    xs.push_back(Mod(ones, S));
    while (static_cast<int>(xs.size()) < N) xs.push_back(rng.get_z_range(S));
    std::shuffle(xs.begin(), xs.end(), g);
    for (int l = 0; l < N; ++l) {
      for (size_t i = 0; i < src.size(); ++i) {
        // A word w with w + shift = X' mod s_i, w < s_i.
        rows[i][static_cast<size_t>(l)] = Mod(xs[static_cast<size_t>(l)] - Z(shift[i]), src[i]);
      }
    }
  }

  // Words of every target row, computed by `kernel`.
  std::vector<std::vector<uint64_t>> Run(const detail::ModUpKernel& kernel, bool subtract) const {
    std::vector<std::vector<uint64_t>> out(tgt.size(), std::vector<uint64_t>(static_cast<size_t>(N), 0xdead));
    std::vector<const uint64_t*> rp;
    for (const auto& r : rows) rp.push_back(r.data());
    std::vector<detail::ModUpTarget> ts;
    for (size_t j = 0; j < tgt.size(); ++j) {
      ts.push_back({tgt[j], GenMRedConstant(tgt[j]), c.qoverqimodp[j].data(), c.vtimesqmodp[j].data(), subtract,
                    subtract ? sub[j] : 0, out[j].data()});
    }
    const bool anyShift = std::any_of(shift.begin(), shift.end(), [](uint64_t v) { return v != 0; });
    kernel.rows(static_cast<int>(src.size()), rp.data(), anyShift ? shift.data() : nullptr, src.data(), mred.data(),
                inv.data(), c, ts.data(), static_cast<int>(ts.size()), N);
    return out;
  }

  // The portable words against big integers: congruent to X' (minus
  // floor(S/2) with subtract) and below 3t.
  void CheckValues(const std::vector<std::vector<uint64_t>>& out, bool subtract) const {
    const mpz_class h = S / 2;
    for (int l = 0; l < N; ++l) {
      mpz_class X = 0;
      for (size_t i = 0; i < src.size(); ++i) {
        const mpz_class Si = S / Z(src[i]);
        mpz_class u;
        mpz_invert(u.get_mpz_t(), Si.get_mpz_t(), Z(src[i]).get_mpz_t());
        X += Z(rows[i][static_cast<size_t>(l)] + shift[i]) * u * Si;  // word + shift < 2 s_i
      }
      X = Mod(X, S);
      if (subtract) X -= h;
      for (size_t j = 0; j < tgt.size(); ++j) {
        const uint64_t w = out[j][static_cast<size_t>(l)];
        EXPECT_LT(w, 3 * tgt[j]) << "lane " << l << " target " << j;
        EXPECT_EQ(w % tgt[j], Mod(X, tgt[j])) << "lane " << l << " target " << j;
      }
    }
  }
};

struct KernelCase {
  std::vector<int> srcBits, tgtBits;
};

std::string Describe(const KernelCase& kc) {
  std::string s = "sources";
  for (int b : kc.srcBits) s += fmt::format(" {}", b);
  s += " targets";
  for (int b : kc.tgtBits) s += fmt::format(" {}", b);
  return s;
}

// 1..8 sources of 36..61 bits, and the longer lists that take the other
// table lookups (more than 7 and more than 15 sources) and several folds of
// the middle column.
std::vector<KernelCase> KernelCases() {
  std::vector<KernelCase> cases = {
      {{61}, {61, 36}},
      {{36}, {61}},
      {{61, 61}, {60, 45, 45, 45, 45, 45, 45}},
      {{45, 60}, {61, 61}},
      {{36, 61, 50}, {61, 40, 36}},
      {{61, 61, 61, 61}, {61}},
      {{40, 41, 42, 43, 44}, {61, 36}},
      {{60, 45, 45, 45, 45, 45, 45}, {61, 61}},
      {{60, 60, 60, 60, 60, 60, 60}, {61, 61}},
      {{36, 37, 38, 39, 58, 59, 60, 61}, {61, 50, 36}},
      {{61, 61, 61, 61, 61, 61, 61, 61}, {61, 61, 61, 61}},
  };
  std::vector<int> twelve, twenty, many;
  for (int i = 0; i < 12; ++i) twelve.push_back(36 + 2 * i);
  for (int i = 0; i < 20; ++i) twenty.push_back(61 - i);
  for (int i = 0; i < kMaxModUpSources; ++i) many.push_back(i % 2 == 0 ? 61 : 36 + i % 25);
  cases.push_back({twelve, {61, 37}});
  cases.push_back({twenty, {61}});
  cases.push_back({many, {61, 36}});
  return cases;
}

TEST(ModUpKernel, EveryKernelWritesThePortableWords) {
  std::mt19937_64 g(20261214);
  for (const KernelCase& kc : KernelCases()) {
    for (const bool withShift : {false, true}) {
      const Problem p(Primes(kc.srcBits, g), Primes(kc.tgtBits, g), withShift, 72, g);
      for (const bool subtract : {false, true}) {
        SCOPED_TRACE(Describe(kc) + (withShift ? " shift" : "") + (subtract ? " subtract" : ""));
        const auto want = p.Run(detail::PortableModUpKernel(), subtract);
        p.CheckValues(want, subtract);
        for (const detail::ModUpKernel* k : detail::ModUpKernelRegistry().All()) {
          EXPECT_EQ(p.Run(*k, subtract), want) << k->name;
        }
      }
    }
  }
}

// Words that are not reduced residues (any 64-bit word, shifted past 2^64)
// give the same words in every kernel.
TEST(ModUpKernel, UnreducedInputWordsMatchThePortableWords) {
  std::mt19937_64 g(7);
  for (const KernelCase& kc : {KernelCase{{61, 61, 36}, {61, 40}}, KernelCase{{50}, {61}}}) {
    Problem p(Primes(kc.srcBits, g), Primes(kc.tgtBits, g), true, 40, g);
    for (auto& r : p.rows) {
      for (size_t l = 0; l < r.size(); ++l) r[l] = l % 4 == 0 ? ~uint64_t{0} - l : g();
    }
    for (const bool subtract : {false, true}) {
      const auto want = p.Run(detail::PortableModUpKernel(), subtract);
      for (const detail::ModUpKernel* k : detail::ModUpKernelRegistry().All()) {
        EXPECT_EQ(p.Run(*k, subtract), want) << Describe(kc) << " " << k->name;
      }
    }
  }
}

// More targets than one kernel pass takes: ModUpExact and the decomposition
// split them into passes.
TEST(ModUpKernel, LongTargetListsArePassedInParts) {
  constexpr int kN = 16;
  const std::vector<uint64_t> small = SmallPrimes(40);
  const std::vector<uint64_t> src = MixedQ(3);
  const Ring rs = MakeRing(kN, src);
  const Ring rt = MakeRing(kN, small);
  const ModUpConstants c = GenModUpConstants(src, small);
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(5);
  const mpz_class S = Product(src, 0, 2);
  const std::vector<mpz_class> xs = Coefficients(rng, S, kN);
  Poly p1(kN, 2), p2(kN, 39);
  for (int l = 0; l < kN; ++l) SetCoeff(p1, src, l, xs[static_cast<size_t>(l)]);
  ModUpExact(p1, p2, rs, rt, c);
  for (int l = 0; l < kN; ++l) {
    for (size_t j = 0; j < small.size(); ++j) {
      const uint64_t w = p2.Coeffs[j][static_cast<size_t>(l)];
      EXPECT_LT(w, 3 * small[j]);
      EXPECT_EQ(w % small[j], Mod(xs[static_cast<size_t>(l)], small[j])) << "lane " << l << " row " << j;
    }
  }

  // 36 Q moduli, a digit of 2 of them: 34 Q targets and 2 P targets.
  const std::vector<uint64_t> Q(small.begin(), small.begin() + 36);
  const std::vector<uint64_t> P = {kP60[0], kP60[1]};
  const Ring rq = MakeRing(kN, Q), rp = MakeRing(kN, P);
  const Decomposer dec = NewDecomposer(rq, &rp).Value();
  const mpz_class D = Z(Q[2]) * Z(Q[3]);
  const std::vector<mpz_class> ds = Coefficients(rng, D, kN);
  Poly p0(kN, 35), outQ(kN, 35), outP(kN, 1);
  for (int l = 0; l < kN; ++l) SetCoeff(p0, Q, l, ds[static_cast<size_t>(l)]);
  dec.DecomposeAndSplit(35, 1, 2, 1, p0, outQ, outP);
  for (int l = 0; l < kN; ++l) {
    const mpz_class digit = Centred(ds[static_cast<size_t>(l)], D);
    for (size_t j = 0; j < Q.size(); ++j) {
      if (j == 2 || j == 3) continue;
      EXPECT_EQ(outQ.Coeffs[j][static_cast<size_t>(l)] % Q[j], Mod(digit, Q[j])) << "lane " << l << " Q row " << j;
    }
    for (size_t j = 0; j < P.size(); ++j) {
      EXPECT_EQ(outP.Coeffs[j][static_cast<size_t>(l)] % P[j], Mod(digit, P[j])) << "lane " << l << " P row " << j;
    }
  }
}

}  // namespace
}  // namespace pelorin::ring
