#pragma once
// Parameters of the single-server private-information-retrieval protocol.
//
// The database holds L x D^K entries (a first dimension of size L, then K
// further dimensions of size D); an entry is a plaintext of N coefficients
// that holds one or more objects, an object being ObjectSize coefficients of
// ChunkSize bits each. Both sides build the same two-prime RLWE parameters
// (ternary secret of Hamming weight H, default error, standard ring, NTT
// domain) from the literal, which travels as JSON:
//   {"LogN":..,"LogQ0":..,"LogQ1":..,"H":..,"ChunkSize":..,"DecompL":..,
//    "DecompDK":..,"DecompExtract":..,"QuantizeAfterEvalc0":..,
//    "QuantizeAfterEvalc1":..,"L":..,"D":..,"K":..,"ObjectSize":..,
//    "ValueNames":[..] or null}
// The reader matches member names by the peers' rule (exact, then Unicode
// simple case folding: utils/member_names.hpp), ignores unknown members and
// leaves missing ones at zero.
//
// Size arithmetic is checked once, at construction: L + D*K <= N, and
// L * D^K and the number of objects fit 64 bits; every derived size read
// afterwards is therefore exact.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/core/rlwe/evaluation_key.hpp"
#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/utils/errors.hpp"

namespace pkg::smc::protocols::pir {

namespace rlwe = pelorin::core::rlwe;
using pelorin::utils::Error;
using pelorin::utils::Result;

// The scheme part of a literal.
struct SchemeParametersLiteral {
  int64_t LogN = 0;
  int64_t LogQ0 = 0;
  int64_t LogQ1 = 0;
  int64_t H = 0;
  int64_t ChunkSize = 0;
  int64_t DecompL = 0;
  int64_t DecompDK = 0;
  int64_t DecompExtract = 0;
  bool QuantizeAfterEvalc0 = false;
  bool QuantizeAfterEvalc1 = false;
};

struct ParametersLiteral : SchemeParametersLiteral {
  int64_t L = 0;
  int64_t D = 0;
  int64_t K = 0;
  int64_t ObjectSize = 0;
  // Names of the 16-bit values an object carries; absent is written null.
  std::optional<std::vector<std::string>> ValueNames;

  // The JSON object above (compact, members in field order).
  std::string MarshalJSON() const;
  // Fills the literal from JSON text; on error the literal is unchanged.
  Error UnmarshalJSON(std::string_view data);
};

// The two presets.
inline constexpr SchemeParametersLiteral N12Q112{12, 56, 56, 256, 48, 19, 19, 8, false, false};
inline constexpr SchemeParametersLiteral N11Q54{11, 32, 22, 120, 8, 8, 8, 4, true, true};

// Size class of a prime of the given bit length: 0 above 32 bits, 1 for 29
// to 32 bits, 2 up to 28 bits.
int VarSize(int bits);

class Parameters : public rlwe::Parameters {
 public:
  static constexpr std::string_view kTypeName = "pir.Parameters";

  // The empty parameter set; failed constructions and reads leave it.
  Parameters() = default;

  const rlwe::Parameters& GetRLWEParameters() const override { return *this; }

  int64_t L = 0;
  int64_t D = 0;
  int64_t K = 0;
  int64_t ObjectSize = 0;
  std::optional<std::vector<std::string>> ValueNames;

