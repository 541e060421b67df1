// Gadget products, decomposition and division by P.
//
// Products are lazy Montgomery products (words in [0, 2q)) accumulated
// without reduction for at most mQ (mP) digits, mQ = floor(QiOverflowMargin / 2);
// a Reduce follows every mQ-th digit and once after the last digit unless the
// last digit was itself followed by one, so the result is always fully
// reduced and its words do not depend on where the intermediate reductions
// fell.
#include <algorithm>
#include <utility>

#include "pelorin/core/rlwe/evaluator.hpp"
#include "pelorin/ring/row_ops.hpp"

namespace pelorin::core::rlwe {

using utils::Errorf;
using utils::Panic;
using utils::Panicf;

namespace {

// How many lazy Montgomery products may be summed before a Reduce: the margin halved and rounded
// down, but at least 1. For example, a margin of 7 gives 3 and a margin of 2 gives 1.
int64_t halfMargin(int64_t m) {
  // A margin of 1 (or a degenerate 0) would halve to 0: reduce at every digit.
  const int64_t h = m >> 1;
  return h < 1 ? 1 : h;
}

// Number of RNS digits. Without P (levelP < 0) there is one digit per Q modulus. Otherwise it is
// ceil((levelQ+1)/(levelP+1)), each digit covering levelP+1 Q moduli. For example, levelQ=5 and
// levelP=1 give 7/2 = 3 digits: moduli 0-1, 2-3 and 4-5. levelQ=4 gives 6/2 = 3, and the last
// digit holds one modulus.
int rnsDigitCount(int levelQ, int levelP) {
  if (levelP < 0) return levelQ + 1;
  return (levelQ + 1 + levelP) / (levelP + 1);
}

}  // namespace

// Digit i covers the Q moduli [nbPi*i, nbPi*i+nbPi). The decomposer writes it in coefficient form
// from c2InvNTT. Rows inside that range are copied from c2NTT rather than transformed, and every
// other Q row and the P part are transformed in place. c2NTT and c2InvNTT must be the two forms of
// the same polynomial.
void Evaluator::DecomposeSingleNTT(int levelQ, int levelP, int nbPi, int i, const ring::Poly& c2NTT,
                                   const ring::Poly& c2InvNTT, ring::Poly& c2QiQ, ring::Poly& c2QiP) {
  const ring::Ring rQ = params_.RingQ()->AtLevel(levelQ);
  decomposer_->DecomposeAndSplit(levelQ, levelP, nbPi, i, c2InvNTT, c2QiQ, c2QiP);
  // On the last digit hi may exceed levelQ+1; the loop bound keeps x at or below levelQ. For
  // example, nbPi=2 and i=1 select rows 2 and 3.
  const int lo = nbPi * i, hi = nbPi * i + nbPi;
  for (int x = 0; x <= levelQ; ++x) {
    if (x >= lo && x < hi) {
      std::copy(c2NTT.Coeffs[static_cast<size_t>(x)].begin(), c2NTT.Coeffs[static_cast<size_t>(x)].end(),
                c2QiQ.Coeffs[static_cast<size_t>(x)].begin());
    } else {
      rQ.SubRings()[static_cast<size_t>(x)]->NTT(c2QiQ.Row(x), c2QiQ.Row(x));
    }
  }
  if (levelP >= 0) {
    // A P part is requested but the parameters carry no P ring.
    if (!params_.RingP()) Panic("cannot DecomposeSingleNTT: parameters have no P moduli");
    params_.RingP()->AtLevel(levelP).NTT(c2QiP, c2QiP);
  }
}

namespace {
// The NTT and the coefficient form of c: c itself and its transform into inv.
std::pair<const ring::Poly*, const ring::Poly*> bothForms(const ring::Ring& rQ, const ring::Poly& c, bool isNTT,
                                                          ring::Poly& inv) {
  // Returns (NTT form, coefficient form). One of them is c itself and the other is inv, which is
  // overwritten, so inv must not be c.
  if (isNTT) {
    rQ.INTT(c, inv);
    return {&c, &inv};
  }
  rQ.NTT(c, inv);
  return {&inv, &c};
}
}  // namespace

void Evaluator::DecomposeNTT(int levelQ, int levelP, int nbPi, const ring::Poly& c2, bool c2IsNTT,
                             std::span<ringqp::Poly> decompQP) {
  const ring::Ring rQ = params_.RingQ()->AtLevel(levelQ);
  // otherDomain is evaluator scratch that other operations also overwrite, so its contents last
  // only for this call.
  ring::Poly& inv = otherDomain();
  const auto [nttForm, coeffForm] = bothForms(rQ, c2, c2IsNTT, inv);
  // nbPi <= 0 means one digit per Q modulus, and nbPi is then passed to DecomposeSingleNTT as 1.
  // For example, levelQ=4 and nbPi=2 give (4+2)/2 = 3 digits. Buffers beyond count are left
  // untouched.
  const int count = nbPi > 0 ? (levelQ + nbPi) / nbPi : levelQ + 1;
  if (static_cast<int>(decompQP.size()) < count)
    Panicf("cannot DecomposeNTT: {} digit buffers for {} digits", decompQP.size(), count);
  for (int i = 0; i < count; ++i) {
    ringqp::Poly& d = decompQP[static_cast<size_t>(i)];
    DecomposeSingleNTT(levelQ, levelP, std::max(nbPi, 1), i, *nttForm, *coeffForm, d.Q, d.P);
  }
}

// Accumulates digit i (over Q and P) times entry (i, 0) into the pair, with
// the reduction cadence of the margins (step after digit h, finish after the
// last one); the row-wise products of the other paths use the cadence alone.
namespace {
// The four accumulators hold the product pair split into Q and P parts. rP is null when there are
// no P moduli, and then the P parts are never touched.
struct Acc {
  const ring::Ring& rQ;
  const ring::Ring* rP;
  ring::Poly &q0, &p0, &q1, &p1;
  int64_t mQ, mP;

