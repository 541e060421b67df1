/*
 * Builds and applies the RNS gadget decomposition. NewDecomposer checks both chains and
 * precomputes, for each group size b from 2 to the number of P moduli, each digit of the full Q
 * chain and each prefix of s >= 2 of its moduli, the extension constants toward all Q moduli
 * followed by p_0..p_{b-1}, plus floor(D/2) modulo each of those targets. DecomposeAndSplit checks
 * levels and rows, then either writes a one-modulus digit directly or looks up those constants and
 * drives the registry's chosen kernel over passes of targets. The table sits behind a shared_ptr
 * and is only read after construction.
 */
#include "pelorin/ring/decomposer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "pelorin/ring/detail/basis_extension_kernel.hpp"
#include "pelorin/ring/modular.hpp"
#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::ring {

using utils::Errorf;
using utils::Panic;
using utils::Panicf;
using utils::Result;

namespace {

void checkLevel(int level, const Ring& r) {
  if (level < 0) Panic("level cannot be negative");
  if (level > r.MaxLevel()) Panic("level cannot be larger than max level");
}

// Only rows from..to are checked for length; the row-count test alone covers the rows below
// `from`.
void checkRows(const char* name, const Poly& p, int from, int to, int n) {
  if (p.Level() < to) {
    Panicf("cannot DecomposeAndSplit: {} has {} rows, {} needed", name, p.Level() + 1, to + 1);
  }
  for (int i = from; i <= to; ++i) {
    if (p.Coeffs[static_cast<size_t>(i)].size() < static_cast<size_t>(n)) {
      Panicf("cannot DecomposeAndSplit: row {} of {} has fewer than N={} coefficients", i, name, n);
    }
  }
}

// Number of digits of a chain of n moduli for group size b (ceil, as the
// key-switching layer computes it).
int digitCount(int n, int b) {
  // Example: n=5, b=2 gives ceil(2.5)=3 digits, {q0,q1}, {q2,q3}, {q4}; the last is shorter.
  return static_cast<int>(std::ceil(static_cast<double>(n) / static_cast<double>(b)));
}

// Positive digit: r = mag mod q; negative digit: q - r (q itself for r = 0).
inline void writeSmallDigit(const uint64_t* src, uint64_t q0, const SubRing& t, uint64_t* out, int N) {
  // Example with q0=7, half=3: v=2 is written as 2 mod q, while v=3 is taken as 3-7=-4 and written
  // as q - (4 mod q). When q0-v is a multiple of q the result is q itself, hence the range (0, q].
  const uint64_t half = q0 >> 1;
  const uint64_t q = t.Modulus;
  const BRedConstantT& u = t.BRedConstant;
  for (int x = 0; x < N; ++x) {
    const uint64_t v = src[x];
    if (v < half) {
      out[x] = BRedAdd(v, q, u);
    } else {
      out[x] = q - BRedAdd(q0 - v, q, u);
    }
  }
}

}  // namespace

