// Relinearization, evaluation-key application and ciphertext automorphisms.
//
// Every operation checks its operands (degree, metadata, ring degree, rows)
// and looks up its key before it writes anything, so a refused call leaves
// its output untouched.
#include <algorithm>

#include "pelorin/core/rlwe/evaluator.hpp"
#include "pelorin/core/rlwe/ring_degree.hpp"

namespace pelorin::core::rlwe {

using utils::Errorf;
using utils::Panic;
using utils::Panicf;

namespace {

// A received ciphertext over ring Q: polynomials, metadata and shape.
Error checkCiphertext(const ring::Ring& rQ, const Element<ring::Poly>& ct, std::string_view name) {
  // An element with no polynomials is refused first, so the lines after it can read Value[0] and
  // Level() without a bound check.
  if (ct.Value.empty()) return Errorf("{} has no polynomial", name);
  // Shape is checked at the element's own level; the caller picks the working level after this.
  Error err = CheckElementShape(rQ, ct, ct.Level());
  if (err) return Errorf("{}: {}", name, err);
  return {};
}

// A ciphertext whose ring degree may differ from the evaluator's: rows of
// one length n (a power of two), between level + 1 and maxRows rows.
Error checkCiphertextAnyDegree(const Element<ring::Poly>& ct, int maxRows, std::string_view name) {
  // Unlike checkCiphertext, the ring degree is read from the element itself, because an evaluation
  // key may move a ciphertext between rings of different N.
  if (ct.Value.empty()) return Errorf("{} has no polynomial", name);
  if (!ct.MetaData) return Errorf("{}: metadata is nil", name);
  const size_t n = static_cast<size_t>(ct.N());
  // n & (n - 1) clears the lowest set bit, so the result is zero only for a power of two: n = 8
  // gives 8 & 7 = 0, while n = 12 gives 12 & 11 = 8 and is refused.
  if (n == 0 || (n & (n - 1)) != 0) return Errorf("{}: ring degree {} is not a power of two", name, n);
  // The first polynomial's row count is the reference that every polynomial is compared with.
  const size_t rows = ct.Value[0]->Coeffs.size();
  for (const auto& p : ct.Value) {
    // The maxRows bound depends only on rows, so it is triggered on the first polynomial if at
    // all.
    if (p->Coeffs.size() != rows || static_cast<int>(rows) > maxRows)
      return Errorf("{}: polynomials must have the same number of rows, at most {}", name, maxRows);
    for (const auto& r : p->Coeffs)
      if (r.size() != n) return Errorf("{}: every row must have {} coefficients", name, n);
  }
  return {};
}


// dst receives src's metadata by value, so the output does not end up pointing at the input's
// metadata object.
void copyMeta(const Ciphertext& src, Ciphertext& dst) {
  // Nothing is done when both are the same object or already share one metadata pointer.
  if (&src == &dst || src.MetaData == dst.MetaData) return;
  // An existing dst object is overwritten in place, and any other holder of that pointer sees the
  // change; a missing one is allocated.
  if (dst.MetaData) {
    *dst.MetaData = *src.MetaData;
  } else {
    dst.MetaData = std::make_shared<MetaData>(*src.MetaData);
  }
}

}  // namespace

// The key must cover the working level: enough rows (digits), two
// polynomials per entry, Q rows up to levelQ and P rows up to its P level,
// rows of N words, and a P level the parameters have.
static Error checkGadget(const Parameters& params, const GadgetCiphertext& g, int levelQ) {
  // At least one digit holding a pair of polynomials must exist before any level or entry is read.
  if (g.Value.empty() || g.Value[0].empty() || g.Value[0][0].size() < 2) return Error::New("key has no entry");
  const int levelP = g.LevelP();
  if (levelP > params.MaxLevelP()) return Errorf("key P level {} exceeds the parameters' {}", levelP, params.MaxLevelP());
  // A key with no P rows is accepted only when the parameters have no P moduli.
  if (levelP < 0 && params.PCount() > 0) return Error::New("key has no P part but the parameters have P moduli");
  if (g.LevelQ() < levelQ) return Errorf("key Q level {} is below the working level {}", g.LevelQ(), levelQ);
  // This is the number of RNS digits at levelQ, with Q rows grouped by levelP + 1 and rounded up:
  // levelQ = 5 and levelP = 1 give (6 + 1) / 2 = 3. With levelP below 1, each Q row is its own
  // digit, which gives 6 here.
  const int count = levelP < 1 ? levelQ + 1 : (levelQ + 1 + levelP) / (levelP + 1);
  if (static_cast<int>(g.Value.size()) < count)
    return Errorf("key has {} digits, {} needed", g.Value.size(), count);
  if (g.BaseTwoDecomposition < 0) return Error::New("key has a negative base-2 digit width");
  // A key with base-2 digits may have no P rows or exactly one.
  if (g.BaseTwoDecomposition != 0 && levelP >= 1)
    return Error::New("key with base-2 digits needs at most one P modulus");
  const size_t n = static_cast<size_t>(params.N());
  const ring::Ring& rQ = *params.RingQ();
  for (int i = 0; i < count; ++i) {
    const auto& row = g.Value[static_cast<size_t>(i)];
    if (row.empty()) return Errorf("key digit {} has no entry", i);
    // Without base-2 digits only the first column of each digit row is checked; with them, every
    // column is.
    const size_t cols = g.BaseTwoDecomposition == 0 ? 1 : row.size();
    for (size_t j = 0; j < cols; ++j) {
      if (row[j].size() < 2) return Errorf("key entry ({}, {}) has fewer than two polynomials", i, j);
      for (size_t k = 0; k < 2; ++k) {
        const ringqp::Poly& p = row[j][k];
        // The Q part is checked against the working level, not against the key's own level.
        if (Error e = rQ.CheckPolyShape(p.Q, levelQ)) return Errorf("key entry ({}, {}): {}", i, j, e);
        if (levelP >= 0) {
          // P rows must reach the key's P level, and each of them must hold N words.
          if (p.P.Level() < levelP) return Errorf("key entry ({}, {}) has too few P rows", i, j);
          for (const auto& r : p.P.Coeffs)
            if (r.size() != n) return Errorf("key entry ({}, {}) has P rows of the wrong length", i, j);
        }
      }
    }
  }
  return {};
}

// This member wrapper lets the packing and expansion code check Galois keys against this
// evaluator's parameters.
Error Evaluator::checkKeyFor(const GadgetCiphertext& key, int levelQ) const {
  return checkGadget(params_, key, levelQ);
}

// ---- relinearization ----

Error Evaluator::Relinearize(const Ciphertext& ctIn, Ciphertext& opOut) {
  // The third polynomial is the one switched under the relinearization key, so the degree must be
  // exactly 2.
  if (ctIn.Degree() != 2) return Errorf("cannot relinearize: ctIn.Degree() should be 2 but is {}", ctIn.Degree());
  Result<const RelinearizationKey*> rlk = CheckAndGetRelinearizationKey();
  if (!rlk.Ok()) return Errorf("cannot relinearize: {}", rlk.Err());
  const ring::Ring& rQfull = *params_.RingQ();
  if (Error e = checkCiphertext(rQfull, ctIn, "ctIn")) return Errorf("cannot relinearize: {}", e);
  if (Error e = checkCiphertext(rQfull, opOut, "opOut")) return Errorf("cannot relinearize: {}", e);
  // opOut needs two polynomials because c0 and c1 are both written before it is resized.
  if (opOut.Degree() < 1) return Error::New("cannot relinearize: opOut must have at least two polynomials");
  // The lower of the two levels is used, so neither operand is read or written above its own rows.
  const int level = std::min(ctIn.Level(), opOut.Level());
  // Every check runs before the first write, so a refused call leaves opOut unchanged.
  if (Error e = checkGadget(params_, *rlk.Value(), level)) return Errorf("cannot relinearize: {}", e);

  const ring::Ring rQ = rQfull.AtLevel(level);
  KeySwitchScratch& ks = keySwitch();
  // The key switch of c2 lands in the Q parts of the scratch pair; the input's c0 and c1 are then
  // added to it.
  gadgetProductCore(level, ctIn.Value[2], ctIn.MetaData->IsNTT, *rlk.Value(), ks.Pair[0].Q, ks.Pair[1].Q);
  rQ.Add(ctIn.Value[0], ks.Pair[0].Q, opOut.Value[0]);
  rQ.Add(ctIn.Value[1], ks.Pair[1].Q, opOut.Value[1]);
  // This drops the third polynomial and any rows above the working level.
  opOut.Resize(1, level);
  // Metadata, including the NTT flag, is copied from the input once all writes are done.
  copyMeta(ctIn, opOut);
  return {};
}

// ---- evaluation keys ----

void Evaluator::applyEvaluationKeyCore(int level, const Ciphertext& ctIn, const EvaluationKey& evk,
                                       Ciphertext& opOut) {
  // Only c1 is key-switched, and c0 is added, giving the output (c0 + d0, d1).
  KeySwitchScratch& ks = keySwitch();
  gadgetProductCore(level, ctIn.Value[1], ctIn.MetaData->IsNTT, evk, ks.Pair[0].Q, ks.Pair[1].Q);
  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  rQ.Add(ctIn.Value[0], ks.Pair[0].Q, opOut.Value[0]);
  // The output's c1 is replaced by the switched d1 rather than added to it.
  ring::Poly& c1 = opOut.Value[1];
  for (int i = 0; i <= level; ++i) {
    auto& src = ks.Pair[1].Q.Coeffs[static_cast<size_t>(i)];
    auto& dst = c1.Coeffs[static_cast<size_t>(i)];
    // The copy is bounded by the shorter of the two rows.
    const size_t n = std::min(src.size(), dst.size());
    // When source and destination rows are one buffer, no copy is made.
    if (src.data() != dst.data()) std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n), dst.begin());
  }
}

