/*
 * Wraps a ring over Q and an optional ring over P into one ring over their product, with each Poly
 * holding a Q part and a P part. Arithmetic, transforms and automorphisms forward to each sub-ring
 * that is present, so a missing ring leaves that part of the output untouched. RNS scalars place
 * the Q residues first and the P residues from index nQ, the full Q chain length, and those
 * operations require Q. The conversions lift a small Q polynomial into P, rebuild centred
 * big-integer coefficients by CRT, and measure their spread.
 */
#include "pelorin/ring/ringqp/ringqp.hpp"

#include <mpfr.h>

#include <cmath>

#include "pelorin/ring/modular.hpp"
#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::ring::ringqp {

using utils::buffer::IOResult;
using utils::buffer::Reader;
using utils::buffer::Sink;
using utils::buffer::Source;
using utils::buffer::Writer;

// ---- Poly ----

void Poly::Copy(const Poly& other) {
  Q.Copy(other.Q);
  P.Copy(other.P);
}

void Poly::CopyLvl(int levelQ, int levelP, const Poly& other) {
  // A part whose level is negative on either side is skipped, so copying between a Q-only poly and
  // a QP poly touches only Q.
  if (Q.Level() >= 0 && other.Q.Level() >= 0) Q.CopyLvl(levelQ, other.Q);
  if (P.Level() >= 0 && other.P.Level() >= 0) P.CopyLvl(levelP, other.P);
}

void Poly::Resize(int levelQ, int levelP) {
  Q.Resize(levelQ);
  P.Resize(levelP);
}

// Writes Q then P, summing byte counts; a Q error returns Q's count alone, and the flush, whose
// error is returned with the total, runs only after both succeed.
IOResult Poly::WriteTo(Writer& w) const {
  IOResult res = Q.WriteTo(w);
  if (res.err) return res;
  IOResult rp = P.WriteTo(w);
  res.n += rp.n;
  if (rp.err) {
    res.err = rp.err;
    return res;
  }
  res.err = w.Flush();
  return res;
}

IOResult Poly::WriteTo(Sink& w) const {
  // The buffered Writer overload does its own flush, so the wrapper needs none.
  return utils::buffer::WithWriter(w, [this](Writer& bw) { return WriteTo(bw); });
}

// Reads in the same Q-then-P order as WriteTo; the count includes P's bytes even when P fails.
IOResult Poly::ReadFrom(Reader& r) {
  IOResult res = Q.ReadFrom(r);
  if (res.err) return res;
  IOResult rp = P.ReadFrom(r);
  res.n += rp.n;
  res.err = rp.err;
  return res;
}

IOResult Poly::ReadFrom(Source& r) {
  return utils::buffer::WithReader(r, [this](Reader& br) { return ReadFrom(br); });
}

utils::Result<std::vector<uint8_t>> Poly::MarshalBinary() const { return utils::buffer::MarshalBinary(*this); }

utils::Error Poly::UnmarshalBinary(std::span<const uint8_t> data) { return utils::buffer::UnmarshalBinary(*this, data); }

// ---- Ring ----

int Ring::N() const {
  // Q's degree wins when both exist; a ring with neither part reports 0.
  if (RingQ) return RingQ->N();
  if (RingP) return RingP->N();
  return 0;
}

// A negative level or an absent ring leaves that part absent, so AtLevel(l, -1) yields a Q-only
// ring.
Ring Ring::AtLevel(int levelQ, int levelP) const {
  Ring out;
  if (levelQ >= 0 && RingQ) out.RingQ = RingQ->AtLevel(levelQ);
  if (levelP >= 0 && RingP) out.RingP = RingP->AtLevel(levelP);
  return out;
}

Poly Ring::NewPoly() const {
  Poly p;
  if (RingQ) p.Q = RingQ->NewPoly();
  if (RingP) p.P = RingP->NewPoly();
  return p;
}

