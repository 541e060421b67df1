#include "internal/python/cryptoso/operators.hpp"

#include <cmath>

#include <fmt/format.h>

#include "internal/python/cryptoso/frame.hpp"
#include "pelorin/utils/bignum/float.hpp"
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

// A positive number as 2^x, x rounded to at most two decimals ("2^90",
// "2^89.5"); from the mantissa and exponent, with no MPFR logarithm.
std::string powerOfTwoText(const pelorin::utils::bignum::Float& v) {
  long exp = 0;
  const double mant = mpfr_get_d_2exp(&exp, v.get(), MPFR_RNDN);
  std::string x = fmt::format("{:.2f}", static_cast<double>(exp) + std::log2(mant));
  x.erase(x.find_last_not_of('0') + 1);
  if (x.back() == '.') x.pop_back();
  return "2^" + x;
}

}  // namespace

pelorin::utils::Error CheckScaleFitsLevel(const pelorin::core::rlwe::Scale& scale, int level,
                                          const pelorin::schemes::ckks::Parameters& params,
                                          std::string_view operation, std::string_view what) {
  const mpz_class& modulus = params.RingQ()->ModulusAtLevel().at(static_cast<size_t>(level));
  if (mpfr_cmp_z(scale.Value.get(), modulus.get_mpz_t()) < 0) return {};
  return pelorin::utils::Errorf("cannot {}: the {}'s scale {} is not below the modulus of level {} (about {})", operation,
                                what, powerOfTwoText(scale.Value), level,
                                powerOfTwoText(pelorin::utils::bignum::Float(modulus, 64)));
}

pelorin::utils::Error CheckScaleFitsLevel(const pelorin::core::rlwe::Ciphertext& ct,
                                          const pelorin::schemes::ckks::Parameters& params,
                                          std::string_view operation, std::string_view what) {
  return CheckScaleFitsLevel(ct.MetaData->scale, ct.Level(), params, operation, what);
}

pelorin::utils::Error CheckCiphertextToDecrypt(const pelorin::core::rlwe::Ciphertext& ct,
                                               const pelorin::schemes::ckks::Parameters& params) {
  if (pelorin::utils::Error e = CheckCiphertext(ct, params)) return e;
  return CheckScaleFitsLevel(ct, params, "decrypt", "ciphertext");
}

}  // namespace internal::python::cryptoso