Error Evaluator::ApplyEvaluationKey(const Ciphertext& ctIn, const EvaluationKey& evk, Ciphertext& opOut) {
  if (ctIn.Degree() != 1 || opOut.Degree() != 1)
    return Error::New("cannot ApplyEvaluationKey: input and output Ciphertext must be of degree 1");
  // Both operands are bounded by the Q modulus count; ring degree is checked on its own because it
  // may differ from the evaluator's.
  const int maxRows = params_.QCount();
  if (Error e = checkCiphertextAnyDegree(ctIn, maxRows, "ctIn")) return Errorf("cannot ApplyEvaluationKey: {}", e);
  if (Error e = checkCiphertextAnyDegree(opOut, maxRows, "opOut")) return Errorf("cannot ApplyEvaluationKey: {}", e);
  const int level = std::min(ctIn.Level(), opOut.Level());
  const int NIn = ctIn.N(), NOut = opOut.N();
  const int N = params_.N();
  // When the degrees differ, the larger one must equal the evaluator's N; when they match, both
  // must. With N = 2^12, a 2^11 input into a 2^12 output passes, but 2^11 into 2^10 is refused.
  if (NIn < NOut && NOut != N)
    return Error::New("cannot ApplyEvaluationKey: opOut ring degree does not match evaluator params ring degree");
  if (NIn > NOut && NIn != N)
    return Error::New("cannot ApplyEvaluationKey: ctIn ring degree does not match evaluator params ring degree");
  if (NIn == NOut && NIn != N)
    return Error::New("cannot ApplyEvaluationKey: ring degree does not match evaluator params ring degree");
  // Switching ring degree moves rows one to one, so both sides must be at the same level.
  if (NIn != NOut && ctIn.Level() != opOut.Level())
    return Error::New("cannot ApplyEvaluationKey: ctIn and opOut must be at the same level to switch ring degree");
  if (Error e = checkGadget(params_, evk, level)) return Errorf("cannot ApplyEvaluationKey: {}", e);

  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  // Going from smaller to larger, the input is first embedded into opOut, and then the key is
  // applied there in place at the evaluator's degree.
  if (NIn < NOut) {
    if (ctIn.MetaData->IsNTT) {
      SwitchCiphertextRingDegreeNTT(ctIn, nullptr, opOut);
    } else {
      // The spreading writes every gap-th coefficient only.
      for (auto& p : opOut.Value) p->Zero();
      SwitchCiphertextRingDegree(ctIn, opOut);
    }
    // Input and output are one object here: c1 is consumed by the gadget product, and c0 is read
    // by the addition, before either is overwritten.
    applyEvaluationKeyCore(level, opOut, evk, opOut);
  } else if (NIn > NOut) {
    // Going from larger to smaller, the key is applied at the input's degree into the ring-switch
    // scratch, and only that result is reduced into opOut.
    Ciphertext tmp;
    // tmp is built from the two ring-switch scratch polynomials instead of new ones.
    tmp.Value.push_back(ringSwitch().Value[0]);
    tmp.Value.push_back(ringSwitch().Value[1]);
    // tmp gets its own copy of the metadata, so the input's metadata is never reached through it.
    tmp.MetaData = std::make_shared<MetaData>(*ctIn.MetaData);
    applyEvaluationKeyCore(level, ctIn, evk, tmp);
    // Cut the view to the working level for the row walk of the reduction.
    Ciphertext view;
    // The view keeps rows 0..level only, so the reduction walks just the working rows even though
    // the scratch is held at MaxLevel.
    for (int k = 0; k < 2; ++k) {
      ring::Poly& src = tmp.Value[static_cast<size_t>(k)];
      view.Value.emplace_back(ring::Poly());
      view.Value.back()->Coeffs.assign(src.Coeffs.begin(), src.Coeffs.begin() + level + 1);
    }
    view.MetaData = tmp.MetaData;
    if (ctIn.MetaData->IsNTT) {
      SwitchCiphertextRingDegreeNTT(view, &rQ, opOut);
    } else {
      SwitchCiphertextRingDegree(view, opOut);
    }
  } else {
    applyEvaluationKeyCore(level, ctIn, evk, opOut);
  }
  copyMeta(ctIn, opOut);
  return {};
}

