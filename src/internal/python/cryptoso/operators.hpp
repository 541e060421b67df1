#pragma once
// The operator registry of the C interface and what the operator families
// share: the lookup, and the check of a ciphertext received from the host
// before it reaches the operator's decryptor or evaluator.
#include <span>
#include <string>
#include <string_view>

#include "internal/python/cryptoso/frame.hpp"
#include "internal/python/cryptoso/registry.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/utils/errors.hpp"
#include "pkg/cryptobackend/morvel/ckks_operator.hpp"

namespace internal::python::cryptoso {

using pkg::cryptobackend::morvel::CkksOperator;

// The operators by identifier; entries are never removed.
Registry<CkksOperator>& CkksOperators();

// The operator filed under the text of id (a null id reads as ""), or
// "CkksOperator with id <id> does not exist" ("HEFloatOperator ..." in the
// 32-bit library).
pelorin::utils::Result<CkksOperator*> GetCkksOperator(const char* id);

// A byte buffer copied (BytesRetrieve, its failure unchanged), then read
// into target by its UnmarshalBinary, whose failure is wrapped in context.
template <class T>
pelorin::utils::Error ReadInto(const void* bytes, size_t size, T& target, std::string_view context) {
  pelorin::utils::Result<Bytes> in = BytesRetrieve(bytes, size);
  if (in.Failed()) return in.Err();
  return pelorin::utils::Wrap(target.UnmarshalBinary(std::span<const uint8_t>(in.Value())), context);
}

// A ciphertext read from outside fits the operator's parameters: it carries
// metadata (its scale and domains) with a positive scale without modulus,
// at least one polynomial, and every polynomial has the ring degree and the
// same level within the modulus chain. Errors name what is wrong.
pelorin::utils::Error CheckCiphertext(const pelorin::core::rlwe::Ciphertext& ct,
                                      const pelorin::schemes::ckks::Parameters& params);

// A ciphertext at level l is held modulo Q_l, the product of the moduli up
// to l. A value v alone in one of its n slots (n = 2^LogDimensions.Cols:
// N/2 complex slots at most on a standard ring, N real ones on a
// conjugate-invariant ring) is carried as coefficients of magnitude up to
// |v| * scale / n, which must stay below Q_l / 2: the ciphertext holds
// magnitudes below Q_l * n / (2 * scale). Where that bound is not above 1,
// not even 1 fits, and whatever it holds decrypts to a wrong number (mostly
// 0) with nothing to tell. Such a ciphertext is an error: "cannot
// <operation>: at level 0 and scale 2^90 the <what> holds magnitudes below
// about 2^-27, not even 1". Between Q_l and Q_l * n / 2 the scale still
// leaves room for small values, and the ciphertext is taken. ct has passed
// CheckCiphertext. The comparison is exact and allocates nothing when the
// ciphertext is taken.
pelorin::utils::Error CheckScaleFitsLevel(const pelorin::core::rlwe::Ciphertext& ct,
                                          const pelorin::schemes::ckks::Parameters& params,
                                          std::string_view operation, std::string_view what);
// The same for a scale, a level of params' chain and a slot count 2^logSlots,
// before a ciphertext is made with them (a fresh one: the default scale, the
// top level and the most slots).
pelorin::utils::Error CheckScaleFitsLevel(const pelorin::core::rlwe::Scale& scale, int level, int64_t logSlots,
                                          const pelorin::schemes::ckks::Parameters& params,
                                          std::string_view operation, std::string_view what);

// CheckCiphertext, then CheckScaleFitsLevel as "cannot decrypt: the
// ciphertext's scale ...": what the decrypting exports ask of a ciphertext.
pelorin::utils::Error CheckCiphertextToDecrypt(const pelorin::core::rlwe::Ciphertext& ct,
                                               const pelorin::schemes::ckks::Parameters& params);

}  // namespace internal::python::cryptoso