Result<Decomposer> NewDecomposer(const Ring& ringQ, const Ring* ringP) {
  const int nQ = ringQ.ModuliChainLength();
  if (nQ == 0) return Errorf("cannot NewDecomposer: ringQ has no moduli");
  Decomposer dec;
  dec.ringQ = ringQ;
  auto table = std::make_shared<std::vector<std::vector<std::vector<Decomposer::DigitConstants>>>>();
  if (ringP != nullptr) {
    const int nP = ringP->ModuliChainLength();
    if (nP == 0) return Errorf("cannot NewDecomposer: ringP has no moduli");
    if (ringP->N() != ringQ.N()) {
      return Errorf("cannot NewDecomposer: ringQ and ringP have different degrees ({} and {})", ringQ.N(),
                    ringP->N());
    }
    // A digit never holds more than min(nP, nQ) moduli, so only that count must fit the kernel's
    // source limit.
    if (std::min(nP, nQ) > kMaxModUpSources) {
      return Errorf("cannot NewDecomposer: digits of {} moduli, at most {} are supported", std::min(nP, nQ),
                    kMaxModUpSources);
    }
    const std::vector<uint64_t> Q = ringQ.ModuliChain(), P = ringP->ModuliChain();
    for (uint64_t q : Q) {
      if (std::find(P.begin(), P.end(), q) != P.end()) {
        return Errorf("cannot NewDecomposer: modulus {} is in both ringQ and ringP", q);
      }
    }
    dec.ringP = *ringP;

    // b starts at 2 because one-modulus digits need no constants; the table is therefore indexed
    // by b-2.
    for (int b = 2; b <= nP; ++b) {
      // Targets: all Q moduli followed by p_0..p_{b-1}.
      std::vector<uint64_t> targets = Q;
      targets.insert(targets.end(), P.begin(), P.begin() + b);
      std::vector<mpz_class> targetsZ;
      targetsZ.reserve(targets.size());
      for (uint64_t t : targets) targetsZ.push_back(utils::bignum::NewIntU64(t));

      auto& byDigit = table->emplace_back();
      const int digits = digitCount(nQ, b);
      for (int d = 0; d < digits; ++d) {
        const int start = b * d;
        const int size = std::min(b, nQ - start);
        auto& bySize = byDigit.emplace_back();
        mpz_class D = utils::bignum::NewIntU64(Q[static_cast<size_t>(start)]);
        // D grows to the product of the digit's first s moduli, and each prefix is stored at index
        // s-2, which is the decompLvl used later.
        for (int s = 2; s <= size; ++s) {
          D *= utils::bignum::NewIntU64(Q[static_cast<size_t>(start + s - 1)]);
          Decomposer::DigitConstants dc;
          dc.constants =
              GenModUpConstants(std::span(Q).subspan(static_cast<size_t>(start), static_cast<size_t>(s)), targets);
          // h = floor(D/2), stored reduced modulo each target in target order, so entry i for i <
          // nQ belongs to q_i and entry nQ+k to p_k.
          const mpz_class h = D / 2;
          dc.half.reserve(targets.size());
          for (const mpz_class& t : targetsZ) {
            mpz_class r = h % t;
            dc.half.push_back(utils::bignum::LowU64(r));
          }
          bySize.push_back(std::move(dc));
        }
      }
    }
  }
  dec.modUpConstants = std::move(table);
  return dec;
}