// Both present parts must match; with no rings at all the result is true.
bool Ring::Equal(const Poly& p1, const Poly& p2) const {
  bool v = true;
  if (RingQ) v = RingQ->Equal(p1.Q, p2.Q);
  if (RingP) {
    if (!v) return false;
    return RingP->Equal(p1.P, p2.P);
  }
  return v;
}

// Each generated method runs the operation independently per part, in that part's own sub-ring.
#define PELORIN_QP_BINARY(Name)                                         \
  void Ring::Name(const Poly& p1, const Poly& p2, Poly& pOut) const {   \
    if (RingQ) RingQ->Name(p1.Q, p2.Q, pOut.Q);                         \
    if (RingP) RingP->Name(p1.P, p2.P, pOut.P);                         \
  }
#define PELORIN_QP_UNARY(Name)                      \
  void Ring::Name(const Poly& p, Poly& pOut) const { \
    if (RingQ) RingQ->Name(p.Q, pOut.Q);             \
    if (RingP) RingP->Name(p.P, pOut.P);             \
  }

PELORIN_QP_BINARY(Add)
PELORIN_QP_BINARY(AddLazy)
PELORIN_QP_BINARY(Sub)
PELORIN_QP_BINARY(MulCoeffsMontgomery)
PELORIN_QP_BINARY(MulCoeffsMontgomeryLazy)
PELORIN_QP_BINARY(MulCoeffsMontgomeryThenAdd)
PELORIN_QP_BINARY(MulCoeffsMontgomeryLazyThenAddLazy)
PELORIN_QP_BINARY(MulCoeffsMontgomeryThenSub)
PELORIN_QP_BINARY(MulCoeffsMontgomeryLazyThenSubLazy)
PELORIN_QP_UNARY(Neg)
PELORIN_QP_UNARY(NTT)
PELORIN_QP_UNARY(INTT)
PELORIN_QP_UNARY(NTTLazy)
PELORIN_QP_UNARY(INTTLazy)
PELORIN_QP_UNARY(MForm)
PELORIN_QP_UNARY(IMForm)
PELORIN_QP_UNARY(Reduce)

#undef PELORIN_QP_BINARY
#undef PELORIN_QP_UNARY

void Ring::MulScalar(const Poly& p, uint64_t scalar, Poly& pOut) const {
  if (RingQ) RingQ->MulScalar(p.Q, scalar, pOut.Q);
  if (RingP) RingP->MulScalar(p.P, scalar, pOut.P);
}

void Ring::Automorphism(const Poly& p, uint64_t galEl, Poly& pOut) const {
  if (RingQ) RingQ->Automorphism(p.Q, galEl, pOut.Q);
  if (RingP) RingP->Automorphism(p.P, galEl, pOut.P);
}

void Ring::AutomorphismNTT(const Poly& p, uint64_t galEl, Poly& pOut) const {
  if (RingQ) RingQ->AutomorphismNTT(p.Q, galEl, pOut.Q);
  if (RingP) RingP->AutomorphismNTT(p.P, galEl, pOut.P);
}

void Ring::AutomorphismNTTWithIndex(const Poly& p, std::span<const uint64_t> index, Poly& pOut) const {
  if (RingQ) RingQ->AutomorphismNTTWithIndex(p.Q, index, pOut.Q);
  if (RingP) RingP->AutomorphismNTTWithIndex(p.P, index, pOut.P);
}

void Ring::AutomorphismNTTWithIndexThenAddLazy(const Poly& p, std::span<const uint64_t> index, Poly& pOut) const {
  if (RingQ) RingQ->AutomorphismNTTWithIndexThenAddLazy(p.Q, index, pOut.Q);
  if (RingP) RingP->AutomorphismNTTWithIndexThenAddLazy(p.P, index, pOut.P);
}

// ---- RNS scalars ----

const ring::Ring& Ring::needQ() const {
  // Every RNS-scalar method goes through here, so a P-only ring panics instead of reading a null
  // ring.
  if (!RingQ) utils::Panic("runtime error: invalid memory address or nil pointer dereference");
  return *RingQ;
}