  void add(int i, const ringqp::Poly& d, const VectorQP& e) const {
    const ringqp::Poly& g0 = e[0];
    const ringqp::Poly& g1 = e[1];
    // The first digit overwrites the accumulators, so they need no clearing beforehand; later
    // digits add onto them lazily.
    if (i == 0) {
      rQ.MulCoeffsMontgomeryLazy(g0.Q, d.Q, q0);
      rQ.MulCoeffsMontgomeryLazy(g1.Q, d.Q, q1);
      if (rP) {
        rP->MulCoeffsMontgomeryLazy(g0.P, d.P, p0);
        rP->MulCoeffsMontgomeryLazy(g1.P, d.P, p1);
      }
    } else {
      rQ.MulCoeffsMontgomeryLazyThenAddLazy(g0.Q, d.Q, q0);
      rQ.MulCoeffsMontgomeryLazyThenAddLazy(g1.Q, d.Q, q1);
      if (rP) {
        rP->MulCoeffsMontgomeryLazyThenAddLazy(g0.P, d.P, p0);
        rP->MulCoeffsMontgomeryLazyThenAddLazy(g1.P, d.P, p1);
      }
    }
    step(i);
  }
  // Reduces after digit h whenever h is the last of a block of m. For example, with mQ=3 it
  // reduces after digits 2, 5 and 8.
  void step(int64_t h) const {
    if (h % mQ == mQ - 1) {
      rQ.Reduce(q0, q0);
      rQ.Reduce(q1, q1);
    }
    if (rP && h % mP == mP - 1) {
      rP->Reduce(p0, p0);
      rP->Reduce(p1, p1);
    }
  }
  // Skips the final Reduce only when count is a multiple of m, because step already reduced after
  // the last digit. For example, with mQ=3, count=6 reduces after digits 2 and 5 and skips finish,
  // while count=7 reduces once more here.
  void finish(int64_t count) const {
    if (count % mQ != 0) {
      rQ.Reduce(q0, q0);
      rQ.Reduce(q1, q1);
    }
    if (rP && count % mP != 0) {
      rP->Reduce(p0, p0);
      rP->Reduce(p1, p1);
    }
  }
};
}  // namespace

// The path taken when the key has at least two P moduli. Each of the count digits spans levelP+1 Q
// moduli and is multiplied, row by row in the NTT domain, with column 0 of gadget row i. RingP is
// used without a null check, so a P ring is required here.
void Evaluator::multiplePLazy(int levelQ, const ring::Poly& cx, bool isNTT, const GadgetCiphertext& g,
                              ring::Poly& q0, ring::Poly& p0, ring::Poly& q1, ring::Poly& p1) {
  const int levelP = g.LevelP();
  const ring::Ring rQ = params_.RingQ()->AtLevel(levelQ);
  const ring::Ring rP = params_.RingP()->AtLevel(levelP);
  ring::Poly& inv = otherDomain();
  const auto [nttForm, coeffForm] = bothForms(rQ, cx, isNTT, inv);
  const int count = rnsDigitCount(levelQ, levelP);
  const int nbPi = levelP + 1;
  const Acc acc{rQ, &rP, q0, p0, q1, p1, halfMargin(params_.QiOverflowMargin(levelQ)),
                halfMargin(params_.PiOverflowMargin(levelP))};
  ringqp::Poly& d = gadgetDigit();
  // Row products of one digit: the digit's own rows are read from the NTT
  // form of the input, the others are transformed lazily in place (words
  // below 8q; with keys below q the lazy products stay below 2q).
  auto rowProducts = [](const ring::SubRing& s, std::span<const uint64_t> digit, const ringqp::Poly& g0,
                        const ringqp::Poly& g1, bool first, bool isP, int row, ring::Poly& a0, ring::Poly& a1) {
    // The same lambda serves both the Q rows and the P rows; isP picks which half of each key
    // entry is read.
    const auto& k0 = isP ? g0.P : g0.Q;
    const auto& k1 = isP ? g1.P : g1.Q;
    if (first) {
      s.MulCoeffsMontgomeryLazy(k0.Row(row), digit, a0.Row(row));
      s.MulCoeffsMontgomeryLazy(k1.Row(row), digit, a1.Row(row));
    } else {
      s.MulCoeffsMontgomeryLazyThenAddLazy(k0.Row(row), digit, a0.Row(row));
      s.MulCoeffsMontgomeryLazyThenAddLazy(k1.Row(row), digit, a1.Row(row));
    }
  };
  for (int i = 0; i < count; ++i) {
    // The decomposer reads the coefficient form. Its output in d is overwritten for every digit,
    // and the lazy NTT below is then applied to it in place.
    decomposer_->DecomposeAndSplit(levelQ, levelP, nbPi, i, *coeffForm, d.Q, d.P);
    const VectorQP& e = g.Value[static_cast<size_t>(i)][0];
    const int lo = nbPi * i, hi = nbPi * i + nbPi;
    for (int x = 0; x <= levelQ; ++x) {
      const ring::SubRing& s = *rQ.SubRings()[static_cast<size_t>(x)];
      std::span<const uint64_t> digit;
      if (x >= lo && x < hi) {
        digit = nttForm->Row(x);
      } else {
        s.NTTLazy(d.Q.Row(x), d.Q.Row(x));
        digit = d.Q.Row(x);
      }
      rowProducts(s, digit, e[0], e[1], i == 0, false, x, q0, q1);
    }
    // P rows never overlap the digit's own Q moduli, so every P row is transformed.
    for (int x = 0; x <= levelP; ++x) {
      const ring::SubRing& s = *rP.SubRings()[static_cast<size_t>(x)];
      s.NTTLazy(d.P.Row(x), d.P.Row(x));
      rowProducts(s, d.P.Row(x), e[0], e[1], i == 0, true, x, p0, p1);
    }
    // The cadence counts whole digits: the Q and P rows of digit i form one product in the
    // overflow budget.
    acc.step(i);
  }
  acc.finish(count);
}

// The path taken when the key has zero or one P modulus. With BaseTwoDecomposition w = 0 there is
// one RNS digit per Q modulus. Otherwise each Q row i is further cut into row.size() chunks of w
// bits. Each chunk is a single coefficient row, which is lazily transformed into every Q and P
// subring before being multiplied.
void Evaluator::singlePAndBitDecompLazy(int levelQ, const ring::Poly& cx, bool isNTT, const GadgetCiphertext& g,
                                        ring::Poly& q0, ring::Poly& p0, ring::Poly& q1, ring::Poly& p1) {
  const int levelP = g.LevelP();
  const ring::Ring rQ = params_.RingQ()->AtLevel(levelQ);
  std::optional<ring::Ring> rP;
  if (levelP >= 0) rP = params_.RingP()->AtLevel(levelP);
  ring::Poly& inv = otherDomain();
  const ring::Poly* coeffForm = &cx;
  if (isNTT) {
    rQ.INTT(cx, inv);
    coeffForm = &inv;
  }
  const int64_t w = g.BaseTwoDecomposition;
  // A shift of a 64-bit word by 64 is undefined, so w >= 64 takes the all-ones mask directly. For
  // example, w=16 gives 0xFFFF.
  const uint64_t mask = w >= 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
  // When there is no P, mP is set to 1 only to fill the field; it is never read, because rP is
  // null.
  const Acc acc{rQ, rP ? &*rP : nullptr, q0, p0, q1, p1, halfMargin(params_.QiOverflowMargin(levelQ)),
                levelP >= 0 ? halfMargin(params_.PiOverflowMargin(levelP)) : 1};
  ringqp::Poly& c2QP = gadgetDigit();
  // Row 0 of the digit's Q part is borrowed as the one-row buffer for a chunk. cwNTT receives each
  // per-modulus transform, so the source rows are never overwritten by the NTT.
  std::span<uint64_t> cw = c2QP.Q.Row(0);
  std::span<uint64_t> cwNTT = bitDigitNTT();
  int64_t h = 0;
  for (int i = 0; i <= levelQ; ++i) {
    // With w = 0 the digit of modulus i is decomposed once and reused for every column j of row i.
    if (w == 0) decomposer_->DecomposeAndSplit(levelQ, levelP, 1, i, *coeffForm, c2QP.Q, c2QP.P);
    const auto& row = g.Value[static_cast<size_t>(i)];
    const int cols = static_cast<int>(row.size());
    for (int j = 0; j < cols; ++j) {
      if (w != 0) {
        // Chunk j of row i is taken by MaskVec with shift w*j, capped at 64. For example, w=16 and
        // j=3 give shift 48.
        const int64_t shift = w * j;
        ring::MaskVec(coeffForm->Row(i), shift >= 64 ? 64 : static_cast<int>(shift), mask, cw);
      }
      const ringqp::Poly& g0 = row[static_cast<size_t>(j)][0];
      const ringqp::Poly& g1 = row[static_cast<size_t>(j)][1];
      // Only the very first product of the whole double loop initialises the accumulators.
      const bool first = i == 0 && j == 0;
      for (int k = 0; k <= levelQ; ++k) {
        const ring::SubRing& s = *rQ.SubRings()[static_cast<size_t>(k)];
        // With w != 0 the same chunk is transformed for every modulus; otherwise row k of the
        // decomposed digit is used.
        s.NTTLazy(w != 0 ? std::span<const uint64_t>(cw) : c2QP.Q.Row(k), cwNTT);
        if (first) {
          s.MulCoeffsMontgomeryLazy(g0.Q.Row(k), cwNTT, q0.Row(k));
          s.MulCoeffsMontgomeryLazy(g1.Q.Row(k), cwNTT, q1.Row(k));
        } else {
          s.MulCoeffsMontgomeryLazyThenAddLazy(g0.Q.Row(k), cwNTT, q0.Row(k));
          s.MulCoeffsMontgomeryLazyThenAddLazy(g1.Q.Row(k), cwNTT, q1.Row(k));
        }
      }
      if (rP) {
        for (int l = 0; l <= levelP; ++l) {
          const ring::SubRing& s = *rP->SubRings()[static_cast<size_t>(l)];
          s.NTTLazy(w != 0 ? std::span<const uint64_t>(cw) : c2QP.P.Row(l), cwNTT);
          if (first) {
            s.MulCoeffsMontgomeryLazy(g0.P.Row(l), cwNTT, p0.Row(l));
            s.MulCoeffsMontgomeryLazy(g1.P.Row(l), cwNTT, p1.Row(l));
          } else {
            s.MulCoeffsMontgomeryLazyThenAddLazy(g0.P.Row(l), cwNTT, p0.Row(l));
            s.MulCoeffsMontgomeryLazyThenAddLazy(g1.P.Row(l), cwNTT, p1.Row(l));
          }
        }
      }
      // The cadence runs over h, the running count of products across all (i, j) pairs, not over
      // i. This keeps the number of unreduced sums within the margin.
      acc.step(h);
      ++h;
    }
  }
  acc.finish(h);
}

// Keys with two or more P moduli take the multi-P path; all others, including base-two
// decomposition, take the single-P path. Both accumulate in the NTT domain, so coefficient-domain
// callers get the four outputs transformed back. The P outputs are left untouched when levelP < 0.
void Evaluator::gadgetProductLazyCore(int levelQ, const ring::Poly& cx, bool isNTT, const GadgetCiphertext& g,
                                      ring::Poly& q0, ring::Poly& p0, ring::Poly& q1, ring::Poly& p1) {
  const int levelP = g.LevelP();
  if (levelP >= 1) {
    multiplePLazy(levelQ, cx, isNTT, g, q0, p0, q1, p1);
  } else {
    singlePAndBitDecompLazy(levelQ, cx, isNTT, g, q0, p0, q1, p1);
  }
  if (!isNTT) {
    const ring::Ring rQ = params_.RingQ()->AtLevel(levelQ);
    rQ.INTT(q0, q0);
    rQ.INTT(q1, q1);
    if (levelP >= 0) {
      const ring::Ring rP = params_.RingP()->AtLevel(levelP);
      rP.INTT(p0, p0);
      rP.INTT(p1, p1);
    }
  }
}

void Evaluator::gadgetProductHoistedLazyCore(int levelQ, std::span<const ringqp::Poly> decomp, bool isNTT,
                                             const GadgetCiphertext& g, ring::Poly& q0, ring::Poly& p0,
                                             ring::Poly& q1, ring::Poly& p1) {
  const int levelP = g.LevelP();
  const ring::Ring rQ = params_.RingQ()->AtLevel(levelQ);
  std::optional<ring::Ring> rP;
  if (levelP >= 0) rP = params_.RingP()->AtLevel(levelP);
  // Matches the count of DecomposeNTT with nbPi = levelP+1, so digits produced there can be passed
  // here.
  const int count = rnsDigitCount(levelQ, levelP);
  if (static_cast<int>(decomp.size()) < count)
    Panicf("cannot GadgetProductHoistedLazy: {} digits given, {} needed", decomp.size(), count);
  Acc acc{rQ, rP ? &*rP : nullptr, q0, p0, q1, p1, halfMargin(params_.QiOverflowMargin(levelQ)),
          levelP >= 0 ? halfMargin(params_.PiOverflowMargin(levelP)) : 1};
  for (int i = 0; i < count; ++i) acc.add(i, decomp[static_cast<size_t>(i)], g.Value[static_cast<size_t>(i)][0]);
  acc.finish(count);
  if (!isNTT) {
    rQ.INTT(q0, q0);
    rQ.INTT(q1, q1);
    if (rP) {
      rP->INTT(p0, p0);
      rP->INTT(p1, p1);
    }
  }
}

// Divides (qpQ, qpP) by P with rounding into out, converting domains as the flags ask. When qpNTT
// is set and outNTT is not, qpQ and qpP are overwritten by their inverse transform. Without P,
// only a domain change or a row copy into out is made.
void Evaluator::modDownCore(int levelQ, int levelP, ring::Poly& qpQ, ring::Poly& qpP, bool qpNTT, bool outNTT,
                            ring::Poly& out) {
  const ring::Ring rQ = params_.RingQ()->AtLevel(levelQ);
  if (levelP >= 0) {
    if (!basisExtender_) Panic("cannot ModDown: parameters have no P moduli");
    if (qpNTT && outNTT) {
      basisExtender_->ModDownQPtoQNTT(levelQ, levelP, qpQ, qpP, out);
    } else if (qpNTT) {
      rQ.INTTLazy(qpQ, qpQ);
      params_.RingP()->AtLevel(levelP).INTTLazy(qpP, qpP);
      basisExtender_->ModDownQPtoQ(levelQ, levelP, qpQ, qpP, out);
    } else {
      basisExtender_->ModDownQPtoQ(levelQ, levelP, qpQ, qpP, out);
      if (outNTT) rQ.NTT(out, out);
    }
    return;
  }
  if (qpNTT && !outNTT) {
    rQ.INTT(qpQ, out);
  } else if (!qpNTT && outNTT) {
    rQ.NTT(qpQ, out);
  } else if (&qpQ != &out) {
    for (int i = 0; i <= levelQ; ++i) {
      auto& src = qpQ.Coeffs[static_cast<size_t>(i)];
      auto& dst = out.Coeffs[static_cast<size_t>(i)];
      if (src.data() != dst.data()) std::copy(src.begin(), src.end(), dst.begin());
    }
  }
}

// The Q parts accumulate directly in out0 and out1, and the P parts in KeySwitch.Pair. Each is
// then divided by P in place, in the input's domain.
void Evaluator::gadgetProductCore(int levelQ, const ring::Poly& cx, bool isNTT, const GadgetCiphertext& g,
                                  ring::Poly& out0, ring::Poly& out1) {
  KeySwitchScratch& ks = keySwitch();
  gadgetProductLazyCore(levelQ, cx, isNTT, g, out0, ks.Pair[0].P, out1, ks.Pair[1].P);
  const int levelP = g.LevelP();
  modDownCore(levelQ, levelP, out0, ks.Pair[0].P, isNTT, isNTT, out0);
  modDownCore(levelQ, levelP, out1, ks.Pair[1].P, isNTT, isNTT, out1);
}

// ---- public forms ----

void Evaluator::GadgetProduct(int levelQ, const ring::Poly& cx, const GadgetCiphertext& gadgetCt, Ciphertext& ct) {
  // The product runs at the lower of the two Q levels. For example, levelQ=7 with a key at level 5
  // runs at 5.
  levelQ = std::min(levelQ, gadgetCt.LevelQ());
  const int levelP = gadgetCt.LevelP();
  const int bufP = params_.PCount() - 1;
  // Panics when the parameters have fewer P moduli than the key uses.
  if (bufP < levelP)
    Panicf("eval.GadgetProductLazy: ctQP.LevelP()={} < gadgetCt.LevelP()={}", bufP, levelP);
  if (!ct.MetaData) Panic("runtime error: invalid memory address or nil pointer dereference");
  gadgetProductCore(levelQ, cx, ct.MetaData->IsNTT, gadgetCt, ct.Value[0], ct.Value[1]);
}

// Unlike GadgetProduct, this leaves the result over QP without dividing by P. It reports a P-level
// mismatch as an error rather than a panic, and it does not clamp levelQ to the key.
Error Evaluator::GadgetProductLazy(int levelQ, const ring::Poly& cx, const GadgetCiphertext& gadgetCt,
                                   Element<ringqp::Poly>& ctQP) {
  if (ctQP.LevelP() < gadgetCt.LevelP())
    return Errorf("ctQP.LevelP()={} < gadgetCt.LevelP()={}", ctQP.LevelP(), gadgetCt.LevelP());
  if (!ctQP.MetaData) Panic("runtime error: invalid memory address or nil pointer dereference");
  ringqp::Poly& a = ctQP.Value[0];
  ringqp::Poly& b = ctQP.Value[1];
  gadgetProductLazyCore(levelQ, cx, ctQP.MetaData->IsNTT, gadgetCt, a.Q, a.P, b.Q, b.P);
  return {};
}

void Evaluator::GadgetProductHoisted(int levelQ, std::span<const ringqp::Poly> decompQP,
                                     const GadgetCiphertext& gadgetCt, Ciphertext& ct) {
  // Hoisted digits are RNS digits from DecomposeNTT, so keys built with base-two decomposition are
  // refused.
  if (gadgetCt.BaseTwoDecomposition != 0)
    Panic("GadgetProductHoistedLazy: method is unsupported for BaseTwoDecomposition != 0");
  if (!ct.MetaData) Panic("runtime error: invalid memory address or nil pointer dereference");
  KeySwitchScratch& ks = keySwitch();
  const bool isNTT = ct.MetaData->IsNTT;
  ring::Poly& q0 = ct.Value[0];
  ring::Poly& q1 = ct.Value[1];
  gadgetProductHoistedLazyCore(levelQ, decompQP, isNTT, gadgetCt, q0, ks.Pair[0].P, q1, ks.Pair[1].P);
  modDownCore(levelQ, gadgetCt.LevelP(), q0, ks.Pair[0].P, isNTT, isNTT, q0);
  modDownCore(levelQ, gadgetCt.LevelP(), q1, ks.Pair[1].P, isNTT, isNTT, q1);
}

Error Evaluator::GadgetProductHoistedLazy(int levelQ, std::span<const ringqp::Poly> decompQP,
                                          const GadgetCiphertext& gadgetCt, Element<ringqp::Poly>& ctQP) {
  if (gadgetCt.BaseTwoDecomposition != 0) {
    // When kLinux386 is set, the unsupported case panics instead of returning the error below.
    if constexpr (kLinux386) {
      Panic("cannot GadgetProductHoistedLazy: method is unsupported for BaseTwoDecomposition != 0");
    }
    return Error::New("method is unsupported for BaseTwoDecomposition != 0");
  }
  if (ctQP.LevelP() < gadgetCt.LevelP())
    return Errorf("ctQP.LevelP()={} < gadgetCt.LevelP()={}", ctQP.LevelP(), gadgetCt.LevelP());
  if (!ctQP.MetaData) Panic("runtime error: invalid memory address or nil pointer dereference");
  ringqp::Poly& a = ctQP.Value[0];
  ringqp::Poly& b = ctQP.Value[1];
  gadgetProductHoistedLazyCore(levelQ, decompQP, ctQP.MetaData->IsNTT, gadgetCt, a.Q, a.P, b.Q, b.P);
  return {};
}

// Both polynomials are divided by P. When ctQP is in the NTT domain and ct is not, ctQP is
// overwritten by its inverse transform.
void Evaluator::ModDown(int levelQ, int levelP, Element<ringqp::Poly>& ctQP, Ciphertext& ct) {
  if (!ctQP.MetaData || !ct.MetaData) Panic("runtime error: invalid memory address or nil pointer dereference");
  for (size_t i = 0; i < 2; ++i) {
    ringqp::Poly& src = ctQP.Value[i];
    modDownCore(levelQ, levelP, src.Q, src.P, ctQP.MetaData->IsNTT, ct.MetaData->IsNTT, ct.Value[i]);
  }
}

}  // namespace pelorin::core::rlwe
