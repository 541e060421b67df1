/*
 * Carries polynomials between two RNS bases Q and P and divides one basis out again (ModDown).
 * NewBasisExtender precomputes, for every prefix of each chain, extension constants, ModDown
 * inverses and floor(M/2) residues; ShallowCopy shares them while giving each copy its own
 * scratch. ModUp shifts input by half the source modulus and calls modUpExact, which passes groups
 * of target rows to the kernel picked for the CPU. The portable kernel reconstructs eight
 * coefficients at a time and resolves near-integer float estimates exactly. ModDown extends the
 * second half into scratch and ends in modDownFinish.
 */
#include "pelorin/ring/basis_extension.hpp"
#include "pelorin/ring/detail/basis_extension_kernel.hpp"

#include <algorithm>
#include <utility>

#include "pelorin/ring/modular.hpp"
#include "pelorin/ring/detail/vec_kernels_fast.hpp"
#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/wide.hpp"

namespace pelorin::ring {

using utils::Error;
using utils::Errorf;
using utils::Panic;
using utils::Panicf;
using utils::Result;

namespace {

using SubRings = std::span<const std::shared_ptr<const SubRing>>;

// Level l covers rows 0..l, so valid levels run from 0 to MaxLevel.
void checkLevel(int level, const Ring& r) {
  if (level < 0) Panic("level cannot be negative");
  if (level > r.MaxLevel()) Panic("level cannot be larger than max level");
}

// The operation needs rows 0..level of p, each of at least n words.
void checkRows(const char* op, const char* name, const Poly& p, int level, int n) {
  if (p.Level() < level) {
    Panicf("cannot {}: {} has {} rows, {} needed", op, name, p.Level() + 1, level + 1);
  }
  for (int i = 0; i <= level; ++i) {
    if (p.Coeffs[static_cast<size_t>(i)].size() < static_cast<size_t>(n)) {
      Panicf("cannot {}: row {} of {} has fewer than N={} coefficients", op, i, name, n);
    }
  }
}

// floor(m / 2) mod q for each q of moduli.
std::vector<uint64_t> halfMod(const mpz_class& m, const SubRings& moduli) {
  // For example, m = 15 and q = 4 give floor(15/2) = 7, and 7 mod 4 = 3.
  const mpz_class h = m / 2;
  std::vector<uint64_t> out;
  out.reserve(moduli.size());
  for (const auto& s : moduli) {
    mpz_class r = h % utils::bignum::NewIntU64(s->Modulus);
    out.push_back(utils::bignum::LowU64(r));
  }
  return out;
}

// Exact extension of k source rows into n target rows (kernel of ModUpExact).
// With shift, source row i is read as row + shift[i] (AddScalar folded into
// the reconstruction: the same residues come out); with sub, target row j
// receives CRed(word + t_j - sub[j]) (SubScalar folded into the output).
void modUpExact(const Poly& p1, Poly& p2, const SubRings& src, const SubRings& tgt, int k, int n,
                const ModUpConstants& c, int N, const uint64_t* shift = nullptr, const uint64_t* sub = nullptr) {
  // These per-source arrays have kMaxModUpSources slots, so callers must keep k within that bound.
  const uint64_t* rows[kMaxModUpSources];
  uint64_t qs[kMaxModUpSources], mr[kMaxModUpSources];
  double inv[kMaxModUpSources];
  for (int i = 0; i < k; ++i) {
    rows[i] = p1.Coeffs[static_cast<size_t>(i)].data();
    qs[i] = src[static_cast<size_t>(i)]->Modulus;
    mr[i] = src[static_cast<size_t>(i)]->MRedConstant;
    // The reciprocal of each source modulus, as a double, feeds the floating estimate of the
    // overflow count.
    inv[i] = 1.0 / static_cast<double>(qs[i]);
  }
  // The registry has already chosen one kernel for this CPU; every call uses it.
  const detail::ModUpRowsFn kernel = detail::ModUpKernelRegistry().Chosen().rows;
  detail::ModUpTarget targets[detail::kMaxModUpTargets];
  // Targets are handed over in groups of at most kMaxModUpTargets, the last group holding the
  // remaining n - j0 rows. Each group re-reads all k source rows.
  for (int j0 = 0; j0 < n; j0 += detail::kMaxModUpTargets) {
    const int m = std::min(n - j0, detail::kMaxModUpTargets);
    for (int j = j0; j < j0 + m; ++j) {
      const auto jj = static_cast<size_t>(j);
      const SubRing& t = *tgt[jj];
      // A slot receives target row j's modulus, Montgomery constant, both constant rows, the
      // subtract flag and value, and row j of p2 as output. sub is indexed by absolute target row,
      // not by slot.
      targets[j - j0] = {t.Modulus, t.MRedConstant, c.qoverqimodp[jj].data(), c.vtimesqmodp[jj].data(),
                         sub != nullptr, sub != nullptr ? sub[j] : 0, p2.Coeffs[jj].data()};
    }
    kernel(k, rows, shift, qs, mr, inv, c, targets, m, N);
  }
}

// Last step of every ModDown: out_i = (p1_i - ext_i) * inv_i mod q_i for the
// rows 0..level, where ext is p1's other half extended to this basis.
void modDownFinish(const SubRings& rings, int level, const std::vector<uint64_t>& inv, const Poly& ext,
                   const Poly& p1, Poly& out, int N) {
  // inv[row] is P^-1 mod q in Montgomery form, and passing q - inv negates it, so the kernel's
  // subtract-then-multiply yields (p1 - ext) * P^-1.
  for (int i = 0; i <= level; ++i) {
    const auto row = static_cast<size_t>(i);
    const SubRing& s = *rings[row];
    // MRed(2q + ext - p1, q - c) with c the Montgomery form of P^-1 gives
    // (p1 - ext) * P^-1; ext may be a lazy transform's word below 8q.
    detail::MontgomeryKernelRegistry().Chosen().reducesubthenmulscalarmontgomery(
        ext.Coeffs[row].data(), p1.Coeffs[row].data(), s.Modulus - inv[row], out.Coeffs[row].data(),
        static_cast<size_t>(N), s.Modulus, s.MRedConstant);
  }
}

}  // namespace

namespace detail {

// Settles whether the overflow count of one lane is near or near - 1. It compares sum y_i *
// (S/s_i) with near * S as multi-word integers; the result is near exactly when the sum is at
// least near * S. Carries beyond W words run into the spare words, and t takes W + 1 words.
unsigned exactEstimate(int k, const ModUpBlock& b, int lane, const ModUpConstants& c, unsigned near) {
  const int W = c.exactWords;
  uint64_t acc[kMaxModUpSources + 2] = {};
  for (int i = 0; i < k; ++i) {
    const uint64_t y = b.y[i][lane];
    const uint64_t* B = c.exactSOverSi.data() + static_cast<size_t>(i) * static_cast<size_t>(W);
    uint64_t carry = 0;
    for (int w = 0; w < W; ++w) {
      const utils::U128 p = utils::Mul64(y, B[w]);
      uint64_t c1 = 0, c2 = 0;
      const uint64_t s1 = utils::Add64(acc[w], p.lo, 0, &c1);
      acc[w] = utils::Add64(s1, carry, 0, &c2);
      carry = p.hi + c1 + c2;
    }
    for (int w = W; carry != 0 && w < kMaxModUpSources + 2; ++w) {
      uint64_t c1 = 0;
      acc[w] = utils::Add64(acc[w], carry, 0, &c1);
      carry = c1;
    }
  }
  // t = near * S, then compare acc with t from the top word.
  uint64_t t[kMaxModUpSources + 2] = {};
  uint64_t carry = 0;
  for (int w = 0; w < W; ++w) {
    const utils::U128 p = utils::Mul64(near, c.exactS[static_cast<size_t>(w)]);
    uint64_t c1 = 0;
    t[w] = utils::Add64(p.lo, carry, 0, &c1);
    carry = p.hi + c1;
  }
  t[W] = carry;
  for (int w = kMaxModUpSources + 1; w >= 0; --w) {
    if (acc[w] != t[w]) return acc[w] > t[w] ? near : near - 1;
  }
  return near;
}

// For the 8 coefficients starting at x, y_i = (r + shift) * (S/s_i)^-1 mod s_i via MRed with the
// Montgomery-form constant. Then sum y_i * (S/s_i) = value + v*S, where v is the floor of sum
// y_i/s_i, and acc approximates that sum. Inside kEstimateBand of an integer the double could fall
// on the wrong side, so exactEstimate decides. v is capped at k, the last index of vtimesqmodp.
void reconstructRNSCentered(int k, const uint64_t* const* rows, const uint64_t* shift, const uint64_t* moduli,
                      const uint64_t* mredConstants, const double* inverses, const ModUpConstants& c, int x,
                      ModUpBlock& b) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < k; ++i) {
    const uint64_t q = moduli[i], qInv = mredConstants[i], w = c.qoverqiinvqi[static_cast<size_t>(i)];
    const uint64_t sh = shift != nullptr ? shift[i] : 0;
    const uint64_t* r = rows[i] + x;
    const double qd = inverses[i];
    uint64_t* y = b.y[i];
    for (int l = 0; l < 8; ++l) {
      y[l] = MRed(r[l] + sh, w, q, qInv);
      acc[l] += static_cast<double>(static_cast<int64_t>(y[l])) * qd;  // y < 2^63
    }
  }
  for (int l = 0; l < 8; ++l) {
    // acc is within 2^-42 of the exact sum, which lies in [0, k).
    // acc >= 0 and below k + 1, so truncation is the floor and fits.
    const unsigned fl = static_cast<unsigned>(acc[l]);
    const double frac = acc[l] - static_cast<double>(fl);
    if (frac >= kEstimateBand && frac <= 1.0 - kEstimateBand) {
      b.v[l] = fl;
    } else {
      b.v[l] = exactEstimate(k, b, l, c, frac < 0.5 ? fl : fl + 1);
    }
    b.v[l] = std::min(b.v[l], static_cast<unsigned>(k));
  }
}

