#pragma once
// RLWE parameter sets.
//
// A `Parameters` value describes every RLWE computation: the ring degree
// N = 2^LogN, the chain of prime moduli Q that carries ciphertexts, the
// optional auxiliary chain P used for key switching, the secret and error
// distributions, the ring type, the default plaintext scale and the NTT flag.
// It is built from a `ParametersLiteral` (explicit moduli or bit sizes of
// primes to generate), validated once and never changed afterwards; copies
// share the two rings, which are read-only.
//
// Its JSON form is the JSON of its literal; its byte form frames that text
// with a 4-byte little-endian length (the bare text in the 32-bit flavour).
#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/core/rlwe/scale.hpp"
#include "pelorin/ring/distribution.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"
#include "pelorin/ring/subring.hpp"
#include "pelorin/utils/buffer/io.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::core::rlwe {

class Parameters;

// Bounds of LogN.
inline constexpr int MinLogN = 4;
inline constexpr int MaxLogN = 20;

// Largest bit size of a Q or P modulus that parameters accept. The lazy
// ranges of the transform (below 8q) must fit a 64-bit word, and every prime
// that GenModuli produces has at most 61 bits.
inline constexpr int kMaxModulusBits = 61;

// The default secret distribution: ternary with density 2/3.
inline constexpr ring::Ternary DefaultXs{0.6666666666666666, 0};
// The default error distribution: discrete Gaussian, sigma 3.2, bound 19.2.
inline constexpr ring::DiscreteGaussian DefaultXe{3.2, 19.2};

// A secret or an error polynomial must draw at least
// min(N * kMinNonZeroFraction, kMinNonZeroCoefficients) non-zero
// coefficients on average (ExpectedNonZeroCoefficients); parameters whose
// Xs or Xe draws fewer are refused. Fewer would leave a secret that a peer
// finds by trying the few positions and signs (from the public key alone),
// and encryptions whose noise hides nothing.
inline constexpr double kMinNonZeroFraction = 0.25;
inline constexpr double kMinNonZeroCoefficients = 64;
double MinNonZeroCoefficients(int64_t N);

// The average number of non-zero coefficients in a polynomial of degree N
// that the sampler of the distribution draws: min(H, N) for a Hamming
// weight H (H itself when not positive), N times the non-zero fraction of a
// density (ring::TernaryNonZeroFraction) or of a truncated Gaussian
// (ring::GaussianNonZeroFraction). 0 for any other kind.
double ExpectedNonZeroCoefficients(const ring::DistributionParameters& d, int64_t N);

// A distribution with its noise figures.
struct Distribution {
  ring::DistributionParameters Params;
  // Standard-deviation figure of the distribution.
  double Std = 0;
  // Largest magnitude of a sample.
  double AbsBound = 0;

  std::string_view Type() const { return Params.Type(); }
};

// The noise figures of a DiscreteGaussian or Ternary distribution at ring
// degree 2^logN. Any other kind is a programming fault "invalid dist".
Distribution NewDistribution(const ring::DistributionParameters& params, int64_t logN);

// The literal form of RLWE parameters. Sequences distinguish absent
// (nullopt; a missing or null JSON member) from present and empty ([]).
// Integer fields are the platform integer (32 bits in the 32-bit flavour; the
// JSON reader enforces that range there).
struct ParametersLiteral {
  int64_t LogN = 0;
  // Lower bound for log2 of the root order of generated primes (0 = none);
  // used only by prime generation and never written.
  int64_t LogNthRoot = 0;
  std::optional<std::vector<uint64_t>> Q;
  std::optional<std::vector<uint64_t>> P;
  std::optional<std::vector<int64_t>> LogQ;
  std::optional<std::vector<int64_t>> LogP;
  // Empty = absent.
  ring::DistributionParameters Xe;
  ring::DistributionParameters Xs;
  ring::Type RingType = ring::Type::Standard;
  Scale DefaultScale;
  bool NTTFlag = false;

  // Fills the literal from its JSON object. On error the literal is left as it was.
  Error UnmarshalJSON(std::span<const uint8_t> data);
  Error UnmarshalJSON(std::string_view data);
};

