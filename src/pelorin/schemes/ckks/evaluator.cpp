// The evaluator's frame, the shared helpers, addition and subtraction, scale
// and level management, rescaling.
#include "pelorin/schemes/ckks/evaluator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "pelorin/ring/modular.hpp"
#include "pelorin/utils/gofmt.hpp"

namespace pelorin::schemes::ckks {

using utils::Errorf;

namespace {

// Builds an evaluator's scratch set with three empty Q polynomial slots (bq fills them on first
// use) and both RNS scalar pairs reserved at one entry per Q modulus, e.g. MaxLevel 5 gives room
// for 6, so that writing one entry per modulus need not grow them.
std::shared_ptr<Evaluator::Buffers> newBuffers(const Parameters& params) {
  auto b = std::make_shared<Evaluator::Buffers>();
  b->buffQ.resize(3);
  const auto entries = static_cast<size_t>(params.MaxLevel() + 1);
  for (RNSScalarPair* p : {&b->intScalar, &b->constScalar}) {
    p->RNSReal.reserve(entries);
    p->RNSImag.reserve(entries);
  }
  return b;
}

}  // namespace

// The encoder and the scratch are built from params, and evk is moved into the RLWE evaluator; the
// header allows evk to be null.
Evaluator NewEvaluator(const Parameters& params, std::shared_ptr<const rlwe::EvaluationKeySet> evk) {
  Evaluator ev;
  ev.params_ = params;
  ev.encoder_ = std::make_shared<Encoder>(params);
  ev.buffers_ = newBuffers(params);
  ev.rlwe_ = std::make_shared<rlwe::Evaluator>(rlwe::NewEvaluator(params, std::move(evk)));
  return ev;
}

// The copy gets its own encoder copy, its own fresh scratch and its own RLWE evaluator copy, so it
// shares no buffers with the receiver; only the parameters are copied by value.
Evaluator Evaluator::ShallowCopy() const {
  Evaluator ev;
  ev.params_ = params_;
  ev.encoder_ = std::make_shared<Encoder>(encoder_->ShallowCopy());
  ev.buffers_ = newBuffers(params_);
  ev.rlwe_ = std::make_shared<rlwe::Evaluator>(rlwe_->ShallowCopy());
  return ev;
}

// Only the RLWE evaluator is new: the encoder and the Buffers object are the same pointers as the
// receiver's, so the two evaluators write the same scratch.
Evaluator Evaluator::WithKey(std::shared_ptr<const rlwe::EvaluationKeySet> evk) const {
  Evaluator ev;
  ev.params_ = params_;
  ev.encoder_ = encoder_;
  ev.buffers_ = buffers_;
  ev.rlwe_ = std::make_shared<rlwe::Evaluator>(rlwe_->WithKey(std::move(evk)));
  return ev;
}

std::span<ring::ringqp::Poly> Evaluator::GetBuffDecompQP() {
  // Allocated on the first call only; every later call returns the same polynomials, whatever the
  // level of the operation.
  if (buffers_->buffDecompQP.empty()) buffers_->buffDecompQP = rlwe::NewDecompositionScratch(params_);
  return buffers_->buffDecompQP;
}

std::span<ring::ringqp::Poly> Evaluator::GetBuffQP() {
  // Six QP polynomials, allocated on the first call and reused afterwards.
  if (buffers_->buffQP.empty()) buffers_->buffQP = rlwe::NewQPScratch(params_, 6);
  return buffers_->buffQP;
}

// ---- shared helpers ----

ring::Poly& Evaluator::bq(int i) {
  // i indexes buffQ, which newBuffers sizes to 3, so valid values are 0, 1 and 2.
  ring::Poly& p = buffers_->buffQ[static_cast<size_t>(i)];
  if (p.Coeffs.empty()) {
    p = ring::NewPoly(params_.N(), params_.MaxLevel());
    // spareRows gets room for every row of the polynomial, so the pushes in bq0AtLevel never
    // reallocate.
    if (i == 0) buffers_->spareRows.reserve(p.Coeffs.size());
  }
  std::vector<ring::Row>& spare = buffers_->spareRows;
  // Only buffQ[0] is ever cut by bq0AtLevel. The rows come back in the reverse of their removal:
  // with MaxLevel 3 cut to level 1, spareRows holds [row3, row2], and popping pushes row2 and then
  // row3, restoring the original order.
  if (i == 0) {
    while (!spare.empty()) {
      p.Coeffs.push_back(std::move(spare.back()));
      spare.pop_back();
    }
  }
  // Any other level difference left after the rows are restored is removed by Resize, so the
  // caller always gets a polynomial at MaxLevel.
  if (p.Level() != params_.MaxLevel()) p.Resize(params_.MaxLevel());
  return p;
}

// Calls bq(0) first, so the polynomial is back at full height before it is cut; successive calls
// at different levels therefore work. Rows are moved rather than freed, which keeps their storage
// for the next restore.
rlwe::Shared<ring::Poly>& Evaluator::bq0AtLevel(int level) {
  ring::Poly& p = bq(0);
  while (p.Level() > level) {
    buffers_->spareRows.push_back(std::move(p.Coeffs.back()));
    p.Coeffs.pop_back();
  }
  return buffers_->buffQ[0];
}

// The view is built only on the first call, over the same Shared handle that every later call cuts
// to its own level. Its metadata is overwritten on every call, so a change made by an earlier
// caller does not carry over.
rlwe::Plaintext& Evaluator::vectorView(int level, const rlwe::MetaData& md) {
  rlwe::Shared<ring::Poly>& poly = bq0AtLevel(level);
  std::optional<rlwe::Plaintext>& view = buffers_->vectorPt;
  if (!view) {
    Result<rlwe::Plaintext> made = rlwe::NewPlaintextAtLevelFromPoly(level, poly);
    // Failing to build a view over scratch is treated as fatal and panics, rather than being
    // returned to the caller.
    if (!made.Ok()) utils::Panicf("ckks: plaintext view over the scratch: {}", made.Err().Message());
    view.emplace(std::move(made).Value());
  }
  *view->MetaData = md;
  return *view;
}

// Takes whichever of the four span kinds op1 holds; if it holds none of them, values stays
// default-constructed and is handed to Encode as it is.
Error Evaluator::encodeVector(const Operand& op1, rlwe::Plaintext& pt) {
  FloatSliceIn values;
  const Operand::Value& v = op1.Get();
  if (const auto* x = std::get_if<std::span<const std::complex<double>>>(&v)) values = *x;
  if (const auto* x = std::get_if<std::span<const double>>(&v)) values = *x;
  if (const auto* x = std::get_if<std::span<const Float>>(&v)) values = *x;
  if (const auto* x = std::get_if<std::span<const Complex>>(&v)) values = *x;
  return encoder_->Encode(values, pt);
}

Ciphertext& Evaluator::tmpCt() {
  Ciphertext& ct = buffers_->tmpCt;
  // Degree 1 at the maximal level, made only once; later calls return the same ciphertext.
  if (ct.Value.empty()) ct = rlwe::NewCiphertext(params_, 1, params_.MaxLevel());
  return ct;
}

Ciphertext& Evaluator::GetBuffCt() {
  Ciphertext& ct = buffers_->buffCt;
  // Degree 2 at the maximal level. This is why addSub refuses to scale an operand of degree above
  // 2 unless that operand is the output.
  if (ct.Value.empty()) ct = rlwe::NewCiphertext(params_, 2, params_.MaxLevel());
  return ct;
}

Error Evaluator::checkElement(const El& el) const {
  // The order of the checks matters: an empty element is refused before its level is read, and the
  // shape is then checked at the element's own level.
  if (el.Value.empty()) return Error::New("invalid element: no polynomial");
  if (el.Level() > params_.MaxLevel()) return Error::New("level cannot be larger than max level");
  return rlwe::CheckElementShape(*params_.RingQ(), el, el.Level());
}

Error Evaluator::checkBinary(const El* op0, const El* op1, int maxDegree, const El* opOut) const {
  if (Error e = rlwe_->CheckBinaryOp(op0, op1, maxDegree, opOut)) return e;
  // Dereferences op0, op1 and opOut, so none of them may be null by this point.
  for (const El* e : {op0, op1, opOut})
    if (Error err = checkElement(*e)) return err;
  return {};
}

Error Evaluator::checkUnary(const El* op0, const El* opOut) const {
  if (Error e = rlwe_->CheckUnaryOp(op0, opOut)) return e;
  for (const El* e : {op0, opOut})
    if (Error err = checkElement(*e)) return err;
  return {};
}

// Every numeric kind is converted to a Complex at the parameters' encoding precision. Double and
// complex double values are refused when they are not finite, and the Float and Complex pointer
// kinds are refused when infinite.
Result<Complex> Evaluator::constantOf(const Operand& op1) const {
  const uint32_t prec = params_.EncodingPrecision();
  const Operand::Value& v = op1.Get();
  if (const auto* x = std::get_if<int64_t>(&v)) return utils::bignum::ToComplex(*x, prec);
  if (const auto* x = std::get_if<rlwe::NativeInt>(&v)) return utils::bignum::ToComplex(x->v, prec);
  if (const auto* x = std::get_if<uint64_t>(&v)) return utils::bignum::ToComplex(*x, prec);
  if (const auto* x = std::get_if<rlwe::NativeUint>(&v))
    return utils::bignum::ToComplex(static_cast<uint64_t>(x->v), prec);
  if (const auto* x = std::get_if<double>(&v)) {
    // The error carries two texts: one that quotes the value and one that leaves it out.
    if (!std::isfinite(*x))
      return utils::QuotingValue(fmt::format("constant {} is not a finite number", *x),
                                 "constant is not a finite number; it is not logged");
    return utils::bignum::ToComplex(*x, prec);
  }
  if (const auto* x = std::get_if<std::complex<double>>(&v)) {
    if (!std::isfinite(x->real()) || !std::isfinite(x->imag()))
      return utils::QuotingValue(fmt::format("constant ({}, {}) is not a finite number", x->real(), x->imag()),
                                 "constant is not a finite number; it is not logged");
    return utils::bignum::ToComplex(*x, prec);
  }
  if (const auto* x = std::get_if<const mpz_class*>(&v)) return utils::bignum::ToComplex(**x, prec);
  if (const auto* x = std::get_if<const Float*>(&v)) {
    if ((*x)->IsInf()) return Error::New("constant is not a finite number");
    return utils::bignum::ToComplex(**x, prec);
  }
  if (const auto* x = std::get_if<const Complex*>(&v)) {
    if ((*x)->Real().IsInf() || (*x)->Imag().IsInf()) return Error::New("constant is not a finite number");
    return utils::bignum::ToComplex(**x, prec);
  }
  // Any other kind is a programming error. Callers must check IsConstant first, as addSub does.
  utils::Panic("ckks: constantOf called on an operand that is not a constant");
}

namespace {

// a + b*omega and a - b*omega from the residues of a and b.
void mixOmega(const ring::Ring& rQ, RNSScalarPair& s) {
  // For each modulus up to rQ's level, t is b multiplied by the table entry RootsForward[1] under
  // Montgomery reduction. The real entry becomes a+t and the imaginary entry becomes a-t. For
  // example, with q=17, a=3 and t=5, the entries become 8 and 15 (that is, -2 mod 17).
  for (int i = 0; i <= rQ.Level(); ++i) {
    const ring::SubRing& sub = *rQ.SubRings()[static_cast<size_t>(i)];
    const uint64_t q = sub.Modulus;
    const uint64_t t = ring::MRed(s.RNSImag[static_cast<size_t>(i)], sub.Table->RootsForward[1], q, sub.MRedConstant);
    const uint64_t re = s.RNSReal[static_cast<size_t>(i)];
    // re and t are both below q, so re+t is below 2q and one conditional subtraction reduces it; q
    // is added before the subtraction so the difference never goes negative.
    s.RNSReal[static_cast<size_t>(i)] = ring::CRed(re + t, q);
    s.RNSImag[static_cast<size_t>(i)] = ring::CRed(re + q - t, q);
  }
}

}  // namespace

const RNSScalarPair& Evaluator::doubleScalar(const ring::Ring& rQ, const Float* scale, const Complex& c,
                                             RNSScalarPair& out) const {
  // A null scale leaves c unscaled, which is how mulInteger gets the integer r itself as the
  // multiplier.
  bigComplexToRNSScalar(rQ, scale, c, out);
  mixOmega(rQ, out);
  return out;
}

// Each part of c times the scale must satisfy 2|x| < Q at rQ's level. With Q=1000, a part of 499
// passes (998 < 1000), while 500 and -500 are both refused.
Error Evaluator::constantScalar(const ring::Ring& rQ, const Float* scale, const Complex& c) {
  const std::array<mpz_class, 2> parts = scaledComplexParts(scale, c);
  const mpz_class& Q = rQ.Modulus();
  for (const mpz_class& x : parts) {
    if (2 * abs(x) >= Q) {
      // The value is printed as a single number when its imaginary part is zero, and as a (real,
      // imag) pair otherwise.
      const std::string value = c.Imag().IsZero() ? utils::FormatFloatV(c.Real().Float64())
                                                  : fmt::format("({}, {})", utils::FormatFloatV(c.Real().Float64()),
                                                                utils::FormatFloatV(c.Imag().Float64()));
      const std::string scaleText = utils::FormatFloatV(scale != nullptr ? scale->Float64() : 1.0);
      // The constant may be the caller's number (a polynomial coefficient).
      return utils::QuotingValue(
          fmt::format("constant {} times the scale {} is beyond the +-Q/2 that level {} holds", value, scaleText,
                      rQ.Level()),
          fmt::format("constant times the scale {} is beyond the +-Q/2 that level {} holds; the constant is not logged",
                      scaleText, rQ.Level()));
    }
  }
  // The result lands in the shared constScalar scratch, which the caller then reads from buffers_;
  // nothing is written there when the bound check fails.
  RNSScalarPair& s = buffers_->constScalar;
  rQ.RNSScalarFromBigint(parts[0], s.RNSReal);
  rQ.RNSScalarFromBigint(parts[1], s.RNSImag);
  mixOmega(rQ, s);
  return {};
}

Result<Scale> Evaluator::rescalingModuli(int level) const {
  // Only one or two moduli per rescaling are handled here. For example, with nb=2 at level 3 the
  // result is qi(3)*qi(2), and level 0 is refused.
  const int nb = params_.LevelsConsumedPerRescaling();
  if (level < nb - 1)
    return Errorf("level {} is below the {} moduli that one rescaling removes", level, nb);
  Scale s = rlwe::NewScale(qi(level));
  if (nb == 2) s = s.Mul(rlwe::NewScale(qi(level - 1)));
  return s;
}

void Evaluator::mulInteger(const ring::Ring& rQ, const mpz_class& r, const El& in, int count,
                           std::span<const rlwe::Shared<ring::Poly>> out) {
  // r is turned into a Complex with no scale, so after mixOmega (whose b is zero) both scalars
  // equal r mod each prime, and every evaluation point is multiplied by the same integer.
  const RNSScalarPair& s =
      doubleScalar(rQ, nullptr, utils::bignum::ToComplex(r, params_.EncodingPrecision()), buffers_->intScalar);
  for (int i = 0; i < count; ++i)
    rQ.MulDoubleRNSScalar(in.Value[static_cast<size_t>(i)], s.RNSReal, s.RNSImag, out[static_cast<size_t>(i)]);
}

// ---- addition and subtraction ----

namespace {

constexpr std::string_view kAcceptedKinds =
    "rlwe.ElementInterface[ring.Poly], int, int64, uint, uint64, float64, complex128, *big.Int, *big.Float, "
    "*bignum.Complex, []complex128, []float64, []*big.Float or []*bignum.Complex";

// Two polynomials count as the same storage when they are one object or their first rows point to
// the same data, which catches distinct handles over one buffer.
bool sameStorage(const ring::Poly& a, const ring::Poly& b) {
  return &a == &b || (!a.Coeffs.empty() && !b.Coeffs.empty() && a.Coeffs[0].data() == b.Coeffs[0].data());
}

}  // namespace

// For example, with prefix "invalid " the message reads "invalid op1.(type) must be <kinds>, but
// is <kind>".
Error detail::KindError(std::string_view prefix, const Operand& op1) {
  return Errorf("{}op1.(type) must be {}, but is {}", prefix, kAcceptedKinds, op1.KindName());
}

void Evaluator::evaluateInPlace(int level, const El& c0, const El& c1, El& opOut, bool sub) {
  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  // The output takes the larger scale. The operand at the smaller scale is multiplied by r, the
  // integer part of larger/smaller: with scales 2^40 and 2^30, r = 1024.
  const int cmp = c0.MetaData->scale.Cmp(c1.MetaData->scale);
  Scale outScale = cmp >= 0 ? c0.MetaData->scale : c1.MetaData->scale;
  // The operands as they stand after scale matching: the element itself, or
  // the scratch ciphertext holding it multiplied by the integer ratio.
  bool scaled0 = false, scaled1 = false;
  if (cmp != 0) {
    const El& L = cmp > 0 ? c0 : c1;
    const El& S = cmp > 0 ? c1 : c0;
    const mpz_class r = L.MetaData->scale.Div(S.MetaData->scale).Value.Int();
    if (r > 0) {
      // When the smaller-scale operand is the output itself, it is scaled in place. Otherwise the
      // product goes into buffCt, leaving the operand untouched, and the matching flag sends the
      // loops below to buffCt.
      if (&S == &opOut) {
        mulInteger(rQ, r, opOut, opOut.Degree() + 1, opOut.Value);
      } else {
        mulInteger(rQ, r, S, S.Degree() + 1, GetBuffCt().Value);
        (cmp > 0 ? scaled1 : scaled0) = true;
      }
    }
  }
  // Reads buffCt directly; this is valid because a set flag means GetBuffCt has already built it.
  auto poly = [&](const El& c, bool scaled, int i) -> const ring::Poly& {
    return scaled ? static_cast<const ring::Poly&>(buffers_->buffCt.Value[static_cast<size_t>(i)])
                  : static_cast<const ring::Poly&>(c.Value[static_cast<size_t>(i)]);
  };
  const int d0 = c0.Degree(), d1 = c1.Degree();
  const int minDeg = std::min(d0, d1), maxDeg = std::max(d0, d1);
  // Only components up to the smaller degree are combined; the components above it come from one
  // operand alone.
  for (int i = 0; i <= minDeg; ++i) {
    ring::Poly& out = opOut.Value[static_cast<size_t>(i)];
    if (sub) {
      rQ.Sub(poly(c0, scaled0, i), poly(c1, scaled1, i), out);
    } else {
      rQ.Add(poly(c0, scaled0, i), poly(c1, scaled1, i), out);
    }
  }
  const El& hi = d0 > d1 ? c0 : c1;
  const bool hiScaled = d0 > d1 ? scaled0 : scaled1;
  // The extra components of the higher-degree operand are copied only when they come from scratch
  // or from an element other than opOut. When opOut is that operand and unscaled, they are already
  // in place. In subtraction they are copied unnegated, and addSub negates them afterwards.
  if (d0 != d1 && (hiScaled || &hi != &opOut)) {
    for (int i = minDeg + 1; i <= maxDeg; ++i) {
      const ring::Poly& src = poly(hi, hiScaled, i);
      ring::Poly& dst = opOut.Value[static_cast<size_t>(i)];
      if (!sameStorage(src, dst)) dst.CopyLvl(level, src);
    }
  }
  // outScale was copied before any write, so this holds even when opOut aliases one of the
  // operands.
  opOut.MetaData->scale = std::move(outScale);
}

Error Evaluator::addSub(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut, bool sub) {
  const char* name = sub ? "Sub" : "Add";
  // Missing and unsupported operands are refused before any check or write.
  if (op1.IsAbsent() || std::holds_alternative<rlwe::Unsupported>(op1.Get())) return detail::KindError("invalid ", op1);
  const ring::Ring& rQfull = *params_.RingQ();

  // The element route does its checks, including the scale-matching rules (positive scales with no
  // modulus, and a degree of at most 2 for a copied operand into buffCt), before
  // InitOutputBinaryOp touches opOut.
  if (const El* el = op1.AsElement()) {
    if (Error e = checkBinary(&op0, el, op0.Degree() + el->Degree(), &opOut)) return Errorf("cannot {}: {}", name, e);
    const rlwe::Scale& s0 = op0.MetaData->scale;
    const rlwe::Scale& s1 = el->MetaData->scale;
    const int cmp = s0.Cmp(s1);
    if (cmp != 0) {
      if (s0.Value.Sign() <= 0 || s1.Value.Sign() <= 0 || s0.Mod || s1.Mod)
        return Errorf("cannot {}: scales to match must be positive and carry no modulus", name);
      const El& S = cmp > 0 ? *el : static_cast<const El&>(op0);
      if (&S != &opOut && S.Degree() > 2)
        return Errorf("cannot {}: an operand of degree {} cannot be scaled (at most 2)", name, S.Degree());
    }
    Result<std::pair<int, int>> init = rlwe_->InitOutputBinaryOp(&op0, el, op0.Degree() + el->Degree(), &opOut);
    if (!init.Ok()) return Errorf("cannot {}: {}", name, init.Err());
    // The second value of the pair is taken as the common level of the operation.
    const int level = init.Value().second;
    opOut.Resize(std::max(op0.Degree(), el->Degree()), level);
    evaluateInPlace(level, op0, *el, opOut, sub);
    // The components above op0's degree hold el's components unnegated; negating them gives 0 -
    // el. For example, with op0 of degree 1 and el of degree 2, out[2] = -el[2].
    if (sub && el->Degree() > op0.Degree()) {
      const ring::Ring rQ = rQfull.AtLevel(level);
      for (int i = op0.Degree() + 1; i <= el->Degree(); ++i)
        rQ.Neg(opOut.Value[static_cast<size_t>(i)], opOut.Value[static_cast<size_t>(i)]);
    }
    return {};
  }

  if (Error e = checkUnary(&op0, &opOut)) return Errorf("cannot {}: {}", name, e);
  // For constants and vectors, the work is done at the lower of op0's and opOut's levels.
  const int level = std::min(op0.Level(), opOut.Level());

  // A constant, scaled by op0's scale, changes only component 0; the other components and the
  // scale stay op0's.
  if (op1.IsConstant()) {
    Result<Complex> c = constantOf(op1);
    if (!c.Ok()) return Errorf("cannot {}: {}", name, c.Err());
    const ring::Ring rQ = rQfull.AtLevel(level);
    if (Error e = constantScalar(rQ, &op0.MetaData->scale.Value, c.Value())) return Errorf("cannot {}: {}", name, e);
    const RNSScalarPair& s = buffers_->constScalar;
    Result<std::pair<int, int>> init = rlwe_->InitOutputUnaryOp(&op0, &opOut);
    if (!init.Ok()) return Errorf("cannot {}: {}", name, init.Err());
    opOut.Resize(op0.Degree(), level);
    if (sub) {
      rQ.SubDoubleRNSScalar(op0.Value[0], s.RNSReal, s.RNSImag, opOut.Value[0]);
    } else {
      rQ.AddDoubleRNSScalar(op0.Value[0], s.RNSReal, s.RNSImag, opOut.Value[0]);
    }
    // In place, the other components and the scale already hold op0's values, so they are copied
    // only into a distinct output.
    if (&opOut != &op0) {
      for (int i = 1; i <= op0.Degree(); ++i)
        opOut.Value[static_cast<size_t>(i)]->CopyLvl(level, op0.Value[static_cast<size_t>(i)]);
      opOut.MetaData->scale = op0.MetaData->scale;
    }
    return {};
  }

  // A slot vector, encoded with op0's metadata into scratch polynomial 0
  // before the output is touched.
  rlwe::Plaintext& pt = vectorView(level, *op0.MetaData);
  // The plaintext takes op0's metadata, so it enters evaluateInPlace at op0's scale. It lives in
  // buffQ[0], whose cut rows the next bq(0) call restores.
  if (Error e = encodeVector(op1, pt)) return Errorf("cannot {}: {}", name, e);
  Result<std::pair<int, int>> init = rlwe_->InitOutputUnaryOp(&op0, &opOut);
  if (!init.Ok()) return Errorf("cannot {}: {}", name, init.Err());
  opOut.Resize(op0.Degree(), level);
  evaluateInPlace(level, op0, pt, opOut, sub);
  return {};
}

Error Evaluator::Add(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) {
  return addSub(op0, op1, opOut, false);
}
Error Evaluator::Sub(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) {
  return addSub(op0, op1, opOut, true);
}

Result<Ciphertext> Evaluator::AddNew(const Ciphertext& op0, const Operand& op1) {
  // Repeats checkElement's first two conditions so that NewCiphertext never sees an empty element
  // or an out-of-range level; the error text itself comes from checkElement.
  if (op0.Value.empty() || op0.Level() > params_.MaxLevel()) return Errorf("cannot Add: {}", checkElement(op0));
  Ciphertext out = NewCiphertext(params_, op0.Degree(), op0.Level());
  if (Error e = Add(op0, op1, out)) return e;
  return out;
}
Result<Ciphertext> Evaluator::SubNew(const Ciphertext& op0, const Operand& op1) {
  if (op0.Value.empty() || op0.Level() > params_.MaxLevel()) return Errorf("cannot Sub: {}", checkElement(op0));
  Ciphertext out = NewCiphertext(params_, op0.Degree(), op0.Level());
  if (Error e = Sub(op0, op1, out)) return e;
  return out;
}

// ---- scale and level ----

Error Evaluator::ScaleUp(const Ciphertext& op0, const Scale& scale, Ciphertext& opOut) {
  if (!op0.MetaData) return Error::New("cannot ScaleUp: op0 and opOut MetaData cannot be nil");
  // The target is computed before Mul, because opOut may be op0 and Mul rewrites its scale. After
  // Mul, the label is overwritten with this target.
  const Scale target = op0.MetaData->scale.Mul(scale);
  if (Error e = Mul(op0, Operand(scale.Uint64()), opOut)) return Errorf("cannot ScaleUp: {}", e);
  opOut.MetaData->scale = target;
  return {};
}

Result<Ciphertext> Evaluator::ScaleUpNew(const Ciphertext& op0, const Scale& scale) {
  if (op0.Value.empty() || op0.Level() > params_.MaxLevel()) return Errorf("cannot ScaleUp: {}", checkElement(op0));
  Ciphertext out = NewCiphertext(params_, op0.Degree(), op0.Level());
  if (Error e = ScaleUp(op0, scale, out)) return e;
  return out;
}

Error Evaluator::SetScale(Ciphertext& ct, const Scale& scale) {
  // The checks repeat RescaleTo's own, so a refusal happens before Mul has changed ct.
  if (!ct.MetaData) return Error::New("cannot SetScale: cannot RescaleTo: op0.MetaData or opOut.MetaData is nil");
  if (Error e = checkElement(ct)) return Errorf("cannot SetScale: {}", e);
  // The checks of the rescaling come first, so that a refused call leaves
  // ct as it was.
  if (scale.Value.Sign() <= 0) return Error::New("cannot SetScale: cannot RescaleTo: minScale is <0");
  if (ct.MetaData->scale.Value.Sign() <= 0) return Error::New("cannot SetScale: cannot RescaleTo: ciphertext scale is <0");
  if (ct.Level() == 0) return Error::New("cannot SetScale: cannot RescaleTo: input Ciphertext already at level 0");
  const Scale ratio = scale.Div(ct.MetaData->scale);
  // Multiplies by the ratio of the target to the current scale, rescales toward the target, and
  // then sets the label to exactly the target.
  if (Error e = Mul(ct, Operand(ratio.Value), ct)) return Errorf("cannot SetScale: {}", e);
  if (Error e = RescaleTo(ct, scale, ct)) return Errorf("cannot SetScale: {}", e);
  ct.MetaData->scale = scale;
  return {};
}

Error Evaluator::DropLevel(Ciphertext& op0, int levels) {
  if (Error e = checkElement(op0)) return Errorf("cannot DropLevel: {}", e);
  // levels may range from 0 to the current level. For example, level 5 with levels=2 leaves level
  // 3, keeping rows 0..3.
  if (levels < 0 || levels > op0.Level())
    return Errorf("cannot DropLevel: cannot drop {} levels from a ciphertext at level {}", levels, op0.Level());
  op0.Resize(op0.Degree(), op0.Level() - levels);
  return {};
}

Result<Ciphertext> Evaluator::DropLevelNew(const Ciphertext& op0, int levels) {
  if (Error e = checkElement(op0)) return Errorf("cannot DropLevel: {}", e);
  // DropLevel works on a copy, so op0 is never changed.
  Ciphertext out = op0.CopyNew();
  if (Error e = DropLevel(out, levels)) return e;
  return out;
}

Error Evaluator::Rescale(const Ciphertext& op0, Ciphertext& opOut) {
  if (!op0.MetaData || !opOut.MetaData) return Error::New("cannot Rescale: op0.MetaData or opOut.MetaData is nil");
  if (Error e = checkElement(op0)) return Errorf("cannot Rescale: {}", e);
  if (&opOut != &op0)
    if (Error e = checkElement(opOut)) return Errorf("cannot Rescale: {}", e);
  const int nb = params_.LevelsConsumedPerRescaling();
  const int level = op0.Level();
  // The input needs at least nb+1 moduli: with nb=2, level 1 is refused.
  if (level <= nb - 1) return Error::New("cannot Rescale: input Ciphertext level is too low");
  const bool inPlace = &opOut == &op0;
  if (!inPlace) {
    // A distinct output is brought to the target level before the division writes into it. An
    // in-place output is resized only afterwards, because the division still reads its top rows.
    opOut.Resize(op0.Degree(), level - nb);
    *opOut.MetaData = *op0.MetaData;
  }
  // The scale is divided by each removed modulus, from the top down: qi(level), then qi(level-1)
  // when nb is 2.
  for (int i = 0; i < nb; ++i)
    opOut.MetaData->scale = opOut.MetaData->scale.Div(rlwe::NewScale(qi(level - i)));
  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  // Full-height scratch for the division; taking it through bq(0) also restores any rows a
  // plaintext view had cut.
  ring::Poly& buff = bq(0);
  for (int k = 0; k <= op0.Degree(); ++k)
    rQ.DivRoundByLastModulusManyNTT(nb, op0.Value[static_cast<size_t>(k)], buff, opOut.Value[static_cast<size_t>(k)]);
  if (inPlace) opOut.Resize(opOut.Degree(), level - nb);
  return {};
}

Error Evaluator::RescaleTo(const Ciphertext& op0, const Scale& minScale, Ciphertext& opOut) {
  if (!op0.MetaData || !opOut.MetaData) return Error::New("cannot RescaleTo: op0.MetaData or opOut.MetaData is nil");
  if (minScale.Value.Sign() <= 0) return Error::New("cannot RescaleTo: minScale is <0");
  if (Error e = checkElement(op0)) return Errorf("cannot RescaleTo: {}", e);
  if (&opOut != &op0)
    if (Error e = checkElement(opOut)) return Errorf("cannot RescaleTo: {}", e);
  // Division continues while the scale stays at least minScale/2. For example, with scale 2^80,
  // moduli of 2^40 and minScale 2^40, the threshold is 2^39: one division gives 2^40, which is
  // kept, and a second would give 1, which stops the loop, so count is 1.
  const Scale threshold = minScale.Div(rlwe::NewScale(2));
  if (op0.MetaData->scale.Value.Sign() <= 0) return Error::New("cannot RescaleTo: ciphertext scale is <0");
  const int level = op0.Level();
  if (level == 0) return Error::New("cannot RescaleTo: input Ciphertext already at level 0");
  const bool inPlace = &opOut == &op0;
  Scale s = op0.MetaData->scale;
  int count = 0;
  // The loop stops at i=1, so at least modulus 0 always remains.
  for (int i = level; i >= 1; --i) {
    Scale next = s.Div(rlwe::NewScale(qi(i)));
    if (next.Cmp(threshold) < 0) break;
    s = std::move(next);
    ++count;
  }
  if (!inPlace) *opOut.MetaData = *op0.MetaData;
  opOut.MetaData->scale = std::move(s);
  // With nothing to divide, a distinct output becomes a copy of op0 carrying its scale, and an
  // in-place call changes nothing.
  if (count == 0) {
    if (!inPlace) {
      opOut.Resize(op0.Degree(), level);
      opOut.Copy(op0);
    }
    return {};
  }
  if (!inPlace) opOut.Resize(op0.Degree(), level - count);
  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  ring::Poly& buff = bq(0);
  for (int k = 0; k <= op0.Degree(); ++k)
    rQ.DivRoundByLastModulusManyNTT(count, op0.Value[static_cast<size_t>(k)], buff,
                                    opOut.Value[static_cast<size_t>(k)]);
  if (inPlace) opOut.Resize(opOut.Degree(), level - count);
  return {};
}

}  // namespace pelorin::schemes::ckks
