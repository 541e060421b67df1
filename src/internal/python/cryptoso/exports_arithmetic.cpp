// Exports of the homomorphic operations family: the sum and the product of
// two ciphertexts and the value of a polynomial at a ciphertext, computed
// with an operator's evaluator.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/python/cryptoso/csv.hpp"
#include "internal/python/cryptoso/frame.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "internal/python/cryptoso/operators.hpp"
#include "pelorin/circuits/ckks/polynomial/evaluator.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/utils/bignum/float.hpp"
#include "pelorin/utils/bignum/polynomial.hpp"
#include "pelorin/utils/gofmt.hpp"

namespace cs = internal::python::cryptoso;
namespace rlwe = pelorin::core::rlwe;
namespace bignum = pelorin::utils::bignum;
using cs::Bytes;
using pelorin::circuits::common::polynomial::EvaluationPlan;
using pelorin::circuits::common::polynomial::PlannedCiphertext;
using pelorin::circuits::common::polynomial::PlannedCoefficient;
using pelorin::utils::Error;
using pelorin::utils::Result;
using pelorin::utils::Wrap;

namespace {

// A ciphertext from a host buffer: the copy's failure unchanged; a reading
// failure, or a ciphertext that does not fit the operator's parameters
// (checked once the operator is known), as "error during conversion: %w".
Result<rlwe::Ciphertext> readCiphertext(const Bytes& bytes) {
  rlwe::Ciphertext ct;
  if (Error e = ct.UnmarshalBinary(std::span<const uint8_t>(bytes))) return Wrap(e, "error during conversion");
  return ct;
}

// What the errors call a ciphertext the polynomial evaluation makes.
std::string plannedName(const PlannedCiphertext& c) {
  using Kind = PlannedCiphertext::Kind;
  switch (c.What) {
    case Kind::Power:
      return fmt::format("power x^{}", c.High);
    case Kind::PartialSum:
      if (c.Low == c.High) return fmt::format("partial sum of x^{}", c.Low);
      return fmt::format("partial sum of x^{}..x^{}", c.Low, c.High);
    case Kind::Result:
      break;
  }
  return "result";
}

// The evaluation takes a coefficient c that it applies at scale s as the
// integer round(c * s) (scaledComplexParts), so the term it adds carries
// round(c * s) / s in place of c. Where s is small (about 1 for the leading
// coefficient of a polynomial of degree 2, 4, 8 ... at a product's result,
// added alone to a piece that the next rescaling leaves at that scale),
// that takes away all or much of c. Refused: a change above a relative
// 10^-6 of the coefficient (the precision stated for x^k; the distance of
// such a scale to 1 is at most 6e-8 in the sets measured, so whole
// coefficients are kept) that is also above one step of the default scale,
// where a fresh value is held (a smaller change, which a tiny coefficient at
// a scale near the default one may see, is below the input's own error).
constexpr double kCoefficientTolerance = 1e-6;
constexpr std::string_view kCoefficientToleranceText = "10^-6";

Error checkCoefficient(const PlannedCoefficient& c,
                       const pelorin::schemes::ckks::Parameters& params) {
  const bignum::Float& s = c.Scale.Value;
  const std::array<mpz_class, 2> rounded = pelorin::schemes::ckks::scaledComplexParts(&s, *c.Value);
  const bignum::Float* parts[2] = {&c.Value->Real(), &c.Value->Imag()};
  for (size_t i = 0; i < 2; ++i) {
    const bignum::Float& x = *parts[i];
    if (x.Prec() == 0 || x.IsZero()) continue;
    // c * s exactly; past 2^64 it changes by a relative 2^-65 at most.
    const uint32_t prec = std::max<uint32_t>(256, x.Prec() + s.Prec() + 8);
    bignum::Float p(0.0, prec);
    p.Mul(x, s);
    p.Abs(p);
    if (bignum::Log2Approx(p) > 64) continue;
    bignum::Float change(rounded[i], prec);
    change.Abs(change);
    change.Sub(change, p);
    change.Abs(change);
    const double e = change.Float64();
    const double step = s.Float64() * std::exp2(-params.LogDefaultScale());
    if (e > kCoefficientTolerance * p.Float64() && e > step) {
      return pelorin::utils::Errorf(
          "cannot PolynomialEvaluation: the coefficient of x^{} is rounded at scale {}, which changes it by more "
          "than a relative {}",
          c.Degree, pelorin::utils::PowerOfTwoText(bignum::Log2Approx(s)), kCoefficientToleranceText);
    }
  }
  return {};
}

// A ciphertext of three polynomials (a product, neither relinearized nor
// rescaled) cannot be multiplied again: Multiply of it, and the powers of
// a polynomial of degree 2 or more at it, would make four.
Error checkRelinearized(const rlwe::Ciphertext& ct, std::string_view operation, std::string_view what) {
  if (ct.Degree() < 2) return {};
  return pelorin::utils::Errorf(
      "cannot {}: the {} is a product of three polynomials, which must first be relinearized (PolynomialEvaluation "
      "of \"0,1\" at it)",
      operation, what);
}

// The smallest scale at which a piece of a polynomial evaluation holds its
// values to better than 1. Every rescaling of the evaluation (the one after
// each power, after the higher piece of each giant step, and the final one)
// rounds both parts of the ciphertext to whole numbers, which adds r0 + r1 s
// to the message; a slot reads it as r0(z) + r1(z) s(z) at a root of unity
// z, with the root mean square rlwe::RescalingSlotNoise. Over the roundings
// and the secret, r1(z) and s(z) are each close to a Gaussian (sums of many
// small independent terms), so the slot's noise is close to their product,
// whose tail is wider than a Gaussian's: past k times its root mean square
// with a probability of about sqrt(pi k) e^(-2k) for complex slots, and
// sqrt(2 / (pi k)) e^(-k) for the real slots of the conjugate-invariant
// ring. The floor is that root mean square times kNoiseTail, taken so that
// even the largest ring's 2^19 complex (2^20 real) slots of a ciphertext all
// stay under it with a probability of 1 - 2^-40 or more: 22 (40 for real
// slots). Held at a scale at least that large, a value comes back within 1
// of what it was before the rounding; below it, a value of 1 can be lost in
// the rounding alone, and a piece at scale 1 or below holds nothing but
// that noise. The worst case, all N roundings at their largest in one
// direction (N (1 + h) / 2, 2^19 at LogN 10 and 2^27 at LogN 14), lies 2^15
// and more above what evaluations show, and refused every polynomial of a
// set whose scale was below it. With the default secret (h = 2N / 3) the
// floor is 2^12.4 at LogN 10, 2^14.4 at 12, 2^16.4 at 14 and 2^18.4 at 16.
// Measured, as the error of x^2 = 1 times its scale with x^2 held at
// scales 2^2 to 2^29, in every slot of four ciphertexts: a root mean
// square of 2^7.4 at LogN 10, 2^9.4 at 12 and 2^11.4 at 14 (the real
// part's, sqrt(N (1 + h) / 24), as the theory gives), and the largest of
// 2^10.6, 2^12.8 and 2^14.8, the scales under which a value of 1 is lost;
// x^4 at scale 2^0 with LogN 10 came back from 1, 2, 3 as 530, -109, -83,
// and x^8 at 2^-40 as about 10^14.
constexpr double kNoiseTail = 22;
constexpr double kNoiseTailRealSlots = 40;

bignum::Float noiseFloor(const pelorin::schemes::ckks::Parameters& params) {
  const bool real = params.RingType() == pelorin::ring::Type::ConjugateInvariant;
  return bignum::Float((real ? kNoiseTailRealSlots : kNoiseTail) * rlwe::RescalingSlotNoise(params), 128);
}

// log2 of a positive scale as PowerOfTwoText shows it (two decimals),
// rounded down or up.
double log2Rounded(const bignum::Float& x, bool up) {
  const double hundredths = bignum::Log2Approx(x) * 100;
  return (up ? std::ceil(hundredths) : std::floor(hundredths)) / 100;
}

enum class Op { Add, Multiply };

Result<Bytes> binary(Op kind, const char* id, const void* number1, const void* number2, size_t number1Size,
                     size_t number2Size) {
  Result<Bytes> b1 = cs::BytesRetrieve(number1, number1Size);
  if (b1.Failed()) return b1.Err();
  Result<Bytes> b2 = cs::BytesRetrieve(number2, number2Size);
  if (b2.Failed()) return b2.Err();
  Result<rlwe::Ciphertext> ct1 = readCiphertext(b1.Value());
  if (ct1.Failed()) return ct1.Err();
  Result<rlwe::Ciphertext> ct2 = readCiphertext(b2.Value());
  if (ct2.Failed()) return ct2.Err();
  Result<cs::CkksOperator*> found = cs::GetCkksOperator(id);
  if (found.Failed()) return found.Err();
  cs::CkksOperator& op = *found.Value();
  for (const rlwe::Ciphertext* ct : {&ct1.Value(), &ct2.Value()}) {
    if (Error e = cs::CheckCiphertext(*ct, op.Params)) return Wrap(e, "error during conversion");
  }
  // An operand in which not even 1 fits (a peer's, or one brought down a
  // level by hand) holds nothing to compute with.
  const char* operation = kind == Op::Add ? "Add" : "Multiply";
  if (Error e = cs::CheckScaleFitsLevel(ct1.Value(), op.Params, operation, "first operand")) return e;
  if (Error e = cs::CheckScaleFitsLevel(ct2.Value(), op.Params, operation, "second operand")) return e;
  if (kind == Op::Multiply) {
    if (Error e = checkRelinearized(ct1.Value(), operation, "first operand")) return e;
    if (Error e = checkRelinearized(ct2.Value(), operation, "second operand")) return e;
  }
  Result<rlwe::Ciphertext> out = kind == Op::Add ? op.Evaluator->AddNew(ct1.Value(), ct2.Value())
                                                 : op.Evaluator->MulNew(ct1.Value(), ct2.Value());
  if (out.Failed()) return out.Err();
  // A sum takes the lower level and the larger scale of its operands; a
  // product the lower level and the product of their scales. Neither is
  // rescaled, so either can end at a level whose modulus the scale reaches.
  const bool add = kind == Op::Add;
  if (Error e = cs::CheckScaleFitsLevel(out.Value(), op.Params, operation, add ? "sum" : "product")) return e;
  Result<Bytes> bytes = out.Value().MarshalBinary();
  if (bytes.Failed()) return Wrap(bytes.Err(), kind == Op::Add ? "marshaling added value" : "marshaling multiplied value");
  return bytes;
}

}  // namespace

