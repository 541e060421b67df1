#pragma once
// Decryption: pt = c0 + c1·s + ... + cd·s^d over the Q moduli of the
// decryption level, evaluated by Horner's rule in the NTT domain. The secret
// key is held as NTT(s)·2^64 (Montgomery form), so a Montgomery product by it
// multiplies by s with no conversion.
//
// Ciphertexts come from outside: their shape (levels, polynomial rows, row
// lengths) is checked against the parameters and the key before any
// arithmetic, and a mismatch is an error that leaves the plaintext untouched.
#include <memory>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/core/rlwe/plaintext.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::core::rlwe {

// Ownership and threads. A decryptor serves one thread at a time: it owns a
// scratch polynomial. The secret key is a shared, immutable object
// (std::shared_ptr<const SecretKey>) that any number of decryptors on any
// threads may hold; the forms taking the key by reference keep a copy of it.
// ShallowCopy and WithKey give a copy with scratch of its own, ready for
// another thread; it shares only the parameters, the ring and the key.
class Decryptor : public ParameterProvider {
 public:
  const Parameters& GetRLWEParameters() const override { return params_; }

  // A plaintext at the ciphertext's level holding the decryption. A
  // ciphertext above the maximum level fails before the plaintext is made.
  Result<Plaintext> DecryptNew(const Ciphertext& ct);

  // Decrypts ct at min(level of ct, level of pt) into pt, which is resized to
  // one polynomial at that level and receives ct's metadata. The result is in
  // ct's domain (NTT values when ct is flagged NTT), every residue below its
  // modulus. pt must not share a polynomial with ct when ct has degree 1 or more.
  Error Decrypt(const Ciphertext& ct, Plaintext& pt);

  // A decryptor with fresh scratch sharing the parameters, ring and key.
  Decryptor ShallowCopy() const;

  // A decryptor with fresh scratch bound to sk (a copy of it for the
  // reference form). The key is checked as by NewDecryptor (ring degree and
  // row counts against the parameters).
  Result<Decryptor> WithKey(std::shared_ptr<const SecretKey> sk) const;
  Result<Decryptor> WithKey(const SecretKey& sk) const;

 private:
  friend Result<Decryptor> NewDecryptor(const ParameterProvider& params, std::shared_ptr<const SecretKey> sk);
  Decryptor(Parameters params, std::shared_ptr<const SecretKey> sk);

  Parameters params_;
  std::shared_ptr<const ring::Ring> ringQ_;
  ring::Poly buff_;  // MaxLevel + 1 rows of N coefficients
  std::shared_ptr<const SecretKey> sk_;
};

// The key's Q part must have rows of N = 2^LogN coefficients ("cannot
// NewDecryptor: secret_key ring degree does not match parameters ring
// degree"), at least one Q row and no more Q or P rows than the parameters
// have moduli. A null key is an error.
Result<Decryptor> NewDecryptor(const ParameterProvider& params, std::shared_ptr<const SecretKey> sk);
// The same, bound to a copy of sk.
Result<Decryptor> NewDecryptor(const ParameterProvider& params, const SecretKey& sk);

}  // namespace pelorin::core::rlwe