void Decomposer::DecomposeAndSplit(int levelQ, int levelP, int nbPi, int d, const Poly& p0Q, Poly& p1Q,
                                   Poly& p1P) const {
  checkLevel(levelQ, ringQ);
  if (ringP) {
    checkLevel(levelP, *ringP);
  } else if (levelP >= 0) {
    Panicf("cannot DecomposeAndSplit: levelP={} without ringP", levelP);
  }
  const int nP = ringP ? ringP->ModuliChainLength() : 0;
  // Without ringP the only group size allowed is 1.
  if (nbPi < 1 || nbPi > std::max(nP, 1)) {
    Panicf("cannot DecomposeAndSplit: nbPi={} outside 1..{}", nbPi, std::max(nP, 1));
  }
  const int start = nbPi * d;
  if (d < 0 || start > levelQ) {
    Panicf("cannot DecomposeAndSplit: digit {} beyond levelQ={} for nbPi={}", d, levelQ, nbPi);
  }
  // A digit that ends at or before levelQ has all nbPi moduli; otherwise it is the last partial
  // one of levelQ%nbPi moduli. Example: levelQ=4, nbPi=2: d=1 gives start=2, 4>3, s=2; d=2 gives
  // start=4, (4%2)-1=-1, a one-modulus digit. With nbPi=1 decompLvl is always -1.
  const int decompLvl = levelQ > start + nbPi - 1 ? nbPi - 2 : (levelQ % nbPi) - 1;
  const int s = decompLvl + 2;

  const int N = ringQ.N();
  checkRows("p0Q", p0Q, start, start + s - 1, N);
  checkRows("p1Q", p1Q, 0, levelQ, N);
  if (levelP >= 0) checkRows("p1P", p1P, 0, levelP, N);

  const auto& sq = ringQ.SubRings();
  // Every Q row, the digit's own included, and every P row are written here; no constants or ringP
  // are needed when levelP < 0.
  if (decompLvl < 0) {
    const uint64_t q0 = sq[static_cast<size_t>(start)]->Modulus;
    const uint64_t* src = p0Q.Coeffs[static_cast<size_t>(start)].data();
    for (int j = 0; j <= levelQ; ++j) {
      writeSmallDigit(src, q0, *sq[static_cast<size_t>(j)], p1Q.Coeffs[static_cast<size_t>(j)].data(), N);
    }
    for (int k = 0; k <= levelP; ++k) {
      writeSmallDigit(src, q0, *ringP->SubRings()[static_cast<size_t>(k)],
                      p1P.Coeffs[static_cast<size_t>(k)].data(), N);
    }
    return;
  }

  if (!ringP) Panicf("cannot DecomposeAndSplit: a digit of {} moduli needs ringP", s);
  // The constants for group size nbPi only cover p_0..p_{nbPi-1} as targets.
  if (levelP >= nbPi) Panicf("cannot DecomposeAndSplit: levelP={} needs nbPi > levelP, got nbPi={}", levelP, nbPi);
  const auto& sp = ringP->SubRings();
  const int nQ = ringQ.ModuliChainLength();
  const DigitConstants& dc =
      (*modUpConstants)[static_cast<size_t>(nbPi - 2)][static_cast<size_t>(d)][static_cast<size_t>(decompLvl)];
  const ModUpConstants& C = dc.constants;

  const uint64_t* rows[kMaxModUpSources];
  uint64_t qs[kMaxModUpSources], mr[kMaxModUpSources], shift[kMaxModUpSources];
  double inv[kMaxModUpSources];
  for (int t = 0; t < s; ++t) {
    const SubRing& r = *sq[static_cast<size_t>(start + t)];
    rows[t] = p0Q.Coeffs[static_cast<size_t>(start + t)].data();
    qs[t] = r.Modulus;
    mr[t] = r.MRedConstant;
    inv[t] = 1.0 / static_cast<double>(r.Modulus);
    // Adding floor(D/2) mod q before extension, then subtracting it per target, turns the
    // extension of x into x when x < D - floor(D/2) and into x - D otherwise: the centred value.
    shift[t] = dc.half[static_cast<size_t>(start + t)];
  }

  // Targets: the Q rows outside the digit, then the P rows, in passes of at
  // most kMaxModUpTargets rows.
  const detail::ModUpRowsFn kernel = detail::ModUpKernelRegistry().Chosen().rows;
  detail::ModUpTarget targets[detail::kMaxModUpTargets];
  int m = 0;
  // Targets are buffered and the kernel runs whenever the buffer fills, so each pass repeats the
  // reconstruction of the digit rows; sub is the same floor(D/2), taken back off each output.
  auto add = [&](const SubRing& t, size_t ti, uint64_t* out) {
    targets[m++] = {t.Modulus, t.MRedConstant, C.qoverqimodp[ti].data(), C.vtimesqmodp[ti].data(), true,
                    dc.half[ti], out};
    if (m == detail::kMaxModUpTargets) {
      kernel(s, rows, shift, qs, mr, inv, C, targets, m, N);
      m = 0;
    }
  };
  for (int j = 0; j <= levelQ; ++j) {
    // The digit's own rows are skipped: j jumps to the digit's last row and the loop step moves
    // past it.
    if (j == start) {
      j += s - 1;
      continue;
    }
    add(*sq[static_cast<size_t>(j)], static_cast<size_t>(j), p1Q.Coeffs[static_cast<size_t>(j)].data());
  }
  for (int k = 0; k <= levelP; ++k) {
    // P targets follow all nQ Q entries in the constant tables, hence index nQ + k.
    add(*sp[static_cast<size_t>(k)], static_cast<size_t>(nQ + k), p1P.Coeffs[static_cast<size_t>(k)].data());
  }
  // Flushes the targets left over after the last full pass.
  if (m > 0) kernel(s, rows, shift, qs, mr, inv, C, targets, m, N);
}

}  // namespace pelorin::ring
