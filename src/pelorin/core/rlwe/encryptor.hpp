#pragma once
// RLWE encryption under a secret key or a public key.
//
// An encryption of zero is the core operation; a plaintext encryption is an
// encryption of zero to which the plaintext is added, and the key generator
// builds public keys and every entry of an evaluation key from encryptions
// of zero over Q and P.
//
// Randomness. An encryptor owns one keyed stream, keyed from the operating
// system's secure random source, from which its error sampler (Xe), its
// secret-distribution sampler (Xs, the public-key mask u) and its paired
// uniform sampler draw. WithPRNG replaces only the uniform sampler: the
// uniform polynomials c1 of secret-key encryptions then come from the given
// stream, in exactly the order of the calls, so a peer that knows the
// stream's key regenerates them; errors and masks still come from the
// encryptor's own stream. In a forked child the encryptor's own stream is
// keyed anew from its source before its next draw, and the uniform
// sampler's unread bytes from before the fork are dropped (see
// utils/sampling/prng.hpp), so parent and child never draw alike; a stream
// of a given key handed to WithPRNG goes on as in the parent. The order of
// draws of each operation:
//   secret key, Ciphertext    uniform c1 (Q rows 0..level), then e
//   secret key, QP element    uniform c1 (Q rows 0..levelQ, then P rows
//                             0..levelP), then e
//   public key                u (Xs), e0, e1
//
// Scratch. Three QP polynomials at the parameters' full levels, the
// basis extender and the per-level sampler views are made once; an
// encryption allocates nothing (EncryptNew allocates its result).
//
// Ownership and threads. An encryptor serves one thread at a time. Keys are
// shared, immutable objects (std::shared_ptr<const ...>): any number of
// encryptors on any threads may hold the same key; the forms taking a key by
// reference keep a copy of it. The parameters and the basis-extension
// constants are shared read-only. Every copy (ShallowCopy, WithKey,
// WithPRNG) owns its scratch, its basis extender's scratch, its samplers and
// its own keyed stream, keyed afresh from the entropy source the original
// was made with (the operating system's secure random source for
// NewEncryptor), so copies can run on different threads at once. The stream
// handed to WithPRNG becomes the copy's own: give each copy its own stream.
// Keys are held in the NTT domain and in Montgomery form, so the
// Montgomery product of x by a key value k·2^64 yields x·k.
#include <gmpxx.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/element.hpp"
#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/core/rlwe/plaintext.hpp"
#include "pelorin/ring/basis_extension.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"
#include "pelorin/ring/ringqp/sampler.hpp"
#include "pelorin/ring/sampler.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/sampling/prng.hpp"

namespace pelorin::core::rlwe {

class KeyGenerator;
class Encryptor;

using EntropySource = std::function<Error(std::span<uint8_t>)>;

namespace detail {
// A keyless encryptor whose stream is keyed from the given entropy source
// instead of the operating system's (which must fill its whole buffer or
// return an error); its copies key their streams from the same source.
// Meant for reproducible tests and for the key generator; NewEncryptor uses
// the system source.
Result<Encryptor> NewEncryptorFromEntropy(const Parameters& params, EntropySource entropy);
}  // namespace detail

// The output of an encryption: a Ciphertext, an element over Q (Q element)
// or an element over Q and P (QP element). Any other object is carried with
// its type name only, so that the encryptor can refuse it by name.
class EncryptOutput {
 public:
  EncryptOutput(Ciphertext& ct) : v_(&ct) {}                       // NOLINT: implicit on purpose
  EncryptOutput(Element<ring::Poly>& el) : v_(&el) {}              // NOLINT
  EncryptOutput(Element<ring::ringqp::Poly>& el) : v_(&el) {}      // NOLINT
  EncryptOutput(Plaintext&) : v_(Other{Plaintext::kTypeName}) {}   // NOLINT
  EncryptOutput(std::nullptr_t) : v_(Other{"<nil>"}) {}            // NOLINT
  // Any other kind, named by its type name.
  static EncryptOutput Unsupported(std::string_view typeName) { return EncryptOutput(Other{typeName}); }

  Ciphertext* AsCiphertext() const;
  Element<ring::Poly>* AsQ() const;
  Element<ring::ringqp::Poly>* AsQP() const;
  std::string TypeName() const;

 private:
  struct Other {
    std::string_view name;
  };
  explicit EncryptOutput(Other o) : v_(o) {}
  std::variant<Ciphertext*, Element<ring::Poly>*, Element<ring::ringqp::Poly>*, Other> v_;
};

class Encryptor {
 public:
  static constexpr std::string_view kTypeName = "*rlwe.Encryptor";

  Encryptor(Encryptor&&) noexcept;
  Encryptor& operator=(Encryptor&&) noexcept;
  virtual ~Encryptor();

  const Parameters& GetRLWEParameters() const { return *params_; }

