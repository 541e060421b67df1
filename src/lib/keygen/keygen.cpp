/*
 * Makes the client key generator: it takes the provider's RLWE parameters, builds an RLWE
 * generator over the given entropy source, and pairs the two. NewKeyGenerator supplies the system
 * random source.
 */
#include "lib/keygen/keygen.hpp"

#include <utility>

#include "pelorin/utils/sampling/prng.hpp"

namespace lib::keygen {

Result<KeyGenerator> detail::NewKeyGeneratorFromEntropy(const rlwe::ParameterProvider& params,
                                                        rlwe::EntropySource entropy) {
  const rlwe::Parameters& p = params.GetRLWEParameters();
  Result<rlwe::KeyGenerator> kg = rlwe::detail::NewKeyGeneratorFromEntropy(p, std::move(entropy));
  // If the entropy source fails, that error is returned here, so no generator is made.
  if (!kg.Ok()) return kg.Err();
  return KeyGenerator(std::move(kg).Value(), p);
}

Result<KeyGenerator> NewKeyGenerator(const rlwe::ParameterProvider& params) {
  return detail::NewKeyGeneratorFromEntropy(params, pelorin::utils::sampling::SystemRandom);
}

}  // namespace lib::keygen
