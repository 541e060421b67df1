#pragma once
// The key generator of the client backend: the RLWE key generator together
// with a copy of the parameters it was made for.
//
// The generator's stream is keyed once, when it is made, from the operating
// system's secure random source. A failure of that source is returned as an
// error and no generator exists then, so no key is ever drawn from an
// unkeyed or weakly keyed stream.
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/utils/errors.hpp"

namespace lib::keygen {

namespace rlwe = pelorin::core::rlwe;
using pelorin::utils::Result;

class KeyGenerator : public rlwe::KeyGenerator {
 public:
  KeyGenerator(rlwe::KeyGenerator kg, rlwe::Parameters params)
      : rlwe::KeyGenerator(std::move(kg)), params(std::move(params)) {}

  // The parameters the generator was made for.
  rlwe::Parameters params;
};

// A generator for the provider's RLWE parameters, keyed from the operating
// system's secure random source; that source's failure is the error.
Result<KeyGenerator> NewKeyGenerator(const rlwe::ParameterProvider& params);

namespace detail {
// The same over another entropy source (tests inject failures with it).
Result<KeyGenerator> NewKeyGeneratorFromEntropy(const rlwe::ParameterProvider& params, rlwe::EntropySource entropy);
}  // namespace detail

}  // namespace lib::keygen