// Accumulates sum y_i * w_i per lane as a 128-bit hi:lo pair. Here w_i is (S/s_i) mod t in
// Montgomery form, so one Montgomery reduction leaves sum y_i * (S/s_i) mod t without converting
// back. Adding t keeps the difference from going below zero, and vtimesqmodp[v] takes off v*S.
// Only the subtracting path reduces with CRed; the other writes the word as computed.
void multSum(int k, const ModUpBlock& b, uint64_t t, uint64_t mredConstant, const uint64_t* qoverqimodp,
                  const uint64_t* vtimesqmodp, bool subtract, uint64_t sub, uint64_t* out, int c) {
  uint64_t hi[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t lo[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < k; ++i) {
    const uint64_t w = qoverqimodp[i];
    const uint64_t* y = b.y[i];
    for (int l = 0; l < 8; ++l) {
      const utils::U128 p = utils::Mul64(y[l], w);
      const uint64_t s = lo[l] + p.lo;
      hi[l] += p.hi + (s < p.lo ? 1 : 0);
      lo[l] = s;
    }
  }
  // Montgomery reduction of A = hi*2^64 + lo, plus t and (-v*S) mod t.
  if (subtract) {
    const uint64_t ts = t - sub;
    for (int l = 0; l < 8; ++l) {
      const uint64_t T = utils::MulHi64(lo[l] * mredConstant, t);
      out[c + l] = CRed(hi[l] - T + t + vtimesqmodp[b.v[l]] + ts, t);
    }
  } else {
    for (int l = 0; l < 8; ++l) {
      const uint64_t T = utils::MulHi64(lo[l] * mredConstant, t);
      out[c + l] = hi[l] - T + t + vtimesqmodp[b.v[l]];
    }
  }
}

namespace {

// Reads source rows eight words at a time, so N must be a multiple of 8. Each group is
// reconstructed once and then summed into every target row.
void modUpRowsPortable(int k, const uint64_t* const* rows, const uint64_t* shift, const uint64_t* moduli,
                       const uint64_t* mredConstants, const double* inverses, const ModUpConstants& c,
                       const ModUpTarget* targets, int n, int N) {
  ModUpBlock b;
  for (int x = 0; x < N; x += 8) {
    reconstructRNSCentered(k, rows, shift, moduli, mredConstants, inverses, c, x, b);
    for (int j = 0; j < n; ++j) {
      const ModUpTarget& t = targets[j];
      multSum(k, b, t.t, t.mredConstant, t.qoverqimodp, t.vtimesqmodp, t.subtract, t.sub, t.out, x);
    }
  }
}

constexpr ModUpKernel kPortableModUp{"portable", modUpRowsPortable};

}  // namespace

const ModUpKernel& PortableModUpKernel() { return kPortableModUp; }

// Built once on first use; the AVX-512 kernel is listed together with the CPU features it
// requires, next to the portable kernel.
const ModUpKernelRegistryT& ModUpKernelRegistry() {
  static const ModUpKernelRegistryT r({{&kPortableModUp}, {Avx512ModUpKernel(), utils::kCpuAvx512F | utils::kCpuAvx512DQ}},
                                      utils::Cpu());
  return r;
}

}  // namespace detail