// Anything that carries RLWE parameters.
class ParameterProvider {
 public:
  virtual ~ParameterProvider() = default;
  virtual const Parameters& GetRLWEParameters() const = 0;
};

class Parameters : public ParameterProvider {
 public:
  static constexpr std::string_view kTypeName = "rlwe.Parameters";

  // The empty parameter set (every field zero or none); not to be used for
  // computation. Failed constructions and failed reads leave this value.
  Parameters() = default;

  // ---- construction (parameters.cpp) ----
  // The validated parameter set. May return valid parameters together with a
  // warning error (zero secret Hamming weight, zero error deviation), which
  // the checks below leave no distribution to cause; every other error
  // comes with the empty parameter set. Refused besides the checks of the
  // fields: chains beyond ring::kMaxModuliCount moduli or
  // ring::kMaxTableCoefficients coefficients, distributions whose JSON
  // form does not read back as the same value (so accepted parameters always
  // write and read back equal), and distributions that cannot draw in
  // bounded time, draw only 0 or never 0: a ternary density of 1 or more
  // or of 2^-54 or less, a Gaussian keeping fewer than
  // ring::kMinGaussianKeptFraction of its draws, or one whose Bound or
  // 14.114 Sigma is below 0.5 (the error names Xs or Xe).
  friend Result<Parameters> NewParameters(int64_t logn, std::span<const uint64_t> q,
                                          const std::optional<std::vector<uint64_t>>& p,
                                          const ring::DistributionParameters& xs,
                                          const ring::DistributionParameters& xe, ring::Type ringType,
                                          const Scale& defaultScale, bool NTTFlag);

  // For the ConjugateInvariant ring: a copy at LogN + 1 over the standard
  // ring with the same moduli (distribution figures are kept as they are).
  Result<Parameters> StandardParameters() const;
  // The literal that rebuilds these parameters (Q and P present, LogQ and LogP absent).
  rlwe::ParametersLiteral ParametersLiteral() const;

  // ---- queries (parameters_queries.cpp) ----
  int N() const;
  int LogN() const { return logN_; }
  // Root order of the rings (2N standard, 4N conjugate-invariant); 0 without rings.
  uint64_t NthRoot() const;
  // bitlen(NthRoot - 1) (64 when NthRoot is 0).
  int LogNthRoot() const;
  const Scale& DefaultScale() const { return defaultScale_; }
  const std::shared_ptr<const ring::Ring>& RingQ() const { return ringQ_; }
  // Null when there is no P chain.
  const std::shared_ptr<const ring::Ring>& RingP() const { return ringP_; }
  // A new pair of (RingQ, RingP) sharing their tables.
  ring::ringqp::Ring RingQP() const;
  bool NTTFlag() const { return nttFlag_; }
  const ring::DistributionParameters& Xs() const { return xs_.Params; }
  const ring::DistributionParameters& Xe() const { return xe_.Params; }
  double NoiseBound() const { return xe_.AbsBound; }
  double NoiseFreshSK() const { return xe_.Std; }
  ring::Type RingType() const { return ringType_; }
  int MaxLevel() const { return QCount() - 1; }
  int MaxLevelQ() const { return QCount() - 1; }
  int MaxLevelP() const { return PCount() - 1; }
  std::vector<uint64_t> Q() const { return qi_; }
  std::vector<uint64_t> P() const { return pi_; }
  std::vector<uint64_t> QP() const;
  int QCount() const { return static_cast<int>(qi_.size()); }
  int PCount() const { return static_cast<int>(pi_.size()); }
  int QPCount() const { return QCount() + PCount(); }
  mpz_class QBigInt() const;
  mpz_class PBigInt() const;
  mpz_class QPBigInt() const;
  double LogQ() const;
  double LogP() const;
  double LogQP() const { return LogQ() + LogP(); }
  std::vector<int> LogQi() const;
  std::vector<int> LogPi() const;
  const Parameters& GetRLWEParameters() const override { return *this; }

