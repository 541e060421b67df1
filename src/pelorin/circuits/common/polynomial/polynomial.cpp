#include "pelorin/circuits/common/polynomial/polynomial.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace pelorin::circuits::common::polynomial {

using utils::Errorf;
using utils::Panicf;

namespace {

int BitLen(int64_t x) { return x <= 0 ? 0 : static_cast<int>(std::bit_width(static_cast<uint64_t>(x))); }

int64_t Pow2(int e) { return int64_t{1} << e; }

}  // namespace

Polynomial::Polynomial(bignum::Polynomial p) : bignum::Polynomial(std::move(p)) { MaxDeg = Degree(); }

std::pair<Polynomial, Polynomial> Polynomial::Factorize(int64_t n) const {
  auto [q, r] = bignum::Polynomial::Factorize(n);
  Polynomial quo(std::move(q));
  Polynomial rem(std::move(r));
  quo.MaxDeg = MaxDeg;
  quo.Lead = Lead;
  rem.MaxDeg = MaxDeg == Degree() ? n - 1 : n + MaxDeg - (Degree() + 1);
  rem.Lead = false;
  return {std::move(quo), std::move(rem)};
}

bool PolynomialVector::IsEven() const {
  for (const Polynomial& p : Value) {
    if (!p.IsEven) return false;
  }
  return true;
}

bool PolynomialVector::IsOdd() const {
  for (const Polynomial& p : Value) {
    if (!p.IsOdd) return false;
  }
  return true;
}

std::pair<PolynomialVector, PolynomialVector> PolynomialVector::Factorize(int64_t n) const {
  PolynomialVector quo, rem;
  quo.Value.reserve(Value.size());
  rem.Value.reserve(Value.size());
  for (const Polynomial& p : Value) {
    auto [q, r] = p.Factorize(n);
    quo.Value.push_back(std::move(q));
    rem.Value.push_back(std::move(r));
  }
  quo.Mapping = Mapping;
  rem.Mapping = Mapping;
  return {std::move(quo), std::move(rem)};
}

Result<PolynomialVector> NewPolynomialVector(const std::vector<bignum::Polynomial>& polys, SlotMapping mapping) {
  PolynomialVector v;
  v.Mapping = std::move(mapping);
  if (polys.empty()) return v;
  int64_t maxDeg = 0;
  for (const bignum::Polynomial& p : polys) maxDeg = std::max(maxDeg, p.Degree());
  const bignum::Basis basis = polys[0].Basis;
  for (const bignum::Polynomial& p : polys) {
    if (p.Basis != basis) {
      return Error::New("polynomial basis must be the same for all polynomials in a polynomial vector");
    }
    if (p.Degree() != maxDeg) return Error::New("polynomial degree must all be the same");
  }
  v.Value.reserve(polys.size());
  for (const bignum::Polynomial& p : polys) v.Value.push_back(NewPolynomial(p));
  return v;
}

std::pair<int64_t, int64_t> SplitDegree(int64_t n) {
  if (n < 2) Panicf("cannot SplitDegree: n = {} is below 2", n);
  if (std::has_single_bit(static_cast<uint64_t>(n))) return {n / 2, n / 2};
  const int64_t k = Pow2(BitLen(n - 1) - 1);
  return {k - 1, n - k + 1};
}

void SimPowerBasis::GenPower(const rlwe::ParameterProvider& params, int64_t n, const SimEvaluator& eval) {
  if (n < 2) return;
  const auto [a, b] = SplitDegree(n);
  GenPower(params, a, eval);
  GenPower(params, b, eval);
  const auto ea = find(a);
  const auto eb = find(b);
  if (ea == end() || eb == end()) Panicf("cannot GenPower: simulated X^{} is absent", ea == end() ? a : b);
  SimOperand x = eval.MulNew(ea->second, eb->second);
  eval.Rescale(x);
  insert_or_assign(n, std::move(x));
}