// ---- automorphisms ----

void Evaluator::permuteInto(int level, const ring::Poly& c0, uint64_t galEl, bool isNTT, ring::Poly& out0,
                            ring::Poly& out1) {
  // Expects gadgetProductCore to have left the switched pair in the scratch Q parts; c0 is added
  // to the first polynomial, and both are then permuted.
  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  KeySwitchScratch& ks = keySwitch();
  // c0 is added before the automorphism, so one permutation covers c0 + d0.
  rQ.Add(ks.Pair[0].Q, c0, ks.Pair[0].Q);
  if (isNTT) {
    // In NTT form the automorphism is a slot permutation taken from an index table for galEl.
    std::span<const uint64_t> idx = AutomorphismIndex(galEl);
    rQ.AutomorphismNTTWithIndex(ks.Pair[0].Q, idx, out0);
    rQ.AutomorphismNTTWithIndex(ks.Pair[1].Q, idx, out1);
  } else {
    rQ.Automorphism(ks.Pair[0].Q, galEl, out0);
    rQ.Automorphism(ks.Pair[1].Q, galEl, out1);
  }
}

Error Evaluator::Automorphism(const Ciphertext& ctIn, uint64_t galEl, Ciphertext& opOut) {
  if (ctIn.Degree() != 1 || opOut.Degree() != 1)
    return Error::New("cannot apply Automorphism: input and output Ciphertext must be of degree 1");
  const ring::Ring& rQfull = *params_.RingQ();
  if (Error e = checkCiphertext(rQfull, ctIn, "ctIn")) return Errorf("cannot apply Automorphism: {}", e);
  // galEl = 1 is the identity, so the input is copied into the output without a key.
  if (galEl == 1) {
    if (&opOut != &ctIn) opOut.Copy(ctIn);
    return {};
  }
  // opOut is checked only after the identity shortcut, because that branch copies ctIn into it.
  if (Error e = checkCiphertext(rQfull, opOut, "opOut")) return Errorf("cannot apply Automorphism: {}", e);
  Result<const GaloisKey*> gk = CheckAndGetGaloisKey(galEl);
  if (!gk.Ok()) return Errorf("cannot apply Automorphism: {}", gk.Err());
  const int level = std::min(ctIn.Level(), opOut.Level());
  if (Error e = checkGadget(params_, *gk.Value(), level)) return Errorf("cannot apply Automorphism: {}", e);

  // opOut is resized first, so both output polynomials exist at the working level when the core
  // writes them.
  opOut.Resize(1, level);
  automorphismCore(level, ctIn.Value[0], ctIn.Value[1], ctIn.MetaData->IsNTT, galEl, opOut.Value[0], opOut.Value[1]);
  copyMeta(ctIn, opOut);
  return {};
}