// Builds the constants for extending from the source moduli s_0..s_{k-1} to each target t_j, plus
// S and each S/s_i as W 64-bit words for the exact path.
ModUpConstants GenModUpConstants(std::span<const uint64_t> source, std::span<const uint64_t> target) {
  const size_t k = source.size(), n = target.size();
  ModUpConstants c;
  c.qoverqiinvqi.resize(k);
  c.qoverqimodp.assign(n, std::vector<uint64_t>(k));
  c.vtimesqmodp.assign(n, std::vector<uint64_t>(k + 1));

  // (S/s_i)^-1 mod s_i, Montgomery form: the product of the other moduli in
  // Montgomery form, then Fermat's inverse.
  for (size_t i = 0; i < k; ++i) {
    const uint64_t qi = source[i];
    const BRedConstantT u = GenBRedConstant(qi);
    const uint64_t m = GenMRedConstant(qi);
    // Multiplying Montgomery forms with MRed keeps the product in Montgomery form, starting from
    // MForm(1). The power qi - 2 then gives the inverse by Fermat's theorem, which needs qi prime.
    uint64_t acc = MForm(1, qi, u);
    for (size_t j = 0; j < k; ++j) {
      if (j != i) acc = MRed(acc, MForm(source[j], qi, u), qi, m);
    }
    c.qoverqiinvqi[i] = ModexpMontgomery(acc, static_cast<int64_t>(qi - 2), qi, m, u);
  }

  for (size_t j = 0; j < n; ++j) {
    const uint64_t tj = target[j];
    const BRedConstantT u = GenBRedConstant(tj);
    const uint64_t m = GenMRedConstant(tj);
    // (S/s_i) mod t_j in ordinary form, then its Montgomery form.
    for (size_t i = 0; i < k; ++i) {
      // acc starts as a plain 1, and each MRed with a Montgomery-form factor multiplies by the
      // plain modulus, so the product stays in ordinary form until the final MForm.
      uint64_t acc = 1;
      for (size_t l = 0; l < k; ++l) {
        if (l != i) acc = MRed(acc, MForm(source[l], tj, u), tj, m);
      }
      c.qoverqimodp[j][i] = MForm(acc, tj, u);
    }
    // d = S mod t_j; entry v = (-v*S) mod t_j.
    uint64_t d = 1;
    for (size_t l = 0; l < k; ++l) d = MRed(d, MForm(source[l], tj, u), tj, m);
    c.vtimesqmodp[j][0] = 0;
    // Entry v is built as v*(t_j - d) mod t_j, one step at a time. For example, t = 7 and d = 3
    // give 0, 4, 1, 5.
    for (size_t v = 1; v <= k; ++v) c.vtimesqmodp[j][v] = CRed(c.vtimesqmodp[j][v - 1] + (tj - d), tj);
  }
  // Multi-word S and S/s_i for the exact resolution of the estimate.
  mpz_class S = 1;
  for (uint64_t s : source) S *= utils::bignum::NewIntU64(s);
  // The number of 64-bit words holding S; for example, three 60-bit moduli give a 180-bit S and W
  // = 3.
  const int W = static_cast<int>((mpz_sizeinbase(S.get_mpz_t(), 2) + 63) / 64);
  c.exactWords = W;
  auto words = [W](const mpz_class& z, uint64_t* out) {
    size_t count = 0;
    std::fill(out, out + W, uint64_t{0});
    // mpz_export writes only as many words as the number needs, least significant first, so the
    // buffer is zero-filled beforehand.
    mpz_export(out, &count, -1, sizeof(uint64_t), 0, 0, z.get_mpz_t());
  };
  c.exactS.resize(static_cast<size_t>(W));
  words(S, c.exactS.data());
  c.exactSOverSi.resize(k * static_cast<size_t>(W));
  for (size_t i = 0; i < k; ++i) {
    words(S / utils::bignum::NewIntU64(source[i]), c.exactSOverSi.data() + i * static_cast<size_t>(W));
  }
  return c;
}

