#include "pelorin/circuits/common/polynomial/evaluator.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <set>

#include "pelorin/config.hpp"

namespace pelorin::circuits::common::polynomial {

using core::rlwe::MetaData;
using core::rlwe::Operand;
using core::rlwe::Scale;
using utils::Errorf;

namespace {

int BitLen(int64_t x) { return x <= 0 ? 0 : static_cast<int>(std::bit_width(static_cast<uint64_t>(x))); }

int64_t Pow2(int e) { return int64_t{1} << e; }

std::string_view WrongTypeFormat() {
  if constexpr (kLinux386) {
    return "cannot Polynomial: invalid polynomial type, must be either bignum.Polynomial, he.Polynomial or "
           "he.PolynomialVector, but is ";
  } else {
    return "cannot Polynomial: invalid polynomial type, must be either bignum.Polynomial, polynomial.Polynomial or "
           "polynomial.PolynomialVector, but is ";
  }
}

// The argument as a vector: a bignum polynomial wrapped by NewPolynomial, a
// Polynomial as a one-member vector with its fields kept.
Result<PolynomialVector> AsVector(const PolynomialArgument& pol) {
  PolynomialVector v;
  const auto& arg = pol.Get();
  if (const auto* p = std::get_if<const bignum::Polynomial*>(&arg)) {
    v.Value.push_back(NewPolynomial(**p));
  } else if (const auto* p = std::get_if<const Polynomial*>(&arg)) {
    v.Value.push_back(**p);
  } else if (const auto* p = std::get_if<const PolynomialVector*>(&arg)) {
    v = **p;
  } else {
    return Error::New(std::string(WrongTypeFormat()) + std::get<std::string>(arg));
  }
  return v;
}

// Whether power k takes part under the parity flags.
bool Takes(int64_t k, bool odd, bool even) { return (!odd && !even) || (k % 2 == 1 && odd) || (k % 2 == 0 && even); }

// The argument as a vector that can be evaluated: at least one member, a
// degree of 1 or more, finite coefficients.
Result<PolynomialVector> CheckedVector(const PolynomialArgument& pol) {
  Result<PolynomialVector> rv = AsVector(pol);
  if (!rv.Ok()) return rv.Err();
  const PolynomialVector& pv = rv.Value();
  if (pv.Value.empty()) return Error::New("cannot Evaluate: the polynomial vector has no member");
  const int64_t d = pv.Value[0].Degree();
  if (d < 1) {
    return Errorf("cannot Evaluate: a polynomial of degree {} has no variable part, the degree must be at least 1", d);
  }
  // An infinite coefficient would turn the split's arithmetic into NaN.
  for (size_t i = 0; i < pv.Value.size(); ++i) {
    const bignum::Coefficients& coeffs = pv.Value[i].Coeffs;
    for (size_t k = 0; k < coeffs.size(); ++k) {
      if (coeffs[k] && (coeffs[k]->Real().IsInf() || coeffs[k]->Imag().IsInf()))
        return Errorf("cannot Evaluate: coefficient {} of polynomial {} is not a finite number", k, i);
    }
  }
  return rv;
}

// Every rescaling of the evaluation consumes levelsConsumedPerRescaling
// moduli, and the power X^(2^(bitlen(d)-1)) alone needs bitlen(d) - 1
// rescalings before the final one.
Error CheckDepth(int level, int64_t d, int levelsConsumedPerRescaling) {
  const int depth = levelsConsumedPerRescaling * BitLen(d);
  if (depth > level) return Errorf("{} levels < {} log(d) -> cannot evaluate poly", level, depth);
  return {};
}

// The powers that Evaluate asks the basis for, in that order: the largest
// power of two the giant steps use, then the baby-step powers the parity
// flags take.
std::vector<int64_t> BasisPowers(const PolynomialVector& pv) {
  const int logDegree = BitLen(pv.Value[0].Degree());
  const int logSplit = bignum::OptimalSplit(logDegree);
  const bool odd = std::any_of(pv.Value.begin(), pv.Value.end(), [](const Polynomial& p) { return p.IsOdd; });
  const bool even = std::any_of(pv.Value.begin(), pv.Value.end(), [](const Polynomial& p) { return p.IsEven; });
  std::vector<int64_t> powers = {Pow2(logDegree - 1)};
  for (int64_t i = Pow2(logSplit) - 1; i > 2; --i) {
    if (Takes(i, odd, even)) powers.push_back(i);
  }
  return powers;
}

// X^n as PowerBasis::GenPower makes it, on levels and scales: nothing when
// present, else the lower powers first, then the product, noted before its
// rescaling; in the Chebyshev basis T_|a-b| too.
void PlanPower(SimPowerBasis& pb, int64_t n, bool chebyshev, const SimEvaluator& sim,
               std::vector<PlannedCiphertext>& made) {
  if (n < 2 || pb.contains(n)) return;
  const auto [a, b] = SplitDegree(n);
  PlanPower(pb, a, chebyshev, sim, made);
  PlanPower(pb, b, chebyshev, sim, made);
  SimOperand x = sim.MulNew(pb.at(a), pb.at(b));
  made.push_back({PlannedCiphertext::Kind::Power, n, n, x.Level, x.Scale});
  sim.Rescale(x);
  made.back().Rescaled = true;
  made.back().HeldLevel = x.Level;
  made.back().HeldScale = x.Scale;
  pb.insert_or_assign(n, std::move(x));
  if (chebyshev && a != b) PlanPower(pb, a > b ? a - b : b - a, chebyshev, sim, made);
}

// A coefficient other than zero (a null one is zero).
bool NonZero(const Coefficient& c) { return c && !(c->Real().IsZero() && c->Imag().IsZero()); }

// The members of a vector that the evaluation reads: the first alone without
// a mapping, else those the mapping lists.
bool Read(const PolynomialVector& pv, size_t i) {
  return pv.Mapping.empty() ? i == 0 : pv.Mapping.contains(static_cast<int>(i));
}

// A baby step on levels and scales, with what its ciphertext holds: nothing
// (every coefficient zero), constants alone (a ciphertext whose second part
// is zero, which a rescaling divides and rounds exactly), or more. The
// constants it holds are entries of the plan's coefficients.
struct SimStep {
  int64_t Degree = 0;
  SimOperand Op;
  bool Zero = true;
  bool ConstantsOnly = true;
  std::vector<size_t> Constants;
  bool Removed = false;
};

// Leaf i of every member as EvaluatePolynomialVectorFromPowerBasis applies
// it, on scales alone: its coefficients, each with the scale it is rounded
// at, go to `out`, and the powers its coefficients other than zero multiply
// to `used`. low is the place of the leaf's constant term in the whole
// polynomial.
SimStep PlanLeaf(const PatersonStockmeyerPolynomialVector& ps, const PolynomialVector& pv, size_t i, int64_t low,
                 const SimPowerBasis& pb, const SimEvaluator& sim, std::vector<PlannedCoefficient>& out,
                 std::set<int64_t>& used) {
  PolynomialVector leaves;
  for (const PatersonStockmeyerPolynomial& member : ps.Value) leaves.Value.push_back(member.Value.at(i));
  const Polynomial& first = leaves.Value[0];
  const bool even = leaves.IsEven();
  const bool odd = leaves.IsOdd();
  const int64_t D = first.Degree();
  const bool mapped = !pv.Mapping.empty();
  // Coefficient k of member j, null beyond its degree.
  auto coefficient = [&](size_t j, int64_t k) -> Coefficient {
    const bignum::Coefficients& c = leaves.Value[j].Coeffs;
    return k < static_cast<int64_t>(c.size()) ? c[static_cast<size_t>(k)] : nullptr;
  };
  auto note = [&](int64_t k, const Scale& scale) {
    for (size_t j = 0; j < leaves.Value.size(); ++j) {
      Coefficient c = coefficient(j, k);
      if (Read(pv, j) && c) out.push_back({low + k, k, j, std::move(c), scale});
    }
  };
  auto nonZero = [&](int64_t k) {
    for (size_t j = 0; j < leaves.Value.size(); ++j) {
      if (Read(pv, j) && NonZero(coefficient(j, k))) return true;
    }
    return false;
  };

  SimStep step;
  step.Degree = D;
  step.Op = SimOperand{first.Level, first.Scale};
  Scale& acc = step.Op.Scale;
  const bool withConstant = even || !odd;
  if (withConstant) {
    const size_t before = out.size();
    note(0, acc);
    for (size_t e = before; e < out.size(); ++e) step.Constants.push_back(e);
    step.Zero = !nonZero(0);
  }
  const int64_t m = even && !odd ? D - 1 : D;
  if (m == 0) return step;
  for (int64_t k = D; k >= 1; --k) {
    if (Takes(k, odd, even) && nonZero(k)) {
      used.insert(k);
      step.Zero = false;
      step.ConstantsOnly = false;
    }
  }
  for (int64_t k = D; k >= 1; --k) {
    if (!Takes(k, odd, even)) continue;
    const auto power = pb.find(k);
    if (power == pb.end()) return step;
    // A single polynomial's zero coefficient is skipped; a vector of them
    // is applied as zeros.
    if (!mapped && !NonZero(coefficient(0, k))) continue;
    const int cmp = power->second.Scale.Cmp(acc);
    if (cmp > 0) return step;
    Scale scale;
    if (cmp < 0) {
      scale = acc.Div(power->second.Scale);
    } else if (!mapped && coefficient(0, k)->IsInt()) {
      scale = rlwe::NewScale(1);
    } else {
      // The accumulator is raised first, the constants it holds with it.
      scale = sim.RescalingModuli(std::min(power->second.Level, first.Level));
      acc = acc.Mul(scale);
      for (size_t e : step.Constants) out[e].Scale = out[e].Scale.Mul(scale);
    }
    note(k, scale);
  }
  return step;
}

// How the giant steps of one pass pair the steps (highest last): 1 for the
// lower of two of equal degree (merged with the next), 2 for the last one,
// 0 otherwise.
template <class Step>
void PairGiantSteps(const std::vector<Step>& steps, std::vector<int>& giantSteps) {
  const size_t c = steps.size();
  giantSteps.assign(c, 0);
  for (size_t i = 0; i < c; ++i) {
    if (i == c - 1) {
      giantSteps[i] = 2;
    } else if (steps[i].Degree == steps[i + 1].Degree) {
      giantSteps[i] = 1;
      ++i;
    }
  }
}

// The giant steps of EvaluatePatersonStockmeyerPolynomialVector on the
// baby steps of PlanLeaf (highest leaf last): a higher piece that holds
// constants alone has them rounded again where it is rescaled, at the scale
// the rescaling leaves, and so does the whole polynomial at its final
// rescaling. A piece that holds more keeps them with it, in a ciphertext
// whose rescalings add their rounding to its error.
void PlanGiantSteps(std::vector<SimStep> steps, const SimPowerBasis& pb, const SimEvaluator& sim,
                    std::vector<PlannedCoefficient>& coefficients) {
  auto rescale = [&](SimStep& b) {
    sim.Rescale(b.Op);
    if (!b.ConstantsOnly) return;
    for (size_t e : b.Constants) coefficients[e].Scale = b.Op.Scale;
  };
  std::vector<int> giantSteps;
  while (steps.size() > 1) {
    const size_t c = steps.size();
    PairGiantSteps(steps, giantSteps);
    for (size_t u = 0; u < c; ++u) {
      if (giantSteps[u] == 2) {
        steps[u].Degree = steps[u - 1].Degree;
      } else if (giantSteps[u] == 1) {
        const int64_t n = Pow2(BitLen(steps[u].Degree));
        const auto x = pb.find(n);
        if (x == pb.end()) return;
        SimStep& a = steps[u];
        SimStep& b = steps[u + 1];
        rescale(b);
        b.Op = sim.MulNew(b.Op, x->second);
        // A product with the power holds more than constants, unless it
        // is zero.
        b.ConstantsOnly = b.Zero && a.ConstantsOnly;
        b.Zero = b.Zero && a.Zero;
        b.Constants = std::move(a.Constants);
        b.Op.Level = std::min(b.Op.Level, a.Op.Level);
        b.Op.Scale = b.Op.Scale.Max(a.Op.Scale);
        b.Degree = 2 * n - 1;
        a.Removed = true;
      }
    }
    std::erase_if(steps, [](const SimStep& b) { return b.Removed; });
  }
  if (!steps.empty()) rescale(steps[0]);
}

// Marks X^n used, and the powers it is built from (in the Chebyshev basis,
// T_|a-b| too).
void MarkBuilt(int64_t n, bool chebyshev, std::set<int64_t>& used) {
  if (n < 2) return;
  used.insert(n);
  const auto [a, b] = SplitDegree(n);
  MarkBuilt(a, chebyshev, used);
  MarkBuilt(b, chebyshev, used);
  if (chebyshev && a != b) MarkBuilt(a > b ? a - b : b - a, chebyshev, used);
}

}  // namespace

Result<EvaluationPlan> Evaluator::Plan(int inputLevel, const Scale& inputScale,
                                                       const PolynomialArgument& pol, const Scale& targetScale,
                                                       int levelsConsumedPerRescaling, const SimEvaluator& sim) const {
  Result<PolynomialVector> rv = CheckedVector(pol);
  if (!rv.Ok()) return rv.Err();
  const PolynomialVector& pv = rv.Value();
  if (Error e = CheckDepth(inputLevel, pv.Value[0].Degree(), levelsConsumedPerRescaling)) return e;

  EvaluationPlan plan;
  std::vector<PlannedCiphertext>& made = plan.Made;
  SimPowerBasis pb;
  pb.insert_or_assign(1, SimOperand{inputLevel, inputScale});
  const bool chebyshev = pv.Value[0].Basis == bignum::Basis::Chebyshev;
  for (int64_t n : BasisPowers(pv)) PlanPower(pb, n, chebyshev, sim, made);

  SplitTrace trace;
  Result<PatersonStockmeyerPolynomialVector> split =
      pv.PatersonStockmeyerPolynomial(eval_->GetRLWEParameters(), inputLevel, inputScale, targetScale, sim, &trace);
  if (!split.Ok()) return split.Err();
  const PatersonStockmeyerPolynomialVector& ps = split.Value();

  // The powers the result depends on: those its leaves multiply by a
  // coefficient other than zero, those that multiply a higher piece with
  // one, and what they are built from.
  std::set<int64_t> used;
  std::vector<SimStep> steps(trace.Leaves.size());
  for (size_t i = 0; i < trace.Leaves.size(); ++i) {
    steps[steps.size() - 1 - i] = PlanLeaf(ps, pv, i, trace.Leaves[i], pb, sim, plan.Coefficients, used);
  }
  PlanGiantSteps(std::move(steps), pb, sim, plan.Coefficients);
  for (const PlannedGiantStep& step : trace.Steps) {
    if (step.HighUsed) used.insert(step.Power);
  }
  for (int64_t n : std::vector<int64_t>(used.begin(), used.end())) MarkBuilt(n, chebyshev, used);
  for (PlannedCiphertext& power : made) power.Used = used.contains(power.High);
  for (PlannedCiphertext& piece : trace.Pieces) made.push_back(std::move(piece));

  // The final rescaling, and the target scale put in place of one within
  // the agreement of the plan's scales, as the evaluation does.
  SimOperand res = std::move(trace.Whole);
  sim.Rescale(res);
  if (res.Scale.InDelta(targetScale, kScaleAgreementBits)) res.Scale = targetScale;
  PlannedCiphertext result{PlannedCiphertext::Kind::Result, 0, pv.Value[0].Degree(), res.Level, res.Scale};
  // The result holds a constant alone where every other coefficient the
  // evaluation reads is zero (see PlannedCiphertext::Noisy).
  result.Noisy = !pv.Mapping.empty();
  for (size_t j = 0; j < pv.Value.size() && !result.Noisy; ++j) {
    const bignum::Coefficients& c = pv.Value[j].Coeffs;
    if (Read(pv, j)) result.Noisy = std::any_of(c.begin() + std::min<ptrdiff_t>(1, std::ssize(c)), c.end(), NonZero);
  }
  result.Rescaled = true;
  result.HeldLevel = res.Level;
  result.HeldScale = std::move(res.Scale);
  made.push_back(std::move(result));
  return plan;
}

Result<Ciphertext> Evaluator::Evaluate(const EvaluationInput& input, const PolynomialArgument& pol,
                                       const Scale& targetScale, int levelsConsumedPerRescaling,
                                       const SimEvaluator& sim) {
  Result<PolynomialVector> rv = CheckedVector(pol);
  if (!rv.Ok()) return rv.Err();
  const PolynomialVector& pv = rv.Value();
  const int64_t d = pv.Value[0].Degree();

  PowerBasis owned;
  PowerBasis* pb = nullptr;
  const auto& in = input.Get();
  if (const auto* ct = std::get_if<const Ciphertext*>(&in)) {
    owned = NewPowerBasis(**ct, pv.Value[0].Basis);
    pb = &owned;
  } else if (const auto* b = std::get_if<PowerBasis*>(&in)) {
    pb = *b;
    if (!pb->Value.contains(1)) return Error::New("cannot evaluatePolyVector: given PowerBasis.Value[1] is empty");
  } else {
    return Error::New("cannot evaluatePolyVector: invalid input, must be either *rlwe.Ciphertext or *PowerBasis");
  }
  const Ciphertext& x1 = pb->Value.at(1);
  if (!x1.MetaData) return Error::New("cannot evaluatePolyVector: X^1 has no metadata: its scale is unknown");

  const int level = x1.Level();
  if (Error e = CheckDepth(level, d, levelsConsumedPerRescaling)) return e;

  // The largest power of two comes first and is never lazy.
  const std::vector<int64_t> powers = BasisPowers(pv);
  for (size_t i = 0; i < powers.size(); ++i) {
    if (Error e = pb->GenPower(powers[i], i > 0 && pv.Value[0].Lazy, eval_)) return e;
  }

  const Scale& inputScale = x1.MetaData->scale;
  Result<PatersonStockmeyerPolynomialVector> split =
      pv.PatersonStockmeyerPolynomial(eval_->GetRLWEParameters(), level, inputScale, targetScale, sim);
  if (!split.Ok()) return split.Err();
  return EvaluatePatersonStockmeyerPolynomialVector(split.Value(), *pb);
}

Result<Ciphertext> Evaluator::EvaluatePatersonStockmeyerPolynomialVector(const PatersonStockmeyerPolynomialVector& pv,
                                                                         PowerBasis& pb) {
  if (pv.Value.empty()) return Error::New("cannot EvaluatePatersonStockmeyerPolynomial: the split has no member");
  const size_t s = pv.Value[0].Value.size();
  std::vector<BabyStep> babySteps(s);
  for (size_t i = 0; i < s; ++i) {
    Result<BabyStep> r = EvaluateBabyStep(static_cast<int>(i), pv, pb);
    if (!r.Ok()) return Errorf("cannot EvaluateBabyStep: {}", r.Err());
    babySteps[s - 1 - i] = std::move(r).Value();
  }

  std::vector<int> giantSteps;
  while (babySteps.size() > 1) {
    const size_t c = babySteps.size();
    PairGiantSteps(babySteps, giantSteps);
    for (size_t i = 0; i < c; ++i) {
      if (Error e = EvaluateGianStep(static_cast<int>(i), giantSteps, babySteps, pb)) return e;
    }
    std::erase_if(babySteps, [](const BabyStep& b) { return b.Removed; });
  }
  if (babySteps.empty()) return Error::New("cannot EvaluatePatersonStockmeyerPolynomial: the split has no leaf");

  Ciphertext res = std::move(babySteps[0].Value);
  if (res.Degree() == 2) {
    if (Error e = eval_->Relinearize(res, res)) return Errorf("cannot EvaluatePatersonStockmeyerPolynomial: {}", e);
  }
  if (Error e = eval_->Rescale(res, res)) return e;
  // The plan reaches the target through 128-bit products and quotients; the
  // last of them may leave the scale a few units of the 128th bit away from
  // it. Such a result carries the target scale itself.
  const Scale& target = pv.Value[0].Scale;
  if (!res.MetaData->scale.Equal(target) && res.MetaData->scale.InDelta(target, kScaleAgreementBits)) {
    res.MetaData->scale = target;
  }
  return res;
}

Result<BabyStep> Evaluator::EvaluateBabyStep(int i, const PatersonStockmeyerPolynomialVector& pv, PowerBasis& pb) {
  PolynomialVector leaves;
  leaves.Value.reserve(pv.Value.size());
  for (const PatersonStockmeyerPolynomial& p : pv.Value) leaves.Value.push_back(p.Value.at(static_cast<size_t>(i)));
  leaves.Mapping = pv.Mapping;
  const Polynomial& first = leaves.Value[0];
  Result<Ciphertext> r = EvaluatePolynomialVectorFromPowerBasis(first.Level, leaves, pb, first.Scale);
  if (!r.Ok()) return Errorf("cannot EvaluatePolynomialVectorFromPowerBasis: polynomial[{}]: {}", i, r.Err());
  return BabyStep{first.Degree(), std::move(r).Value(), false};
}

Result<Ciphertext> Evaluator::EvaluatePolynomialVectorFromPowerBasis(int targetLevel, const PolynomialVector& pol,
                                                                     PowerBasis& pb, const Scale& targetScale) {
  if (pol.Value.empty()) return Error::New("cannot EvaluatePolynomialVectorFromPowerBasis: no polynomial");
  const auto x1 = pb.Value.find(1);
  if (x1 == pb.Value.end() || !x1->second.MetaData) {
    return Error::New("cannot EvaluatePolynomialVectorFromPowerBasis: X^{1} is nil or has no metadata");
  }

  const bool even = pol.IsEven();
  const bool odd = pol.IsOdd();
  const int64_t D = pol.Value[0].Degree();
  const int64_t m = even && !odd ? D - 1 : D;
  const bool mapped = !pol.Mapping.empty();

  // A general polynomial (both parity flags set, or both clear) has its
  // constant term; only an odd-only one lacks it.
  const bool withConstant = even || !odd;

  // The accumulator starts at degree 1 and grows to degree 2 with the first
  // unrelinearized power added into it (see below).
  Ciphertext res = core::rlwe::NewCiphertext(eval_->GetRLWEParameters(), 1, targetLevel);
  auto md = std::make_shared<MetaData>(*x1->second.MetaData);
  md->scale = targetScale;
  res.MetaData = std::move(md);

  auto add = [&](int64_t k, auto&& op) -> Error {
    if (mapped) {
      const std::vector<Coefficient>& c = getter_->GetVectorCoefficient(pol, k);
      return op(c);
    }
    const Coefficient& c = getter_->GetSingleCoefficient(pol.Value[0], k);
    // A zero coefficient adds nothing: it is skipped as a null one is,
    // whatever the scale of the power it would multiply.
    if (!c || (c->Real().IsZero() && c->Imag().IsZero())) return {};
    return op(*c);
  };
  // The constant and vector operands of the scheme evaluator: one complex,
  // or one complex per slot.
  std::vector<bignum::Complex> slots;
  auto asOperand = [&](const auto& c) -> Operand {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(c)>, std::vector<Coefficient>>) {
      slots.resize(c.size());
      for (size_t j = 0; j < c.size(); ++j) {
        if (c[j]) {
          slots[j] = *c[j];
        } else {
          slots[j] = bignum::Complex();
        }
      }
      return Operand(slots);
    } else {
      return Operand(c);
    }
  };