void Evaluator::automorphismCore(int level, const ring::Poly& c0, const ring::Poly& c1, bool isNTT, uint64_t galEl,
                                 ring::Poly& out0, ring::Poly& out1) {
  KeySwitchScratch& ks = keySwitch();
  // The lookup result is not checked here, so callers must have obtained the key through
  // CheckAndGetGaloisKey first.
  const GaloisKey& key = *evk_->GetGaloisKey(galEl).Value();
  // c1 is switched under the Galois key, and the pair is left in scratch for permuteInto.
  gadgetProductCore(level, c1, isNTT, key, ks.Pair[0].Q, ks.Pair[1].Q);
  permuteInto(level, c0, galEl, isNTT, out0, out1);
}

void Evaluator::automorphismHoistedCore(int level, const ring::Poly& c0, std::span<const ringqp::Poly> decomp,
                                        bool isNTT, uint64_t galEl, ring::Poly& out0, ring::Poly& out1) {
  // The caller supplies c1's decomposition, so several automorphisms of one ciphertext can share
  // it.
  KeySwitchScratch& ks = keySwitch();
  const GaloisKey& key = *evk_->GetGaloisKey(galEl).Value();
  if (key.BaseTwoDecomposition != 0)
    Panic("GadgetProductHoistedLazy: method is unsupported for BaseTwoDecomposition != 0");
  // The lazy product leaves the pair over QP, still scaled by P.
  gadgetProductHoistedLazyCore(level, decomp, isNTT, key, ks.Pair[0].Q, ks.Pair[0].P, ks.Pair[1].Q,
                               ks.Pair[1].P);
  // modDown divides by P in place into the scratch Q parts, keeping the domain of the input.
  modDownCore(level, key.LevelP(), ks.Pair[0].Q, ks.Pair[0].P, isNTT, isNTT, ks.Pair[0].Q);
  modDownCore(level, key.LevelP(), ks.Pair[1].Q, ks.Pair[1].P, isNTT, isNTT, ks.Pair[1].Q);
  permuteInto(level, c0, galEl, isNTT, out0, out1);
}