// Extends plain residues with no half-modulus shift. k comes from the size of c, not from ringS's
// level, and must not exceed the moduli of ringS.
void ModUpExact(const Poly& p1, Poly& p2, const Ring& ringS, const Ring& ringT, const ModUpConstants& c) {
  const int k = static_cast<int>(c.qoverqiinvqi.size());
  const int n = ringT.Level() + 1;
  if (k < 1 || k > kMaxModUpSources || k > ringS.ModuliChainLength()) {
    Panicf("cannot ModUpExact: {} source moduli (1 to {} supported)", k, kMaxModUpSources);
  }
  if (c.qoverqimodp.size() < static_cast<size_t>(n) || c.vtimesqmodp.size() < static_cast<size_t>(n)) {
    Panicf("cannot ModUpExact: constants for {} targets, {} needed", c.qoverqimodp.size(), n);
  }
  const int N = ringS.N();
  if (ringT.N() != N) Panicf("cannot ModUpExact: ring degrees differ ({} and {})", N, ringT.N());
  checkRows("ModUpExact", "p1", p1, k - 1, N);
  checkRows("ModUpExact", "p2", p2, n - 1, N);
  modUpExact(p1, p2, ringS.SubRings(), ringT.SubRings(), k, n, c, N);
}

// out[l][j] is (p_0 * ... * p_l)^-1 mod q_j in Montgomery form. Each prefix multiplies the
// previous one by one more Fermat inverse, so the entry at levelP divides by the P of that level.
std::vector<std::vector<uint64_t>> genmodDownConstants(const Ring& target, const Ring& source) {
  const auto& t = target.SubRings();
  const auto& s = source.SubRings();
  std::vector<std::vector<uint64_t>> out(s.size(), std::vector<uint64_t>(t.size()));
  for (size_t l = 0; l < s.size(); ++l) {
    const uint64_t pl = s[l]->Modulus;
    for (size_t j = 0; j < t.size(); ++j) {
      const SubRing& sj = *t[j];
      const uint64_t qj = sj.Modulus;
      const uint64_t c = MForm(ModExp(pl, qj - 2, qj), qj, sj.BRedConstant);
      out[l][j] = l == 0 ? c : MRed(out[l - 1][j], c, qj, sj.MRedConstant);
    }
  }
  return out;
}