namespace {

// A coefficient other than zero (a null one is zero).
bool HasTerms(const bignum::Polynomial& p) {
  return std::any_of(p.Coeffs.begin(), p.Coeffs.end(), [](const std::shared_ptr<bignum::Complex>& c) {
    return c && !(c->Real().IsZero() && c->Imag().IsZero());
  });
}

// A coefficient other than zero beside the constant term.
bool HasVariableTerms(const bignum::Polynomial& p) {
  return std::any_of(p.Coeffs.begin() + std::min<ptrdiff_t>(1, std::ssize(p.Coeffs)), p.Coeffs.end(),
                     [](const std::shared_ptr<bignum::Complex>& c) {
                       return c && !(c->Real().IsZero() && c->Imag().IsZero());
                     });
}

// Where recursePS notes the pieces it plans: the trace (none when null), the
// place of the piece's constant term in the whole polynomial, and whether
// the piece is the whole polynomial (which the trace holds apart).
struct pieceNote {
  SplitTrace* trace;
  int64_t offset;
  bool whole;

  void Note(const Polynomial& p, const SimOperand& op) const {
    if (trace == nullptr || whole) return;
    trace->Pieces.push_back(
        {PlannedCiphertext::Kind::PartialSum, offset, offset + p.Degree(), op.Level, op.Scale, HasTerms(p),
         HasVariableTerms(p)});
  }
  // The piece just noted is rescaled to op.
  void Rescaled(const SimOperand& op) const {
    if (trace == nullptr || whole || trace->Pieces.empty()) return;
    PlannedCiphertext& piece = trace->Pieces.back();
    piece.Rescaled = true;
    piece.HeldLevel = op.Level;
    piece.HeldScale = op.Scale;
  }
  void Leaf() const {
    if (trace != nullptr) trace->Leaves.push_back(offset);
  }
  void Step(int64_t power, const Polynomial& high) const {
    if (trace != nullptr) trace->Steps.push_back({power, HasTerms(high)});
  }
};

// The leaves of p in split order (appended to `leaves`) and the operand of
// the evaluated piece, as the giant steps will leave it.
Result<SimOperand> recursePS(const rlwe::ParameterProvider& params, int logSplit, int targetLevel, const Polynomial& p,
                             SimPowerBasis& pb, const rlwe::Scale& targetScale, const SimEvaluator& eval,
                             std::vector<Polynomial>& leaves, const pieceNote& note) {
  const int64_t deg = p.Degree();
  if (deg < Pow2(logSplit)) {
    // The top piece of a polynomial whose degree lies just below a power of
    // two is split once more with a smaller base.
    if (p.Lead && logSplit > 1 && deg >= 1 && p.MaxDeg > Pow2(BitLen(p.MaxDeg)) - Pow2(logSplit - 1)) {
      return recursePS(params, bignum::OptimalSplit(BitLen(deg)), targetLevel, p, pb, targetScale, eval, leaves,
                       note);
    }
    Polynomial leaf = p;
    std::tie(leaf.Level, leaf.Scale) = eval.UpdateLevelAndScaleBabyStep(p.Lead, targetLevel, targetScale);
    SimOperand out{leaf.Level, leaf.Scale};
    leaves.push_back(std::move(leaf));
    note.Leaf();
    note.Note(p, out);
    return out;
  }

  int64_t nextPower = Pow2(logSplit);
  while (nextPower < deg / 2 + 1) nextPower <<= 1;
  const auto xp = pb.find(nextPower);
  if (xp == pb.end()) Panicf("cannot recursePS: simulated X^{} is absent", nextPower);
  const SimOperand xPow = xp->second;

  const auto [q, r] = p.Factorize(nextPower);
  const auto [level, scale] = eval.UpdateLevelAndScaleGiantStep(p.Lead, targetLevel, targetScale, xPow.Scale);

  // p = q * X^nextPower + r: q holds the terms from nextPower on.
  const pieceNote hiNote{note.trace, note.offset + nextPower, false};
  const pieceNote loNote{note.trace, note.offset, false};
  Result<SimOperand> hi = recursePS(params, logSplit, level, q, pb, scale, eval, leaves, hiNote);
  if (!hi.Ok()) return hi.Err();
  SimOperand tmp = std::move(hi).Value();
  eval.Rescale(tmp);
  hiNote.Rescaled(tmp);
  SimOperand res = eval.MulNew(tmp, xPow);

  Result<SimOperand> lo = recursePS(params, logSplit, targetLevel, r, pb, res.Scale, eval, leaves, loNote);
  if (!lo.Ok()) return lo.Err();
  const SimOperand& low = lo.Value();
  if (!res.Scale.InDelta(low.Scale, kScaleAgreementBits)) {
    return Errorf("recursePS: res.Scale != tmp.Scale: {} != {}", res.Scale.Value, low.Scale.Value);
  }
  // The giant step adds the two pieces: the sum lies at the lower of the two
  // levels and carries the larger of the two scales.
  res.Level = std::min(res.Level, low.Level);
  res.Scale = res.Scale.Max(low.Scale);
  note.Step(nextPower, q);
  note.Note(p, res);
  return res;
}

}  // namespace