  // (levelQ, levelP) from 0, 1 or more optional levels.
  std::pair<int, int> UnpackLevelParams(std::span<const int> levels) const;
  // Expected number of non-zero secret coefficients.
  int64_t XsHammingWeight() const;
  // Standard deviation of the noise of a fresh public-key encryption.
  double NoiseFreshPK() const;
  // Largest bit length over Q moduli 0..levelQ and P moduli 0..levelP.
  int MaxBit(int levelQ, int levelP) const;
  std::vector<int> BaseTwoDecompositionVectorSize(int levelQ, int levelP, int Base2Decomposition) const;
  int BaseRNSDecompositionVectorSize(int levelQ, int levelP) const;
  // How many values below the largest modulus of 0..level fit a 64-bit sum
  // (-1 without moduli). A level outside the chain is a programming fault.
  int64_t QiOverflowMargin(int level) const;
  int64_t PiOverflowMargin(int level) const;

  // ---- Galois elements (galois.cpp) ----
  // 5^k mod NthRoot (a negative k wraps modulo NthRoot).
  uint64_t GaloisElement(int64_t k) const;
  std::vector<uint64_t> GaloisElements(std::span<const int64_t> ks) const;
  // galEl^-1 mod NthRoot.
  uint64_t ModInvGaloisElement(uint64_t galEl) const;
  // NthRoot - 1, the element of X -> X^-1 (a fault for the ConjugateInvariant ring).
  uint64_t GaloisElementOrderTwoOrthogonalSubgroup() const;
  // The k in [0, NthRoot/4) with 5^k = galEl mod NthRoot (meaningless for
  // elements outside the subgroup generated by 5).
  int64_t SolveDiscreteLogGaloisElement(uint64_t galEl) const;

  // Same degree, distributions, moduli, ring type, default scale value
  // (moduli of the scales are not compared) and NTT flag.
  bool Equal(const Parameters& other) const;

  // A scale with the modulus of the default scale.
  template <class T>
  Scale NewScale(const T& x) const {
    Scale s = rlwe::NewScale(x);
    s.Mod = defaultScale_.Mod;
    return s;
  }

  // ---- byte and JSON forms (parameters_json.cpp) ----
  Result<std::string> MarshalJSON() const;
  // Replaces the parameter set with the one the JSON literal describes. A
  // decoding error leaves the receiver unchanged; an error of the
  // construction leaves the empty parameter set; a warning comes back with
  // the valid parameters in place.
  Error UnmarshalJSON(std::span<const uint8_t> data);
  Error UnmarshalJSON(std::string_view data);
  // The 4-byte-length form (also in the 32-bit flavour, where MarshalBinary
  // uses the bare JSON text instead).
  int64_t BinarySize() const;
  utils::buffer::IOResult WriteTo(utils::buffer::Sink& w) const;
  utils::buffer::IOResult ReadFrom(utils::buffer::Source& r);
  Result<std::vector<uint8_t>> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);

 private:
  Error initRings();

  int logN_ = 0;
  std::vector<uint64_t> qi_;
  std::vector<uint64_t> pi_;
  Distribution xe_;
  Distribution xs_;
  std::shared_ptr<const ring::Ring> ringQ_;
  std::shared_ptr<const ring::Ring> ringP_;
  ring::Type ringType_ = ring::Type::Standard;
  Scale defaultScale_;
  bool nttFlag_ = false;
};

Result<Parameters> NewParameters(int64_t logn, std::span<const uint64_t> q,
                                 const std::optional<std::vector<uint64_t>>& p,
                                 const ring::DistributionParameters& xs, const ring::DistributionParameters& xe,
                                 ring::Type ringType, const Scale& defaultScale, bool NTTFlag);

// Defaults, checks and prime generation, then NewParameters. Errors other
// than the warnings of NewParameters come with the empty parameter set.
Result<Parameters> NewParametersFromLiteral(const ParametersLiteral& paramDef);

// Size and primality of every modulus; the P chain only when present.
Error CheckModuli(std::span<const uint64_t> q, const std::optional<std::vector<uint64_t>>& p);

// NTT-friendly primes for the bit sizes logQ and logP (1 mod 2^LogNthRoot).
// An empty size list gives an absent chain.
struct GeneratedModuli {
  std::optional<std::vector<uint64_t>> Q;
  std::optional<std::vector<uint64_t>> P;
};
Result<GeneratedModuli> GenModuli(int64_t LogNthRoot, std::span<const int64_t> logQ, std::span<const int64_t> logP);

}  // namespace pelorin::core::rlwe