  // Encrypts pt into ct, which must be a degree-1 Ciphertext: the
  // ciphertext takes the plaintext's metadata (and with it its domain), is
  // cut to the smaller of the two levels, receives an encryption of zero and
  // then the plaintext in polynomial 0. With no plaintext it is EncryptZero.
  // Errors: an output of another kind ("cannot Encrypt: input ciphertext
  // type ... is not supported"), a malformed plaintext or output, and the
  // errors of EncryptZero wrapped as "cannot Encrypt: ...". A refused
  // output is left unchanged, except after an error of EncryptZero (its
  // metadata and level have then been set).
  Error Encrypt(const Plaintext* pt, EncryptOutput ct);
  Error Encrypt(const Plaintext& pt, EncryptOutput ct) { return Encrypt(&pt, ct); }
  // Encrypt for a plaintext given in the coefficient domain (its metadata's
  // IsNTT false) into a ciphertext in the NTT domain: ct takes pt's metadata
  // with IsNTT set, and holds what NTT(pt) followed by Encrypt gives. Under a
  // public key with P moduli the message is folded into the encryption's
  // own forward transform (no transform of the plaintext); otherwise pt's
  // polynomial is transformed in place and then encrypted, so pt is scratch
  // either way. A plaintext in the NTT domain or in Montgomery form is
  // refused ("cannot EncryptFromCoefficients: ..."); other errors as Encrypt.
  Error EncryptFromCoefficients(Plaintext& pt, Ciphertext& ct);
  // A new degree-1 ciphertext at the plaintext's level holding the
  // encryption of pt; on error only the error comes back.
  Result<Ciphertext> EncryptNew(const Plaintext& pt);

  // An encryption of zero into ct, in the domain its metadata's IsNTT flag
  // names. Secret key: a degree-1 Ciphertext, or a QP element of degree 0
  // (the uniform polynomial is drawn into scratch and discarded) or 1.
  // Public key: a degree-1 Ciphertext or Q element, or a degree-1 QP
  // element. Errors: no key ("cannot encrypt: Encryptor has no encryption
  // key"), an unsupported output kind, an output of another degree, an
  // output without metadata or of the wrong shape, a key with fewer rows
  // than the output's levels. Nothing is written on error.
  Error EncryptZero(EncryptOutput ct);

  // A copy for another thread, bound to the receiver's key, owning its
  // scratch, samplers and stream (see the header comment). A failing
  // entropy source is a programming fault carrying its error.
  Encryptor ShallowCopy() const;
  // A copy for another thread bound to key (null: the receiver's key). The
  // key is checked against the parameters ("cannot WithKey: ..."); a failing
  // entropy source is returned.
  Result<Encryptor> WithKey(std::shared_ptr<const EncryptionKey> key) const;
  // The same with a copy of key.
  Result<Encryptor> WithKey(const EncryptionKey& key) const;
  // EncryptionNoiseBound for the key bound to the encryptor: its secret
  // key's, or its public key's (0 without a key, which encrypts nothing).
  mpz_class NoiseBound() const;

  // A copy for another thread whose uniform polynomials come from prng (a
  // new paired uniform sampler over the full Q and P rings); its errors and
  // masks come from its own stream. A failing entropy source is a
  // programming fault.
  Encryptor WithPRNG(std::shared_ptr<utils::sampling::PRNG> prng) const;

 private:
  // The key checks of NewEncryptor and WithKey: ring degree N in every row
  // ("sk ring degree does not match params ring degree", "pk ring degree
  // does not match params ring degree"), no more Q and P rows than the
  // parameters have moduli, and two polynomials for a public key.
  Error checkSk(const SecretKey& sk) const;
  Error checkPk(const PublicKey& pk) const;

  // Lifts the small polynomial in row 0 of q to rows 0..levelP of p (centred).
  void extendSmall(const ring::Poly& q, int levelP, ring::Poly& p) const;
  // The secret-distribution sampler at a level.
  ring::Sampler& xsSamplerAt(int level);

  friend class KeyGenerator;
  friend Result<Encryptor> NewEncryptor(const ParameterProvider& params, std::shared_ptr<const EncryptionKey> key);
  friend Result<Encryptor> detail::NewEncryptorFromEntropy(const Parameters& params, EntropySource entropy);

  struct Buffers;
  struct SamplerViews;
  struct UniformViews;

  Encryptor();
  // A keyless encryptor with everything of its own but the parameters, the
  // entropy source and the basis-extension constants, which it shares.
  Result<Encryptor> freshCopy() const;
  // The stream keyed from entropy_, the samplers over it and the scratch.
  Error initOwnedState();
  // Checks key against the parameters and binds it (op names the caller in
  // errors); null binds nothing.
  Error bind(std::shared_ptr<const EncryptionKey> key, const char* op);
  // Scratch k (0..2).
  ring::ringqp::Poly& scratch(int k);
  // Runs f with the uniform polynomials drawn from prng instead of this
  // encryptor's own uniform sampler, which is restored afterwards (also when
  // f throws). Errors and masks still come from this encryptor's stream.
  void withUniformStream(std::shared_ptr<utils::sampling::PRNG> prng, const std::function<void()>& f);

