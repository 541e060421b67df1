#pragma once
// BGV parameter sets.
//
// A BGV `Parameters` value is an RLWE parameter set on the standard ring
// (NTT flag set, default scale 1 modulo t) together with the plaintext
// modulus t and two read-only rings that copies share: the multiplication
// ring (61-bit primes enough to hold a product of two ciphertext
// coefficients) and the plaintext ring (the single modulus t, of degree
// N_T = min(order / 2, N), where order is the largest power of two with
// t = 1 mod order).
//
// Exchange form: the compact JSON object of its literal, keys in field order
//   {"LogN":..,"LogNthRoot":..,"Q":[..],"P":[..],"Xe":{..},"Xs":{..},
//    "PlaintextModulus":t}
// ("LogQ" and "LogP" are never written; there is no ring type). The binary
// form is the same bytes. WriteTo, ReadFrom and BinarySize are the RLWE ones.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/core/rlwe/evaluator.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/dimensions.hpp"
#include "pelorin/ring/distribution.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::schemes::bgv {

namespace rlwe = core::rlwe;
using utils::Error;
using utils::Result;

// The literal form. Sequences distinguish absent from present and empty.
struct ParametersLiteral {
  int64_t LogN = 0;
  int64_t LogNthRoot = 0;
  std::optional<std::vector<uint64_t>> Q;
  std::optional<std::vector<uint64_t>> P;
  std::optional<std::vector<int64_t>> LogQ;
  std::optional<std::vector<int64_t>> LogP;
  ring::DistributionParameters Xe;
  ring::DistributionParameters Xs;
  uint64_t PlaintextModulus = 0;

  // The RLWE literal: standard ring, DefaultScale = 1 modulo t (no modulus
  // when t is 0), NTTFlag set.
  rlwe::ParametersLiteral GetRLWEParametersLiteral() const;

  // Fills the literal from its JSON object (member rules as for the CKKS
  // literal; "Pow2Base" is ignored, "RingType" must be a valid ring-type text
  // and is ignored). On error the literal is left as it was.
  Error UnmarshalJSON(std::string_view data);
  Error UnmarshalJSON(std::span<const uint8_t> data);
};

class Parameters : public rlwe::Parameters {
 public:
  static constexpr std::string_view kTypeName = "bgv.Parameters";

  // The empty parameter set; failed constructions and reads leave this value.
  Parameters() = default;

  friend Result<Parameters> NewParameters(const rlwe::Parameters& rlweParams, uint64_t t);

  bgv::ParametersLiteral ParametersLiteral() const;
  const rlwe::Parameters& GetRLWEParameters() const override { return *this; }

  // {2, N_T/2} on the standard ring ({1, N_T} on the conjugate-invariant ring).
  ring::Dimensions MaxDimensions() const;
  ring::Dimensions LogMaxDimensions() const;
  // N_T.
  int MaxSlots() const;
  int LogMaxSlots() const;
  uint64_t PlaintextModulus() const { return t_; }
  // log2(t).
  double LogT() const;
  // Null for the empty set.
  const std::shared_ptr<const ring::Ring>& RingQMul() const { return ringQMul_; }
  const std::shared_ptr<const ring::Ring>& RingT() const { return ringT_; }

  uint64_t GaloisElementForColRotation(int64_t k) const { return GaloisElement(k); }
  // NthRoot - 1; a programming fault on the conjugate-invariant ring.
  uint64_t GaloisElementForRowRotation() const { return GaloisElementOrderTwoOrthogonalSubgroup(); }
  // The RLWE inner-sum elements, then NthRoot - 1 when batch * n > MaxSlots / 2.
  std::vector<uint64_t> GaloisElementsForInnerSum(int batch, int n) const;
  // The RLWE inner-sum elements of -batch, then NthRoot - 1 when n > N / 2.
  std::vector<uint64_t> GaloisElementsForReplicate(int batch, int n) const;
  std::vector<uint64_t> GaloisElementsForTrace(int logN) const;
  // Forwarders of the 32-bit flavour.
  template <bool Enabled = kLinux386>
    requires Enabled
  std::vector<uint64_t> GaloisElementsForExpand(int logN) const {
    return rlwe::GaloisElementsForExpand(*this, logN);
  }
  template <bool Enabled = kLinux386>
    requires Enabled
  std::vector<uint64_t> GaloisElementsForPack(int logGap) const {
    return rlwe::GaloisElementsForPack(*this, logGap);
  }

  // Equal RLWE sets and the same plaintext modulus.
  bool Equal(const Parameters& other) const { return rlwe::Parameters::Equal(other) && t_ == other.t_; }

  Result<std::string> MarshalJSON() const;
  Result<std::vector<uint8_t>> MarshalBinary() const;
  // A decoding error leaves the receiver unchanged; otherwise the receiver
  // becomes the result of NewParametersFromLiteral (the empty set when that
  // fails) and its error is returned.
  Error UnmarshalJSON(std::string_view data);
  Error UnmarshalJSON(std::span<const uint8_t> data);
  Error UnmarshalBinary(std::span<const uint8_t> data) { return UnmarshalJSON(data); }

 private:
  int plaintextDegree() const;

  uint64_t t_ = 0;
  std::shared_ptr<const ring::Ring> ringQMul_;
  std::shared_ptr<const ring::Ring> ringT_;
};

// The BGV checks on RLWE parameters and the plaintext modulus t, in order:
// NTT flag, t != 0, t not a Q modulus, non-empty parameters, t <= Q[0]; then
// the multiplication ring and the plaintext ring (t must be a prime with
// t = 1 mod 16 at least). Every failure comes without a value.
Result<Parameters> NewParameters(const rlwe::Parameters& rlweParams, uint64_t t);

// The RLWE construction (its error, warnings included, returned unchanged),
// then NewParameters.
Result<Parameters> NewParametersFromLiteral(const ParametersLiteral& pl);

}  // namespace pelorin::schemes::bgv
