#include "internal/python/cryptoso/operators.hpp"

#include "internal/python/cryptoso/frame.hpp"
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

}  // namespace internal::python::cryptoso
