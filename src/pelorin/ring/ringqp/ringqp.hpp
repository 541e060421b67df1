#pragma once
// Rings and polynomials over two moduli chains at once: the ciphertext chain
// Q and the auxiliary chain P of key switching. A ringqp::Ring holds a ring
// over Q and a ring over P, either of which may be absent, and applies every
// ring operation to both parts of a ringqp::Poly.
//
// Byte form of a Poly (the exported secret key's form, and the element form
// of public and evaluation keys): the ring::Poly form of the Q part, then of
// the P part (all integers little-endian):
//   RQ (8)  | RQ x (N (8) | N residues (8 each)) | RP (8) | RP x (N | residues)
// A polynomial without a P part ends with eight zero bytes.
#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring::ringqp {

// A polynomial over Q beside a polynomial over P (both of the same N; a part
// without rows is absent). The domain is tracked by the owner.
class Poly {
 public:
  static constexpr std::string_view kTypeName = "*ringqp.Poly";

  ring::Poly Q;
  ring::Poly P;

  Poly() = default;
  Poly(ring::Poly q, ring::Poly p) : Q(std::move(q)), P(std::move(p)) {}

  // Rows - 1 of each part (-1 for a part without rows).
  int LevelQ() const { return Q.Level(); }
  int LevelP() const { return P.Level(); }

  // Both parts equal row for row, word for word.
  bool Equal(const Poly& other) const { return Q.Equal(other.Q) && P.Equal(other.P); }
  // ring::Poly::Copy on each part (each takes the source's level).
  void Copy(const Poly& other);
  // Copies rows 0..levelQ of the Q part when both Q parts have rows, then rows
  // 0..levelP of the P part when both P parts have rows. No resize: the rows
  // must exist (programming fault otherwise).
  void CopyLvl(int levelQ, int levelP, const Poly& other);
  Poly CopyNew() const { return Poly(Q.CopyNew(), P.CopyNew()); }
  // ring::Poly::Resize on each part.
  void Resize(int levelQ, int levelP);

  // 16 + (RQ + RP) * (8 + 8N).
  int64_t BinarySize() const { return Q.BinarySize() + P.BinarySize(); }
  // The Q part, then (unless that failed) the P part; one flush at the end.
  utils::buffer::IOResult WriteTo(utils::buffer::Writer& w) const;
  // A plain sink is wrapped in a 4096-byte buffered writer for the call.
  utils::buffer::IOResult WriteTo(utils::buffer::Sink& w) const;
  // The Q part, then (unless that failed) the P part, each adopting the stored
  // row counts and lengths and reusing storage where large enough.
  utils::buffer::IOResult ReadFrom(utils::buffer::Reader& r);
  utils::buffer::IOResult ReadFrom(utils::buffer::Source& r);
  utils::Result<std::vector<uint8_t>> MarshalBinary() const;
  // Bytes after the polynomial are ignored.
  utils::Error UnmarshalBinary(std::span<const uint8_t> data);
};

using RNSScalar = std::vector<uint64_t>;

// The pair of rings. Both parts are level views of read-only rings shared
// with whoever made them; the pair itself is a small value.
class Ring {
 public:
  std::optional<ring::Ring> RingQ;
  std::optional<ring::Ring> RingP;

  Ring() = default;
  Ring(std::optional<ring::Ring> ringQ, std::optional<ring::Ring> ringP)
      : RingQ(std::move(ringQ)), RingP(std::move(ringP)) {}

  // N of RingQ, else of RingP, else 0.
  int N() const;
  // The level of each ring, -1 when absent.
  int LevelQ() const { return RingQ ? RingQ->Level() : -1; }
  int LevelP() const { return RingP ? RingP->Level() : -1; }

  // Level views: a negative level (or an absent ring) gives an absent part.
  // A level above a ring's maximum: fault "level cannot be larger than max level".
  Ring AtLevel(int levelQ, int levelP) const;

  // Zero polynomial: LevelQ + 1 rows in Q, LevelP + 1 rows in P (none for an
  // absent ring).
  Poly NewPoly() const;

  // RingQ's Equal on the Q parts, then (when RingP is present and the Q parts
  // agreed) RingP's Equal on the P parts. The inputs are not modified.
  bool Equal(const Poly& p1, const Poly& p2) const;

