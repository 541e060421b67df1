#pragma once
// CKKS parameter sets.
//
// A CKKS `Parameters` value is an RLWE parameter set (it derives from
// `core::rlwe::Parameters` and adds no state of its own, except the stored
// precision mode of the 32-bit flavour) whose default scale is 2^LogDefaultScale
// and whose NTT flag is always set. It answers the quantities that the CKKS
// encoder and evaluator derive from it (slots, levels, encoding precision,
// moduli consumed per rescaling, depth, products of moduli) and the Galois
// elements of rotations and conjugation.
//
// Exchange form: the compact JSON object of its literal, keys in field order
//   {"LogN":..,"LogNthRoot":..,"Q":[..],"P":[..],"Xe":{..},"Xs":{..},
//    "RingType":"Standard","LogDefaultScale":..}
// ("LogQ" and "LogP" are never written: a set always carries explicit
// moduli). MarshalBinary/UnmarshalBinary use the same bytes, with no length
// prefix. WriteTo, ReadFrom and BinarySize are the RLWE ones and keep the
// RLWE byte form.
#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/evaluator.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/core/rlwe/plaintext.hpp"
#include "pelorin/core/rlwe/scale.hpp"
#include "pelorin/ring/dimensions.hpp"
#include "pelorin/ring/distribution.hpp"
#include "pelorin/ring/subring.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::schemes::ckks {

namespace rlwe = core::rlwe;
using utils::Error;
using utils::Result;

// Bounds of LogDefaultScale.
inline constexpr int64_t kMinLogDefaultScale = 0;
inline constexpr int64_t kMaxLogDefaultScale = 128;

// Arithmetic width that a default scale calls for.
enum class PrecisionMode : int { PrecisionMode64 = 0, PrecisionMode128 = 1 };
inline constexpr PrecisionMode PrecisionMode64 = PrecisionMode::PrecisionMode64;
inline constexpr PrecisionMode PrecisionMode128 = PrecisionMode::PrecisionMode128;

// The default scale 2^logDefaultScale, formed exactly. A value outside
// [0, 128] is an error ("cannot NewParametersFromLiteral: LogDefaultScale=%d
// > 128 or < 0"): such a scale would overflow or vanish in every later use.
Result<rlwe::Scale> NewDefaultScale(int64_t logDefaultScale);

// The literal form of CKKS parameters. Sequences distinguish absent
// (nullopt: a missing or null JSON member) from present and empty.
// Integer fields are the platform integer (32 bits in the 32-bit flavour;
// the JSON reader enforces that range there).
struct ParametersLiteral {
  int64_t LogN = 0;
  // Lower bound for log2 of the root order of generated primes (0 = none).
  int64_t LogNthRoot = 0;
  std::optional<std::vector<uint64_t>> Q;
  std::optional<std::vector<uint64_t>> P;
  std::optional<std::vector<int64_t>> LogQ;
  std::optional<std::vector<int64_t>> LogP;
  // Empty = the RLWE default.
  ring::DistributionParameters Xe;
  ring::DistributionParameters Xs;
  ring::Type RingType = ring::Type::Standard;
  int64_t LogDefaultScale = 0;

  // The RLWE literal: the same fields, DefaultScale = 2^LogDefaultScale (no
  // modulus), NTTFlag set. The error of NewDefaultScale when LogDefaultScale
  // is out of range.
  Result<rlwe::ParametersLiteral> GetRLWEParametersLiteral() const;

  // Fills the literal from its JSON object. Member names match by the peers'
  // case folding (the last match wins); unknown members and
  // "Pow2Base" (an integer) are ignored; an absent or null distribution
  // stays empty. On error the literal is left as it was.
  Error UnmarshalJSON(std::string_view data);
  Error UnmarshalJSON(std::span<const uint8_t> data);
};

class Parameters : public rlwe::Parameters {
 public:
  static constexpr std::string_view kTypeName = "ckks.Parameters";

  // The empty parameter set; failed constructions and reads leave this value.
  Parameters() = default;

  // ---- construction (parameters.cpp) ----
  friend Result<Parameters> NewParametersFromLiteral(const ckks::ParametersLiteral& pl);

  // A set on a standard ring is returned as it is; a conjugate-invariant set
  // becomes the standard set of degree 2N over the same moduli.
  Result<Parameters> StandardParameters() const;
  // The literal that rebuilds this set: explicit Q and P (P present and empty
  // without P moduli), LogNthRoot = bitlen(NthRoot - 1), no LogQ or LogP.
  ckks::ParametersLiteral ParametersLiteral() const;