Result<PatersonStockmeyerPolynomial> Polynomial::PatersonStockmeyerPolynomial(
    const rlwe::ParameterProvider& params, int inputLevel, const rlwe::Scale& inputScale,
    const rlwe::Scale& outputScale, const SimEvaluator& eval, SplitTrace* trace) const {
  const int64_t d = Degree();
  if (d < 1) return Errorf("cannot split a polynomial of degree {}: the degree must be at least 1", d);
  const int logDegree = BitLen(d);
  const int logSplit = bignum::OptimalSplit(logDegree);

  SimPowerBasis pb;
  pb.insert_or_assign(1, SimOperand{inputLevel, inputScale});
  pb.GenPower(params, Pow2(logDegree), eval);
  for (int64_t i = Pow2(logSplit) - 1; i > 2; --i) pb.GenPower(params, i, eval);

  polynomial::PatersonStockmeyerPolynomial out;
  if (trace != nullptr) {
    trace->Pieces.clear();
    trace->Steps.clear();
    trace->Leaves.clear();
  }
  Result<SimOperand> r = recursePS(params, logSplit, inputLevel - eval.PolynomialDepth(d), *this, pb, outputScale,
                                   eval, out.Value, pieceNote{trace, 0, true});
  if (!r.Ok()) return r.Err();
  if (trace != nullptr) trace->Whole = std::move(r).Value();
  out.Degree = d;
  out.Base = Pow2(logSplit);
  out.Level = inputLevel;
  out.Scale = outputScale;
  return out;
}

Result<PatersonStockmeyerPolynomialVector> PolynomialVector::PatersonStockmeyerPolynomial(
    const rlwe::ParameterProvider& params, int inputLevel, const rlwe::Scale& inputScale,
    const rlwe::Scale& outputScale, const SimEvaluator& eval, SplitTrace* trace) const {
  if (Value.empty()) return Error::New("cannot split an empty polynomial vector");
  PatersonStockmeyerPolynomialVector out;
  out.Value.reserve(Value.size());
  // Without a mapping the evaluation reads the first member alone.
  auto read = [&](size_t i) { return Mapping.empty() ? i == 0 : Mapping.contains(static_cast<int>(i)); };
  SplitTrace member;
  for (size_t i = 0; i < Value.size(); ++i) {
    SplitTrace* t = trace == nullptr ? nullptr : i == 0 ? trace : read(i) ? &member : nullptr;
    auto r = Value[i].PatersonStockmeyerPolynomial(params, inputLevel, inputScale, outputScale, eval, t);
    if (!r.Ok()) return r.Err();
    out.Value.push_back(std::move(r).Value());
    if (t == trace && t != nullptr && !read(0)) {
      for (PlannedCiphertext& piece : trace->Pieces) piece.Used = false;
      for (PlannedGiantStep& step : trace->Steps) step.HighUsed = false;
    }
    if (t != &member) continue;
    // The split depends on the degree alone: the other members' pieces are
    // the first one's, and mark what they use.
    if (member.Pieces.size() != trace->Pieces.size() || member.Steps.size() != trace->Steps.size()) {
      Panicf("cannot PatersonStockmeyerPolynomial: member {} of the vector is split unlike the first", i);
    }
    for (size_t k = 0; k < member.Pieces.size(); ++k) trace->Pieces[k].Used |= member.Pieces[k].Used;
    for (size_t k = 0; k < member.Steps.size(); ++k) trace->Steps[k].HighUsed |= member.Steps[k].HighUsed;
  }
  // With a mapping the constants are encoded one per slot, into every
  // coefficient of the message, and rounded there by each rescaling.
  if (trace != nullptr && !Mapping.empty()) {
    for (PlannedCiphertext& piece : trace->Pieces) piece.Noisy = piece.Used;
  }
  out.Mapping = Mapping;
  return out;
}

}  // namespace pelorin::circuits::common::polynomial
