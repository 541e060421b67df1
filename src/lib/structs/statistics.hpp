#pragma once
// Statistics the platform computed on encrypted data (a mean, a variance, a
// set of quantiles of a variable), received as a CBOR list of encrypted
// entries, decrypted into one result per statistic name and written as a
// JSON array.
//
// Input (UnmarshalBinary of EncryptedStatistics): a CBOR array (null reads
// as empty) of maps whose text keys name the fields of EncryptedStat: exact
// names, or else the same names without regard to letter case; other keys
// are skipped, a repeated key replaces the earlier value, a missing key or
// a null value leaves the field at its zero value. Name, Variable and
// Quantity are UTF-8 text strings; Ciphertext is a byte string holding the
// ciphertext byte form (which must carry metadata); MaxBound and MinBound
// are numbers (integers or floats of any width); QuantilesKValue is an
// unsigned integer below 2^32. Definite and indefinite lengths are read;
// tags, other kinds and bytes after the array are refused. The reader is
// bounded: at most 32 levels of nesting and 131072 elements per array or
// pairs per map, and no count is trusted beyond the bytes present.
//
// Output (MarshalStatisticResults): a JSON array of objects with the keys of
// StatisticResult in field order; numbers in the shortest form that reads
// back (plain from 1e-6 up to 1e21, exponent form outside); a NaN or
// infinite figure is refused before anything is written.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"
#include "pelorin/utils/errors.hpp"

namespace lib::structs {

namespace utils = pelorin::utils;
namespace core = pelorin::core;

using utils::Error;
using utils::Result;

// What an entry holds; "mean", "variance" and "quantiles" are acted on.
using StatisticalQuantity = std::string;
inline constexpr std::string_view kQuantityMean = "mean";
inline constexpr std::string_view kQuantityVariance = "variance";
inline constexpr std::string_view kQuantityQuantiles = "quantiles";

struct EncryptedStat {
  std::string Name;
  std::string Variable;
  StatisticalQuantity Quantity;
  // No polynomial when the entry carried no ciphertext.
  core::rlwe::Ciphertext Ciphertext;
  std::optional<double> MaxBound;
  double MinBound = 0;
  // The quantile list has 2^(k+1) + 1 entries.
  uint32_t QuantilesKValue = 0;
};

struct StatisticResult {
  std::string Name;
  std::string Variable;
  std::optional<double> IQR;
  std::optional<double> Max;
  std::optional<double> Mean;
  std::optional<double> Median;
  std::optional<double> Min;
  // Absent (JSON null) when no quantiles were decrypted for the name.
  std::optional<std::vector<double>> Quantiles;
  std::optional<double> Stddev;
  std::optional<double> Variance;
  std::optional<double> MaxBound;
  double MinBound = 0;
  uint32_t QuantilesKValue = 0;
};

class EncryptedStatistics {
 public:
  std::vector<EncryptedStat> Value;

  // Replaces Value with the decoded list; on failure Value is left as it was.
  Error UnmarshalBinary(std::span<const uint8_t> data);

  // One result per name, in order of first appearance. The first entry of a
  // name sets the result's Name, Variable, bounds and k; each entry then
  // fills what its quantity gives (a later entry of the same quantity
  // replaces earlier figures):
  //   mean      Mean = slot 0                  ("decrypting mean: %w")
  //   variance  Variance = slot 0, Stddev = its square root (0 when the
  //             slot is below 0)               ("decrypting variance: %w")
  //   quantiles Quantiles = DecryptAndNormalizeInv with the entry's k and
  //             bounds, then Min, Median, Max, IQR from them
  //                                            ("decrypting quantiles: %w")
  // A quantiles entry is refused when it has no MaxBound, when its k
  // differs from the k of its name's result, or when 2^(k+1) + 1 values do
  // not fit the slots of its ciphertext. Other quantities add nothing.
  // Bounds that are not finite numbers are refused where they are used: in
  // the first entry of a name (they go to the result) and in a quantiles
  // entry ("decrypting quantiles: %w"), as
  //   statistic "age" has a MaxBound that is not a finite number (got NaN)
  // (the same for MinBound). A NaN or infinite figure left in the results
  // is then a decrypted one.
  Result<std::vector<StatisticResult>> Decrypt(pelorin::schemes::ckks::Encoder& encoder, core::rlwe::Decryptor& decryptor) const;
};

inline EncryptedStatistics NewEncryptedStatistics() { return EncryptedStatistics{}; }

// The 2^(k+1) + 1 first slots of the decrypted ciphertext (real parts).
// Refused before decryption when they exceed the parameters' slot count,
// and after when they exceed the ciphertext's own.
Result<std::vector<double>> decryptQuantiles(pelorin::schemes::ckks::Encoder& encoder, core::rlwe::Decryptor& decryptor,
                                             const core::rlwe::Ciphertext& ct, uint32_t k);

// decryptQuantiles ("decrypting quantiles: %w"), each value x then mapped
// from [0, 1] to [minBound, maxBound] as
// (fma(x - 0.5, 2 (maxBound - minBound), minBound) + maxBound) / 2.
Result<std::vector<double>> DecryptAndNormalizeInv(pelorin::schemes::ckks::Encoder& encoder, core::rlwe::Decryptor& decryptor,
                                                   const core::rlwe::Ciphertext& ct, uint32_t k, double minBound,
                                                   double maxBound);

// Min = q[0], Median = q[n], Max = q[2n], IQR = q[n + n/2] - q[n/2] (0 for
// k = 0), with n = 2^k and q the result's Quantiles, which must hold
// 2^(k+1) + 1 values (a fault otherwise).
void InferStats(StatisticResult& r, uint32_t k);

// The JSON array of the results.
Result<std::string> MarshalStatisticResults(std::span<const StatisticResult> results);

}  // namespace lib::structs