  // Secret key, Ciphertext / Q output over rows 0..level.
  Error encryptZeroSkQ(const SecretKey& sk, ring::Poly& c0, ring::Poly& c1, bool isNTT);
  // Secret key over Q rows 0..levelQ and P rows 0..levelP (levelP -1: no P
  // part); c1 null: drawn into scratch 1 and discarded. Results in
  // Montgomery form.
  Error encryptZeroSkQP(const ring::ringqp::Poly& sk, int levelQ, int levelP, ring::ringqp::Poly& c0,
                        ring::ringqp::Poly* c1, bool isNTT);
  // Public key with P moduli, over Q: the QP intermediate uses the first P
  // modulus only, then the division by it.
  // m: a coefficient-domain message to add to c0 (isNTT only), or null.
  Error encryptZeroPkQ(const PublicKey& pk, ring::Poly& c0, ring::Poly& c1, bool isNTT, bool isMontgomery,
                       const ring::Poly* m = nullptr);
  // Public key over Q and P.
  Error encryptZeroPkQP(const PublicKey& pk, ring::ringqp::Poly& c0, ring::ringqp::Poly& c1, bool isNTT,
                        bool isMontgomery);
  // Public key, parameters without P moduli.
  Error encryptZeroPkNoP(const PublicKey& pk, ring::Poly& c0, ring::Poly& c1, bool isNTT);

  // Shared, read-only.
  std::shared_ptr<const Parameters> params_;
  std::shared_ptr<const SecretKey> sk_;
  std::shared_ptr<const PublicKey> pk_;
  EntropySource entropy_;
  // Owned by this object alone (the samplers hold the stream).
  std::unique_ptr<Buffers> buffers_;
  std::shared_ptr<utils::sampling::PRNG> prng_;
  std::unique_ptr<SamplerViews> xeSampler_;
  std::unique_ptr<SamplerViews> xsSampler_;
  std::optional<ring::BasisExtender> basisextender_;  // absent without P moduli; own scratch
  std::unique_ptr<UniformViews> uniformSampler_;
};

// The largest magnitude that encrypting a plaintext under the parameters
// adds to a coefficient of its message, whatever the draws (a bound, not a
// probability), as Encrypt, EncryptFromCoefficients and EncryptNew compute
// the encryption of zero they add it to (e an error of Xe, s the secret
// key, u a mask of Xs; the public key (-a s + e_pk, a) made by the key
// generator, its own error e_pk from Xe):
//   secret key                e
//   public key, no P moduli   u e_pk + e0 + e1 s
//   public key, P moduli      (u e_pk + e0 + e1 s - r0 - r1 s) / p_0: the
//                             division by the first P modulus, rounded
//                             (|r_k| <= (p_0 - 1) / 2)
// bounded with ||a b||_inf <= min(||a||_1 ||b||_inf, ||b||_1 ||a||_inf). A
// coefficient of Xe or Xs has magnitude at most floor(Bound + 1/2) (a
// discrete Gaussian, rounded as drawn) or 1 (ternary); a polynomial's l1
// norm is at most N times that, H for a ternary distribution of Hamming
// weight H. A polynomial of the conjugate-invariant ring multiplies as the
// polynomial of degree 2N that holds its coefficients 1..N-1 twice, which
// doubles its l1 norm (less the constant coefficient's share). The
// decryption of the ciphertext is the message plus a polynomial of integers
// no larger than this: a message that stays this far inside the integers
// its level decrypts back comes back (ckks::Encoder::SetNoiseMargin).
mpz_class EncryptionNoiseBound(const Parameters& params, bool publicKey);

// The root mean square of what one rescaling (a division of both parts by
// the moduli it drops, each coefficient rounded to the nearest integer)
// adds to a slot of a ciphertext's message: r0 + r1 s, the rounding errors
// r_k uniform in [-1/2, 1/2] (variance 1/12 a coefficient), so sqrt(N (1 +
// h) / 12) in a slot, which weighs the N coefficients by roots of unity,
// for a secret whose squared coefficients sum to h on average (its expected
// weight for a ternary secret: N times the density's non-zero fraction, or
// the Hamming weight; about N (Sigma + 1/2)^2 at most for a Gaussian one).
// On the conjugate-invariant ring, whose slots are real, sqrt(2N (1 + 2h) /
// 12). The worst case, all N roundings at their largest in one direction,
// is about N h / 2: it is never reached.
double RescalingSlotNoise(const Parameters& params);

// A new encryptor for the parameters with its own stream keyed from the
// operating system's secure random source, bound to key (a SecretKey, a
// PublicKey, or none). Errors: the stream's error when the random source
// fails ("crypto rand error: ..."), "newEncryptor: ..." when a sampler cannot
// be made for the parameters' distributions, "key is not correct: ..." when
// the key does not fit the parameters.
Result<Encryptor> NewEncryptor(const ParameterProvider& params, std::shared_ptr<const EncryptionKey> key = nullptr);
// The same, bound to a copy of key.
Result<Encryptor> NewEncryptor(const ParameterProvider& params, const EncryptionKey& key);

}  // namespace pelorin::core::rlwe
