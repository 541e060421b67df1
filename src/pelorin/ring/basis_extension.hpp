#pragma once
// Conversion of polynomials between the two moduli chains of the system:
// Q = q_0, q_1, ... (ciphertext moduli) and P = p_0, p_1, ... (auxiliary
// key-switching moduli).
//
// ModUp extends a polynomial given by its residues modulo a chain prefix to
// residues modulo the other chain, using the centred representative of each
// coefficient. ModDown divides a polynomial over Q*P by P (or by Q) with
// rounding to the nearest integer.
//
// The constants are built once and shared by every ShallowCopy; the two
// scratch polynomials belong to one extender, which therefore serves one
// thread at a time. No operation allocates.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {

// Most source moduli one extension handles: the per-block scratch holds this
// many residues per coefficient lane.
inline constexpr int kMaxModUpSources = 32;

// Constants of one exact extension from source moduli s_0..s_{k-1}
// (product S) to target moduli t_0..t_{n-1}.
struct ModUpConstants {
  // [k]: Montgomery form of (S/s_i)^-1 mod s_i.
  std::vector<uint64_t> qoverqiinvqi;
  // [n][k]: Montgomery form of (S/s_i) mod t_j.
  std::vector<std::vector<uint64_t>> qoverqimodp;
  // [n][k+1]: (-v*S) mod t_j in ordinary form, v = 0..k.
  std::vector<std::vector<uint64_t>> vtimesqmodp;

  // For the exact resolution of the overflow estimate (see reconstructRNSCentered):
  // S and each S/s_i as little-endian 64-bit words, exactWords words each.
  int exactWords = 0;
  std::vector<uint64_t> exactS;        // [exactWords]
  std::vector<uint64_t> exactSOverSi;  // [k][exactWords], row-major
};

// The constants above. All moduli must be distinct odd primes below 2^61.
ModUpConstants GenModUpConstants(std::span<const uint64_t> source, std::span<const uint64_t> target);

// Exact extension of rows 0..k-1 of p1 (residues modulo the first k moduli of
// ringS, k = c.qoverqiinvqi.size() <= kMaxModUpSources) into rows 0..Level()
// of p2 (residues modulo the moduli of ringT at its level); c must be the
// constants from the first k moduli of ringS to all moduli of ringT.
// For a source value x in [0, S) the word stored in p2[j] is congruent to x
// modulo t_j and lies below 3*t_j: it is not reduced further.
void ModUpExact(const Poly& p1, Poly& p2, const Ring& ringS, const Ring& ringT, const ModUpConstants& c);

// Mod-down constants toward the first ring: table[l][j] is the Montgomery
// form of (s_0*...*s_l)^-1 mod t_j for every level l of the source ring and
// every modulus t_j of the target ring.
std::vector<std::vector<uint64_t>> genmodDownConstants(const Ring& target, const Ring& source);

class BasisExtender {
 public:
  // Copies share rings and constants and get fresh scratch (ShallowCopy).
  BasisExtender ShallowCopy() const;

  // polP rows 0..levelP = centred extension of polQ rows 0..levelQ: the
  // coefficient x in [0, Q_levelQ) becomes x when x < Q_levelQ - floor(Q_levelQ/2),
  // else x - Q_levelQ. Output words are congruent, below 3*p_j, not reduced.
  // polP may not be polQ.
  void ModUpQtoP(int levelQ, int levelP, const Poly& polQ, Poly& polP);
  // The mirror: polQ rows 0..levelQ from polP rows 0..levelP.
  void ModUpPtoQ(int levelP, int levelQ, const Poly& polP, Poly& polQ);

  // p2Q rows 0..levelQ = (p1Q, p1P) / P_levelP rounded to the nearest
  // integer, coefficient domain. p2Q may be p1Q.
  void ModDownQPtoQ(int levelQ, int levelP, const Poly& p1Q, const Poly& p1P, Poly& p2Q);
  // The same with p1Q, p1P and p2Q in NTT form. p2Q may be p1Q.
  void ModDownQPtoQNTT(int levelQ, int levelP, const Poly& p1Q, const Poly& p1P, Poly& p2Q);
  // p2P rows 0..levelP = (p1Q, p1P) / Q_levelQ rounded, coefficient domain.
  // p2P may be p1P.
  void ModDownQPtoP(int levelQ, int levelP, const Poly& p1Q, const Poly& p1P, Poly& p2P);

  const Ring& RingQ() const { return ringQ; }
  const Ring& RingP() const { return ringP; }

  // Shared, read-only tables (see the data model of the constructor).
  struct Constants {
    // Per level l of Q: source q_0..q_l, target all P moduli.
    std::vector<ModUpConstants> constantsQtoP;
    // Per level l of P: source p_0..p_l, target all Q moduli.
    std::vector<ModUpConstants> constantsPtoQ;
    // [levelP][j]: Montgomery form of (p_0*...*p_levelP)^-1 mod q_j.
    std::vector<std::vector<uint64_t>> modDownConstantsPtoQ;
    // [levelQ][j]: Montgomery form of (q_0*...*q_levelQ)^-1 mod p_j.
    std::vector<std::vector<uint64_t>> modDownConstantsQtoP;
    // floor(Q_l / 2) modulo every Q modulus and every P modulus, per level l of Q.
    std::vector<std::vector<uint64_t>> halfQModQ, halfQModP;
    // floor(P_l / 2) modulo every P modulus and every Q modulus, per level l of P.
    std::vector<std::vector<uint64_t>> halfPModP, halfPModQ;
  };
  const Constants& SharedConstants() const { return *constants; }

 private:
  friend utils::Result<BasisExtender> NewBasisExtender(const Ring& ringQ, const Ring& ringP);
  BasisExtender() = default;

  Ring ringQ, ringP;
  std::shared_ptr<const Constants> constants;
  Poly buffQ, buffP;
};

// All constants and two zero scratch polynomials (one per ring, over its
// whole chain). Refused with an error when either chain holds more than
// kMaxModUpSources moduli, when the degrees differ, or when a modulus appears
// in both chains. Levels out of range are faults ("level cannot be
// negative", "level cannot be larger than max level"), each level tested
// against its own ring; polynomials with too few rows or short rows too.
utils::Result<BasisExtender> NewBasisExtender(const Ring& ringQ, const Ring& ringP);

// ShallowCopy of a possibly absent extender: absent gives absent.
std::optional<BasisExtender> ShallowCopy(const std::optional<BasisExtender>& be);

}  // namespace pelorin::ring