  // ---- derived quantities ----
  // L * D^K.
  uint64_t NbEntries() const { return nbEntries_; }
  // N / ObjectSize when N >= ObjectSize, else 1.
  int64_t NbObjectsPerEntry() const;
  // 1 when N >= ObjectSize, else ceil(ObjectSize / N).
  int64_t NbPlaintextPerObject() const;
  // NbEntries * NbObjectsPerEntry: the number of objects.
  uint64_t Size() const { return size_; }
  // ChunkSize * ObjectSize / 8.
  double ObjectByteLen() const;
  double DatabaseByteLen() const;
  // L * DecompBITL + 2 * D * K * DecompBITDK: the query coefficients used.
  uint64_t QuerySize() const;
  // Bit length of QuerySize - 1 (0 for QuerySize <= 1).
  int LogQuerySize() const;
  uint64_t MaskL() const { return maskL_; }
  int64_t ChunkSize() const { return chunkSize_; }
  int64_t DecompL() const { return decompL_; }
  int64_t DecompDK() const { return decompDK_; }
  int64_t DecompExtract() const { return decompExtract_; }
  int64_t DecompBITL() const { return decompBITL_; }
  int64_t DecompBITDK() const { return decompBITDK_; }
  int64_t DecompBITExtract() const { return decompBITExtract_; }
  bool QuantizeAfterEvalc0() const { return quantizeAfterEvalc0_; }
  bool QuantizeAfterEvalc1() const { return quantizeAfterEvalc1_; }
  int Q0VarSize() const { return q0VarSize_; }
  int Q1VarSize() const { return q1VarSize_; }
  // Bytes of one polynomial over both Q moduli: 8 + 2 * (8 + 8N).
  int64_t PolySize() const { return polySize_; }

  // Same RLWE parameters and same sizes and decomposition; ValueNames are
  // not compared.
  bool Equal(const Parameters& other) const;

  // ---- keys ----
  // A secret key drawn from the ternary distribution of Hamming weight H.
  rlwe::SecretKey GenSecretKey() const;
  // The relinearization key and the Galois keys of query expansion
  // (LogQuerySize elements), base-two decomposition DecompExtract. Needs
  // QuerySize <= N (a fault otherwise: the last element would be even).
  std::shared_ptr<rlwe::MemEvaluationKeySet> GenEvaluationKeySet(const rlwe::SecretKey& sk) const;
  struct Keys {
    rlwe::SecretKey Sk;
    std::shared_ptr<rlwe::MemEvaluationKeySet> Evk;
  };
  Keys GenKeys() const;

  // ---- byte form: the JSON of ParametersToLiteral ----
  Result<std::vector<uint8_t>> MarshalBinary() const;
  // Replaces the receiver on success; leaves it unchanged on failure.
  Error UnmarshalBinary(std::span<const uint8_t> data);

 private:
  friend Result<Parameters> NewParametersFromLiteral(const pir::ParametersLiteral& lit);

  uint64_t nbEntries_ = 0;
  uint64_t size_ = 0;
  int64_t chunkSize_ = 0;
  int64_t decompL_ = 0;
  int64_t decompDK_ = 0;
  int64_t decompExtract_ = 0;
  uint64_t maskL_ = 0;
  bool quantizeAfterEvalc0_ = false;
  bool quantizeAfterEvalc1_ = false;
  int64_t decompBITL_ = 0;
  int64_t decompBITDK_ = 0;
  int64_t decompBITExtract_ = 0;
  int q0VarSize_ = 0;
  int q1VarSize_ = 0;
  int64_t polySize_ = 0;
};

// The parameters of a literal. Refused before any prime is searched: a
// negative field, a zero decomposition base or object size, LogN outside
// the RLWE range, a Hamming weight H from 1 to below
// rlwe::MinNonZeroCoefficients(N) (min(N / 4, 64); "invalid
// ParametersLiteral: H=2 gives the secret too few non-zero coefficients:
// ..."), L + D*K > N (also when D*K overflows), L * D^K or the object count
// beyond 64 bits. Failures of the prime generators and of the
// RLWE construction are returned as they come; a warning of the latter (a
// Hamming weight of 0) is a failure here.
Result<Parameters> NewParametersFromLiteral(const ParametersLiteral& lit);

// The literal of the preset chosen by LogN (12: N12Q112, 11: N11Q54) with
// L, D, K, ObjectSize and ValueNames of the parameters.
Result<ParametersLiteral> ParametersToLiteral(const Parameters& params);

}  // namespace pkg::smc::protocols::pir