// Sized by full chain lengths, not levels, so P entries always begin at nQ as ForEachEntry
// expects.
RNSScalar Ring::NewRNSScalar() const {
  size_t n = static_cast<size_t>(needQ().ModuliChainLength());
  if (RingP) n += static_cast<size_t>(RingP->ModuliChainLength());
  return RNSScalar(n, 0);
}

RNSScalar Ring::NewRNSScalarFromUInt64(uint64_t a) const {
  const ring::Ring& rq = needQ();
  RNSScalar s;
  for (int i = 0; i <= rq.Level(); ++i) s.push_back(a % rq.SubRings()[static_cast<size_t>(i)]->Modulus);
  if (RingP)
    for (int j = 0; j <= RingP->Level(); ++j) s.push_back(a % RingP->SubRings()[static_cast<size_t>(j)]->Modulus);
  return s;
}

namespace {
// Applies f(entry index, sub-ring) to the Q entries 0..LevelQ and the P
// entries nQ + j, j = 0..LevelP.
template <class F>
void ForEachEntry(const ring::Ring& rq, const std::optional<ring::Ring>& rp, F&& f) {
  // Q entries above Level() and up to nQ-1 are never visited.
  for (int i = 0; i <= rq.Level(); ++i) f(static_cast<size_t>(i), *rq.SubRings()[static_cast<size_t>(i)]);
  if (!rp) return;
  const size_t nQ = static_cast<size_t>(rq.ModuliChainLength());
  for (int j = 0; j <= rp->Level(); ++j) f(nQ + static_cast<size_t>(j), *rp->SubRings()[static_cast<size_t>(j)]);
}
}  // namespace

void Ring::SubRNSScalar(const RNSScalar& s1, const RNSScalar& s2, RNSScalar& sOut) const {
  ForEachEntry(needQ(), RingP, [&](size_t k, const SubRing& s) {
    // Inputs are taken as already below q; when s1 < s2 the modulus is added first, e.g. q=17: 3-5
    // gives 3+17-5 = 15.
    sOut.at(k) = s1.at(k) < s2.at(k) ? s1[k] + s.Modulus - s2[k] : s1[k] - s2[k];
  });
}

void Ring::MulRNSScalar(const RNSScalar& s1, const RNSScalar& s2, RNSScalar& sOut) const {
  ForEachEntry(needQ(), RingP, [&](size_t k, const SubRing& s) {
    // A Montgomery product, so if one input is in Montgomery form the result is in the plain form
    // of the other's value; the result is left lazily reduced.
    sOut.at(k) = MRedLazy(s1.at(k), s2.at(k), s.Modulus, s.MRedConstant);
  });
}

void Ring::MulRNSScalarMontgomery(const Poly& p, const RNSScalar& scalar, Poly& pOut) const {
  const ring::Ring& rq = needQ();
  // The Q routine reads entries from index 0, while P rows below read entry nQ+j, matching
  // ForEachEntry's layout.
  rq.MulRNSScalarMontgomery(p.Q, scalar, pOut.Q);
  if (!RingP) return;
  const size_t nQ = static_cast<size_t>(rq.ModuliChainLength());
  for (int j = 0; j <= RingP->Level(); ++j) {
    const SubRing& s = *RingP->SubRings()[static_cast<size_t>(j)];
    s.MulScalarMontgomery(p.P.Row(j), scalar.at(nQ + static_cast<size_t>(j)), pOut.P.Row(j));
  }
}

void Ring::Inverse(RNSScalar& scalar) const {
  ForEachEntry(needQ(), RingP, [&](size_t k, const SubRing& s) {
    // Fermat inverse s^(q-2) mod q, computed on Montgomery-form entries; it relies on q being
    // prime, and a zero entry stays zero.
    scalar.at(k) = ModexpMontgomery(scalar[k], static_cast<int64_t>(s.Modulus - 2), s.Modulus, s.MRedConstant,
                                    s.BRedConstant);
  });
}