extern "C" {

void* Add(char* id, void* number1, void* number2, size_t number1Size, size_t number2Size) {
  return cs::ReturnBlock([&] { return binary(Op::Add, id, number1, number2, number1Size, number2Size); });
}

void* Multiply(char* id, void* number1, void* number2, size_t number1Size, size_t number2Size) {
  return cs::ReturnBlock([&] { return binary(Op::Multiply, id, number1, number2, number1Size, number2Size); });
}

void* PolynomialEvaluation(char* id, char* polynomialCoefficients, size_t polynomialCoefficientsSize, void* number,
                           size_t numberSize) {
  (void)polynomialCoefficientsSize;  // the text is NUL-terminated; its size is not used
  return cs::ReturnBlock([&]() -> Result<Bytes> {
    Result<Bytes> bytes = cs::BytesRetrieve(number, numberSize);
    if (bytes.Failed()) return bytes.Err();
    Result<rlwe::Ciphertext> ct = readCiphertext(bytes.Value());
    if (ct.Failed()) return ct.Err();
    Result<cs::CkksOperator*> found = cs::GetCkksOperator(id);
    if (found.Failed()) return found.Err();
    cs::CkksOperator& op = *found.Value();
    if (Error e = cs::CheckCiphertext(ct.Value(), op.Params)) return Wrap(e, "error during conversion");
    if (Error e = cs::CheckScaleFitsLevel(ct.Value(), op.Params, "PolynomialEvaluation", "input")) return e;
    Result<std::vector<std::complex<double>>> coeffs = cs::CsvToVector(cs::TextIn(polynomialCoefficients));
    if (coeffs.Failed()) {
      // The reader ends at once on a text without a line of fields.
      if (pelorin::utils::Is(coeffs.Err(), pelorin::utils::ErrEOF())) {
        return Error::New("cannot PolynomialEvaluation: the polynomial has no coefficients");
      }
      return coeffs.Err();
    }
    // The big-number layer holds no NaN: a non-finite coefficient stops here.
    for (size_t k = 0; k < coeffs.Value().size(); ++k) {
      const double c = coeffs.Value()[k].real();
      if (!std::isfinite(c)) {
        // A coefficient is the caller's number: the log names its place.
        cs::SetFailureLog(fmt::format("coefficient of x^{} is not a finite number; it is not logged", k));
        return pelorin::utils::Errorf("coefficient of x^{} is not a finite number: {}", k, pelorin::utils::FormatFloatV(c));
      }
    }
    pelorin::circuits::ckks::polynomial::Evaluator pe =
        pelorin::circuits::ckks::polynomial::NewEvaluator(op.Params, *op.Evaluator);
    const bignum::Polynomial poly = bignum::NewPolynomial(bignum::Basis::Monomial, coeffs.Value());
    const rlwe::Scale& scale = ct.Value().MetaData->scale;
    // The result keeps the input's scale and goes down the levels the
    // degree takes, and the powers on the way carry the input's scale
    // squared and more: a product's 2^90 can reach a level that cannot hold
    // it, and so can x^2 of a scale 2^135 that its own level holds. Every
    // ciphertext the evaluation would make is checked before anything is
    // computed, with the input's slot count, which they all keep. The
    // result goes first: the pieces next to it have its ratio of scale to
    // modulus, and where it holds nothing, that is what the caller is told.
    // A piece the result does not depend on (a power or partial sum that
    // only zero coefficients take part in) is a zero, or is multiplied by
    // one, whatever it holds: it is no reason to refuse. Then, from below,
    // the pieces a rescaling rounds, and every coefficient at the scale it
    // is rounded at.
    Result<EvaluationPlan> plan = pe.Plan(ct.Value(), poly, scale);
    if (plan.Failed()) return Wrap(plan.Err(), "error during polynomial evaluation");
    // Past the count of levels, the evaluation would first make the powers
    // of degree 2 and more, each a product with the input.
    if (coeffs.Value().size() > 2) {
      if (Error e = checkRelinearized(ct.Value(), "PolynomialEvaluation", "input")) return e;
    }
    const int64_t logSlots = ct.Value().MetaData->LogDimensions.Cols;
    auto check = [&](const PlannedCiphertext& c) {
      return cs::CheckScaleFitsLevel(c.Scale, c.Level, logSlots, op.Params, "PolynomialEvaluation", plannedName(c));
    };
    const PlannedCiphertext result = plan.Value().Made.back();
    if (Error e = check(result)) return e;
    // Trailing zeros stand for absent terms: they count for the degree, and
    // so for the levels and the result's level, but the polynomial without
    // them is what is computed, its result then brought down to that level
    // (at the same scale). The split of the whole degree could place a
    // power above the piece a lower term is added to, which the evaluation
    // cannot do. At least degree 1 is computed: "c,0,0" applies c.
    size_t terms = coeffs.Value().size();
    while (terms > 2 && coeffs.Value()[terms - 1] == std::complex<double>(0.0, 0.0)) --terms;
    const bool shortened = terms < coeffs.Value().size();
    const auto kept = coeffs.Value().begin() + static_cast<ptrdiff_t>(terms);
    const bignum::Polynomial computed =
        shortened ? bignum::NewPolynomial(bignum::Basis::Monomial,
                                          std::vector<std::complex<double>>(coeffs.Value().begin(), kept))
                  : poly;
    if (shortened) {
      plan = pe.Plan(ct.Value(), computed, scale);
      if (plan.Failed()) return Wrap(plan.Err(), "error during polynomial evaluation");
    }
    const std::vector<PlannedCiphertext>& made = plan.Value().Made;
    for (size_t i = 0; i + 1 < made.size(); ++i) {
      if (!made[i].Used) continue;
      if (Error e = check(made[i])) return e;
    }
    // From below: every piece the result depends on that a rescaling
    // rounds, at the scale it holds its value at afterwards, in the order
    // they are made, the result last. A constant alone is rounded exactly,
    // and checked as a coefficient.
    const bignum::Float floor = noiseFloor(op.Params);
    for (const PlannedCiphertext& c : made) {
      if (!c.Used || !c.Noisy || !c.Rescaled || c.HeldScale.Value.Cmp(floor) >= 0) continue;
      // The need rounded up; the scale held to the nearest, or down where
      // that reads as the need (it cannot read as more).
      const std::string need = pelorin::utils::PowerOfTwoText(log2Rounded(floor, true));
      std::string held = pelorin::utils::PowerOfTwoText(bignum::Log2Approx(c.HeldScale.Value));
      if (held == need) held = pelorin::utils::PowerOfTwoText(log2Rounded(c.HeldScale.Value, false));
      return pelorin::utils::Errorf(
          "cannot PolynomialEvaluation: at level {} and scale {} the {} holds no value above the evaluation's noise, "
          "which needs a scale of {} or more",
          c.HeldLevel, held, plannedName(c), need);
    }
    for (const PlannedCoefficient& c : plan.Value().Coefficients) {
      if (Error e = checkCoefficient(c, op.Params)) return e;
    }
    // The whole degree would add the constant term where the final
    // rescaling leaves it at the result's level and scale, and refuse one
    // that does not fit there ("constant c times the scale s is beyond the
    // +-Q/2 that level l holds"); the lower degree adds it higher up, where
    // it fits, and bringing the result down would wrap it without a word.
    if (shortened && poly.Coeffs[0]) {
      const std::array<mpz_class, 2> parts = pelorin::schemes::ckks::scaledComplexParts(&scale.Value, *poly.Coeffs[0]);
      const mpz_class& modulus = op.Params.RingQ()->ModulusAtLevel().at(static_cast<size_t>(result.Level));
      for (const mpz_class& x : parts) {
        if (2 * abs(x) < modulus) continue;
        return pelorin::utils::Errorf(
            "cannot PolynomialEvaluation: at level {} and scale {} the constant term is beyond the +-Q/2 that the "
            "result's level holds",
            result.Level, pelorin::utils::PowerOfTwoText(bignum::Log2Approx(scale.Value)));
      }
    }
    Result<rlwe::Ciphertext> out = pe.Evaluate(ct.Value(), computed, scale);
    if (out.Failed()) return Wrap(out.Err(), "error during polynomial evaluation");
    if (shortened) {
      if (Error e = op.Evaluator->DropLevel(out.Value(), out.Value().Level() - result.Level)) {
        return Wrap(e, "error during polynomial evaluation");
      }
    }
    // The plan gave the result's level and scale; the result itself is
    // checked again, as every export checks what it returns.
    if (Error e = cs::CheckScaleFitsLevel(out.Value(), op.Params, "PolynomialEvaluation", "result")) return e;
    Result<Bytes> written = out.Value().MarshalBinary();
    if (written.Failed()) return Wrap(written.Err(), "marshaling polynomialy evaluated value");
    return written;
  });
}

}  // extern "C"