static Error checkDecomposition(const Parameters& params, std::span<const ringqp::Poly> d, int levelQ, int levelP) {
  // This uses the same digit grouping as the key, but the per-row case applies only when there is
  // no P part: levelQ = 3 and levelP = 0 give (4 + 0) / 1 = 4 digits.
  const int count = levelP < 0 ? levelQ + 1 : (levelQ + 1 + levelP) / (levelP + 1);
  if (static_cast<int>(d.size()) < count) return Errorf("decomposition has {} digits, {} needed", d.size(), count);
  for (int i = 0; i < count; ++i) {
    const ringqp::Poly& p = d[static_cast<size_t>(i)];
    if (Error e = params.RingQ()->CheckPolyShape(p.Q, levelQ)) return Errorf("decomposition digit {}: {}", i, e);
    // P parts are checked only when the key has P rows.
    if (levelP >= 0) {
      if (Error e = params.RingP()->CheckPolyShape(p.P, levelP)) return Errorf("decomposition digit {}: {}", i, e);
    }
  }
  return {};
}

Error Evaluator::AutomorphismHoisted(int level, const Ciphertext& ctIn, std::span<const ringqp::Poly> c1DecompQP,
                                     uint64_t galEl, Ciphertext& opOut) {
  if (ctIn.Degree() != 1 || opOut.Degree() != 1)
    return Error::New("cannot apply AutomorphismHoisted: input and output Ciphertext must be of degree 1");
  const ring::Ring& rQfull = *params_.RingQ();
  if (Error e = checkCiphertext(rQfull, ctIn, "ctIn")) return Errorf("cannot apply AutomorphismHoisted: {}", e);
  if (galEl == 1) {
    if (&opOut != &ctIn) opOut.Copy(ctIn);
    return {};
  }
  if (Error e = checkCiphertext(rQfull, opOut, "opOut")) return Errorf("cannot apply AutomorphismHoisted: {}", e);
  Result<const GaloisKey*> gk = CheckAndGetGaloisKey(galEl);
  if (!gk.Ok()) return Errorf("cannot apply AutomorphismHoisted: {}", gk.Err());
  // The level is chosen by the caller and must lie within ctIn's rows; opOut is resized to it
  // below.
  if (level < 0 || level > ctIn.Level())
    return Errorf("cannot apply AutomorphismHoisted: level {} outside [0, {}]", level, ctIn.Level());
  const GaloisKey& key = *gk.Value();
  if (Error e = checkGadget(params_, key, level)) return Errorf("cannot apply AutomorphismHoisted: {}", e);
  // The decomposition must match the key's P level as well as the working Q level.
  if (Error e = checkDecomposition(params_, c1DecompQP, level, key.LevelP()))
    return Errorf("cannot apply AutomorphismHoisted: {}", e);

  // Base-2 keys panic here before opOut is resized.
  if (key.BaseTwoDecomposition != 0)
    Panic("GadgetProductHoistedLazy: method is unsupported for BaseTwoDecomposition != 0");
  opOut.Resize(1, level);
  automorphismHoistedCore(level, ctIn.Value[0], c1DecompQP, ctIn.MetaData->IsNTT, galEl, opOut.Value[0],
                          opOut.Value[1]);
  copyMeta(ctIn, opOut);
  return {};
}

