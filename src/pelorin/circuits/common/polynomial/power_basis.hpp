#pragma once
// The power basis of a ciphertext X: X^i in the monomial basis, T_i(X) in
// the Chebyshev basis, each power computed once and kept, so that a basis
// can serve several evaluations of the same input.
//
// A fresh product is stored unrescaled and rescaled by whoever uses it
// next; every stored power is relinearized once (at once, or in lazy mode
// just before it is used) and rescaled exactly once.
//
// Byte form: 1 byte basis (0 monomial, 1 Chebyshev), then the powers in the
// map form of the library (4-byte count, then per entry in ascending key
// order the 8-byte key and the ciphertext's byte form).
#include <cstdint>
#include <span>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/schemes/evaluator.hpp"
#include "pelorin/utils/bignum/polynomial.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/structs/map.hpp"

namespace pelorin::circuits::common::polynomial {

using utils::Error;
using utils::Result;
using utils::buffer::IOResult;

class PowerBasis {
 public:
  static constexpr std::string_view kTypeName = "*polynomial.PowerBasis";

  utils::bignum::Basis Basis = utils::bignum::Basis::Monomial;
  utils::structs::Map<int64_t, core::rlwe::Ciphertext> Value;

  // Makes X^n when it is absent (nothing when present). Fails with "cannot
  // GenPower: EvaluatorInterface is nil" without an evaluator. A failure may
  // leave powers generated on the way in the basis.
  Error GenPower(int64_t n, bool lazy, schemes::Evaluator* eval);

  int64_t BinarySize() const { return 1 + Value.BinarySize(); }
  IOResult WriteTo(utils::buffer::Writer& w) const;
  IOResult WriteTo(utils::buffer::Sink& s) const {
    return utils::buffer::WithWriter(s, [this](utils::buffer::Writer& w) { return WriteTo(w); });
  }
  // Reads the basis byte (0 or 1; anything else is refused) and the powers
  // into the map (entries already there stay unless replaced).
  IOResult ReadFrom(utils::buffer::Reader& r);
  IOResult ReadFrom(utils::buffer::Source& s) {
    return utils::buffer::WithReader(s, [this](utils::buffer::Reader& r) { return ReadFrom(r); });
  }
  Result<std::vector<uint8_t>> MarshalBinary() const { return utils::buffer::MarshalBinary(*this); }
  Error UnmarshalBinary(std::span<const uint8_t> data) { return utils::buffer::UnmarshalBinary(*this, data); }

 private:
  // X^n when absent; true when the new power still needs its rescaling.
  Result<bool> genPower(int64_t n, bool lazy, bool rescale, schemes::Evaluator& eval);
};

// A basis whose entry 1 is a deep copy of ct (ct itself is never modified).
PowerBasis NewPowerBasis(const core::rlwe::Ciphertext& ct, utils::bignum::Basis basis);

}  // namespace pelorin::circuits::common::polynomial
