// Traces, partial-trace sums and replication.
//
// Every key an operation needs is looked up before the output is touched, so
// a missing key leaves the output as it was. The working ciphertexts live in
// the evaluator's buffers at full size and are addressed through level views.
#include <algorithm>
#include <set>

#include "pelorin/core/rlwe/evaluator.hpp"

namespace pelorin::core::rlwe {

using utils::Errorf;
using utils::Panic;

namespace {

// Requires at least one polynomial, then checks the shape at the ciphertext's own level, so
// callers can compare levels afterwards.
Error checkDegreeOneShape(const ring::Ring& rQ, const Ciphertext& ct) {
  if (ct.Value.empty()) return Error::New("ciphertext has no polynomial");
  return CheckElementShape(rQ, ct, ct.Level());
}

// Copies rows 0..level of src into dst, and each dst row must be at least as long as its src row.
// Rows that already share storage are skipped, so src and dst may be the same polynomial.
void copyRows(int level, const ring::Poly& src, ring::Poly& dst) {
  for (int i = 0; i <= level; ++i) {
    const auto& s = src.Coeffs[static_cast<size_t>(i)];
    auto& d = dst.Coeffs[static_cast<size_t>(i)];
    if (s.data() != d.data()) std::copy(s.begin(), s.end(), d.begin());
  }
}

// Gives dst the metadata of src, and src.MetaData must not be null. When both already point to one
// object nothing happens. An existing dst object is overwritten in place, so every holder of that
// object sees the change. Otherwise dst gets its own copy.
void setMeta(const Ciphertext& src, Ciphertext& dst) {
  if (src.MetaData == dst.MetaData) return;
  if (dst.MetaData) {
    *dst.MetaData = *src.MetaData;
  } else {
    dst.MetaData = std::make_shared<MetaData>(*src.MetaData);
  }
}

}  // namespace

// Lists the elements Trace applies: rotations by 2^i for i from logN to LogN - 2, then NthRoot - 1
// when logN is 0. Example: LogN = 4 and logN = 0 give rotations 1, 2 and 4, then NthRoot - 1. At
// logN = 0 any ring type other than Standard panics.
std::vector<uint64_t> GaloisElementsForTrace(const ParameterProvider& provider, int logN) {
  const Parameters& params = provider.GetRLWEParameters();
  std::vector<uint64_t> out;
  for (int i = logN; i < params.LogN() - 1; ++i) out.push_back(params.GaloisElement(int64_t{1} << i));
  if (logN == 0) {
    switch (params.RingType()) {
      case ring::Type::Standard:
        out.push_back(params.RingQ()->NthRoot() - 1);
        break;
      case ring::Type::ConjugateInvariant:
        Panic("cannot GaloisElementsForTrace: Galois element GaloisGen^-1 is undefined in ConjugateInvariant Ring");
      default:
        Panic("cannot GaloisElementsForTrace: invalid ring type");
    }
  }
  return out;
}

// For each power of two k below n, collects the rotations batch·k and batch·(n - n mod 2k). The
// set drops duplicates and sorts them. For n = 5 this gives rotations 0, 1, 2 and 4 times batch,
// which covers every rotation checkInnerSumKeys asks for with the same n and batch.
std::vector<uint64_t> GaloisElementsForInnerSum(const ParameterProvider& provider, int batch, int n) {
  const Parameters& params = provider.GetRLWEParameters();
  std::set<int64_t> rots;
  for (int64_t k = 1; k < n; k <<= 1) {
    rots.insert(int64_t{batch} * k);
    rots.insert(int64_t{batch} * (n - (n % (2 * k))));
  }
  std::vector<uint64_t> out;
  for (int64_t r : rots) out.push_back(params.GaloisElement(r));
  return out;
}

// Sums the input over the automorphisms of the listed elements. Each pass adds σ_g of the running
// value to itself, so k passes yield 2^k terms. In a Standard ring 2^k equals d. The input is
// pre-scaled by d^-1, so the d equal images of any part fixed by every σ sum back to that part.
Error Evaluator::Trace(const Ciphertext& ctIn, int logN, Ciphertext& opOut) {
  if (ctIn.Degree() != 1 || opOut.Degree() != 1) return Error::New("ctIn.Degree() != 1 or opOut.Degree() != 1");
  const int LogN = params_.LogN();
  if (logN < 0 || logN >= LogN) utils::Panicf("cannot Trace: logN={} outside [0, {})", logN, LogN);
  const ring::Ring& rQfull = *params_.RingQ();
  if (Error e = checkDegreeOneShape(rQfull, ctIn)) return Errorf("cannot Trace: ctIn: {}", e);
  if (Error e = checkDegreeOneShape(rQfull, opOut)) return Errorf("cannot Trace: opOut: {}", e);
  const int level = std::min(ctIn.Level(), opOut.Level());

  // gap is 2^(LogN - logN - 1), and it is doubled at logN = 0, where NthRoot - 1 joins the list.
  // Example: LogN = 4 and logN = 2 give gap 2 and the single rotation by 4.
  int64_t gap = int64_t{1} << (LogN - logN - 1);
  if (logN == 0) gap <<= 1;
  // A gap of 1 means no automorphism applies, so the trace is the identity. This path returns
  // before any key is looked up.
  if (gap <= 1) {
    if (&opOut != &ctIn) opOut.Copy(ctIn);
    return {};
  }
  const bool standard = params_.RingType() == ring::Type::Standard;
  std::vector<uint64_t> gals;
  for (int i = logN; i < LogN - 1; ++i) gals.push_back(params_.GaloisElement(int64_t{1} << i));
  // Unlike GaloisElementsForTrace, a ConjugateInvariant ring at logN = 0 adds nothing here rather
  // than panicking.
  if (logN == 0 && standard) gals.push_back(rQfull.NthRoot() - 1);
  for (uint64_t g : gals) {
    Result<const GaloisKey*> gk = CheckAndGetGaloisKey(g);
    if (!gk.Ok()) return Errorf("cannot apply Automorphism: {}", gk.Err());
    if (Error e = checkKeyFor(*gk.Value(), level)) return Errorf("cannot apply Automorphism: {}", e);
  }

  opOut.Resize(1, level);
  setMeta(ctIn, opOut);
  const ring::Ring rQ = rQfull.AtLevel(level);
  const int64_t d = standard ? gap : gap / 2;
  mpz_class dInv;
  {
    mpz_class dd;
    // d is imported as one native-endian 64-bit word. It is then inverted modulo the product of Q
    // moduli 0..level.
    mpz_import(dd.get_mpz_t(), 1, -1, sizeof(int64_t), 0, 0, &d);
    mpz_invert(dInv.get_mpz_t(), dd.get_mpz_t(), rQ.ModulusAtLevel()[static_cast<size_t>(level)].get_mpz_t());
  }
  // The automorphisms are linear, so scaling the input once by d^-1 scales the whole final sum by
  // the same factor.
  rQ.MulScalarBigint(ctIn.Value[0], dInv, opOut.Value[0]);
  rQ.MulScalarBigint(ctIn.Value[1], dInv, opOut.Value[1]);
  const bool inNTT = ctIn.MetaData->IsNTT;
  // automorphismCore is called with its NTT flag set, so a coefficient-domain input is moved to
  // NTT here and back at the end.
  if (!inNTT) {
    rQ.NTT(opOut.Value[0], opOut.Value[0]);
    rQ.NTT(opOut.Value[1], opOut.Value[1]);
  }
  ring::Poly& w0 = traceQP()[0].Q;
  ring::Poly& w1 = traceQP()[1].Q;
  // Each pass doubles the sum. After the rotations by 1 and 2, opOut holds the input rotated by 0,
  // 1, 2 and 3, added together.
  for (uint64_t g : gals) {
    automorphismCore(level, opOut.Value[0], opOut.Value[1], true, g, w0, w1);
    rQ.Add(opOut.Value[0], w0, opOut.Value[0]);
    rQ.Add(opOut.Value[1], w1, opOut.Value[1]);
  }
  if (!inNTT) {
    rQ.INTT(opOut.Value[0], opOut.Value[0]);
    rQ.INTT(opOut.Value[1], opOut.Value[1]);
  }
  return {};
}

Error Evaluator::checkInnerSumKeys(int batchSize, int n, int levelQ, bool hoisted) {
  const int levelP = params_.PCount() - 1;
  bool done = false;
  for (int i = 0; !done && (n >> i) != 0; ++i) {
    std::vector<int64_t> need;
    if ((n >> i) & 1) {
      const int64_t r = n - (n % (int64_t{1} << (i + 1)));
      if (r != 0) {
        need.push_back(r);
      } else {
        done = true;
      }
    }
    if (!done) need.push_back(int64_t{1} << i);
    for (int64_t k : need) {
      const uint64_t g = params_.GaloisElement(int64_t{batchSize} * k);
      const char* what = hoisted ? "AutomorphismHoisted" : "Automorphism";
      Result<const GaloisKey*> gk = CheckAndGetGaloisKey(g);
      if (!gk.Ok()) return Errorf("cannot apply {}: {}", what, gk.Err());
      if (Error e = checkKeyFor(*gk.Value(), levelQ)) return Errorf("cannot apply {}: {}", what, e);
      if (hoisted && gk.Value()->BaseTwoDecomposition != 0)
        return Error::New("partialtrace: keys with BaseTwoDecomposition != 0 are unsupported");
      if (hoisted && gk.Value()->LevelP() != levelP)
        return Error::New("partialtrace: key P level differs from the parameters'");
    }
  }
  return {};
}

// Folds f over the rotations of ctIn by batchSize·k for k = 0..n-1. At the start of pass i,
// ctInNTT holds the fold of rotations 0..2^i - 1. A set bit below the top rotates that block past
// the higher bits and folds it into accQ. Example: for n = 3, accQ becomes rot2(ct), the block
// becomes f(ct, rot1(ct)), and the top bit returns f(accQ, block).
Error Evaluator::InnerFunction(const Ciphertext& ctIn, int batchSize, int n, const InnerFunc& f, Ciphertext& opOut) {
  if (n < 1 || batchSize == 0) return Errorf("innerfunction: invalid parameter (n = {}, batchSize = {})", n, batchSize);
  const ring::Ring& rQfull = *params_.RingQ();
  if (Error e = checkDegreeOneShape(rQfull, ctIn)) return Errorf("innerfunction: ctIn: {}", e);
  if (Error e = checkDegreeOneShape(rQfull, opOut)) return Errorf("innerfunction: opOut: {}", e);
  if (ctIn.Degree() < 1 || opOut.Degree() < 1)
    return Error::New("innerfunction: ctIn and opOut must have at least two polynomials");
  const int levelQ = std::min(ctIn.Level(), opOut.Level());
  if (Error e = checkInnerSumKeys(batchSize, n, levelQ, false)) return e;

  opOut.Resize(opOut.Degree(), levelQ);
  setMeta(ctIn, opOut);
  const ring::Ring rQ = rQfull.AtLevel(levelQ);
  // Working NTT copy at levelQ, so ctIn itself is never written even when it is not opOut.
  Ciphertext ctInNTT = NewCiphertext(params_, 1, levelQ);
  *ctInNTT.MetaData = *ctIn.MetaData;
  ctInNTT.MetaData->IsNTT = true;
  const bool inNTT = ctIn.MetaData->IsNTT;
  for (size_t k = 0; k < 2; ++k) {
    if (inNTT) {
      copyRows(levelQ, ctIn.Value[k], ctInNTT.Value[k]);
    } else {
      rQ.NTT(ctIn.Value[k], ctInNTT.Value[k]);
    }
  }
  if (n == 1) {
    if (&opOut != &ctIn) opOut.Copy(ctIn);
    return {};
  }
  Ciphertext accQ = NewCiphertext(params_, 1, levelQ), cQ = NewCiphertext(params_, 1, levelQ);
  *accQ.MetaData = *ctInNTT.MetaData;
  *cQ.MetaData = *ctInNTT.MetaData;
  auto rotation = [&](int64_t k) { return params_.GaloisElement(int64_t{batchSize} * k); };
  bool first = true, done = false;
  for (int i = 0; !done && (n >> i) != 0; ++i) {
    if ((n >> i) & 1) {
      const int64_t r = n - (n % (int64_t{1} << (i + 1)));
      if (r != 0) {
        // The first set bit initialises accQ, so f never sees an empty accumulator.
        if (first) {
          if (Error e = Automorphism(ctInNTT, rotation(r), accQ)) return e;
          first = false;
        } else {
          if (Error e = Automorphism(ctInNTT, rotation(r), cQ)) return e;
          if (Error e = f(accQ, cQ, accQ)) return e;
        }
      } else {
        // A power of two has a single set bit, so accQ was never filled and the block alone is the
        // result.
        if ((n & (n - 1)) != 0) {
          opOut.Copy(accQ);
          if (Error e = f(opOut, ctInNTT, opOut)) return e;
        } else {
          opOut.Copy(ctInNTT);
        }
        done = true;
      }
    }
    // Doubles the block, so it holds rotations 0..2^(i+1) - 1 for the next bit.
    if (!done) {
      if (Error e = Automorphism(ctInNTT, rotation(int64_t{1} << i), cQ)) return e;
      if (Error e = f(ctInNTT, cQ, ctInNTT)) return e;
    }
  }
  // The working copies carried IsNTT = true, so the flag is cleared along with the conversion.
  if (!inNTT) {
    const ring::Ring rOut = rQfull.AtLevel(opOut.Level());
    rOut.INTT(opOut.Value[0], opOut.Value[0]);
    rOut.INTT(opOut.Value[1], opOut.Value[1]);
    opOut.MetaData->IsNTT = false;
  }
  return {};
}

// Negating batchSize turns every rotation the other way. All checks and steps are those of
// PartialTracesSum.
Error Evaluator::Replicate(const Ciphertext& ctIn, int batchSize, int n, Ciphertext& opOut) {
  return PartialTracesSum(ctIn, -batchSize, n, opOut);
}

// Adds the rotations of ctIn by batchSize·k for k = 0..n-1, using InnerFunction's bit walk with
// addition as f. Each pass decomposes t1 once and reuses the digits for both automorphisms of that
// pass. The set-bit terms stay in QP and are brought down to Q once at the end.
Error Evaluator::PartialTracesSum(const Ciphertext& ctIn, int batchSize, int n, Ciphertext& opOut) {
  if (n == 0 || batchSize == 0) return Error::New("partialtrace: invalid parameter (n = 0 or batchSize = 0)");
  if (n < 0) return Errorf("partialtrace: invalid parameter (n = {} < 0)", n);
  const ring::Ring& rQfull = *params_.RingQ();
  if (Error e = checkDegreeOneShape(rQfull, ctIn)) return Errorf("partialtrace: ctIn: {}", e);
  if (Error e = checkDegreeOneShape(rQfull, opOut)) return Errorf("partialtrace: opOut: {}", e);
  if (ctIn.Degree() < 1 || opOut.Degree() < 1)
    return Error::New("partialtrace: ctIn and opOut must have at least two polynomials");
  // Works at ctIn's level, and opOut must reach it, unlike InnerFunction's minimum of the two.
  const int levelQ = ctIn.Level();
  if (opOut.Level() < levelQ) return Error::New("partialtrace: opOut level is below ctIn level");
  const int levelP = params_.PCount() - 1;

  if (Error e = checkInnerSumKeys(batchSize, n, levelQ, true)) return e;
  auto rotation = [&](int64_t k) { return params_.GaloisElement(int64_t{batchSize} * k); };

  opOut.Resize(opOut.Degree(), levelQ);
  setMeta(ctIn, opOut);
  if (n == 1) {
    if (&opOut != &ctIn) opOut.Copy(ctIn);
    return {};
  }
  const ring::Ring rQ = rQfull.AtLevel(levelQ);
  const ringqp::Ring rqp = params_.RingQP().AtLevel(levelQ, levelP);
  TraceScratch& ts = traceScratch();
  ring::Poly& t0 = ts.Work.Value[0];
  ring::Poly& t1 = ts.Work.Value[1];
  const bool inNTT = ctIn.MetaData->IsNTT;
  if (inNTT) {
    copyRows(levelQ, ctIn.Value[0], t0);
    copyRows(levelQ, ctIn.Value[1], t1);
  } else {
    rQ.NTT(ctIn.Value[0], t0);
    rQ.NTT(ctIn.Value[1], t1);
  }
  ringqp::Poly& acc0 = ts.QP[0];
  ringqp::Poly& acc1 = ts.QP[1];
  ringqp::Poly& c0 = ts.QP[2];
  ringqp::Poly& c1 = ts.QP[3];
  std::span<const ringqp::Poly> decomp(ts.Digits);
  bool first = true, done = false;
  for (int i = 0; !done && (n >> i) != 0; ++i) {
    // Recomputed every pass because t1 changed at the end of the previous pass. Both automorphisms
    // below must see the block before it is doubled.
    DecomposeNTT(levelQ, levelP, levelP + 1, t1, true, ts.Digits);
    if ((n >> i) & 1) {
      const int64_t r = n - (n % (int64_t{1} << (i + 1)));
      if (r != 0) {
        const uint64_t g = rotation(r);
        if (first) {
          // The lazy output stays in QP, so several set bits accumulate before the single
          // mod-down.
          automorphismHoistedLazyCore(levelQ, t0, decomp, true, true, g, acc0, acc1);
          first = false;
        } else {
          automorphismHoistedLazyCore(levelQ, t0, decomp, true, true, g, c0, c1);
          rqp.Add(acc0, c0, acc0);
          rqp.Add(acc1, c1, acc1);
        }
      } else {
        if ((n & (n - 1)) != 0) {
          if (levelP >= 0) {
            basisExtender_->ModDownQPtoQNTT(levelQ, levelP, acc0.Q, acc0.P, opOut.Value[0]);
            basisExtender_->ModDownQPtoQNTT(levelQ, levelP, acc1.Q, acc1.P, opOut.Value[1]);
          } else {
            // Without P moduli the lazy terms carry no factor P.
            copyRows(levelQ, acc0.Q, opOut.Value[0]);
            copyRows(levelQ, acc1.Q, opOut.Value[1]);
          }
          // The current block is added in Q after the mod-down, so it never passes through
          // ModDownQPtoQNTT.
          rQ.Add(opOut.Value[0], t0, opOut.Value[0]);
          rQ.Add(opOut.Value[1], t1, opOut.Value[1]);
        } else {
          copyRows(levelQ, t0, opOut.Value[0]);
          copyRows(levelQ, t1, opOut.Value[1]);
        }
        done = true;
      }
    }
    if (!done) {
      // The doubled block is needed in Q for the next pass, so this variant returns to Q directly.
      automorphismHoistedCore(levelQ, t0, decomp, true, rotation(int64_t{1} << i), c0.Q, c1.Q);
      rQ.Add(t0, c0.Q, t0);
      rQ.Add(t1, c1.Q, t1);
    }
  }
  if (!inNTT) {
    rQ.INTT(opOut.Value[0], opOut.Value[0]);
    rQ.INTT(opOut.Value[1], opOut.Value[1]);
  }
  return {};
}

}  // namespace pelorin::core::rlwe