void Ring::EvalPolyScalar(std::span<const Poly> pols, uint64_t scalar, Poly& pOut) const {
  // An empty list has no leading coefficient to start from.
  if (pols.empty()) utils::Panic("runtime error: index out of range [-1]");
  // Horner's rule, as the ring's own EvalPolyScalar, without gathering the parts.
  auto horner = [&](const ring::Ring& r, auto part) {
    ring::Poly& out = part(pOut);
    out.Copy(part(pols.back()));
    // Horner from the top: for pols [a,b,c], out becomes c, then c*s+b, then (c*s+b)*s+a; with one
    // poly the loop never runs, and stopping at n >= 1 avoids unsigned wrap-around.
    for (size_t n = pols.size() - 1; n >= 1; --n) {
      r.MulScalar(out, scalar, out);
      r.Add(out, part(pols[n - 1]), out);
    }
  };
  // The selector lambdas let one Horner body serve both parts.
  if (RingQ) horner(*RingQ, [](auto& p) -> auto& { return p.Q; });
  if (RingP) horner(*RingP, [](auto& p) -> auto& { return p.P; });
}

// ---- lifting and conversions ----

void Ring::ExtendBasisSmallNormAndCenter(const ring::Poly& polyInQ, int levelP, ring::Poly& polyOutQ,
                                         ring::Poly& polyOutP) const {
  if (!RingQ || !RingP) utils::Panic("runtime error: invalid memory address or nil pointer dereference");
  if (polyInQ.Level() < 0) utils::Panic("runtime error: index out of range [0] with length 0");
  if (levelP + 1 > RingP->ModuliChainLength())
    utils::Panicf("runtime error: index out of range [{}] with length {}", levelP, RingP->ModuliChainLength());
  // Only row 0 of Q is used: its values are read as residues modulo q0, centred, and lifted into
  // each P row, which is exact only when the true coefficients are small against q0.
  const uint64_t q0 = RingQ->SubRings()[0]->Modulus;
  // Skipping the self-copy avoids copying a poly onto itself.
  if (&polyOutQ != &polyInQ) polyOutQ.Copy(polyInQ);  // rows sharing storage are skipped
  const int N = RingQ->N();
  const auto& in = polyInQ.Coeffs[0];
  if (in.size() < static_cast<size_t>(N))
    utils::Panicf("runtime error: index out of range [{}] with length {}", N - 1, in.size());
  for (int j = 0; j <= levelP; ++j) {
    auto& out = polyOutP.Coeffs.at(static_cast<size_t>(j));
    if (out.size() < static_cast<size_t>(N))
      utils::Panicf("runtime error: index out of range [{}] with length {}", N - 1, out.size());
    RingP->SubRings()[static_cast<size_t>(j)]->LiftCentered(std::span(in).first(static_cast<size_t>(N)), q0, out);
  }
}

