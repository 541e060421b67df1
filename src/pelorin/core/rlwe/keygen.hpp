#pragma once
// The key generator: secret keys, public keys, relinearization keys and
// Galois keys of one parameter set.
//
// It is a keyless encryptor (its own stream keyed from the operating
// system's secure random source, its samplers and scratch) plus two scratch
// polynomials. A public key and every entry of an evaluation key are
// secret-key encryptions of zero over Q and P; an evaluation key from sIn to
// sOut then receives sIn · P · 2^(w·j) on the Q rows of RNS digit i of entry
// [i][j]. Every key made here is in the NTT domain and in Montgomery form,
// in both the Q and the P parts, at the parameters' full levels unless key
// parameters ask for less.
//
// Compressed evaluation keys (main flavour only) keep the first polynomial
// of every entry and a 32-byte seed drawn from the generator's stream; the
// second polynomials are drawn from a stream keyed with that seed, entry by
// entry in row-major order at the key's levels, Q part then P part, which is
// the order in which EvaluationKey::Expand regenerates them.
//
// Key generation returns one error: a secret key whose coefficients all came
// out 0 (a density so low that none was drawn) is refused, since it protects
// nothing; parameters that can draw only 0 are refused before (rlwe
// NewParameters). Misuse (a key that does not fit the parameters, a key to
// fill of an impossible shape, levels outside the chains) is a programming
// fault (utils::Fault).
//
// Not safe for concurrent use: the stream and the scratch change with every
// call. The keys it returns are independent objects owned by the caller.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/evaluation_key.hpp"
#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::core::rlwe {

class KeyGenerator;
namespace detail {
// A key generator whose stream is keyed from the given entropy source; the
// source's failure is returned. Meant for reproducible tests.
Result<KeyGenerator> NewKeyGeneratorFromEntropy(const Parameters& params, EntropySource entropy);
// A secret key drawn from the given sampler (over the parameters' Q ring at
// their top level) in place of the generator's own, through the checks of
// GenSecretKeyNew: puts a chosen draw to them. Meant for tests.
Result<SecretKey> GenSecretKeyFromSampler(KeyGenerator& kg, ring::Sampler& sampler);
}  // namespace detail

class KeyGenerator : public Encryptor {
 public:
  static constexpr std::string_view kTypeName = "*rlwe.KeyGenerator";

  KeyGenerator(KeyGenerator&&) noexcept = default;
  KeyGenerator& operator=(KeyGenerator&&) noexcept = default;

  // A secret key over all Q moduli and all P moduli, drawn from the
  // parameters' secret distribution. An all-zero draw is an error ("cannot
  // GenSecretKey: ..."); the stream has moved past it.
  Result<SecretKey> GenSecretKeyNew();

  // pk = (-a·s + e, a) over the public key's levels (full levels for
  // GenPublicKeyNew), a uniform, e from the error distribution.
  PublicKey GenPublicKeyNew(const SecretKey& sk);
  void GenPublicKey(const SecretKey& sk, PublicKey& pk);

  // The key from s² to s at the levels, base-2 digit width and compression
  // that evkParams asks for (only its first element counts; none: full
  // levels, no base-2 digits, not compressed).
  RelinearizationKey GenRelinearizationKeyNew(const SecretKey& sk,
                                              std::span<const EvaluationKeyParameters> evkParams = {});
  // Fills rlk, taking levels, BaseTwoDecomposition and compression from its shape.
  void GenRelinearizationKey(const SecretKey& sk, RelinearizationKey& rlk);

  // Fills gk with the key of X -> X^galEl: it switches from s to the secret
  // permuted by the automorphism of galEl^-1.
  void GenGaloisKey(uint64_t galEl, const SecretKey& sk, GaloisKey& gk);
  // One key per element, in order, all with the key parameters resolved once.
  std::vector<GaloisKey> GenGaloisKeysNew(std::span<const uint64_t> galEls, const SecretKey& sk,
                                          std::span<const EvaluationKeyParameters> evkParams = {});

 private:
  friend KeyGenerator NewKeyGenerator(const ParameterProvider& params);
  friend Result<KeyGenerator> detail::NewKeyGeneratorFromEntropy(const Parameters& params, EntropySource entropy);
  friend Result<SecretKey> detail::GenSecretKeyFromSampler(KeyGenerator& kg, ring::Sampler& sampler);
  explicit KeyGenerator(Encryptor enc);

  // sampler: a sampler of the secret distribution at the key's Q level.
  // Fails, before the transforms, when every coefficient drawn is 0.
  Error genSecretKeyFromSampler(ring::Sampler& sampler, SecretKey& sk);
  void genEvaluationKey(const ring::Poly& skIn, EvaluationKey& evk, const SecretKey& skOut);
  // Faults unless sk fits the parameters and covers (levelQ, levelP).
  void checkKeyCovers(const SecretKey& sk, int levelQ, int levelP) const;

  // Made on first use (a generator that only draws key pairs holds neither).
  ring::Poly bufSkIn_;  // all Q moduli: s² of a relinearization key
  SecretKey bufSkOut_;  // all Q and P moduli: the permuted secret of a Galois key
};

// A key generator with its own stream. A failing secure random source is a
// programming fault carrying the stream's error.
KeyGenerator NewKeyGenerator(const ParameterProvider& params);


// The Galois elements that expand a packed query of 2^logN slots:
// NthRoot / 2^(i+1) + 1 for i = 0..logN-1 (NthRoot of the parameters' Q
// ring); empty for logN <= 0. logN >= 64 is a programming fault.
std::vector<uint64_t> GaloisElementsForExpand(const ParameterProvider& params, int logN);

}  // namespace pelorin::core::rlwe
