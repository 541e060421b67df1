#pragma once
// Scheme contexts: the scheme tag of a parameter set and the parameter set
// itself, as the platform sends them to the client.
//
// Byte form (read only; the platform writes it):
//   0   1    scheme Type
//   1   ...  the byte form of the parameters of that type, all remaining
//            bytes: 1 the RLWE parameters (4-byte little-endian length and
//            the JSON literal; the bare JSON text in the 32-bit flavour),
//            2 the CKKS parameters (JSON literal), 3 the BGV parameters
//            (JSON literal); for 4 the remaining bytes are ignored.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/schemes/bgv/parameters.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/utils/errors.hpp"

namespace lib::schemes {

namespace rlwe = pelorin::core::rlwe;
using pelorin::utils::Error;
using pelorin::utils::Result;

// The scheme tag, the first byte of a scheme context.
enum class Type : uint8_t { RLWE = 1, CKKS = 2, BGV = 3, Null = 4, Invalid = 5 };

// "RLWE", "CKKS", "BGV", "NULL", "INVALID" for 1 to 5; "INVALID" for every other value.
std::string_view String(Type t);

// A parameter set of one of the schemes, behind one interface.
class Parameters : public rlwe::ParameterProvider {
 public:
  const rlwe::Parameters& GetRLWEParameters() const override = 0;
  virtual Result<std::vector<uint8_t>> MarshalBinary() const = 0;
  // Reads the parameters' byte form into the receiver; the reader's own error.
  virtual Error UnmarshalBinary(std::span<const uint8_t> data) = 0;
};

// The Parameters interface over a parameter type of the engine
// (rlwe::Parameters, ckks::Parameters or bgv::Parameters).
template <class P>
class ParametersOf final : public Parameters {
 public:
  ParametersOf() = default;
  explicit ParametersOf(P value) : Value(std::move(value)) {}

  const rlwe::Parameters& GetRLWEParameters() const override { return Value.GetRLWEParameters(); }
  Result<std::vector<uint8_t>> MarshalBinary() const override { return Value.MarshalBinary(); }
  Error UnmarshalBinary(std::span<const uint8_t> data) override { return Value.UnmarshalBinary(data); }

  P Value;
};

using RLWEParameters = ParametersOf<rlwe::Parameters>;
using CKKSParameters = ParametersOf<pelorin::schemes::ckks::Parameters>;
using BGVParameters = ParametersOf<pelorin::schemes::bgv::Parameters>;

class Context : public rlwe::ParameterProvider {
 public:
  Context() = default;
  explicit Context(std::shared_ptr<schemes::Parameters> params) : Parameters(std::move(params)) {}

  // The parameters held; null for a context of type 4 (or a new context).
  std::shared_ptr<schemes::Parameters> Parameters;

  // Forwards to the parameters held (a programming fault without any).
  const rlwe::Parameters& GetRLWEParameters() const override;

  // Reads the byte form above. Empty input and a first byte other than 1 to
  // 4 fail with "cannot UnmarshalBinary: INVALID scheme"; the parameter
  // reader's error is returned unchanged, and the context then holds
  // parameters in whatever state that reader left them.
  Error UnmarshalBinary(std::span<const uint8_t> data);

  // RLWE for RLWE parameters, CKKS for CKKS, BGV for BGV; INVALID without
  // parameters or for any other kind.
  Type SchemeType() const;
};

}  // namespace lib::schemes
