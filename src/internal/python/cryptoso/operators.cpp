#include "internal/python/cryptoso/operators.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "internal/python/cryptoso/frame.hpp"
#include "pelorin/utils/bignum/float.hpp"
#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/gofmt.hpp"
#include "pelorin/utils/no_destructor.hpp"

namespace internal::python::cryptoso {

Registry<CkksOperator>& CkksOperators() {
  static pelorin::utils::NoDestructor<Registry<CkksOperator>> r{std::string(kOperatorKind)};
  return *r;
}

pelorin::utils::Result<CkksOperator*> GetCkksOperator(const char* id) { return CkksOperators().Get(TextIn(id)); }

pelorin::utils::Error CheckCiphertext(const pelorin::core::rlwe::Ciphertext& ct,
                                      const pelorin::schemes::ckks::Parameters& params) {
  using pelorin::utils::Errorf;
  if (!ct.MetaData) return pelorin::utils::Error::New("invalid ciphertext: no metadata (scale and domains unknown)");
  // The evaluator divides by scales (rescaling, the giant steps of a
  // polynomial): a zero scale or one with a modulus would fault there.
  const auto& scale = ct.MetaData->scale;
  if (scale.Value.Sign() <= 0 || scale.Value.IsInf()) {
    return Errorf("invalid ciphertext: scale {} is not positive", scale.Value);
  }
  if (scale.Mod) return pelorin::utils::Error::New("invalid ciphertext: the scale carries a modulus");
  if (ct.Value.size() == 0) return pelorin::utils::Error::New("invalid ciphertext: no polynomials");
  const int level = ct.Value[0]->Level();
  for (size_t i = 0; i < ct.Value.size(); ++i) {
    const auto& p = *ct.Value[i];
    if (p.Level() != level) return Errorf("invalid ciphertext: polynomial {} is at level {}, not {}", i, p.Level(), level);
    if (auto e = params.RingQ()->CheckPolyShape(p, level)) return pelorin::utils::Wrap(e, "invalid ciphertext");
  }
  return {};
}

namespace {

// The sign of scale - modulus * 2^shift, exactly: scale viewed with its
// exponent moved by -shift (its own significand, read in place, nothing
// allocated), then compared with the integer.
int compareScaled(const pelorin::utils::bignum::Float& scale, const mpz_class& modulus, long shift) {
  mpfr_srcptr s = scale.get();
  if (!mpfr_regular_p(s)) return mpfr_cmp_z(s, modulus.get_mpz_t());
  mpfr_t view;
  mpfr_custom_init_set(view, mpfr_custom_get_kind(s), mpfr_custom_get_exp(s) - shift, mpfr_get_prec(s),
                       mpfr_custom_get_significand(s));
  return mpfr_cmp_z(view, modulus.get_mpz_t());
}

// Whether a 1 alone in one of n = 2^logSlots slots, at the scale
// beta * Q_l * n / 2 (beta >= 1), still reads back nearer 1 than 0, noise
// aside. On either ring its coefficients are x_j = (beta / 2) * cos(pi j /
// 2n) times Q_l, each centred modulo Q_l (x_j less its nearest integer),
// and the slot reads coefficient 0 once and coefficient j (0 < j < n) twice
// with the weight cos(pi j / 2n), over the scale: 1 when nothing wraps.
// Past beta = 1 the largest coefficients wrap first, so the 1 comes back as
// about 1 - 2/n and then less, below 1/2 from beta = 1.02 or so for 8 slots
// and more, at once for 1 or 2 slots. Beyond beta = 8 it reads back below
// 2.3 / beta whatever the slot count.
bool oneReadsBack(double beta, long logSlots) {
  if (!(beta < 8)) return false;
  const long count = 1L << logSlots;
  const double n = static_cast<double>(count);
  const double half = beta / 2;
  double sum = half - std::round(half);
  for (long j = 1; j < count; ++j) {
    const double c = std::cos(std::numbers::pi * static_cast<double>(j) / (2 * n));
    const double x = half * c;
    sum += 2 * c * (x - std::round(x));
  }
  return 2 * sum / (beta * n) > 0.5;
}

}  // namespace

pelorin::utils::Error CheckScaleFitsLevel(const pelorin::core::rlwe::Scale& scale, int level, int64_t logSlots,
                                          const pelorin::schemes::ckks::Parameters& params,
                                          std::string_view operation, std::string_view what) {
  const mpz_class& modulus = params.RingQ()->ModulusAtLevel().at(static_cast<size_t>(level));
  // A slot count outside what the parameters allow (metadata read from
  // outside, which no decoder takes) is brought within it.
  const long logN = static_cast<long>(std::clamp<int64_t>(logSlots, 0, params.LogMaxSlots()));
  // Below Q_l * n / 2 (n = 2^logN slots) every magnitude below 1 is held exactly.
  if (compareScaled(scale.Value, modulus, logN - 1) < 0) return {};
  // log2 of beta = scale / (Q_l * n / 2); the bound on magnitudes is 1 / beta.
  const double log2Scale = pelorin::utils::bignum::Log2Approx(scale.Value);
  const double log2Beta = log2Scale - pelorin::utils::bignum::Log2Approx(modulus) - static_cast<double>(logN - 1);
  if (oneReadsBack(std::exp2(log2Beta), logN)) return {};
  return pelorin::utils::Errorf("cannot {}: at level {} and scale {} the {} holds magnitudes below about {}, not even 1",
                                operation, level, pelorin::utils::PowerOfTwoText(log2Scale), what, pelorin::utils::PowerOfTwoText(-log2Beta));
}

pelorin::utils::Error CheckScaleFitsLevel(const pelorin::core::rlwe::Ciphertext& ct,
                                          const pelorin::schemes::ckks::Parameters& params,
                                          std::string_view operation, std::string_view what) {
  return CheckScaleFitsLevel(ct.MetaData->scale, ct.Level(), ct.MetaData->LogDimensions.Cols, params, operation,
                             what);
}

pelorin::utils::Error CheckCiphertextToDecrypt(const pelorin::core::rlwe::Ciphertext& ct,
                                               const pelorin::schemes::ckks::Parameters& params) {
  if (pelorin::utils::Error e = CheckCiphertext(ct, params)) return e;
  return CheckScaleFitsLevel(ct, params, "decrypt", "ciphertext");
}

}  // namespace internal::python::cryptoso