Error Evaluator::AutomorphismHoistedLazy(int levelQ, const Ciphertext& ctIn, std::span<const ringqp::Poly> c1DecompQP,
                                         uint64_t galEl, Element<ringqp::Poly>& ctQP) {
  // The key is fetched first because its P level sets how many P rows ctQP must hold.
  Result<const GaloisKey*> gk = CheckAndGetGaloisKey(galEl);
  if (!gk.Ok()) return Errorf("cannot apply AutomorphismHoistedLazy: {}", gk.Err());
  const GaloisKey& key = *gk.Value();
  const int levelP = key.LevelP();
  // The result stays over QP without division by P, so ctQP must carry P rows up to the key's P
  // level.
  if (ctQP.Value.size() < 2 || !ctQP.MetaData)
    return Error::New("cannot apply AutomorphismHoistedLazy: ctQP must have two polynomials and metadata");
  if (ctQP.LevelP() < levelP) return Errorf("ctQP.LevelP()={} < GaloisKey[{}].LevelP()={}", ctQP.LevelP(), galEl, levelP);
  if (Error e = checkCiphertext(*params_.RingQ(), ctIn, "ctIn"))
    return Errorf("cannot apply AutomorphismHoistedLazy: {}", e);
  if (ctIn.Degree() < 1) return Error::New("cannot apply AutomorphismHoistedLazy: ctIn must have two polynomials");
  if (levelQ < 0 || levelQ > ctIn.Level())
    return Errorf("cannot apply AutomorphismHoistedLazy: level {} outside [0, {}]", levelQ, ctIn.Level());
  // Only the Q parts of ctQP are shape-checked; its P part was checked by level above.
  for (size_t k = 0; k < 2; ++k) {
    if (Error e = params_.RingQ()->CheckPolyShape(ctQP.Value[k]->Q, levelQ))
      return Errorf("cannot apply AutomorphismHoistedLazy: ctQP: {}", e);
  }
  if (Error e = checkGadget(params_, key, levelQ)) return Errorf("cannot apply AutomorphismHoistedLazy: {}", e);
  if (key.BaseTwoDecomposition != 0) {
    if constexpr (kLinux386) {
      Panic("cannot GadgetProductHoistedLazy: method is unsupported for BaseTwoDecomposition != 0");
    }
    Panic("eval.GadgetProductHoistedLazy: method is unsupported for BaseTwoDecomposition != 0");
  }
  if (Error e = checkDecomposition(params_, c1DecompQP, levelQ, levelP))
    return Errorf("cannot apply AutomorphismHoistedLazy: {}", e);

  // The output domain follows ctQP's NTT flag, which can differ from ctIn's.
  automorphismHoistedLazyCore(levelQ, ctIn.Value[0], c1DecompQP, ctIn.MetaData->IsNTT, ctQP.MetaData->IsNTT, galEl,
                              ctQP.Value[0], ctQP.Value[1]);
  return {};
}

