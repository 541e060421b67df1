#pragma once
// Key containers of the RLWE layer: the secret key, the public key and the
// vector of QP polynomials (VectorQP) that is the public key's body and the
// entry type of every gadget ciphertext.
//
// Generated keys are held in the NTT domain and in Montgomery form in both
// the Q and the P parts (row i of Q holds NTT(s)·2^64 mod q_i), and their
// byte forms carry the residues exactly in that form.
//
// Byte forms (little-endian):
//   SecretKey  the ringqp::Poly form of Value:
//              RQ (8) | RQ x (N (8) | N words) | RP (8) | RP x (N (8) | N words)
//              16 + (RQ + RP)·(8 + 8N) bytes.
//   VectorQP   count (8) | each ringqp::Poly form in order.
//   PublicKey  the VectorQP form with count 2, (-a·s + e) first, then a.
//
// Keys read from bytes may have any shape: CheckKeyShape validates one
// against a parameter set before it is used for arithmetic.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/structs/vector.hpp"

namespace pelorin::core::rlwe {

namespace ringqp = ring::ringqp;

// The pair ring (Q ring, P ring when there are P moduli) of a parameter set
// at its full levels.
ringqp::Ring RingQPOf(const Parameters& params);

// Marker of the keys an encryptor accepts: SecretKey and PublicKey, nothing else.
class EncryptionKey {
 public:
  virtual ~EncryptionKey() = default;

 protected:
  EncryptionKey() = default;
  EncryptionKey(const EncryptionKey&) = default;
  EncryptionKey(EncryptionKey&&) = default;
  EncryptionKey& operator=(const EncryptionKey&) = default;
  EncryptionKey& operator=(EncryptionKey&&) = default;

 private:
  virtual void isEncryptionKey() const = 0;
};

// ---- SecretKey ----

class SecretKey final : public EncryptionKey {
 public:
  static constexpr std::string_view kTypeName = "*rlwe.SecretKey";

  // The secret s over Q and, when the parameters have P moduli, over P.
  ringqp::Poly Value;

  SecretKey() = default;
  explicit SecretKey(ringqp::Poly value) : Value(std::move(value)) {}
  SecretKey(const SecretKey&) = default;
  SecretKey(SecretKey&&) noexcept = default;
  // Assignments and the destructor zero the rows they release.
  SecretKey& operator=(const SecretKey& other);
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey() override;

  // Zeroes every row of Value (its shape stays).
  void Wipe() noexcept;

  int LevelQ() const { return Value.LevelQ(); }
  int LevelP() const { return Value.LevelP(); }

  bool Equal(const SecretKey& other) const { return Value.Equal(other.Value); }
  SecretKey CopyNew() const { return SecretKey(Value.CopyNew()); }

  // Exactly the ringqp::Poly codec applied to Value. Buffers these calls
  // put around plain sinks and sources, and the bytes of a failed
  // MarshalBinary, are zeroed before they are released.
  int64_t BinarySize() const { return Value.BinarySize(); }
  utils::buffer::IOResult WriteTo(utils::buffer::Writer& w) const { return Value.WriteTo(w); }
  utils::buffer::IOResult WriteTo(utils::buffer::Sink& w) const;
  utils::buffer::IOResult ReadFrom(utils::buffer::Reader& r) { return Value.ReadFrom(r); }
  utils::buffer::IOResult ReadFrom(utils::buffer::Source& r);
  utils::Result<std::vector<uint8_t>> MarshalBinary() const;
  // Bytes after the key are ignored.
  utils::Error UnmarshalBinary(std::span<const uint8_t> data) { return Value.UnmarshalBinary(data); }

 private:
  void isEncryptionKey() const override {}
};

// The zero key over all Q moduli and all P moduli of the parameters (no P
// part when they have none).
SecretKey NewSecretKey(const ParameterProvider& params);

// ---- VectorQP ----

// A sequence of ringqp polynomials, all of the same levels by construction;
// its byte form is the generic Vector form.
class VectorQP : public utils::structs::Vector<ringqp::Poly> {
 public:
  using Base = utils::structs::Vector<ringqp::Poly>;
  using Base::Base;
  VectorQP() = default;
  VectorQP(const Base& v) : Base(v) {}                 // NOLINT
  VectorQP(Base&& v) noexcept : Base(std::move(v)) {}  // NOLINT

  static constexpr std::string_view kTypeName = "rlwe.VectorQP";

  // Those of the first polynomial; -1 for an empty vector.
  int LevelQ() const { return empty() ? -1 : front().LevelQ(); }
  int LevelP() const { return empty() ? -1 : front().LevelP(); }

  VectorQP CopyNew() const { return VectorQP(Base::CopyNew()); }
  // Same length and every pair of polynomials equal.
  bool Equal(const VectorQP& other) const { return Base::Equal(other); }
};

// size zero polynomials of the parameters' pair ring taken at (levelQ,
// levelP): a negative levelP, or parameters without P moduli, give
// polynomials without a P part. A level above the maximum is the fault
// "level cannot be larger than max level".
VectorQP NewVectorQP(const ParameterProvider& params, int size, int levelQ, int levelP);

// ---- PublicKey ----

class PublicKey final : public EncryptionKey {
 public:
  static constexpr std::string_view kTypeName = "*rlwe.PublicKey";

  // (-a·s + e, a) over Q and P at full levels.
  VectorQP Value;

  PublicKey() = default;
  explicit PublicKey(VectorQP value) : Value(std::move(value)) {}

  int LevelQ() const { return Value.LevelQ(); }
  int LevelP() const { return Value.LevelP(); }

  bool Equal(const PublicKey& other) const { return Value.Equal(other.Value); }
  PublicKey CopyNew() const { return PublicKey(Value.CopyNew()); }

  // The VectorQP codec. The reader accepts any stored count; users of the
  // key check its shape (CheckKeyShape, and two polynomials) before use.
  int64_t BinarySize() const { return Value.BinarySize(); }
  utils::buffer::IOResult WriteTo(utils::buffer::Writer& w) const { return Value.WriteTo(w); }
  utils::buffer::IOResult WriteTo(utils::buffer::Sink& w) const { return Value.WriteTo(w); }
  utils::buffer::IOResult ReadFrom(utils::buffer::Reader& r) { return Value.ReadFrom(r); }
  utils::buffer::IOResult ReadFrom(utils::buffer::Source& r) { return Value.ReadFrom(r); }
  utils::Result<std::vector<uint8_t>> MarshalBinary() const { return Value.MarshalBinary(); }
  utils::Error UnmarshalBinary(std::span<const uint8_t> data) { return Value.UnmarshalBinary(data); }

 private:
  void isEncryptionKey() const override {}
};

// NewVectorQP(params, 2, MaxLevelQ, MaxLevelP).
PublicKey NewPublicKey(const ParameterProvider& params);

// ---- shape checks for keys that come from outside ----

// Checks a QP polynomial against the parameters before arithmetic at
// (levelQ, levelP): every row of both parts holds exactly N words, the Q
// part has at least levelQ + 1 and at most QCount rows, the P part at least
// levelP + 1 and at most PCount rows (levelP -1: any P rows up to PCount,
// none required). The messages name `what` ("secret key", ...).
utils::Error CheckKeyShape(const Parameters& params, const ringqp::Poly& p, int levelQ, int levelP,
                           std::string_view what);

}  // namespace pelorin::core::rlwe