void Ring::PolyToBigintCentered(const Poly& p, int gap, std::span<mpz_class> out) const {
  const int levelQ = LevelQ(), levelP = LevelP();
  if (levelQ < 0 && levelP < 0) utils::Panic("runtime error: index out of range [0] with length 0");
  if (gap < 1) utils::Panic("runtime error: integer divide by zero");
  // M is the product of the Q and P moduli active at the current levels, the modulus of the
  // reconstructed integers.
  mpz_class M = 1;
  if (RingQ) M *= RingQ->ModulusAtLevel()[static_cast<size_t>(levelQ)];
  if (RingP) M *= RingP->ModulusAtLevel()[static_cast<size_t>(levelP)];

  // CRT coefficients c_i = (M/q_i) * ((M/q_i)^-1 mod q_i), Q moduli first.
  std::vector<mpz_class> crt;
  std::vector<const ring::Row*> rows;
  auto add = [&](const ring::Ring& r, int level, const ring::Poly& part) {
    for (int i = 0; i <= level; ++i) {
      const mpz_class qi = utils::bignum::NewIntU64(r.SubRings()[static_cast<size_t>(i)]->Modulus);
      const mpz_class mi = M / qi;
      mpz_class inv;
      // The inverse exists only because the moduli are pairwise coprime; each c_i is 1 mod q_i and
      // 0 mod every other modulus.
      mpz_invert(inv.get_mpz_t(), mi.get_mpz_t(), qi.get_mpz_t());
      crt.push_back(mi * inv);
      rows.push_back(&part.Coeffs.at(static_cast<size_t>(i)));
      if (rows.back()->size() < static_cast<size_t>(this->N()))
        utils::Panicf("runtime error: index out of range [{}] with length {}", this->N() - 1, rows.back()->size());
    }
  };
  if (RingQ) add(*RingQ, levelQ, p.Q);
  if (RingP) add(*RingP, levelP, p.P);

  // Residues at or above H = floor(M/2) become negative: for M = 35, H = 17, so 17 maps to -18 and
  // 16 stays, giving [-18, 16].
  const mpz_class H = M / 2;
  const int N = this->N();
  // One output per gap-th coefficient, rounding up: N=8, gap=3 gives indices 0, 3, 6, so 3
  // outputs.
  const size_t outputs = static_cast<size_t>((N + gap - 1) / gap);
  if (out.size() < outputs)
    utils::Panicf("runtime error: index out of range [{}] with length {}", outputs - 1, out.size());
  mpz_class acc;
  size_t k = 0;
  for (int64_t idx = 0; idx < N; idx += gap, ++k) {
    mpz_class& o = out[k];
    o = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      // The residue goes through a big integer first so the product with crt[r] cannot overflow 64
      // bits.
      acc = utils::bignum::NewIntU64((*rows[r])[static_cast<size_t>(idx)]);
      o += acc * crt[r];
    }
    // The CRT sum can exceed M by many multiples, so it is reduced before centring.
    mpz_mod(o.get_mpz_t(), o.get_mpz_t(), M.get_mpz_t());
    if (o >= H) o -= M;
  }
}

// Sample standard deviation of the centred coefficients at 128-bit MPFR precision: mean first,
// then squared deviations divided by N-1; constant coefficients give sd 0 and log2 returns
// negative infinity.
double Ring::Log2OfStandardDeviation(const Poly& p) const {
  const int N = this->N();
  std::vector<mpz_class> values(static_cast<size_t>(N));
  PolyToBigintCentered(p, 1, values);

  constexpr mpfr_prec_t kPrec = 128;
  mpfr_t mean, tmp, acc, n;
  // The variadic MPFR init and clear calls stop at the null pointer, so it must stay last.
  mpfr_inits2(kPrec, mean, tmp, acc, n, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_si(n, N, MPFR_RNDN);
  mpfr_set_zero(mean, 1);
  for (const auto& v : values) {
    mpfr_set_z(tmp, v.get_mpz_t(), MPFR_RNDN);
    mpfr_add(mean, mean, tmp, MPFR_RNDN);
  }
  mpfr_div(mean, mean, n, MPFR_RNDN);
  mpfr_set_zero(acc, 1);
  for (const auto& v : values) {
    mpfr_set_z(tmp, v.get_mpz_t(), MPFR_RNDN);
    mpfr_sub(tmp, tmp, mean, MPFR_RNDN);
    mpfr_mul(tmp, tmp, tmp, MPFR_RNDN);
    mpfr_add(acc, acc, tmp, MPFR_RNDN);
  }
  mpfr_set_si(n, N - 1, MPFR_RNDN);
  mpfr_div(acc, acc, n, MPFR_RNDN);
  mpfr_sqrt(acc, acc, MPFR_RNDN);
  const double sd = mpfr_get_d(acc, MPFR_RNDN);
  mpfr_clears(mean, tmp, acc, n, static_cast<mpfr_ptr>(nullptr));
  return std::log2(sd);
}

}  // namespace pelorin::ring::ringqp