// Rejects empty chains, chains longer than kMaxModUpSources, unequal degrees and any modulus
// present in both rings. A shared modulus has no inverse modulo itself.
Result<BasisExtender> NewBasisExtender(const Ring& ringQ, const Ring& ringP) {
  const int nQ = ringQ.ModuliChainLength(), nP = ringP.ModuliChainLength();
  if (nQ == 0 || nP == 0) return Errorf("cannot NewBasisExtender: ringQ and ringP must both have moduli");
  if (nQ > kMaxModUpSources) {
    return Errorf("cannot NewBasisExtender: ringQ has {} moduli, at most {} are supported", nQ, kMaxModUpSources);
  }
  if (nP > kMaxModUpSources) {
    return Errorf("cannot NewBasisExtender: ringP has {} moduli, at most {} are supported", nP, kMaxModUpSources);
  }
  if (ringQ.N() != ringP.N()) {
    return Errorf("cannot NewBasisExtender: ringQ and ringP have different degrees ({} and {})", ringQ.N(), ringP.N());
  }
  const std::vector<uint64_t> Q = ringQ.ModuliChain(), P = ringP.ModuliChain();
  for (uint64_t q : Q) {
    if (std::find(P.begin(), P.end(), q) != P.end()) {
      return Errorf("cannot NewBasisExtender: modulus {} is in both ringQ and ringP", q);
    }
  }

  auto c = std::make_shared<BasisExtender::Constants>();
  c->constantsQtoP.reserve(Q.size());
  // One constant set per prefix length l + 1 of Q, so an input at level l uses entry l.
  for (size_t l = 0; l < Q.size(); ++l) {
    c->constantsQtoP.push_back(GenModUpConstants(std::span(Q).first(l + 1), P));
  }
  c->constantsPtoQ.reserve(P.size());
  for (size_t l = 0; l < P.size(); ++l) {
    c->constantsPtoQ.push_back(GenModUpConstants(std::span(P).first(l + 1), Q));
  }
  c->modDownConstantsPtoQ = genmodDownConstants(ringQ, ringP);
  c->modDownConstantsQtoP = genmodDownConstants(ringP, ringQ);
  // The floor(M/2) tables are indexed by the level of the source modulus M, and each holds
  // residues for every modulus of the target ring.
  for (size_t l = 0; l < Q.size(); ++l) {
    const mpz_class& m = ringQ.ModulusAtLevel()[l];
    c->halfQModQ.push_back(halfMod(m, ringQ.SubRings()));
    c->halfQModP.push_back(halfMod(m, ringP.SubRings()));
  }
  for (size_t l = 0; l < P.size(); ++l) {
    const mpz_class& m = ringP.ModulusAtLevel()[l];
    c->halfPModP.push_back(halfMod(m, ringP.SubRings()));
    c->halfPModQ.push_back(halfMod(m, ringQ.SubRings()));
  }

  BasisExtender be;
  be.ringQ = ringQ;
  be.ringP = ringP;
  be.constants = std::move(c);
  // Scratch over the whole chains, so that any level the checks accept fits.
  be.buffQ = Poly(ringQ.N(), ringQ.MaxLevel());
  be.buffP = Poly(ringP.N(), ringP.MaxLevel());
  return be;
}

