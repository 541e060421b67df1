#pragma once
// The client side of encrypted regression prediction: the model's public
// description that the platform sends (ModelParameters), the prediction
// parameters inside it, and the CKKS parameters a prediction calls for.
//
// Byte form of ModelParameters (the one big-endian form of the system; every
// integer unsigned 64-bit big-endian):
//   a, the CKKS parameters' JSON (a bytes), d, the JSON of the prediction
//   parameters (d bytes), m, m means as IEEE 754 bit patterns, s, s standard
//   deviations. The evaluation keys are not part of it.
// The reader takes sizes only when the bytes left can hold them, and accepts
// prediction parameters only when Features >= 1 and 0 <= Deg <= kMaxDeg
// (with A < B, both finite, for an approximated activation).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pelorin/core/rlwe/evaluation_key.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/utils/bignum/polynomial.hpp"
#include "pelorin/utils/errors.hpp"

namespace pkg::smc::protocols::regression {

namespace ckks = pelorin::schemes::ckks;
namespace rlwe = pelorin::core::rlwe;
namespace bignum = pelorin::utils::bignum;
using pelorin::utils::Error;
using pelorin::utils::Result;

// 0 identity, 1 sigmoid, 2 exponential (Poisson regression).
using ActivationType = int64_t;
inline constexpr ActivationType kIdentity = 0;
inline constexpr ActivationType kSigmoid = 1;
inline constexpr ActivationType kExpPoisson = 2;

// The largest approximation degree accepted from the platform.
inline constexpr int64_t kMaxDeg = 1023;

struct ActivationParams {
  regression::ActivationType ActivationType = 0;
  double A = 0;
  double B = 0;
  int64_t Deg = 0;

  // Nodes = Deg, A and B at 53 bits.
  bignum::Interval GetInterval() const;
  // The JSON object {"ActivationType":..,"A":..,"B":..,"Deg":..}; A or B not
  // finite is an error.
  Result<std::vector<uint8_t>> MarshalBinary() const;
  // Keys matched by the peers' case folding, unknown keys ignored, missing keys
  // leave their field as it was.
  Error UnmarshalBinary(std::span<const uint8_t> data);

  bool operator==(const ActivationParams&) const = default;
};

struct PredictionParameters {
  regression::ActivationParams ActivationParams;
  int64_t MinLogSlots = 0;
  int64_t Features = 0;
  int64_t Classes = 0;
  bool Compressed = false;
  bool Standardization = false;
  bool Normalization = false;

  Result<std::vector<uint8_t>> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);

  bool operator==(const PredictionParameters&) const = default;
};

// The checks a prediction description from the platform must pass before
// anything is sized or approximated by it: Features >= 1 ("invalid number of
// features: %v"), 0 <= Deg <= kMaxDeg ("invalid approximation degree: %v"),
// and for types 1 and 2 finite A < B ("invalid approximation interval [%v,
// %v]").
Error ValidatePredictionParameters(const PredictionParameters& p);

// The CKKS literal of a prediction: conjugate-invariant ring, moduli from
// LogQ and LogP (k = bit length of Deg + 1):
//   identity:           LogN 12, LogQ {60, 48}, scale 2^48; compressed LogN 13, {60, 49, 49}, 2^49
//   sigmoid / exp:      LogN 14, LogQ 60 then k + 1 (compressed k + 2) times 49, LogP {61, 61}, 2^49
ckks::ParametersLiteral GenNewParametersLiteralForPrediction(const PredictionParameters& p);

class ModelParameters : public rlwe::EvaluationKeySet {
 public:
  std::shared_ptr<rlwe::EvaluationKeySet> EvaluationKeys;  // may be null
  ckks::Parameters CkksParams;
  regression::PredictionParameters PredictionParams;
  std::vector<double> Mn;
  std::vector<double> Std;

  // The evaluation-key set: forwards to EvaluationKeys ("evaluation keys
  // are not set" without them).
  Result<const rlwe::GaloisKey*> GetGaloisKey(uint64_t galEl) const override;
  std::vector<uint64_t> GetGaloisKeysList() const override;
  Result<const rlwe::RelinearizationKey*> GetRelinearizationKey() const override;
  std::shared_ptr<rlwe::EvaluationKeySet> ShallowCopy() const override;

  std::vector<double> Mean() const { return Mn; }
  std::vector<double> StandardDeviation() const { return Std; }
  bool Standardization() const { return PredictionParams.Standardization; }
  bool Normalization() const { return PredictionParams.Normalization; }
  const ckks::Parameters& CkksParameters() const { return CkksParams; }
  const ckks::Parameters& HEFLOATParameters() const { return CkksParams; }
  const regression::PredictionParameters& PredictionParameters() const { return PredictionParams; }
  ModelParameters GetModelParameters() const { return *this; }
  const std::shared_ptr<rlwe::EvaluationKeySet>& EvaluationKey() const { return EvaluationKeys; }
  void SetEvaKeys(std::shared_ptr<rlwe::EvaluationKeySet> evk) { EvaluationKeys = std::move(evk); }

  Result<std::vector<uint8_t>> MarshalBinary() const;
  // Errors of the CKKS parameter reader and of the JSON reader come back
  // unwrapped; a section that the bytes left cannot hold gives
  // "model parameters: %s of %v bytes exceeds the %v bytes left: %w" (end of
  // stream), followed in the first section by what a frame holds. Fields
  // decoded before a failure keep their new values.
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

}  // namespace pkg::smc::protocols::regression