  if (withConstant) {
    if (Error e = add(0, [&](const auto& c) { return eval_->Add(res, asOperand(c), res); })) return e;
  }
  if (m == 0) return res;
  for (int64_t k = D; k >= 1; --k) {
    if (Takes(k, odd, even) && !pb.Value.contains(k)) {
      return Errorf("cannot EvaluatePolynomialVectorFromPowerBasis: X^{} is absent", k);
    }
  }
  // The scheme evaluator accumulates into a ciphertext of at most op0's
  // degree: the relinearized powers go first, then those that lazy
  // generation left of degree 2. Every term lands on the accumulator's scale
  // on its own, so the order does not change the sum.
  for (int pass = 0; pass < 2; ++pass) {
    for (int64_t k = D; k >= 1; --k) {
      if (!Takes(k, odd, even)) continue;
      const Ciphertext& xk = pb.Value.at(k);
      if ((xk.Degree() > 1) != (pass == 1)) continue;
      if (Error e = add(k, [&](const auto& c) { return eval_->MulThenAdd(xk, asOperand(c), res); })) return e;
    }
  }
  return res;
}

Error Evaluator::EvaluateGianStep(int i, const std::vector<int>& giantSteps, std::vector<BabyStep>& babySteps,
                                  PowerBasis& pb) {
  const size_t u = static_cast<size_t>(i);
  switch (giantSteps.at(u)) {
    case 2:
      babySteps[u].Degree = babySteps[u - 1].Degree;
      return {};
    case 1: {
      const int64_t n = Pow2(BitLen(babySteps[u].Degree));
      const auto x = pb.Value.find(n);
      if (x == pb.Value.end()) return Errorf("evalMonomial: X^{} is absent", n);
      if (Error e = EvaluateMonomial(babySteps[u].Value, babySteps[u + 1].Value, x->second)) return e;
      babySteps[u + 1].Degree = 2 * n - 1;
      babySteps[u].Removed = true;
      return {};
    }
    default:
      return {};
  }
}

Error Evaluator::EvaluateMonomial(const Ciphertext& a, Ciphertext& b, const Ciphertext& xpow) {
  if (b.Degree() == 2) {
    if (Error e = eval_->Relinearize(b, b)) return Errorf("evalMonomial: {}", e);
  }
  if (Error e = eval_->Rescale(b, b)) return Errorf("evalMonomial: {}", e);
  if (Error e = eval_->Mul(b, xpow, b)) return Errorf("evalMonomial: {}", e);
  const Scale& sb = b.MetaData->scale;
  const Scale& sa = a.MetaData->scale;
  if (!sb.InDelta(sa, kScaleAgreementBits)) {
    return Errorf("evalMonomial: scale discrepency: (rescale(b) * X^{{n}}).Scale = {} != a.Scale = {}", sb.Value,
                  sa.Value);
  }
  if (Error e = eval_->Add(b, a, b)) return Errorf("evalMonomial: {}", e);
  return {};
}

}  // namespace pelorin::circuits::common::polynomial