// The constants are shared through the pointer, but scratch is allocated anew, so two copies never
// write into the same buffQ or buffP.
BasisExtender BasisExtender::ShallowCopy() const {
  BasisExtender be;
  be.ringQ = ringQ;
  be.ringP = ringP;
  be.constants = constants;
  be.buffQ = Poly(ringQ.N(), ringQ.MaxLevel());
  be.buffP = Poly(ringP.N(), ringP.MaxLevel());
  return be;
}

std::optional<BasisExtender> ShallowCopy(const std::optional<BasisExtender>& be) {
  if (!be) return std::nullopt;
  return be->ShallowCopy();
}

// The constant set and both half tables are picked by levelQ, the level of the source basis.
void BasisExtender::ModUpQtoP(int levelQ, int levelP, const Poly& polQ, Poly& polP) {
  checkLevel(levelQ, ringQ);
  checkLevel(levelP, ringP);
  const int N = ringQ.N();
  checkRows("ModUpQtoP", "polQ", polQ, levelQ, N);
  checkRows("ModUpQtoP", "polP", polP, levelP, N);
  const SubRings& sq = ringQ.SubRings();
  const SubRings& sp = ringP.SubRings();
  const auto& hQ = constants->halfQModQ[static_cast<size_t>(levelQ)];
  const auto& hP = constants->halfQModP[static_cast<size_t>(levelQ)];

  // x + floor(Q/2) extended exactly, then floor(Q/2) taken off again; both
  // shifts are folded into the extension kernel.
  modUpExact(polQ, polP, sq, sp, levelQ + 1, levelP + 1, constants->constantsQtoP[static_cast<size_t>(levelQ)], N,
             hQ.data(), hP.data());
}