  // Pairwise operations: the ring operation of the same name on the Q parts
  // with RingQ, then on the P parts with RingP, each skipped when its ring is
  // absent. Aliasing and lazy ranges as for the ring operations.
  void Add(const Poly& p1, const Poly& p2, Poly& pOut) const;
  void AddLazy(const Poly& p1, const Poly& p2, Poly& pOut) const;
  void Sub(const Poly& p1, const Poly& p2, Poly& pOut) const;
  void Neg(const Poly& p, Poly& pOut) const;
  void MulScalar(const Poly& p, uint64_t scalar, Poly& pOut) const;
  void NTT(const Poly& p, Poly& pOut) const;
  void INTT(const Poly& p, Poly& pOut) const;
  void NTTLazy(const Poly& p, Poly& pOut) const;
  void INTTLazy(const Poly& p, Poly& pOut) const;
  void MForm(const Poly& p, Poly& pOut) const;
  void IMForm(const Poly& p, Poly& pOut) const;
  void Reduce(const Poly& p, Poly& pOut) const;
  void MulCoeffsMontgomery(const Poly& p1, const Poly& p2, Poly& pOut) const;
  void MulCoeffsMontgomeryLazy(const Poly& p1, const Poly& p2, Poly& pOut) const;
  void MulCoeffsMontgomeryThenAdd(const Poly& p1, const Poly& p2, Poly& pOut) const;
  void MulCoeffsMontgomeryLazyThenAddLazy(const Poly& p1, const Poly& p2, Poly& pOut) const;
  void MulCoeffsMontgomeryThenSub(const Poly& p1, const Poly& p2, Poly& pOut) const;
  void MulCoeffsMontgomeryLazyThenSubLazy(const Poly& p1, const Poly& p2, Poly& pOut) const;
  // Automorphisms: pOut must not be p.
  void Automorphism(const Poly& p, uint64_t galEl, Poly& pOut) const;
  void AutomorphismNTT(const Poly& p, uint64_t galEl, Poly& pOut) const;
  void AutomorphismNTTWithIndex(const Poly& p, std::span<const uint64_t> index, Poly& pOut) const;
  void AutomorphismNTTWithIndexThenAddLazy(const Poly& p, std::span<const uint64_t> index, Poly& pOut) const;

  // RNS scalars of the pair: Q residues at [0, nQ), P residues from nQ on,
  // nQ being the number of moduli of RingQ's whole chain. RingQ is required
  // (programming fault otherwise).
  RNSScalar NewRNSScalar() const;
  // a mod q_i for i = 0..LevelQ, then a mod p_j for j = 0..LevelP.
  RNSScalar NewRNSScalarFromUInt64(uint64_t a) const;
  // s1 - s2 modulo each modulus (inputs below their moduli).
  void SubRNSScalar(const RNSScalar& s1, const RNSScalar& s2, RNSScalar& sOut) const;
  // Lazy Montgomery product per entry, results in [0, 2q).
  void MulRNSScalar(const RNSScalar& s1, const RNSScalar& s2, RNSScalar& sOut) const;
  // Row i of each part times its entry of the scalar (Montgomery form).
  void MulRNSScalarMontgomery(const Poly& p, const RNSScalar& scalar, Poly& pOut) const;
  // Montgomery form of the inverse of every entry, in place (0 stays 0).
  void Inverse(RNSScalar& scalar) const;
  // pOut <- sum_k pols[k] * scalar^k on each part (Horner's rule). pOut must
  // not be any of pols but the last.
  void EvalPolyScalar(std::span<const Poly> pols, uint64_t scalar, Poly& pOut) const;

  // Lifts a polynomial with small centred coefficients from the first Q
  // modulus to P moduli 0..levelP (coefficient domain); copies polyInQ into
  // polyOutQ unless they are equal. RingQ and RingP are required.
  void ExtendBasisSmallNormAndCenter(const ring::Poly& polyInQ, int levelP, ring::Poly& polyOutQ,
                                     ring::Poly& polyOutP) const;
  // out[k] <- coefficient k*gap reconstructed from every Q and P residue by the
  // CRT, centred into [-ceil(M/2), floor(M/2) - 1]. out needs ceil(N/gap)
  // entries (they are overwritten).
  void PolyToBigintCentered(const Poly& p, int gap, std::span<mpz_class> out) const;
  // log2 of the sample standard deviation of the centred coefficients.
  double Log2OfStandardDeviation(const Poly& p) const;

 private:
  const ring::Ring& needQ() const;
};

}  // namespace pelorin::ring::ringqp