void Evaluator::automorphismHoistedLazyCore(int levelQ, const ring::Poly& c0, std::span<const ringqp::Poly> decomp,
                                            bool inNTT, bool outNTT, uint64_t galEl, ringqp::Poly& out0,
                                            ringqp::Poly& out1) {
  const GaloisKey& key = *evk_->GetGaloisKey(galEl).Value();
  const int levelP = key.LevelP();
  KeySwitchScratch& ks = keySwitch();
  ringqp::Poly& b0 = ks.Pair[0];
  ringqp::Poly& b1 = ks.Pair[1];
  // The lazy product leaves (b0, b1) over QP, scaled by P.
  gadgetProductHoistedLazyCore(levelQ, decomp, inNTT, key, b0.Q, b0.P, b1.Q, b1.P);
  const ringqp::Ring rqp = params_.RingQP().AtLevel(levelQ, levelP);
  const ring::Ring rQ = params_.RingQ()->AtLevel(levelQ);
  std::span<const uint64_t> idx = AutomorphismIndex(galEl);
  // b1 is permuted first because b1.Q is reused below to hold c0·P.
  if (outNTT) {
    rqp.AutomorphismNTTWithIndex(b1, idx, out1);
  } else {
    rqp.Automorphism(b1, galEl, out1);
  }
  if (levelP >= 0) {
    // c0·P: nothing to add on the P side, where it is 0.
    rQ.MulScalarBigint(c0, params_.RingP()->ModulusAtLevel()[static_cast<size_t>(levelP)], b1.Q);
    rQ.Add(b0.Q, b1.Q, b0.Q);
  } else {
    // Without P moduli there is no scaling, and c0 is added as it is.
    rQ.Add(b0.Q, c0, b0.Q);
  }
  if (outNTT) {
    rqp.AutomorphismNTTWithIndex(b0, idx, out0);
  } else {
    rqp.Automorphism(b0, galEl, out0);
  }
}

}  // namespace pelorin::core::rlwe