void BasisExtender::ModUpPtoQ(int levelP, int levelQ, const Poly& polP, Poly& polQ) {
  checkLevel(levelP, ringP);
  checkLevel(levelQ, ringQ);
  const int N = ringQ.N();
  checkRows("ModUpPtoQ", "polP", polP, levelP, N);
  checkRows("ModUpPtoQ", "polQ", polQ, levelQ, N);
  const SubRings& sq = ringQ.SubRings();
  const SubRings& sp = ringP.SubRings();
  const auto& hP = constants->halfPModP[static_cast<size_t>(levelP)];
  const auto& hQ = constants->halfPModQ[static_cast<size_t>(levelP)];

  modUpExact(polP, polQ, sp, sq, levelP + 1, levelQ + 1, constants->constantsPtoQ[static_cast<size_t>(levelP)], N,
             hP.data(), hQ.data());
}

// Extends p1P into buffQ, overwriting it, then computes (p1Q - ext) * P^-1, where P is the product
// of the moduli up to levelP.
void BasisExtender::ModDownQPtoQ(int levelQ, int levelP, const Poly& p1Q, const Poly& p1P, Poly& p2Q) {
  checkLevel(levelQ, ringQ);
  checkLevel(levelP, ringP);
  const int N = ringQ.N();
  checkRows("ModDownQPtoQ", "p1Q", p1Q, levelQ, N);
  checkRows("ModDownQPtoQ", "p1P", p1P, levelP, N);
  checkRows("ModDownQPtoQ", "p2Q", p2Q, levelQ, N);

  ModUpPtoQ(levelP, levelQ, p1P, buffQ);
  modDownFinish(ringQ.SubRings(), levelQ, constants->modDownConstantsPtoQ[static_cast<size_t>(levelP)], buffQ, p1Q,
                p2Q, N);
}

// Inputs and output are in the NTT domain. p1P goes back to coefficients in buffP, is extended
// into buffQ, and each Q row is transformed forward again before the finishing step.
void BasisExtender::ModDownQPtoQNTT(int levelQ, int levelP, const Poly& p1Q, const Poly& p1P, Poly& p2Q) {
  checkLevel(levelQ, ringQ);
  checkLevel(levelP, ringP);
  const int N = ringQ.N();
  checkRows("ModDownQPtoQNTT", "p1Q", p1Q, levelQ, N);
  checkRows("ModDownQPtoQNTT", "p1P", p1P, levelP, N);
  checkRows("ModDownQPtoQNTT", "p2Q", p2Q, levelQ, N);

  const SubRings& sq = ringQ.SubRings();
  const SubRings& sp = ringP.SubRings();
  for (int i = 0; i <= levelP; ++i) {
    sp[static_cast<size_t>(i)]->INTTLazy(p1P.Row(i), buffP.Row(i));
  }
  ModUpPtoQ(levelP, levelQ, buffP, buffQ);
  for (int i = 0; i <= levelQ; ++i) {
    const SubRing& s = *sq[static_cast<size_t>(i)];
    // The lazy transform leaves words below 8q (conjugate-invariant rings);
    // the last step brings them below 4q before adding 2q, which could pass
    // 2^64 otherwise for q above 2^60.6.
    s.NTTLazy(buffQ.Row(i), buffQ.Row(i));
  }
  modDownFinish(sq, levelQ, constants->modDownConstantsPtoQ[static_cast<size_t>(levelP)], buffQ, p1Q, p2Q, N);
}

// The mirror of ModDownQPtoQ: the Q part is extended into buffP, and the result is (p1P - ext) *
// Q^-1 at levelQ's prefix product.
void BasisExtender::ModDownQPtoP(int levelQ, int levelP, const Poly& p1Q, const Poly& p1P, Poly& p2P) {
  checkLevel(levelP, ringP);
  checkLevel(levelQ, ringQ);
  const int N = ringP.N();
  checkRows("ModDownQPtoP", "p1Q", p1Q, levelQ, N);
  checkRows("ModDownQPtoP", "p1P", p1P, levelP, N);
  checkRows("ModDownQPtoP", "p2P", p2P, levelP, N);

  ModUpQtoP(levelQ, levelP, p1Q, buffP);
  modDownFinish(ringP.SubRings(), levelP, constants->modDownConstantsQtoP[static_cast<size_t>(levelQ)], buffP, p1P,
                p2P, N);
}

}  // namespace pelorin::ring