  // The RLWE set this CKKS set is built on (the parameter-provider slot).
  const rlwe::Parameters& GetRLWEParameters() const override { return *this; }

  // ---- derived quantities (parameters_queries.cpp) ----
  int MaxLevel() const { return QCount() - 1; }
  // {1, N/2} on the standard ring, {1, N} on the conjugate-invariant ring.
  ring::Dimensions MaxDimensions() const;
  // {0, LogN - 1} on the standard ring, {0, LogN} on the conjugate-invariant ring.
  ring::Dimensions LogMaxDimensions() const;
  int MaxSlots() const;
  int LogMaxSlots() const;
  // log2 of the default scale (as a 64-bit float), rounded half away from zero.
  int LogDefaultScale() const;
  // 53, or LogDefaultScale when that is larger: the encoder's precision in bits.
  uint32_t EncodingPrecision() const;
  ckks::PrecisionMode PrecisionMode() const;
  // Moduli dropped by one rescaling: 2 when LogDefaultScale > 64, else 1.
  int LevelsConsumedPerRescaling() const;
  int MaxDepth() const { return MaxLevel() / LevelsConsumedPerRescaling(); }
  // q0 * ... * q_level; a level outside [0, MaxLevel] is a programming fault.
  mpz_class QLvl(int level) const;
  // Bit length of QLvl(level).
  int LogQLvl(int level) const;

  // The product of the LevelsConsumedPerRescaling moduli from Q[level] down,
  // as a scale with no modulus; the two scales do not enter. A level outside
  // [LevelsConsumedPerRescaling - 1, MaxLevel] is a programming fault.
  // (Not part of the 32-bit flavour.)
  template <bool Enabled = !kLinux386>
    requires Enabled
  rlwe::Scale GetOptimalScalingFactor(const rlwe::Scale& a, const rlwe::Scale& b, int level) const {
    return optimalScalingFactor(a, b, level);
  }

  // ---- Galois elements ----
  // 5^k mod NthRoot (negative rotations wrap).
  uint64_t GaloisElementForRotation(int64_t k) const { return GaloisElement(k); }
  // NthRoot - 1; a programming fault on the conjugate-invariant ring.
  uint64_t GaloisElementForComplexConjugation() const { return GaloisElementOrderTwoOrthogonalSubgroup(); }
  std::vector<uint64_t> GaloisElementsForInnerSum(int batch, int n) const;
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

  // Equality of the RLWE sets.
  bool Equal(const Parameters& other) const { return rlwe::Parameters::Equal(other); }

  // ---- JSON and binary forms (parameters_json.cpp) ----
  Result<std::string> MarshalJSON() const;
  Result<std::vector<uint8_t>> MarshalBinary() const;
  // Reads a literal; a decoding error leaves the receiver unchanged,
  // otherwise the receiver becomes the result of NewParametersFromLiteral
  // (the empty set when that fails) and its error is returned.
  Error UnmarshalJSON(std::string_view data);
  Error UnmarshalJSON(std::span<const uint8_t> data);
  Error UnmarshalBinary(std::span<const uint8_t> data) { return UnmarshalJSON(data); }
  // The RLWE byte form (WriteTo of the base) read into the base; the stored
  // precision mode follows the default scale read.
  utils::buffer::IOResult ReadFrom(utils::buffer::Source& r);

 private:
  rlwe::Scale optimalScalingFactor(const rlwe::Scale& a, const rlwe::Scale& b, int level) const;

  // The 32-bit flavour fixes the precision mode when the set is built.
  ckks::PrecisionMode storedPrecisionMode_ = PrecisionMode64;
};

// Validates the literal and builds the set. Every error (the RLWE warnings
// included) fails the construction and comes without a value: the RLWE
// error wrapped as "cannot NewParametersFromLiteral: %w", then the
// LogDefaultScale range error.
Result<Parameters> NewParametersFromLiteral(const ParametersLiteral& pl);

// A zero plaintext at the level with CKKS metadata: batched, the default
// scale, LogDimensions = LogMaxDimensions, IsNTT = the NTT flag.
rlwe::Plaintext NewPlaintext(const Parameters& params, int level);
// A zero ciphertext of the degree at the level with the same metadata.
rlwe::Ciphertext NewCiphertext(const Parameters& params, int degree, int level);

}  // namespace pelorin::schemes::ckks
